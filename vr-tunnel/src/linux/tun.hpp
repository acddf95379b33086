// A Linux TUN device (layer 3, no packet information header) with its addresses. The file
// descriptor is non-blocking and close-on-exec; the interface goes away when the last
// descriptor of it is closed. Setting the link up is left to the caller.
//
// With offloads asked for, the device carries a virtio-net header before every packet and the
// kernel hands over TCP (and where it can, UDP) trains of up to 64 KiB unsegmented, with their
// checksums left to the reader; a kernel that refuses gives the plain device.
#pragma once

#include "profile.hpp"
#include "result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vr_tunnel::linux {

// The trains the kernel agreed to hand over unsegmented.
struct TunOffloads {
  bool tcp = false;  // TCP over IPv4 and IPv6
  bool udp = false;  // UDP over IPv4 and IPv6
  bool any() const { return tcp || udp; }
  // "tcp udp", "tcp" or "none".
  std::string text() const;
};

// Asks with `set` (TUNSETOFFLOAD's call: the flags, then 0 or the errno of a refusal) for TCP and
// UDP trains, then for TCP alone, then for none; what was granted.
TunOffloads negotiate_offloads(const std::function<int(unsigned)>& set);

class TunDevice {
 public:
  // Creates the device `name` with `mtu` and at most one address per family (IPv6 without
  // duplicate address detection, so it is usable at once). Errors carry the failed step:
  // "open /dev/net/tun: ...", "TUNSETIFF: ...", "mtu: ...", "address 10.0.0.2/32: ...".
  // `offloads`: ask for them (see above).
  static vr_core::Result<TunDevice> create(std::string_view name, std::uint32_t mtu,
                                           const std::optional<vr_core::profile::Cidr>& v4,
                                           const std::optional<vr_core::profile::Cidr>& v6,
                                           bool offloads = false);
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
  // Every read and write begins with a virtio-net header: some offload was granted.
  bool vnet_header() const { return offloads_.any(); }
  TunOffloads offloads() const { return offloads_; }

 private:
  explicit TunDevice(int fd, unsigned index) : fd_(fd), index_(index) {}
  // Opens the device `name` with `flags`; with IFF_VNET_HDR among them, negotiates offloads.
  static vr_core::Result<TunDevice> open(std::string_view name, short flags);
  int fd_ = -1;
  unsigned index_ = 0;
  TunOffloads offloads_;
};

}  // namespace vr_tunnel::linux
