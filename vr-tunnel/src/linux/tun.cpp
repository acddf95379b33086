/*
 * Creates a named layer-3 TUN device from /dev/net/tun, optionally with a virtio-net header and
 * kernel offloads, then sets its MTU and addresses over rtnetlink. create tries an open with the
 * header first and falls back to a plain open when the kernel grants no offload. open does the
 * TUNSETIFF and the index lookup. The resulting TunDevice owns the descriptor and closes it on
 * destruction or move-assignment. Each error names the failed step, followed by the strerror text
 * or the rtnetlink message.
 */
#include "linux/tun.hpp"

#include "linux/rtnl.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace vr_tunnel::linux {

namespace {

using vr_core::Error;
using vr_core::profile::Cidr;

Error sys_error(std::string_view step, int err) {
  return Error(fmt::format("{}: {}", step, std::strerror(err)));
}

// One address over rtnetlink, its error naming the address.
std::optional<Error> add_address(unsigned index, const Cidr& cidr) {
  auto added = rtnl::add_address(index, cidr);
  if (added) return std::nullopt;
  return Error(fmt::format("address {}: {}", cidr.to_string(), added.error().message()));
}

// Older system headers lack UDP segmentation offload (the kernel has it since 6.2).
constexpr unsigned kUso4 = 0x20, kUso6 = 0x40;
constexpr unsigned kTcpFlags = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;

}  // namespace

std::string TunOffloads::text() const {
  if (!any()) return "none";
  return tcp && udp ? "tcp udp" : tcp ? "tcp" : "udp";
}

TunOffloads negotiate_offloads(const std::function<int(unsigned)>& set) {
  // The widest set is asked for first: checksum and TCP segmentation plus both UDP bits. A kernel
  // without UDP segmentation offload refuses that set, and TCP alone is tried next.
  if (set(kTcpFlags | kUso4 | kUso6) == 0) return {true, true};
  if (set(kTcpFlags) == 0) return {true, false};
  (void)set(0);
  return {};
}

vr_core::Result<TunDevice> TunDevice::open(std::string_view name, short flags) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sys_error("open /dev/net/tun", errno);
  TunDevice dev(fd, 0);  // closes the descriptor on every failure below

  ifreq ifr{};
  ifr.ifr_flags = flags;
  // create has already checked that the name is shorter than IFNAMSIZ, and ifr is zeroed, so the
  // copied name stays NUL-terminated.
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) return sys_error("TUNSETIFF", errno);
  // Offloads are negotiated only when the header was asked for. Otherwise offloads_ stays all
  // false and vnet_header() reports false.
  if (flags & IFF_VNET_HDR)
    dev.offloads_ = negotiate_offloads(
        [fd](unsigned f) { return ::ioctl(fd, TUNSETOFFLOAD, f) < 0 ? errno : 0; });
  // Taken from ifr.ifr_name, which TUNSETIFF fills with the name the kernel gave the device.
  dev.index_ = if_nametoindex(ifr.ifr_name);
  if (dev.index_ == 0) return sys_error("interface index", errno);
  return dev;
}

vr_core::Result<TunDevice> TunDevice::create(std::string_view name, std::uint32_t mtu,
                                             const std::optional<Cidr>& v4,
                                             const std::optional<Cidr>& v6, bool offloads) {
  if (name.empty() || name.size() >= IFNAMSIZ)
    return Error(fmt::format("interface name `{}` is not 1 to {} bytes", name, IFNAMSIZ - 1));
  constexpr short kFlags = IFF_TUN | IFF_NO_PI;
  std::optional<TunDevice> opened;
  if (offloads) {
    auto with = open(name, kFlags | IFF_VNET_HDR);
    // A failed open with the header is not reported: the plain open below tries again and returns
    // its own error instead.
    if (with && with->vnet_header()) opened.emplace(std::move(*with));
  }  // without any offload the header would only cost: closing it here frees the name again
  if (!opened) {
    auto plain = open(name, kFlags);
    if (!plain) return std::move(plain).error();
    opened.emplace(std::move(*plain));
  }
  TunDevice dev = std::move(*opened);

  // A failure from here on returns before dev is handed out, so its destructor closes the
  // descriptor.
  if (auto set = rtnl::set_mtu(dev.index_, mtu); !set)
    return Error(fmt::format("mtu: {}", set.error().message()));

  // The IPv4 address is added before the IPv6 one, and the first failure stops the loop.
  for (const auto& addr : {v4, v6})
    if (addr)
      if (auto err = add_address(dev.index_, *addr)) return std::move(*err);
  return dev;
}

TunDevice::TunDevice(TunDevice&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), index_(other.index_), offloads_(other.offloads_) {}

TunDevice& TunDevice::operator=(TunDevice&& other) noexcept {
  if (this != &other) {
    // The descriptor this device already holds is closed before it takes the other's, so that
    // descriptor is not leaked; the self-check keeps it from closing its own descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    index_ = other.index_;
    offloads_ = other.offloads_;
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
  // strnlen bounds the copy at IFNAMSIZ in case the kernel's name fills the buffer with no
  // terminator.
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
