/*
 * Drives one kernel WireGuard link: it is created over rtnetlink, then configured through generic
 * netlink (keys, peer, mark) and rtnetlink (MTU, addresses), and its peer counters are read back
 * by a device dump. Each operation opens its own generic-netlink socket and looks the family id up
 * again, so the handle holds nothing but the interface name.
 */
#include "linux/wg_kernel.hpp"

#include "linux/rtnl.hpp"

#include <linux/netlink.h>
#include <net/if.h>
#include <linux/wireguard.h>

namespace vr_tunnel::linux {

namespace {

using vr_core::Error;

vr_core::Result<unsigned> index_of(const std::string& name) {
  const unsigned index = if_nametoindex(name.c_str());
  // if_nametoindex returns 0 for a name it does not know, and that is turned into an error here
  // rather than passed on as an index.
  if (index == 0) return Error("no ifindex for " + name);
  return index;
}

}  // namespace

vr_core::Result<std::uint16_t> genl_family(std::string_view name) {
  VR_TRY(auto socket, netlink::Socket::open(NETLINK_GENERIC));
  // The request goes to the control family. family_id then takes the id from the collected answer,
  // or returns the kernel's error.
  VR_TRY(auto answer, socket.collect(wgnl::get_family_message(socket.next_seq(), name)));
  return wgnl::family_id(answer.view());
}

vr_core::Result<KernelWireguard> KernelWireguard::create(std::string_view name) {
  VR_TRY_VOID(rtnl::create_link(name, "wireguard"));
  return KernelWireguard(std::string(name));
}

vr_core::Result<void> KernelWireguard::configure(const vr_core::profile::WgConfig& config,
                                                 const vr_core::profile::IpAddr& endpoint,
                                                 std::uint16_t port, std::uint32_t mtu,
                                                 std::uint32_t fwmark) const {
  // The steps run in order and stop at the first failure. Whatever earlier steps applied stays in
  // place: for example, keys set but no MTU, or only some of the addresses added.
  VR_TRY(const std::uint16_t family, genl_family(WG_GENL_NAME));
  wgnl::DeviceSettings settings{
      name_, config.private_key.bytes(), 0, fwmark,
      wgnl::PeerSettings{config.peer_public_key.bytes(), std::nullopt, endpoint, port,
                         config.allowed_ips, config.keepalive}};
  if (config.preshared_key) settings.peer.preshared_key = config.preshared_key->bytes();
  VR_TRY(auto socket, netlink::Socket::open(NETLINK_GENERIC));
  const auto messages = wgnl::set_device_messages(family, socket.next_seq(), settings);
  // transact sends the whole batch. A peer with many allowed IPs can span several messages.
  VR_TRY_VOID(socket.transact(messages));
  VR_TRY(const unsigned index, index_of(name_));
  VR_TRY_VOID(rtnl::set_mtu(index, mtu));
  for (const auto& address : config.addresses) VR_TRY_VOID(rtnl::add_address(index, address));
  return {};
}

vr_core::Result<std::optional<wgnl::PeerCounters>> KernelWireguard::read_peer() const {
  VR_TRY(const std::uint16_t family, genl_family(WG_GENL_NAME));
  VR_TRY(auto socket, netlink::Socket::open(NETLINK_GENERIC));
  VR_TRY(auto dump, socket.collect(wgnl::get_device_message(family, socket.next_seq(), name_)));
  return wgnl::first_peer(dump.view());
}

}  // namespace vr_tunnel::linux
