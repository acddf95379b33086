#include "linux/tun.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fmt/format.h>

namespace vr_tunnel::linux {

namespace {

using vr_core::Error;
using vr_core::profile::Cidr;

Error sys_error(std::string_view step, int err) {
  return Error(fmt::format("{}: {}", step, std::strerror(err)));
}

// Adds one address to the interface over rtnetlink and waits for the kernel's answer.
std::optional<Error> add_address(unsigned index, const Cidr& cidr) {
  const std::string step = fmt::format("address {}", cidr.to_string());
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!nl) return sys_error(step, errno);
  struct Closer {
    mnl_socket* s;
    ~Closer() { mnl_socket_close(s); }
  } closer{nl};
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return sys_error(step, errno);

  char buf[8192];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_NEWADDR;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  nlh->nlmsg_seq = unsigned(std::time(nullptr));
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = cidr.addr.is_v4() ? AF_INET : AF_INET6;
  ifa->ifa_prefixlen = cidr.prefix;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = index;
  const auto bytes = cidr.addr.bytes();
  mnl_attr_put(nlh, IFA_LOCAL, bytes.size(), bytes.data());
  mnl_attr_put(nlh, IFA_ADDRESS, bytes.size(), bytes.data());
  if (!cidr.addr.is_v4()) {
    ifa->ifa_flags = IFA_F_NODAD;
    mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
  }
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return sys_error(step, errno);
  const ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
  if (n < 0) return sys_error(step, errno);
  if (mnl_cb_run(buf, size_t(n), nlh->nlmsg_seq, mnl_socket_get_portid(nl), nullptr, nullptr) < 0)
    return sys_error(step, errno);
  return std::nullopt;
}

}  // namespace

vr_core::Result<TunDevice> TunDevice::create(std::string_view name, std::uint32_t mtu,
                                             const std::optional<Cidr>& v4,
                                             const std::optional<Cidr>& v6) {
  if (name.empty() || name.size() >= IFNAMSIZ)
    return Error(fmt::format("interface name `{}` is not 1 to {} bytes", name, IFNAMSIZ - 1));
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sys_error("open /dev/net/tun", errno);
  TunDevice dev(fd, 0);  // closes the descriptor on every failure below

  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) return sys_error("TUNSETIFF", errno);
  dev.index_ = if_nametoindex(ifr.ifr_name);
  if (dev.index_ == 0) return sys_error("interface index", errno);

  const int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ctl < 0) return sys_error("mtu", errno);
  ifr.ifr_mtu = int(mtu);
  const int rc = ::ioctl(ctl, SIOCSIFMTU, &ifr);
  const int err = errno;
  ::close(ctl);
  if (rc < 0) return sys_error("mtu", err);

  for (const auto& addr : {v4, v6})
    if (addr)
      if (auto err = add_address(dev.index_, *addr)) return std::move(*err);
  return dev;
}

TunDevice::TunDevice(TunDevice&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), index_(other.index_) {}

TunDevice& TunDevice::operator=(TunDevice&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    index_ = other.index_;
  }
  return *this;
}

TunDevice::~TunDevice() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Error> TunDevice::add_ipv4(const Cidr& addr) const {
  return add_address(index_, addr);
}

vr_core::Result<std::string> TunDevice::name() const {
  ifreq ifr{};
  if (::ioctl(fd_, TUNGETIFF, &ifr) < 0) return sys_error("TUNGETIFF", errno);
  return vr_core::Result<std::string>(boost::system::in_place_value,
                                      ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
}

ssize_t TunDevice::read(std::span<std::uint8_t> buf) const {
  return ::read(fd_, buf.data(), buf.size());
}

ssize_t TunDevice::write(std::span<const std::uint8_t> packet) const {
  return ::write(fd_, packet.data(), packet.size());
}

}  // namespace vr_tunnel::linux
