// Kernel WireGuard for one interface: the link made over rtnetlink, its keys, port, mark and
// peer set over the "wireguard" generic-netlink family (looked up by name each time), its MTU and
// addresses over rtnetlink, and its first peer's counters read back by a dump. Errors are the
// kernel's texts. Releasing the handle leaves the interface in place.
#pragma once

#include "linux/wg_netlink.hpp"
#include "profile.hpp"
#include "result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vr_tunnel::linux {

class KernelWireguard {
 public:
  // Creates the link `name` of kind "wireguard"; fails when it exists or the kernel lacks it.
  static vr_core::Result<KernelWireguard> create(std::string_view name);

  // Private key, listen port 0, `fwmark` and exactly the profile's peer (replacing any other
  // peer and allowed IP) towards `endpoint`:`port`, then `mtu` and the profile's addresses.
  vr_core::Result<void> configure(const vr_core::profile::WgConfig& config,
                                  const vr_core::profile::IpAddr& endpoint, std::uint16_t port,
                                  std::uint32_t mtu, std::uint32_t fwmark) const;

  // The first peer's counters; none when the device has no peer.
  vr_core::Result<std::optional<wgnl::PeerCounters>> read_peer() const;

  const std::string& name() const { return name_; }

 private:
  explicit KernelWireguard(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// The id of generic-netlink family `name` ("nlctrl", "wireguard"), or the kernel's refusal.
vr_core::Result<std::uint16_t> genl_family(std::string_view name);

}  // namespace vr_tunnel::linux
