// Where the host's own packets go: the kernel's links, rules and routes of both families read
// into a plain model, and one judgement of that model shared by every backend: for all of a
// family's address space, which link an unmarked packet from the host leaves by, as the kernel
// chooses it, and which of that leaves outside the tunnel although it should not.
//
//   const auto before = co_await host_routing::read();         // before the connect
//   ... the tunnel stands ...
//   const auto now = co_await host_routing::read();
//   const auto leaks = host_routing::leaks(*now, {.tunnel_devices = {"vrovpn0"},
//                                                 .transport = {server}, .before = before->routes});
//   if (!leaks.ipv4.empty()) ... fail: host_routing::listed(leaks.ipv4) ...
//
// The kernel's choice, as modelled (its fib rules, IPv4 fib trie and IPv6 fib tree):
// - rules in the kernel's order, each rule's selectors against a packet the host sends without
//   a mark (its input device is the loopback). A selector that the socket or the packet
//   decides (a source, an output device, a tos, a protocol, a port, a user, a VRF, a tunnel id)
//   may match or not, and both outcomes count. `goto` jumps to the first rule of its target
//   priority (an unresolved one goes on), `nop` goes on; unreachable, blackhole and prohibit
//   decide. A lookup decides when its table has a route for the destination that the rule's
//   `suppress_prefixlength` and `suppress_ifgroup` let stand; unreachable, blackhole and
//   prohibit routes are never suppressed, and a `throw` route or no route goes on.
// - within a table the longest prefix first; within a prefix (IPv4) the first route in the
//   kernel's order whose tos matches, or (IPv6) the lowest metric. A route that only some
//   packets take is judged both ways and so is the one after it: a route with a tos or a
//   source prefix, an IPv6 route by a gateway on a link that resolves neighbours (the kernel
//   passes over a gateway that does not answer), IPv6 routes of equal metric (the kernel's
//   router preference and round robin choose), and IPv4 default routes by a gateway (the kernel
//   passes over dead ones). Every hop of a multipath route may be taken; a dead hop is never.
#pragma once

#include "profile.hpp"
#include "result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vr_tunnel::linux::host_routing {

using Family = vr_core::profile::IpAddr::Family;

inline constexpr std::uint32_t kMainTable = 254;
inline constexpr std::uint32_t kLocalTable = 255;

// One policy rule.
struct Rule {
  enum class Action { Lookup, Goto, Nop, Unreachable, Blackhole, Prohibit };
  enum class Match { Always, Never, Maybe };  // for a packet the host sends without a mark

  Family family = Family::V4;
  std::uint32_t priority = 0;
  bool inverted = false;                       // "not": the whole match is turned round
  std::optional<vr_core::profile::Cidr> to;    // none: "to all"
  Match selectors = Match::Always;             // all but `to` and `l3mdev`, judged when read
  bool l3mdev = false;                         // a lookup in the table of the packet's VRF
  Action action = Action::Lookup;
  std::uint32_t table = 0;                     // of a lookup
  std::uint32_t target = 0;                    // of a goto: the priority it jumps to
  std::optional<std::uint8_t> suppress_prefixlength;
  std::optional<std::uint32_t> suppress_ifgroup;
  friend bool operator==(const Rule&, const Rule&) = default;
};

// One next hop of a route: its device and gateway (none when it has none).
struct Hop {
  std::string dev;
  std::optional<vr_core::profile::IpAddr> via;
  bool dead = false;  // the kernel marked it dead: never taken
  friend bool operator==(const Hop&, const Hop&) = default;
};

// One route (a multipath route's hops are its hops).
struct Route {
  enum class Type { Unicast, Local, Broadcast, Anycast, Multicast, Blackhole, Unreachable, Prohibit, Throw, Other };

  Family family = Family::V4;
  Type type = Type::Unicast;
  vr_core::profile::Cidr destination;
  std::uint32_t table = kMainTable;
  std::vector<Hop> hops;          // none for unreachable, blackhole, prohibit, throw
  std::uint32_t metric = 0;
  std::uint8_t proto = 0;         // RTPROT_*: kernel (2) for a link's own subnet
  std::uint8_t tos = 0;           // IPv4: taken only by packets of this tos
  bool from_source = false;       // IPv6: taken only by packets from a source prefix

  friend bool operator==(const Route&, const Route&) = default;
};

// One link, as far as the routing depends on it.
struct Link {
  std::string name;
  std::uint32_t group = 0;
  bool resolves_neighbours = true;         // an IPv6 gateway on it can be found dead
  std::optional<std::uint32_t> vrf_table;  // a VRF's table
  friend bool operator==(const Link&, const Link&) = default;
};

// The host's routing state of both families.
struct State {
  std::vector<Rule> rules;    // in the kernel's order (by priority)
  std::vector<Route> routes;  // in the kernel's order
  std::vector<Link> links;
};

// Both families' rules and routes and the links now, by rtnetlink dumps; IPv6 is empty on a
// host without it (net::host_has_ipv6). Fails under "reading the host's routing".
boost::asio::awaitable<vr_core::Result<State>> read();

// What counts as the tunnel's and what may leave outside it.
struct Context {
  std::set<std::string> tunnel_devices;           // routes by these are the tunnel's
  std::set<std::uint32_t> tunnel_tables;          // routes of these tables are the tunnel's too
  std::vector<vr_core::profile::IpAddr> transport;  // the servers: their packets may leave outside
  std::vector<Route> before;                      // the host's routes before the connect
};

// The part of each family's space that an unmarked packet from the host would send outside the
// tunnel although it may not: by a route of another device that is not a route to a link's own
// subnet (no gateway, proto kernel), nor one of the host's specific (not /0) routes of
// `context.before`. The tunnel's part is what leaves by its devices or tables or meets an
// unreachable, blackhole or prohibit (a rule's or a route's), or finds no route at all; the
// host's own addresses (local, broadcast, anycast, multicast routes and the loopback device),
// the loopback, link-local and multicast ranges and the transport addresses are never a leak.
// Each family's leaks are the fewest prefixes that hold all of them and nothing else but
// addresses that may always leave, in address order. The cost grows with the number of routes
// and rules and the prefixes' lengths, not with their square.
struct Leaks {
  std::vector<vr_core::profile::Cidr> ipv4, ipv6;
  bool empty() const { return ipv4.empty() && ipv6.empty(); }
};
Leaks leaks(const State& now, const Context& context);

// For each of `destinations`, the ways an unmarked packet from the host to it may go, by the
// same judgement: "drop" (unreachable, blackhole, prohibit, no route), "local" (an address of the
// host), or the route's type and device ("unicast eth0", "broadcast eth0").
std::vector<std::set<std::string>> exits(const State& now, const std::vector<vr_core::profile::IpAddr>& destinations);

// Prefixes for a message: "a, b, c", the first eight and "and N more" after them.
std::string listed(const std::vector<vr_core::profile::Cidr>& prefixes);

// "IPv4 leaves outside the tunnel: {listed}" when IPv4 leaks, else the same of IPv6; none when
// nothing leaks.
std::optional<std::string> describe(const Leaks& leaks);

}  // namespace vr_tunnel::linux::host_routing
