// The routes openvpn adds beside its tun device and that outlive an openvpn that was killed:
// with redirect-gateway, a host route to its server through the host's own gateway. The tun
// device's routes go with the device; these stay, and would keep sending the server's traffic
// by a gateway the host may since have left. They are told from the host's own routes as the
// host routes with a gateway, on a link other than the tunnel's, that stand at CONNECTED and
// did not stand before the bring-up; a route the host had before is never touched.
//
// They are recorded in "openvpn-routes" in the runtime folder, so that a start after a crash
// removes them too:
//
//   const auto before = co_await openvpn_routes::snapshot("vrovpn0");  // before openvpn starts
//   ... CONNECTED ...
//   routes = openvpn_routes::added(before, co_await openvpn_routes::snapshot("vrovpn0"));
//   co_await openvpn_routes::record(routes);
//   ... openvpn stopped or gone ...
//   co_await openvpn_routes::remove(routes);                           // and deletes the record
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vr_tunnel::linux::openvpn_routes {

// One host route with a gateway, as `ip route show` prints it.
struct Route {
  std::string family;       // "-4" or "-6"
  std::string destination;  // an address without prefix length
  std::string via;
  std::string dev;
  std::string metric;       // empty when none was printed

  // The arguments of `ip` that delete exactly this route.
  std::vector<std::string> delete_args() const;
  friend bool operator==(const Route&, const Route&) = default;
};
using Routes = std::vector<Route>;

// The host routes with a gateway ("DEST via GW dev DEV ...", DEST without a prefix length or
// with /32 or /128) in `show`, the output of `ip FAMILY route show table main`, except those
// on `tunnel`.
Routes parse(std::string_view family, std::string_view show, std::string_view tunnel);

// The routes of `after` that are not in `before`, in `after`'s order.
Routes added(const Routes& before, const Routes& after);

// The record's text, one route per line ("-4 DEST via GW dev DEV [metric M]"), and back; lines
// that do not read as a route are skipped.
std::string to_text(const Routes& routes);
Routes from_text(std::string_view text);

// Both families' host routes with a gateway in the main table now, except `tunnel`'s; a family
// whose `ip route show` fails gives none.
boost::asio::awaitable<Routes> snapshot(std::string tunnel);

// Replaces the record with `routes` (mode 0600); an empty list removes it. A failure is a WARN.
boost::asio::awaitable<void> record(Routes routes);

// The routes in the record.
boost::asio::awaitable<Routes> recorded();

// Deletes each of `routes` that still stands (one that is gone was taken back by openvpn
// itself), then the record. Never fails; a route that stays is a WARN.
boost::asio::awaitable<void> remove(Routes routes);

// "openvpn-routes" in the runtime folder, read from the environment on every call.
std::filesystem::path record_path();

}  // namespace vr_tunnel::linux::openvpn_routes
