// The host's network through iproute2's `ip` program and /sys/class/net: the runner, the
// executable lookup, link tests, and the policy routing every Linux backend shares.
//
// Routing conventions: the tunnel's own packets carry mark 51820 and keep the main table;
// everything else goes to table 51820 through rule 31801, while rule 31800 lets specific
// routes of the main table win. Removal goes by rule priority and by table, not by what this
// process added: rules of other software at priorities 31800 and 31801 and routes in table
// 51820 (wg-quick's default table) are removed at every start, tear-down and `cleanup`.
#pragma once

#include "profile.hpp"
#include "result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vr_tunnel::linux::host_routing {
struct State;
}

namespace vr_tunnel::linux::net {

// Runs `ip ARGS...` (no shell) and returns its standard output, untrimmed, decoded lossily as
// UTF-8. Fails with "running ip" over the system error when it cannot be started, or with
// "ip {args joined by blanks}: {trimmed stderr}" when it does not exit with 0 (a signal counts).
// `ip` is the first file of that name in `have_binary`'s folders (never the working folder)
// that this process may execute; "running ip" over "Permission denied" when only files that
// cannot be executed were found, over "No such file or directory" when none. Both pipes are
// read at once. A call abandoned
// by its caller ends the command (SIGKILL; each is one request the kernel applies whole or not at
// all), so nothing of it lands later (a look ended by a tear-down); the child is reaped either way.
boost::asio::awaitable<vr_core::Result<std::string>> ip(std::vector<std::string> args);

// The first regular file (links followed) named `name` in PATH's absolute folders, then in
// /usr/sbin and /sbin; empty and relative PATH components are skipped. The executable bit is
// not looked at. Searched on every call.
std::optional<std::string> have_binary(std::string_view name);

// /sys/class/net/NAME exists.
bool link_exists(std::string_view name);

// /sys/class/net/NAME/ifindex as a number; none when unreadable or not a number.
std::optional<std::uint32_t> ifindex(std::string_view name);

// The addresses on link NAME of both families, in the kernel's order, link-local ones left out
// (the kernel makes those itself); empty when there are none or they cannot be read.
std::vector<vr_core::profile::Cidr> link_addresses(std::string_view name);

// `ip addr add CIDR dev NAME`, an IPv6 address without duplicate address detection (as the
// tunnels' own are added: usable at once).
boost::asio::awaitable<vr_core::Result<void>> add_link_address(std::string name, vr_core::profile::Cidr cidr);

// Whether IPv6 can be used on this host: false when the kernel has no IPv6 (no IPv6 socket can
// be made) or when it is switched off everywhere (/proc/sys/net/ipv6/conf/all/disable_ipv6 is 1
// and no link but the loopback has been switched on again since); true otherwise, and whenever
// those files cannot be read, since a wrong "no" would leave IPv6 unguarded.
bool host_has_ipv6();

// `ip link del dev NAME` when the link exists; logs WARN "cannot delete {}: {}" when it stays.
boost::asio::awaitable<void> delete_link(std::string name);

// Deletes a leftover NAME, then `ip link add NAME type dummy` and `ip link set dev NAME up`.
boost::asio::awaitable<vr_core::Result<void>> create_dummy(std::string name);

// What a WireGuard tunnel's table 51820 holds for IPv6: a default route through the tunnel,
// `unreachable ::/0` (IPv6 fails fast instead of leaving in plain), or nothing of IPv6 at all on
// a host without IPv6. IPv4 always has its default route through the tunnel.
enum class Ipv6Route { Tunnel, Blocked, None };

// A WireGuard tunnel's policy routes. Both families use the same two rules (31801 with the
// `not fwmark` condition, so that the tunnel's own packets to an IPv6 endpoint keep the main
// table even while IPv6 is blocked); they differ only in table 51820's default route.
struct PolicyRoutes {
  std::string iface;
  Ipv6Route ipv6 = Ipv6Route::Tunnel;
};

// One piece of the policy routes, set by one command.
struct RoutePiece {
  enum class Kind { TableRoute, TunnelRule, MainRule };  // table 51820's default, 31801, 31800
  std::string family;                                    // "-4" or "-6"
  Kind kind;
  friend bool operator==(const RoutePiece&, const RoutePiece&) = default;
};

// Every piece of `routes` in the order they are set: IPv4, then IPv6 unless it is None; in each
// family the table's route, rule 31801, rule 31800 (so that traffic that the rules send to the
// table finds its route there, and the rule that keeps traffic in the tunnel comes first).
std::vector<RoutePiece> policy_route_pieces(const PolicyRoutes& routes);

// The pieces of `routes` that `now` (host_routing::read) lacks, in the order of
// `policy_route_pieces`, so that a health look learns them from the reading it judges instead of
// from `ip` processes: a rule counts by its family and priority, and table 51820's route must be
// the family's default by IFACE alone (no gateway, tos or source), or an unreachable default when
// IPv6 is blocked.
std::vector<RoutePiece> policy_routes_missing(const PolicyRoutes& routes, const host_routing::State& now);

// Sets `pieces` one after another (`route replace`, `rule add`), removing nothing, so that what
// is still in place keeps working throughout; the first failing command's error, unchanged,
// and nothing after it runs.
boost::asio::awaitable<vr_core::Result<void>> policy_routes_add(PolicyRoutes routes, std::vector<RoutePiece> pieces);

// All pieces of `routes` on a host that holds none of them (after policy_routes_down()), then
// net.ipv4.conf.all.src_valid_mark=1. Does not roll back on failure.
boost::asio::awaitable<vr_core::Result<void>> policy_routes_up(PolicyRoutes routes);

// Deletes rules 31801 and 31800 (at most 8 each) and flushes table 51820, IPv4 then IPv6.
// Silent; never fails.
boost::asio::awaitable<void> policy_routes_down();

// The families ("-4", "-6") in which rule 31801 or 31800 or a route of table 51820 is still
// there, by one `ip F rule show` and one `ip F route show table 51820` each; a show that fails
// (a table that does not exist) counts as nothing left.
boost::asio::awaitable<std::vector<std::string>> policy_routes_left();

// The IPv6 block of IKEv2 and of an OpenVPN tunnel without IPv6: `unreachable ::/0` in table
// 51820 with IPv6 rules 31801 and 31800.
boost::asio::awaitable<vr_core::Result<void>> block_ipv6_default();

// Puts back what another program took of the IPv6 block (a rule, or table 51820's unreachable
// default, which any other user of that table may flush), with a WARN; only the missing pieces,
// in the order `block_ipv6_default` sets them. Does nothing while the whole block stands; a
// failure is a WARN.
boost::asio::awaitable<void> restore_ipv6_block();

// Replaces the IPv6 default route of table 51820 with `unreachable ::/0`.
boost::asio::awaitable<vr_core::Result<void>> block_ipv6_in_table();

// /sys/class/net/NAME/flags has IFF_UP set.
bool link_is_up(std::string_view name);

// Rule 31801 of `family` ("-4" or "-6") exists; false when `ip` fails.
boost::asio::awaitable<bool> tunnel_rule_present(std::string family);

// Writes `value` to /proc/sys/KEY (dots as slashes); a failure is only a WARN.
boost::asio::awaitable<void> sysctl(std::string key, std::string value);

// Sends one DNS query (id "vr", recursion desired, one A question for the service's own domain)
// to `server` port 53 from an unmarked socket bound to the wildcard address of its family, so
// that it takes the host's routes; the answer is never read. The socket error, if any.
boost::asio::awaitable<vr_core::Result<void>> poke_dns(vr_core::profile::IpAddr server);

}  // namespace vr_tunnel::linux::net
