// Links and addresses over rtnetlink: the messages (built apart so that tests compare them byte
// for byte) and the calls that send them and wait for the kernel's ack.
#pragma once

#include "linux/netlink.hpp"
#include "profile.hpp"
#include "result.hpp"

#include <cstdint>
#include <string_view>

namespace vr_tunnel::linux::rtnl {

// RTM_NEWLINK creating link `name` of `kind` ("wireguard"): create, exclusive, ack.
netlink::WipedBytes new_link_message(std::uint32_t seq, std::string_view name, std::string_view kind);
// RTM_NEWLINK setting the MTU of link `index`, with ack.
netlink::WipedBytes mtu_message(std::uint32_t seq, unsigned index, std::uint32_t mtu);
// RTM_NEWADDR adding `cidr` to link `index` (IPv6 without duplicate address detection):
// create, exclusive, ack.
netlink::WipedBytes address_message(std::uint32_t seq, unsigned index, const vr_core::profile::Cidr& cidr);

// The kernel's refusal as the error (its extended-ack text, else the error number's text).
vr_core::Result<void> create_link(std::string_view name, std::string_view kind);
vr_core::Result<void> set_mtu(unsigned index, std::uint32_t mtu);
vr_core::Result<void> add_address(unsigned index, const vr_core::profile::Cidr& cidr);

}  // namespace vr_tunnel::linux::rtnl
