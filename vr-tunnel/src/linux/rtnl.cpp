/*
 * Builds rtnetlink requests that create a link, set a link's MTU or add an address, each asking
 * for an ack. Each request is sent over a freshly opened route socket. The builders take the
 * sequence number as a parameter, so their bytes depend only on their arguments. send_route opens
 * the socket, takes its next sequence number, builds the message with it and passes that single
 * message to the socket's transact, whose result it returns.
 */
#include "linux/rtnl.hpp"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace vr_tunnel::linux::rtnl {

namespace {

using netlink::WipedBytes;
using vr_core::profile::Cidr;

// Room for one request: a header, an ifinfomsg or ifaddrmsg, and a name or an address with a few
// attributes.
constexpr std::size_t kMessageLimit = 1024;

// A request of `type` with `flags` and an extra header of type Extra, filled by `fill`.
template <class Extra, class Fill>
WipedBytes request(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, Fill fill) {
  WipedBytes buf(kMessageLimit);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  nlh->nlmsg_seq = seq;
  auto* extra = static_cast<Extra*>(mnl_nlmsg_put_extra_header(nlh, sizeof(Extra)));
  fill(nlh, *extra);
  buf.shrink(nlh->nlmsg_len);
  return buf;
}

// A failure to open the socket is returned as the error, and nothing is sent.
vr_core::Result<void> send_route(auto build) {
  VR_TRY(auto socket, netlink::Socket::open(NETLINK_ROUTE));
  const WipedBytes message = build(socket.next_seq());
  return socket.transact(std::span(&message, 1));
}

}  // namespace

WipedBytes new_link_message(std::uint32_t seq, std::string_view name, std::string_view kind) {
  return request<ifinfomsg>(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, seq,
                            [&](nlmsghdr* nlh, ifinfomsg& ifi) {
                              ifi.ifi_family = AF_UNSPEC;
                              // The name goes through a std::string copy because a string_view
                              // need not end in NUL; it is put with the NUL (size + 1), while the
                              // kind is put without one.
                              mnl_attr_put(nlh, IFLA_IFNAME, name.size() + 1, std::string(name).c_str());
                              nlattr* info = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
                              mnl_attr_put(nlh, IFLA_INFO_KIND, kind.size(), kind.data());
                              mnl_attr_nest_end(nlh, info);
                            });
}

WipedBytes mtu_message(std::uint32_t seq, unsigned index, std::uint32_t mtu) {
  // Only NLM_F_ACK is set, without create flags, so the request changes the existing link whose
  // index is `index`.
  return request<ifinfomsg>(RTM_NEWLINK, NLM_F_ACK, seq, [&](nlmsghdr* nlh, ifinfomsg& ifi) {
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = int(index);
    mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
  });
}

WipedBytes address_message(std::uint32_t seq, unsigned index, const Cidr& cidr) {
  return request<ifaddrmsg>(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, seq,
                            [&](nlmsghdr* nlh, ifaddrmsg& ifa) {
                              ifa.ifa_family = cidr.addr.is_v4() ? AF_INET : AF_INET6;
                              ifa.ifa_prefixlen = cidr.prefix;
                              ifa.ifa_scope = RT_SCOPE_UNIVERSE;
                              ifa.ifa_index = index;
                              const auto bytes = cidr.addr.bytes();
                              // IFA_LOCAL and IFA_ADDRESS carry the same address, so no peer
                              // address is given.
                              mnl_attr_put(nlh, IFA_LOCAL, bytes.size(), bytes.data());
                              mnl_attr_put(nlh, IFA_ADDRESS, bytes.size(), bytes.data());
                              // For IPv6, NODAD is set both in the header's one-byte flags and in
                              // the 32-bit IFA_FLAGS attribute.
                              if (!cidr.addr.is_v4()) {
                                ifa.ifa_flags = IFA_F_NODAD;
                                mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
                              }
                            });
}

vr_core::Result<void> create_link(std::string_view name, std::string_view kind) {
  return send_route([&](std::uint32_t seq) { return new_link_message(seq, name, kind); });
}

vr_core::Result<void> set_mtu(unsigned index, std::uint32_t mtu) {
  return send_route([&](std::uint32_t seq) { return mtu_message(seq, index, mtu); });
}

vr_core::Result<void> add_address(unsigned index, const Cidr& cidr) {
  return send_route([&](std::uint32_t seq) { return address_message(seq, index, cidr); });
}

}  // namespace vr_tunnel::linux::rtnl
