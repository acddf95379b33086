// The TUN device in a private network namespace: creation, name, close-on-exec, and a packet
// written in and its answer read back out. Skips without root or /dev/net/tun.
#include "linux/tun.hpp"

#include "cidr.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vr_tunnel::linux {
namespace {

using vr_core::profile::Cidr;

using vr_test::cidr;

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return std::uint16_t(~sum);
}

// An ICMP echo request from 10.1.0.9 to 10.1.0.2.
std::vector<std::uint8_t> echo_request() {
  std::vector<std::uint8_t> p = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 1, 0, 0, 10, 1, 0, 9, 10, 1, 0, 2,
                                 8,    0, 0, 0,  0, 7, 0, 1};
  const std::uint16_t ip = checksum(p.data(), 20);
  p[10] = std::uint8_t(ip >> 8), p[11] = std::uint8_t(ip);
  const std::uint16_t icmp = checksum(p.data() + 20, 8);
  p[22] = std::uint8_t(icmp >> 8), p[23] = std::uint8_t(icmp);
  return p;
}

class TunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and TUN";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    home_net_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot unshare the network namespace";
  }
  void TearDown() override {
    if (home_net_ >= 0) {
      ::setns(home_net_, CLONE_NEWNET);
      ::close(home_net_);
    }
  }
  int home_net_ = -1;
};

TEST_F(TunTest, CreatesNamedDeviceThatCarriesPackets) {
  auto dev = TunDevice::create("vrtun0", 1400, cidr("10.1.0.2/24"), cidr("fd01::2/64"));
  ASSERT_TRUE(dev) << dev.error().chain();
  EXPECT_EQ(*dev->name(), "vrtun0");
  EXPECT_TRUE(::fcntl(dev->fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(dev->add_ipv4(cidr("10.3.0.2/16")));
  ASSERT_EQ(std::system("ip link set vrtun0 up"), 0);

  // The kernel answers the request written into the device; the answer comes out of it.
  const auto request = echo_request();
  ASSERT_EQ(dev->write(request), ssize_t(request.size()));
  std::vector<std::uint8_t> buf(65536);
  for (int attempt = 0; attempt < 20; ++attempt) {
    pollfd pfd{dev->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 2000), 1);
    const ssize_t n = dev->read(buf);
    ASSERT_GT(n, 0);
    if (buf[0] >> 4 != 4 || buf[9] != 1) continue;  // IPv6 router solicitations and the like
    EXPECT_EQ(n, 28);
    EXPECT_EQ(buf[20], 0);  // echo reply
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin() + 16, buf.begin() + 20),
              (std::vector<std::uint8_t>{10, 1, 0, 9}));
    return;
  }
  FAIL() << "no echo reply";
}

TEST_F(TunTest, ErrorsNameTheStep) {
  EXPECT_TRUE(TunDevice::create("", 1420, {}, {}).error().message().starts_with("interface name"));
  EXPECT_TRUE(TunDevice::create("vrtun0", 20, {}, {}).error().message().starts_with("mtu: "));
  auto dev = TunDevice::create("vrtun0", 1420, cidr("10.1.0.2/24"), {});
  ASSERT_TRUE(dev);
  auto again = dev->add_ipv4(cidr("10.1.0.2/24"));
  ASSERT_TRUE(again);
  // The kernel's own words, from its extended ack.
  EXPECT_EQ(again->message(), "address 10.1.0.2/24: ipv4: Address already assigned");
}

}  // namespace
}  // namespace vr_tunnel::linux
