// What a tunnel's program set on its own device: its addresses and the routes through it
// (openvpn's def1 pair or default, the pushed routes, the tunnel's subnet), read once the tunnel
// stands and put back while the tunnel lasts when something took them (a link set down and up
// again drops every route through it and its IPv6 addresses, and the program adds none back).
// Whether those routes cover the host is not judged here: host_routing.hpp does that.
//
//   const auto kept = co_await tunnel_routes::snapshot("vrovpn0");   // at CONNECTED
//   ... on each health check:
//   auto restored = co_await tunnel_routes::restore("vrovpn0", kept);  // link, addresses, routes
#pragma once

#include "linux/host_routing.hpp"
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

  // The arguments of `ip` that add this route through `dev` again (an add, never a replace:
  // another link's route of the same place stays the host's).
  std::vector<std::string> add_args(std::string_view dev) const;
  friend bool operator==(const Route&, const Route&) = default;
};
using Routes = std::vector<Route>;

// The routes of `show`, the output of `ip FAMILY route show table main dev DEV`, but for the
// kernel's link-local one (fe80::/64), which comes back with the link by itself. Lines that do not
// read as a route are skipped.
Routes parse(std::string_view family, std::string_view show);

// The routes of `wanted` that `now` lacks, in `wanted`'s order.
Routes missing(const Routes& wanted, const Routes& now);

// Whether `now` (host_routing::read) holds each route of `wanted` of `family` ("-4" or "-6"): a
// route of the main table by `dev` alone with the same destination, gateway and metric, as
// `ip route show table main dev DEV` lists it. No command runs.
bool holds(const host_routing::State& now, std::string_view dev, const Routes& wanted, std::string_view family);

// What a device holds: its addresses (both families, link-local ones left out) and its routes.
struct Link {
  std::vector<vr_core::profile::Cidr> addresses;
  Routes routes;
  friend bool operator==(const Link&, const Link&) = default;
};

// `dev`'s addresses and both families' routes through it in the main table now; a family whose
// show fails (no such device) gives no routes.
boost::asio::awaitable<Link> snapshot(std::string dev);

// Puts back what `wanted` needs: `dev` set up when it is down, then each missing address, then
// each missing route, but for one whose place (family, destination, metric) a route by another
// device holds: that one is the host's and stays. Fails with "{dev} is gone" when the device no
// longer exists, or with the first failing command's error; a command refused because the link
// went down meanwhile is tried once more after the link is set up again.
boost::asio::awaitable<vr_core::Result<void>> restore(std::string dev, Link wanted);

}  // namespace vr_tunnel::linux::tunnel_routes
