// A Linux TUN device (layer 3, no packet information header) with its addresses. The file
// descriptor is non-blocking and close-on-exec; the interface goes away when the last
// descriptor of it is closed. Setting the link up is left to the caller.
#pragma once

#include "profile.hpp"
#include "result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vr_tunnel::linux {

class TunDevice {
 public:
  // Creates the device `name` with `mtu` and at most one address per family (IPv6 without
  // duplicate address detection, so it is usable at once). Errors carry the failed step:
  // "open /dev/net/tun: ...", "TUNSETIFF: ...", "mtu: ...", "address 10.0.0.2/32: ...".
  static vr_core::Result<TunDevice> create(std::string_view name, std::uint32_t mtu,
                                           const std::optional<vr_core::profile::Cidr>& v4,
                                           const std::optional<vr_core::profile::Cidr>& v6);
  TunDevice(TunDevice&& other) noexcept;
  TunDevice& operator=(TunDevice&& other) noexcept;
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;
  ~TunDevice();

  // Adds one more IPv4 address with its prefix length; the error, if any.
  std::optional<vr_core::Error> add_ipv4(const vr_core::profile::Cidr& addr) const;
  // The interface name as the kernel reports it for this descriptor.
  vr_core::Result<std::string> name() const;
  // One packet; -1 with errno set on failure (EAGAIN when none is waiting).
  ssize_t read(std::span<std::uint8_t> buf) const;
  ssize_t write(std::span<const std::uint8_t> packet) const;
  int fd() const { return fd_; }

 private:
  explicit TunDevice(int fd, unsigned index) : fd_(fd), index_(index) {}
  int fd_ = -1;
  unsigned index_ = 0;
};

}  // namespace vr_tunnel::linux
