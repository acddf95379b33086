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

namespace vr_tunnel::linux::net {

// Runs `ip ARGS...` (no shell) and returns its standard output, untrimmed, decoded lossily as
// UTF-8. Fails with "running ip" over the system error when it cannot be started, or with
// "ip {args joined by blanks}: {trimmed stderr}" when it does not exit with 0 (a signal counts).
// `ip` is looked up as `have_binary` does, never in the working folder; "running ip" over
// "No such file or directory" when there is none. Both pipes are read at once. A call abandoned
// by its caller lets the command run to its end (a half-applied change is worse than a
// finished one), and the child is reaped either way.
boost::asio::awaitable<vr_core::Result<std::string>> ip(std::vector<std::string> args);

// The first regular file (links followed) named `name` in PATH's absolute folders, then in
// /usr/sbin and /sbin; empty and relative PATH components are skipped. Searched on every call.
std::optional<std::string> have_binary(std::string_view name);

// /sys/class/net/NAME exists.
bool link_exists(std::string_view name);

// /sys/class/net/NAME/ifindex as a number; none when unreadable or not a number.
std::optional<std::uint32_t> ifindex(std::string_view name);

// `ip link del dev NAME` when the link exists; logs WARN "cannot delete {}: {}" when it stays.
boost::asio::awaitable<void> delete_link(std::string name);

// Deletes a leftover NAME, then `ip link add NAME type dummy` and `ip link set dev NAME up`.
boost::asio::awaitable<vr_core::Result<void>> create_dummy(std::string name);

// Default routes through `iface` in table 51820 and rules 31801 and 31800, IPv4 and, with
// `ipv6`, IPv6; begins with policy_routes_down() and does not roll back on failure.
boost::asio::awaitable<vr_core::Result<void>> policy_routes_up(std::string iface, bool ipv6);

// Deletes rules 31801 and 31800 (at most 8 each) and flushes table 51820, IPv4 then IPv6.
// Silent; never fails.
boost::asio::awaitable<void> policy_routes_down();

// The IPv6 block of IKEv2 and of an OpenVPN tunnel without IPv6: `unreachable ::/0` in table
// 51820 with IPv6 rules 31801 and 31800.
boost::asio::awaitable<vr_core::Result<void>> block_ipv6_default();

// Sets the IPv6 block again when its rules are gone (another program removed them), with a
// WARN; does nothing while rule 31801 stands.
boost::asio::awaitable<void> restore_ipv6_block();

// Replaces the IPv6 default route of table 51820 with `unreachable ::/0`.
boost::asio::awaitable<vr_core::Result<void>> block_ipv6_in_table();

// Rule 31801 of `family` ("-4" or "-6") exists; false when `ip` fails.
boost::asio::awaitable<bool> tunnel_rule_present(std::string family);

// Writes `value` to /proc/sys/KEY (dots as slashes); a failure is only a WARN.
boost::asio::awaitable<void> sysctl(std::string key, std::string value);

// Sends one DNS query (id "vr", recursion desired, one A question for the service's own domain)
// to `server` port 53 from an unmarked socket bound to the wildcard address of its family, so
// that it takes the host's routes; the answer is never read. The socket error, if any.
boost::asio::awaitable<vr_core::Result<void>> poke_dns(vr_core::profile::IpAddr server);

}  // namespace vr_tunnel::linux::net
