// Where the host's own packets go: the kernel's rules and routes of both families read into a
// plain model, and one judgement of that model shared by every backend: for all of a family's
// address space, which link an unmarked packet from the host leaves by, as the kernel chooses
// it, and which of that leaves outside the tunnel although it should not.
//
//   const auto before = co_await host_routing::read();         // before the connect
//   ... the tunnel stands ...
//   const auto now = co_await host_routing::read();
//   const auto leaks = host_routing::leaks(*now, {.tunnel_devices = {"vrovpn0"},
//                                                 .transport = {server}, .before = before->routes});
//   if (!leaks.ipv4.empty()) ... fail: host_routing::listed(leaks.ipv4) ...
//
// The kernel's choice, as modelled: rules by priority (a rule's selectors against a packet the
// host sends without a mark; a selector that depends on the socket or the packet, such as a
// source, an output device, a protocol or a port, may match or not, and both outcomes count),
// the first rule whose action decides wins: a lookup decides when its table has a route for the
// destination that its `suppress_prefixlength` lets stand (a `throw` route does not decide);
// within a table the longest prefix, then the lowest metric, then the route `ip` prints first
// (the kernel's own order: a route that ties one already there comes after it and loses).
#pragma once

#include "profile.hpp"
#include "result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vr_tunnel::linux::host_routing {

using Family = vr_core::profile::IpAddr::Family;

// One policy rule, as `ip rule show` prints it.
struct Rule {
  enum class Action { Lookup, Unreachable, Blackhole, Prohibit, Other };  // Other: nop, goto
  enum class Match { Always, Never, Maybe };  // for a packet the host sends without a mark

  Family family = Family::V4;
  std::uint32_t priority = 0;
  bool inverted = false;                       // "not": the selectors' match is turned round
  std::optional<vr_core::profile::Cidr> to;   // none: "to all"
  Match selectors = Match::Always;             // all but `to`, judged when read
  Action action = Action::Lookup;
  std::string table;                           // of a lookup: "main", "local", "220", ...
  std::optional<std::uint8_t> suppress_prefixlength;
  friend bool operator==(const Rule&, const Rule&) = default;
};

// One next hop of a route: its device and gateway (empty when printed without one).
struct Hop {
  std::string dev;
  std::string via;
  friend bool operator==(const Hop&, const Hop&) = default;
};

// One route, as `ip route show table all` prints it (a multipath route's "nexthop" lines are its
// hops).
struct Route {
  Family family = Family::V4;
  std::string type = "unicast";   // or local, broadcast, anycast, multicast, unreachable, ...
  vr_core::profile::Cidr destination;
  std::string table = "main";
  std::vector<Hop> hops;          // none for unreachable, blackhole, prohibit, throw
  std::uint32_t metric = 0;       // as printed; 0 when not printed
  std::string proto;              // empty when not printed

  friend bool operator==(const Route&, const Route&) = default;
};

// The host's routing state of both families.
struct State {
  std::vector<Rule> rules;    // in the order printed (by priority)
  std::vector<Route> routes;  // in the order printed (within a prefix, the kernel's choice)
};

// The rules of `show`, the output of `ip -4|-6 rule show`; lines that do not read as a rule
// are skipped.
std::vector<Rule> parse_rules(Family family, std::string_view show);

// The routes of `show`, the output of `ip -4|-6 route show table all`; lines that do not read
// as a route are skipped.
std::vector<Route> parse_routes(Family family, std::string_view show);

// Both families' rules and routes now, by `ip F rule show` and `ip F route show table all`;
// IPv6 is empty on a host without it (net::host_has_ipv6). Fails with the failing show's error
// under "reading the host's routing".
boost::asio::awaitable<vr_core::Result<State>> read();

// What counts as the tunnel's and what may leave outside it.
struct Context {
  std::set<std::string> tunnel_devices;           // routes by these are the tunnel's
  std::set<std::string> tunnel_tables;            // routes of these tables are the tunnel's too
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
// addresses that may always leave, in address order.
struct Leaks {
  std::vector<vr_core::profile::Cidr> ipv4, ipv6;
  bool empty() const { return ipv4.empty() && ipv6.empty(); }
};
Leaks leaks(const State& now, const Context& context);

// Prefixes for a message: "a, b, c", the first eight and "and N more" after them.
std::string listed(const std::vector<vr_core::profile::Cidr>& prefixes);

// "IPv4 leaves outside the tunnel: {listed}" when IPv4 leaks, else the same of IPv6; none when
// nothing leaks.
std::optional<std::string> describe(const Leaks& leaks);

}  // namespace vr_tunnel::linux::host_routing
