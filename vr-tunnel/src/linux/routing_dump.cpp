/*
 * Reads the host's links, policy rules and routes as rtnetlink dumps over one socket and turns
 * each kernel message into host_routing's Link, Rule and Route. Links are dumped first so that
 * their index-to-name map can name the devices of the routes that follow; then, for IPv4 and, when
 * asked, IPv6, the rules and then the routes. Each dump is asked again, up to kTries times, while
 * the kernel reports it interrupted, and a reset callback first drops what the interrupted attempt
 * appended. A process-wide atomic keeps the last route count to size the next read's list.
 */
#include "linux/routing_dump.hpp"

#include "linux/netlink.hpp"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>

namespace vr_tunnel::linux::routing_dump {
namespace {

using host_routing::Family;
using host_routing::Hop;
using host_routing::Link;
using host_routing::Route;
using host_routing::Rule;
using netlink::WipedBytes;
using vr_core::profile::Cidr;
using vr_core::profile::IpAddr;

// Once the third attempt is interrupted too, the interrupted error becomes the read's error.
constexpr int kTries = 3;  // dumps the kernel says were interrupted by a change

// The routes the last read found: the next one makes room for as many at once, since growing the
// list a step at a time to tens of thousands of routes costs more than reading them.
std::atomic<std::size_t> routes_last_read{0};

// Only two families exist, so anything other than V4 is AF_INET6.
int af_of(Family family) { return family == Family::V4 ? AF_INET : AF_INET6; }

// Builds an NLM_F_DUMP request of `type` whose extra header is zero except its family byte, so
// nothing narrows the dump beyond the family; AF_UNSPEC asks for every link.
template <class Header>
WipedBytes dump_request(std::uint16_t type, std::uint32_t seq, int family) {
  WipedBytes buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = seq;
  auto* header = static_cast<Header*>(mnl_nlmsg_put_extra_header(nlh, sizeof(Header)));
  // Every header of these dumps begins with its family byte.
  *reinterpret_cast<std::uint8_t*>(header) = std::uint8_t(family);
  // The buffer is cut to the message's own length, so only the request's bytes are sent.
  buf.shrink(nlh->nlmsg_len);
  return buf;
}

// Each attribute of `message` after its header of type Header, as an array by type.
template <class Header, std::size_t N>
const Header* parse(const nlmsghdr* message, std::array<const nlattr*, N>& attrs) {
  // The callers' arrays start uninitialised, so the slots are cleared before anything can return.
  attrs.fill(nullptr);
  if (mnl_nlmsg_get_payload_len(message) < sizeof(Header)) return nullptr;
  const auto* header = static_cast<const Header*>(mnl_nlmsg_get_payload(message));
  const std::size_t offset = MNL_ALIGN(sizeof(Header));
  const std::size_t payload = mnl_nlmsg_get_payload_len(message);
  // Attributes start after the aligned header: an rtmsg is 12 bytes, so a payload of exactly 12
  // bytes carries no attributes.
  if (payload > offset) {
    netlink::for_each_attr(static_cast<const std::uint8_t*>(mnl_nlmsg_get_payload(message)) + offset,
                           payload - offset, [&](const nlattr* attr) {
                             if (const auto type = mnl_attr_get_type(attr); type < N) attrs[type] = attr;
                             return true;
                           });
  }
  return header;
}

std::uint32_t u32_of(const nlattr* attr) {
  // An attribute shorter than four bytes reads as 0 instead of reading past its payload.
  return mnl_attr_get_payload_len(attr) >= 4 ? mnl_attr_get_u32(attr) : 0;
}

std::string string_of(const nlattr* attr) {
  const auto* chars = static_cast<const char*>(mnl_attr_get_payload(attr));
  // Stops at the first NUL or at the payload's end, whichever comes first, so a name without a
  // terminator is not overread.
  return std::string(chars, strnlen(chars, mnl_attr_get_payload_len(attr)));
}

std::optional<IpAddr> address_of(int af, const void* bytes, std::size_t size) {
  // Takes 4 bytes for IPv4 and 16 for IPv6 and ignores any bytes beyond them; an unknown family or
  // a payload too short gives nullopt.
  const std::size_t length = af == AF_INET ? 4 : af == AF_INET6 ? 16 : 0;
  if (length == 0 || size < length) return std::nullopt;
  return IpAddr::from_bytes({static_cast<const std::uint8_t*>(bytes), length});
}

std::optional<IpAddr> address_of(int af, const nlattr* attr) {
  return address_of(af, mnl_attr_get_payload(attr), mnl_attr_get_payload_len(attr));
}

Cidr prefix_of(Family family, const nlattr* attr, std::uint8_t length) {
  static constexpr std::array<std::uint8_t, 16> kZero{};
  // Built once per process from the zero array, its first four bytes giving the IPv4 address.
  static const IpAddr kZero4 = *IpAddr::from_bytes(std::span(kZero).first(4)), kZero6 = *IpAddr::from_bytes(kZero);
  std::optional<IpAddr> addr;
  if (attr) addr = address_of(af_of(family), attr);
  return {addr.value_or(family == Family::V4 ? kZero4 : kZero6), length};
}

// One request's dump, asked again while the kernel says it was interrupted.
vr_core::Result<void> dump(netlink::Socket& socket, auto make_request,
                           const std::function<void(const nlmsghdr*)>& each, const std::function<void()>& reset) {
  // Each attempt takes a fresh sequence number. Only the error text "dump interrupted" leads to
  // another attempt, after reset() has dropped what the interrupted attempt already passed to
  // `each`; a success, any other error, or the last attempt's error is returned as it is.
  for (int attempt = 1;; ++attempt) {
    auto done = socket.dump(make_request(socket.next_seq()), each);
    if (done || attempt == kTries || done.error().message() != "dump interrupted") return done;
    reset();
  }
}

Link link_of(const nlmsghdr* message, unsigned& index) {
  std::array<const nlattr*, IFLA_MAX + 1> attrs;
  const auto* ifi = parse<ifinfomsg>(message, attrs);
  Link link;
  // A message too short for ifinfomsg gives an empty Link and leaves `index` as the caller set it.
  if (!ifi) return link;
  index = unsigned(ifi->ifi_index);
  if (attrs[IFLA_IFNAME]) link.name = string_of(attrs[IFLA_IFNAME]);
  if (attrs[IFLA_GROUP]) link.group = u32_of(attrs[IFLA_GROUP]);
  // A link resolves neighbours unless it is flagged NOARP or is the loopback device.
  link.resolves_neighbours = !(ifi->ifi_flags & (IFF_NOARP | IFF_LOOPBACK));
  // IFLA_LINKINFO nests the kind and its data; only a vrf's data is walked, for its table number.
  if (const auto* info = attrs[IFLA_LINKINFO]) {
    std::string kind;
    const nlattr* data = nullptr;
    netlink::for_each_attr(mnl_attr_get_payload(info), mnl_attr_get_payload_len(info), [&](const nlattr* attr) {
      if (mnl_attr_get_type(attr) == IFLA_INFO_KIND) kind = string_of(attr);
      if (mnl_attr_get_type(attr) == IFLA_INFO_DATA) data = attr;
      return true;
    });
    if (kind == "vrf" && data) {
      netlink::for_each_attr(mnl_attr_get_payload(data), mnl_attr_get_payload_len(data), [&](const nlattr* attr) {
        if (mnl_attr_get_type(attr) == IFLA_VRF_TABLE) link.vrf_table = u32_of(attr);
        return true;
      });
    }
  }
  return link;
}

// Returns nullopt for a message too short for fib_rule_hdr. Otherwise it records what the rule
// does and judges its selectors against the host's own packets, as the Match that narrow()
// combines.
std::optional<Rule> rule_of(Family family, const nlmsghdr* message) {
  std::array<const nlattr*, FRA_MAX + 1> attrs;
  const auto* frh = parse<fib_rule_hdr>(message, attrs);
  if (!frh) return std::nullopt;
  Rule rule{.family = family, .inverted = (frh->flags & FIB_RULE_INVERT) != 0};
  if (attrs[FRA_PRIORITY]) rule.priority = u32_of(attrs[FRA_PRIORITY]);
  if (frh->dst_len > 0) rule.to = prefix_of(family, attrs[FRA_DST], frh->dst_len);
  // Never outweighs everything and Maybe outweighs Always, so the order of the checks does not
  // matter: an iif "lo" (Always) plus a source prefix gives Maybe, and a detached oif then gives
  // Never, which no later Maybe undoes.
  const auto narrow = [&](Rule::Match match) {
    if (match == Rule::Match::Never || rule.selectors == Rule::Match::Never) {
      rule.selectors = Rule::Match::Never;
    } else if (match == Rule::Match::Maybe) {
      rule.selectors = Rule::Match::Maybe;
    }
  };
  // A source, a tos, a protocol, ports, a user or a tunnel id: what the socket or the packet
  // decides.
  if (frh->src_len > 0 || frh->tos != 0) narrow(Rule::Match::Maybe);
  if (attrs[FRA_IIFNAME]) {
    // The host's own packets come in by the loopback device and by no other.
    const bool detached = frh->flags & FIB_RULE_IIF_DETACHED;
    narrow(!detached && string_of(attrs[FRA_IIFNAME]) == "lo" ? Rule::Match::Always : Rule::Match::Never);
  }
  if (attrs[FRA_OIFNAME]) {
    // Only a socket bound to the device: none can be bound to one that does not exist.
    narrow(frh->flags & FIB_RULE_OIF_DETACHED ? Rule::Match::Never : Rule::Match::Maybe);
  }
  // Judged for a packet carrying mark 0, which matches when (0 ^ mark) & mask is 0. A mark of 0x1
  // without a mask gets mask 0xffffffff and never matches; a mask of 0 always matches.
  if (attrs[FRA_FWMARK] || attrs[FRA_FWMASK]) {
    const std::uint32_t mark = attrs[FRA_FWMARK] ? u32_of(attrs[FRA_FWMARK]) : 0;
    const std::uint32_t mask = attrs[FRA_FWMASK] ? u32_of(attrs[FRA_FWMASK]) : (mark ? 0xffffffffu : 0);
    narrow((mark & mask) == 0 ? Rule::Match::Always : Rule::Match::Never);
  }
  if (attrs[FRA_L3MDEV] && mnl_attr_get_payload_len(attrs[FRA_L3MDEV]) >= 1 && mnl_attr_get_u8(attrs[FRA_L3MDEV]))
    rule.l3mdev = true;
  // 0xffffffff is read as not set; any other value is clamped to 255 so it fits the prefix length
  // byte.
  if (attrs[FRA_SUPPRESS_PREFIXLEN]) {
    const auto length = u32_of(attrs[FRA_SUPPRESS_PREFIXLEN]);
    if (length != 0xffffffffu) rule.suppress_prefixlength = std::uint8_t(std::min<std::uint32_t>(length, 255));
  }
  if (attrs[FRA_SUPPRESS_IFGROUP]) {
    const auto group = u32_of(attrs[FRA_SUPPRESS_IFGROUP]);
    if (group != 0xffffffffu) rule.suppress_ifgroup = group;
  }
  // Every other selector, this kernel's or a later one's, is judged both ways.
  static constexpr std::array kNotSelectors{FRA_UNSPEC, FRA_DST, FRA_PRIORITY, FRA_IIFNAME, FRA_OIFNAME,
                                            FRA_FWMARK, FRA_FWMASK, FRA_FLOW, FRA_TABLE, FRA_GOTO,
                                            FRA_SUPPRESS_PREFIXLEN, FRA_SUPPRESS_IFGROUP, FRA_L3MDEV,
                                            FRA_PROTOCOL, FRA_PAD, FRA_SRC};
  // Any attribute present that the checks above do not cover, such as a port or uid range, makes
  // the rule Maybe.
  for (std::size_t type = 0; type < attrs.size(); ++type) {
    if (attrs[type] && std::find(kNotSelectors.begin(), kNotSelectors.end(), int(type)) == kNotSelectors.end())
      narrow(Rule::Match::Maybe);
  }
  switch (frh->action) {
    case FR_ACT_TO_TBL:
      rule.action = Rule::Action::Lookup;
      // The 32-bit FRA_TABLE takes precedence over the header's one-byte table field, which cannot
      // hold table ids above 255.
      rule.table = attrs[FRA_TABLE] ? u32_of(attrs[FRA_TABLE]) : frh->table;
      break;
    case FR_ACT_GOTO:
      rule.action = Rule::Action::Goto;
      // A goto without FRA_GOTO gets target 0.
      rule.target = attrs[FRA_GOTO] ? u32_of(attrs[FRA_GOTO]) : 0;
      break;
    case FR_ACT_NOP:
      rule.action = Rule::Action::Nop;
      break;
    case FR_ACT_UNREACHABLE:
      rule.action = Rule::Action::Unreachable;
      break;
    case FR_ACT_PROHIBIT:
      rule.action = Rule::Action::Prohibit;
      break;
    default:  // the kernel drops what any other action meets
      rule.action = Rule::Action::Blackhole;
      break;
  }
  return rule;
}

// Route types not listed here, such as RTN_NAT or RTN_UNSPEC, become Other.
Route::Type type_of(std::uint8_t type) {
  switch (type) {
    case RTN_UNICAST: return Route::Type::Unicast;
    case RTN_LOCAL: return Route::Type::Local;
    case RTN_BROADCAST: return Route::Type::Broadcast;
    case RTN_ANYCAST: return Route::Type::Anycast;
    case RTN_MULTICAST: return Route::Type::Multicast;
    case RTN_BLACKHOLE: return Route::Type::Blackhole;
    case RTN_UNREACHABLE: return Route::Type::Unreachable;
    case RTN_PROHIBIT: return Route::Type::Prohibit;
    case RTN_THROW: return Route::Type::Throw;
    default: return Route::Type::Other;
  }
}

// A hop's gateway from RTA_GATEWAY, or RTA_VIA (an IPv4 route over an IPv6 gateway).
std::optional<IpAddr> gateway_of(int af, const nlattr* gateway, const nlattr* via) {
  // RTA_GATEWAY is read in the route's own family. RTA_VIA carries its own family ahead of the
  // address, so the address after the rtvia header is read in that family, and a via needs at
  // least one byte beyond that header.
  if (gateway) return address_of(af, gateway);
  if (via && mnl_attr_get_payload_len(via) > sizeof(rtvia)) {
    const auto* v = static_cast<const rtvia*>(mnl_attr_get_payload(via));
    return address_of(v->rtvia_family, v->rtvia_addr, mnl_attr_get_payload_len(via) - sizeof(rtvia));
  }
  return std::nullopt;
}

std::optional<Route> route_of(Family family, const nlmsghdr* message,
                              const std::unordered_map<unsigned, std::string>& names) {
  std::array<const nlattr*, RTA_MAX + 1> attrs;
  const auto* rtm = parse<rtmsg>(message, attrs);
  // Cloned entries (the route cache) are skipped, as are messages too short for rtmsg.
  if (!rtm || (rtm->rtm_flags & RTM_F_CLONED)) return std::nullopt;
  const int af = af_of(family);
  // A missing RTA_PRIORITY gives metric 0. The table comes from RTA_TABLE when it is present, else
  // from the header's byte.
  Route route{.family = family,
              .type = type_of(rtm->rtm_type),
              .destination = prefix_of(family, attrs[RTA_DST], rtm->rtm_dst_len),
              .table = attrs[RTA_TABLE] ? u32_of(attrs[RTA_TABLE]) : rtm->rtm_table,
              .metric = attrs[RTA_PRIORITY] ? u32_of(attrs[RTA_PRIORITY]) : 0,
              .proto = rtm->rtm_protocol,
              .tos = rtm->rtm_tos,
              .from_source = rtm->rtm_src_len > 0};
  // An index with no link in the map, such as a link that appeared after the link dump, is named
  // by its number, e.g. "7".
  const auto name_of = [&](unsigned index) {
    const auto found = names.find(index);
    return found == names.end() ? std::to_string(index) : found->second;
  };
  // These types send no packet out of any device, so they keep no hops.
  if (route.type == Route::Type::Blackhole || route.type == Route::Type::Unreachable ||
      route.type == Route::Type::Prohibit || route.type == Route::Type::Throw) {
    return route;
  }
  // RTA_MULTIPATH holds rtnexthop records, each followed by its own attributes. The walk stops at
  // a record whose length is below the header's size or beyond the bytes left.
  if (const auto* multipath = attrs[RTA_MULTIPATH]) {
    const auto* at = static_cast<const std::uint8_t*>(mnl_attr_get_payload(multipath));
    std::size_t left = mnl_attr_get_payload_len(multipath);
    while (left >= sizeof(rtnexthop)) {
      const auto* nh = reinterpret_cast<const rtnexthop*>(at);
      if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > left) break;
      const nlattr* gateway = nullptr;
      const nlattr* via = nullptr;
      netlink::for_each_attr(at + RTNH_ALIGN(sizeof(rtnexthop)), nh->rtnh_len - RTNH_ALIGN(sizeof(rtnexthop)),
                             [&](const nlattr* attr) {
                               if (mnl_attr_get_type(attr) == RTA_GATEWAY) gateway = attr;
                               if (mnl_attr_get_type(attr) == RTA_VIA) via = attr;
                               return true;
                             });
      route.hops.push_back({name_of(unsigned(nh->rtnh_ifindex)), gateway_of(af, gateway, via),
                            (nh->rtnh_flags & RTNH_F_DEAD) != 0});
      // Records are padded to RTNH_ALIGN; once a step reaches or passes the bytes left, nothing
      // follows.
      const std::size_t step = RTNH_ALIGN(nh->rtnh_len);
      if (step >= left) break;
      at += step;
      left -= step;
    }
  } else if (attrs[RTA_OIF] || attrs[RTA_GATEWAY] || attrs[RTA_VIA]) {
    route.hops.push_back({attrs[RTA_OIF] ? name_of(u32_of(attrs[RTA_OIF])) : std::string(),
                          gateway_of(af, attrs[RTA_GATEWAY], attrs[RTA_VIA]), (rtm->rtm_flags & RTNH_F_DEAD) != 0});
  }
  return route;
}

}  // namespace

// Opens a new socket each call and returns the first dump error. The links, and each family's
// rules and routes, appear in the order the kernel dumped them.
vr_core::Result<host_routing::State> read(bool ipv6) {
  VR_TRY(auto socket, netlink::Socket::open(NETLINK_ROUTE));
  host_routing::State state;
  // Uses the last read's count as a hint for capacity; on the first read in a process it is 0.
  state.routes.reserve(routes_last_read.load(std::memory_order_relaxed));
  std::unordered_map<unsigned, std::string> names;
  VR_TRY_VOID(dump(
      socket, [](std::uint32_t seq) { return dump_request<ifinfomsg>(RTM_GETLINK, seq, AF_UNSPEC); },
      [&](const nlmsghdr* message) {
        // Skips any message other than a link, rule or route in these callbacks.
        if (message->nlmsg_type != RTM_NEWLINK) return;
        unsigned index = 0;
        auto link = link_of(message, index);
        // emplace keeps the first name when an index repeats; the link itself is still appended.
        names.emplace(index, link.name);
        state.links.push_back(std::move(link));
      },
      [&] {
        names.clear();
        state.links.clear();
      }));
  for (const auto family : {Family::V4, Family::V6}) {
    // IPv6 follows IPv4 and is the last family, so break skips it when ipv6 is false.
    if (family == Family::V6 && !ipv6) break;
    const int af = af_of(family);
    // The reset erases only this family's entries, so an IPv6 retry keeps the IPv4 rules and
    // routes.
    const auto rules_from = state.rules.size();
    VR_TRY_VOID(dump(
        socket, [af](std::uint32_t seq) { return dump_request<fib_rule_hdr>(RTM_GETRULE, seq, af); },
        [&](const nlmsghdr* message) {
          if (message->nlmsg_type != RTM_NEWRULE) return;
          if (auto rule = rule_of(family, message)) state.rules.push_back(std::move(*rule));
        },
        [&] { state.rules.erase(state.rules.begin() + long(rules_from), state.rules.end()); }));
    const auto routes_from = state.routes.size();
    VR_TRY_VOID(dump(
        socket, [af](std::uint32_t seq) { return dump_request<rtmsg>(RTM_GETROUTE, seq, af); },
        [&](const nlmsghdr* message) {
          if (message->nlmsg_type != RTM_NEWROUTE) return;
          if (auto route = route_of(family, message, names)) state.routes.push_back(std::move(*route));
        },
        [&] { state.routes.erase(state.routes.begin() + long(routes_from), state.routes.end()); }));
  }
  // Relaxed ordering is enough: the count is only a capacity hint, and a stale value costs growth
  // at most.
  routes_last_read.store(state.routes.size(), std::memory_order_relaxed);
  return state;
}

}  // namespace vr_tunnel::linux::routing_dump
