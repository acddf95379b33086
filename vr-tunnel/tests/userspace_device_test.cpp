// The userspace device for real, in the sandbox (its own /run, so wireguard-go's control socket
// stays ours), against wireguard-go in the rig's far end. Skips without /dev/net/tun or the far
// end's programs.
#include "userspace/device.hpp"

#include "event_loop.hpp"
#include "linux/tun.hpp"
#include "log.hpp"
#include "sandbox.hpp"
#include "scoped_logger.hpp"
#include "userspace/allowed_ips.hpp"
#include "userspace/crypto.hpp"
#include "wg_rig.hpp"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace vr_tunnel::userspace {
namespace {

namespace asio = boost::asio;
namespace rig = vr_test::rig;
using namespace std::chrono_literals;
using rig::sh;
using rig::sh_out;
using vr_core::profile::Cidr;
using vr_core::profile::Key32;
using vr_core::profile::WgConfig;

// Generous limits: the sanitized build on a busy machine is slow to start wireguard-go.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  return vr_test::eventually(cond, limit);
}

Key32 key(const std::string& base64) {
  auto k = Key32::from_base64(base64);
  if (!k) throw std::runtime_error("bad key " + base64);
  return std::move(*k);
}
Cidr cidr(const char* text) {
  auto c = Cidr::from_str(text);
  if (!c) throw std::runtime_error(c.error());
  return *c;
}

class LogCapture final : public vr_core::log::Logger {
 public:
  bool enabled(vr_core::log::Level, std::string_view target) const override {
    return target == "vr_tunnel::userspace";
  }
  void write(vr_core::log::Level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  std::size_t count(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix);
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The sandbox and an event loop on two threads, made inside it.
class NetnsTest : public ::testing::Test {
 protected:
  // The parent skips or reports; true in the sandbox's copy, once the loop runs.
  // `sandbox` enters it (the rig's, for tests with a far end).
  bool enter(bool (*sandbox)() = [] { return vr_test::in_sandbox(); }) {
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
      vr_test::skip("no /dev/net/tun");
      return false;
    }
    if (!sandbox()) return false;
    logger_scope_.emplace(logs_);
    loop_.emplace();
    return true;
  }

  void TearDown() override {
    device_.reset();
    if (loop_) {
      loop_.reset();
      logger_scope_.reset();
    }
  }

  vr_core::Result<std::unique_ptr<UserspaceDevice>, UpError> start(const WgConfig& config,
                                                          const asio::ip::udp::endpoint& ep) {
    return loop_->run(UserspaceDevice::start(config, ep));
  }

  WgConfig config(std::vector<Cidr> addresses, std::vector<Cidr> allowed,
                  std::optional<std::uint32_t> mtu = {}) {
    std::array<std::uint8_t, 32> private_key;
    crypto::random_bytes(private_key);
    return WgConfig{Key32(private_key), std::move(addresses), {}, mtu,
                    key(peer_public_), std::nullopt, "peer", 51820, std::move(allowed), std::nullopt};
  }

  std::optional<vr_test::EventLoop> loop_;
  std::shared_ptr<LogCapture> logs_ = std::make_shared<LogCapture>();
  std::optional<vr_test::ScopedLogger> logger_scope_;
  std::unique_ptr<UserspaceDevice> device_;
  // A valid public key for tests without a real far end.
  std::string peer_public_ = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
};

// wireguard-go as the far end (the rig's): 192.168.77.2 and fd77::2 outside, 10.77.0.1 and
// fd00:77::1 inside the tunnel.
class WireguardGoRealPeer : public NetnsTest {
 protected:
  bool enter() {
    if (!NetnsTest::enter(rig::in_sandbox)) return false;
    far_.emplace();
    peer_public_ = far_->far_public_key();
    return far_->ok();
  }

  void TearDown() override {
    device_.reset();
    far_.reset();
    NetnsTest::TearDown();
  }

  WgConfig our_config(std::vector<Cidr> allowed = {cidr("10.77.0.0/24"), cidr("fd00:77::/64")}) {
    WgConfig c = config({cidr("10.77.0.2/24"), cidr("fd00:77::2/64")}, std::move(allowed));
    c.private_key = key(far_->our_private_key());
    return c;
  }

  // Starts our device towards `endpoint`, sets the link up and waits for the handshake.
  void bring_up(const std::string& endpoint_ip, WgConfig cfg) {
    auto dev = start(cfg, {asio::ip::make_address(endpoint_ip), 51820});
    ASSERT_TRUE(dev) << dev.error().display();
    device_ = std::move(*dev);
    ASSERT_EQ(sh("ip link set vrwg0 up"), 0);
    ASSERT_TRUE(eventually([&] { return device_->stats().handshake; }))
        << "no handshake with wireguard-go";
  }

  std::optional<rig::WireguardFarEnd> far_;
};

TEST_F(WireguardGoRealPeer, PingsBothWaysOverIpv4AndIpv6Inside) {
  if (!enter()) return;
  bring_up("192.168.77.2", our_config());
  EXPECT_EQ(sh("ping -c 2 -i 0.2 -W 2 10.77.0.1"), 0);
  EXPECT_EQ(sh("ip netns exec far ping -c 2 -i 0.2 -W 2 10.77.0.2"), 0);
  EXPECT_EQ(sh("ping -6 -c 2 -i 0.2 -W 2 fd00:77::1"), 0);
  EXPECT_EQ(sh("ip netns exec far ping -6 -c 2 -i 0.2 -W 2 fd00:77::2"), 0);
  const Stats s = device_->stats();
  EXPECT_GT(s.rx_bytes, 92u + 4 * 2 * 32);
  EXPECT_GT(s.tx_bytes, 148u + 4 * 2 * 32);
  EXPECT_LE(s.handshake_age_secs, 5u);
  EXPECT_NE(sh_out("ip netns exec far wg show wg1 latest-handshakes").find(far_->our_public_key()),
            std::string::npos);
  // The tunnel's own datagrams carry the routing mark 51820.
  EXPECT_NE(sh_out("ss -u -a -n -e").find("fwmark:0xca6c"), std::string::npos);
}

TEST_F(WireguardGoRealPeer, Ipv6Endpoint) {
  if (!enter()) return;
  bring_up("fd77::2", our_config());
  EXPECT_EQ(sh("ping -c 2 -i 0.2 -W 2 10.77.0.1"), 0);
  const std::string sockets = sh_out("ss -u -a -n -e -6");
  EXPECT_NE(sockets.find("[fd77::2]:51820"), std::string::npos) << sockets;
  EXPECT_NE(sockets.find("fwmark:0xca6c"), std::string::npos) << sockets;
}

TEST_F(WireguardGoRealPeer, AnswersAsResponderWhenTheFarEndRestartsAndSpeaksFirst) {
  if (!enter()) return;
  bring_up("192.168.77.2", our_config());
  const std::string endpoints = sh_out("ip netns exec far wg show wg1 endpoints");
  const std::string ours = rig::trimmed(endpoints.substr(endpoints.find('\t') + 1));
  ASSERT_TRUE(far_->restart_wireguard({"endpoint", ours}));
  // Only the far end knows it lost its session; it must initiate and we must respond.
  EXPECT_EQ(sh("ip netns exec far ping -c 2 -i 0.2 -W 3 10.77.0.2"), 0);
  EXPECT_EQ(sh("ping -c 1 -W 2 10.77.0.1"), 0);
}

TEST_F(WireguardGoRealPeer, DropsPacketsFromOutsideTheAllowedIps) {
  if (!enter()) return;
  bring_up("192.168.77.2", our_config({cidr("10.77.0.1/32")}));
  ASSERT_EQ(sh("ip -n far addr add 10.77.0.9/24 dev wg1"), 0);
  ASSERT_EQ(sh("ip netns exec far wg set wg1 peer " + far_->our_public_key() +
               " allowed-ips 10.77.0.0/24"),
            0);
  EXPECT_EQ(sh("ip netns exec far ping -c 1 -W 2 -I 10.77.0.1 10.77.0.2"), 0);
  // The far end spoofs another inner source: the packet never reaches our host.
  EXPECT_NE(sh("ip netns exec far ping -c 2 -i 0.2 -W 1 -I 10.77.0.9 10.77.0.2"), 0);
}

// TCP trains both ways through the offloads, in both families.
TEST_F(WireguardGoRealPeer, Iperf3BothWays) {
  if (!enter()) return;
  bring_up("192.168.77.2", our_config());
  for (const char* far : {rig::kTunnelFar4, rig::kTunnelFar6}) {
    SCOPED_TRACE(far);
    for (const char* reverse : {"", " -R"}) {
      ASSERT_TRUE(far_->start_iperf(far));
      EXPECT_EQ(sh(std::string("iperf3 -c ") + far + " -t 1" + reverse), 0);
    }
  }
}

// The device's threads, by the names it gives them.
std::size_t device_threads() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "vr-wg-out" || name == "vr-wg-in";
  }
  return n;
}

TEST_F(WireguardGoRealPeer, RunsOnTwoThreadsOfItsOwnThatEndWhenItIsDroppedMidTransfer) {
  if (!enter()) return;
  EXPECT_EQ(device_threads(), 0u);
  bring_up("192.168.77.2", our_config());
  EXPECT_EQ(device_threads(), 2u);
  EXPECT_EQ(device_->offloads().text(), "tcp udp");
  ASSERT_TRUE(far_->start_iperf());
  // Killed with the test however it ends: an iperf3 whose tunnel vanished spins on, past any
  // SIGTERM, in a namespace nobody else can reach.
  const auto client = vr_test::start_program({"iperf3", "-c", "10.77.0.1", "-t", "20"});
  const std::uint64_t before = device_->stats().tx_bytes;
  ASSERT_TRUE(eventually([&] { return device_->stats().tx_bytes > before + 4'000'000; }));
  // A busy tunnel never waits: the abort must be seen between batches.
  device_.reset();
  EXPECT_EQ(device_threads(), 0u);
}

TEST_F(NetnsTest, DeviceHasBothIpv4AddressesTheFirstIpv6AndDefaultMtu) {
  if (!enter()) return;
  auto dev = start(config({cidr("10.1.0.2/24"), cidr("fd01::2/64"), cidr("10.2.0.2/16"),
                           cidr("fd02::2/64")},
                          {cidr("0.0.0.0/0")}),
                   {asio::ip::make_address("127.0.0.1"), 51820});
  ASSERT_TRUE(dev) << dev.error().display();
  EXPECT_EQ((*dev)->name(), "vrwg0");
  const std::string addrs = sh_out("ip -o addr show dev vrwg0");
  EXPECT_NE(addrs.find("10.1.0.2/24"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("10.2.0.2/16"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("fd01::2/64"), std::string::npos) << addrs;
  EXPECT_EQ(addrs.find("fd02::2"), std::string::npos) << addrs;
  EXPECT_NE(sh_out("ip link show vrwg0").find("mtu 1420"), std::string::npos);
  EXPECT_EQ(sh_out("ip -o link show vrwg0").find("UP,"), std::string::npos);  // left down
  EXPECT_FALSE((*dev)->stats().handshake);
}

TEST_F(NetnsTest, ProfileMtuIsUsed) {
  if (!enter()) return;
  auto dev = start(config({cidr("10.1.0.2/24")}, {cidr("0.0.0.0/0")}, 1300),
                   {asio::ip::make_address("127.0.0.1"), 51820});
  ASSERT_TRUE(dev) << dev.error().display();
  EXPECT_NE(sh_out("ip link show vrwg0").find("mtu 1300"), std::string::npos);
}

TEST_F(NetnsTest, FailedConnectLeavesNoDevice) {
  if (!enter()) return;
  // Nothing routes to this address in a fresh namespace.
  auto dev = start(config({cidr("10.1.0.2/24")}, {cidr("0.0.0.0/0")}),
                   {asio::ip::make_address("10.9.9.9"), 51820});
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().text(), "udp connect: Network is unreachable");
  EXPECT_NE(sh("ip link show vrwg0"), 0);
}

TEST_F(NetnsTest, SetupErrorsNameTheirStep) {
  if (!enter()) return;
  ASSERT_EQ(sh("ip link add vrwg0 type veth peer name other"), 0);  // the name is taken
  auto dev = start(config({cidr("10.1.0.2/24")}, {cidr("0.0.0.0/0")}),
                   {asio::ip::make_address("127.0.0.1"), 51820});
  ASSERT_FALSE(dev);
  EXPECT_TRUE(dev.error().text().starts_with("tun device: TUNSETIFF: ")) << dev.error().display();
}

TEST_F(NetnsTest, ReceiveErrorsArePausedAndRetried) {
  if (!enter()) return;
  // Port 9 on loopback answers with ICMP port unreachable: every receive fails.
  auto dev = start(config({cidr("10.1.0.2/24")}, {cidr("0.0.0.0/0")}),
                   {asio::ip::make_address("127.0.0.1"), 9});
  ASSERT_TRUE(dev) << dev.error().display();
  EXPECT_TRUE(eventually([&] { return logs_->count("userspace wg: udp recv: ") >= 1; }));
  EXPECT_EQ(logs_->count("userspace wg: udp recv: Connection refused"),
            logs_->count("userspace wg: udp recv: "));
  (*dev)->stats();  // the engine is still there
}

TEST_F(NetnsTest, RemovedInterfaceEndsOnlyTheOutboundTask) {
  if (!enter()) return;
  auto dev = start(config({cidr("10.1.0.2/24")}, {cidr("0.0.0.0/0")}),
                   {asio::ip::make_address("127.0.0.1"), 51820});
  ASSERT_TRUE(dev) << dev.error().display();
  ASSERT_EQ(sh("ip link del vrwg0"), 0);
  EXPECT_TRUE(eventually([&] { return logs_->count("userspace wg: device read ended: ") == 1; }));
  (*dev)->stop();
  (*dev)->stop();  // harmless
  dev->reset();    // dropping a stopped device aborts nothing again
}

TEST(RandIndex, FallsBackToTheClockWithoutUrandom) {
  EXPECT_LT(rand_index("/nonexistent/urandom"), 1'000'000'000u);
  for (int i = 0; i < 8; ++i) EXPECT_LT(rand_index(), 1u << 24);
}

TEST(SetMark, WithoutAMarkDoesNothing) {
  EXPECT_FALSE(set_mark(-1, std::nullopt));
  EXPECT_TRUE(set_mark(-1, 51820));  // the system's error, unchanged (EBADF)
  EXPECT_EQ(set_mark(-1, 51820).value(), EBADF);
}

TEST(AllowedIps, InnerSourceMustLieInARange) {
  AllowedIps allowed({cidr("10.77.0.0/24"), cidr("192.168.1.128/25"), cidr("fd00:77::/64")});
  auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    std::vector<std::uint8_t> p(20, 0);
    p[0] = 0x45, p[12] = a, p[13] = b, p[14] = c, p[15] = d;
    return p;
  };
  auto v6 = [](std::uint16_t first, std::uint16_t second) {
    std::vector<std::uint8_t> p(40, 0);
    p[0] = 0x60, p[8] = std::uint8_t(first >> 8), p[9] = std::uint8_t(first);
    p[10] = std::uint8_t(second >> 8), p[11] = std::uint8_t(second);
    return p;
  };
  EXPECT_TRUE(allowed.permits_source(v4(10, 77, 0, 200)));
  EXPECT_FALSE(allowed.permits_source(v4(10, 77, 1, 1)));
  EXPECT_TRUE(allowed.permits_source(v4(192, 168, 1, 129)));
  EXPECT_FALSE(allowed.permits_source(v4(192, 168, 1, 127)));
  EXPECT_TRUE(allowed.permits_source(v6(0xfd00, 0x77)));
  EXPECT_FALSE(allowed.permits_source(v6(0xfd00, 0x78)));
  EXPECT_FALSE(allowed.permits_source(std::vector<std::uint8_t>(40, 0x50)));
}

}  // namespace
}  // namespace vr_tunnel::userspace
