// The routes openvpn changes beside its tun device and that a killed openvpn cannot take back.
// With redirect-gateway, a host route to its server through the host's own gateway: it stays,
// and would keep sending the server's traffic by a gateway the host may since have left. These
// are told from the host's own routes as the host routes with a gateway, on a link other than
// the tunnel's, that stand at CONNECTED and did not stand before the bring-up; a route the host
// had before is never deleted. And without def1, the host's default route, which openvpn
// replaces by one through the tunnel: that one goes with the device, the host's is gone until
// someone puts it back. These are the default routes with a gateway off the tunnel that stood
// before the bring-up and no longer stand at CONNECTED.
//
// Both are recorded in "openvpn-routes" in the state folder, so that a start or `cleanup` after
// a crash undoes them too. Not in the runtime folder: systemd empties that whenever the unit
// stops, a crash and its restart included, and a killed daemon's openvpn is killed with it, so
// the record is needed exactly when the runtime folder is gone. The record names the boot it was
// written in: routes do not outlive a reboot, and a record of an earlier boot is not acted on
// (after a reboot the host may well have another default route).
//
//   const auto before = co_await openvpn_routes::snapshot("vrovpn0");  // before openvpn starts
//   ... CONNECTED ...
//   const auto now = co_await openvpn_routes::snapshot("vrovpn0");
//   routes = openvpn_routes::added(before, now) + openvpn_routes::replaced(before, now);
//   co_await openvpn_routes::record(routes);
//   ... openvpn stopped or gone, its device deleted ...
//   co_await openvpn_routes::undo(routes);                             // and deletes the record
#pragma once

#include "profile.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vr_tunnel::linux::openvpn_routes {

// One host or default route with a gateway, as `ip route show` prints it.
struct Route {
  std::string family;       // "-4" or "-6"
  std::string destination;  // an address without prefix length, or "default"
  std::string via;
  std::string dev;
  std::string metric;       // empty when none was printed

  bool is_default() const { return destination == "default"; }
  // The arguments of `ip` that delete exactly this route, and that add it again.
  std::vector<std::string> delete_args() const;
  std::vector<std::string> add_args() const;
  friend bool operator==(const Route&, const Route&) = default;
};
using Routes = std::vector<Route>;

// The host and default routes with a gateway ("DEST via GW dev DEV ...", DEST "default" or an
// address without a prefix length or with /32 or /128) in `show`, the output of
// `ip FAMILY route show table main`, except those on `tunnel`.
Routes parse(std::string_view family, std::string_view show, std::string_view tunnel);

// The host routes of `after` that are not in `before`, in `after`'s order.
Routes added(const Routes& before, const Routes& after);

// The default routes of `before` that are not in `after`, in `before`'s order.
Routes replaced(const Routes& before, const Routes& after);

// The routes as text, one route per line ("-4 DEST via GW dev DEV [metric M]"), and back; lines
// that do not read as a route are skipped.
std::string to_text(const Routes& routes);
Routes from_text(std::string_view text);

// The record's text: a first line "boot BOOT" naming the boot it was written in, then the
// routes. Read back, a record of another boot, or without its boot line, holds no routes.
std::string to_record(const Routes& routes, std::string_view boot);
Routes from_record(std::string_view text, std::string_view boot);

// The kernel's id of the running boot (/proc/sys/kernel/random/boot_id); empty when unreadable.
std::string this_boot();

// Both families' host and default routes with a gateway in the main table now, except
// `tunnel`'s; a family whose `ip route show` fails gives none.
boost::asio::awaitable<Routes> snapshot(std::string tunnel);

// Replaces the record with `routes` (mode 0600), making the state folder (0700) when missing; an
// empty list removes it. A failure is a WARN.
boost::asio::awaitable<void> record(Routes routes);

// The routes in the record, when it was written in this boot.
boost::asio::awaitable<Routes> recorded();

// Deletes each host route of `routes` that still stands (one that is gone was taken back by
// openvpn itself) and adds each default route that is missing (one that stands was put back by
// openvpn), then removes the record. A default route can go back only once the tunnel's own
// default route is gone: call this after openvpn ended and its device is deleted. Never fails;
// a route that stays or stays missing is a WARN.
boost::asio::awaitable<void> undo(Routes routes);

// openvpn's socket is not marked: its packets to its server follow the host's routes, and the
// host route it made to the server by the host's gateway goes with the link or the lease it was
// made on (a link set down, an address that went), after which the tunnel's own routes take the
// server's packets into the tunnel, which then carries nothing. For each of `servers` whose
// packets would now go by `tunnel` or find no route, a host route by the host's outside gateway
// is put in its place: the gateway of the host's default route of lowest metric off `tunnel`
// in the server's family, else of one of `replaced` (the defaults openvpn replaced by its own),
// one whose gateway is reachable by its link now. The routes added (the same form as `added`
// gives, for `undo`), and the servers left without a way, for want of any such gateway: the
// outside network is gone for now.
struct Renewed {
  Routes added;
  std::vector<vr_core::profile::IpAddr> stranded;
};
boost::asio::awaitable<Renewed> renew_server_routes(std::vector<vr_core::profile::IpAddr> servers,
                                                    std::string tunnel, Routes replaced);

// "openvpn-routes" in the state folder (VR_STATE_DIR, like the resolv.conf backup: `cleanup`
// takes no --state-dir), read from the environment on every call.
std::filesystem::path record_path();

}  // namespace vr_tunnel::linux::openvpn_routes
