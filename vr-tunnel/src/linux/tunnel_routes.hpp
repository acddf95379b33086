// The routes through a tunnel's own device that its program set (openvpn's def1 pair or default,
// the pushed routes, the tunnel's subnet): read once the tunnel stands, judged for whether they
// take all of IPv6, and put back while the tunnel lasts when something took them (a link set down
// and up again drops every one of them, and the program adds none back).
//
//   const auto routes = co_await tunnel_routes::snapshot("vrovpn0");   // at CONNECTED
//   if (!tunnel_routes::take_ipv6_default(routes)) ... block IPv6 ...
//   ... on each health check:
//   auto restored = co_await tunnel_routes::restore("vrovpn0", routes);  // link up, then routes
#pragma once

#include "profile.hpp"
#include "result.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vr_tunnel::linux::tunnel_routes {

// One route through the device, as `ip route show dev DEV` prints it.
struct Route {
  std::string family;                 // "-4" or "-6"
  vr_core::profile::Cidr destination;  // "default" is the family's /0
  std::string via;                    // empty when none was printed
  std::string metric;                 // empty when none was printed

  // The arguments of `ip` that set this route through `dev` again.
  std::vector<std::string> replace_args(std::string_view dev) const;
  friend bool operator==(const Route&, const Route&) = default;
};
using Routes = std::vector<Route>;

// The routes of `show`, the output of `ip FAMILY route show table main dev DEV`, but for the
// kernel's link-local one (fe80::/64), which comes back with the link by itself. Lines that do not
// read as a route are skipped.
Routes parse(std::string_view family, std::string_view show);

// Whether the IPv6 routes among `routes` take all of global unicast IPv6 (2000::/3) between them:
// ::/0, the pair ::/1 and 8000::/1 (::/1 alone holds it), 2000::/3, or openvpn's own 2000::/4 and
// 3000::/4 all do.
// A route to one address or one network does not: the rest of IPv6 would leave by the host's
// routes.
bool take_ipv6_default(const Routes& routes);

// The routes of `wanted` that `now` lacks, in `wanted`'s order.
Routes missing(const Routes& wanted, const Routes& now);

// Both families' routes through `dev` in the main table now; a family whose show fails (no such
// device) gives none.
boost::asio::awaitable<Routes> snapshot(std::string dev);

// Puts back what `wanted` needs: `dev` set up when it is down, then each missing route. Fails
// with "{dev} is gone" when the device no longer exists, or with the first failing command's
// error; a command refused because the link went down meanwhile is tried once more after the link
// is set up again.
boost::asio::awaitable<vr_core::Result<void>> restore(std::string dev, Routes wanted);

}  // namespace vr_tunnel::linux::tunnel_routes
