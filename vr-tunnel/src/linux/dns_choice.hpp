// Which DNS servers a tunnel gives the host: only those whose lookups the tunnel carries. A
// server pushed by the VPN server or named in the profile can lie on the host's own network
// (its subnet's route wins over the tunnel's), and no server at all would leave the host's own
// resolver in place: either way every lookup would leave in plain. Shared by the backends, so
// that each protocol makes the same choice.
#pragma once

#include "linux/dns.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vr_tunnel::linux::dns_choice {

// The link that `ip route get ADDR` output names ("... dev NAME ..."); none when it names none.
std::optional<std::string> route_link(std::string_view route_get_output);

// Why the host's lookups sent to a server would not go through the tunnel, as a phrase after
// "DNS server ADDR" ("is reached by eth0, not the tunnel"); none when they would.
using Judge = std::function<boost::asio::awaitable<std::optional<std::string>>(const vr_core::profile::IpAddr&)>;

// The judge of a tunnel whose traffic the kernel routes into `tunnel_link`: `ip route get ADDR`
// with no mark, as the host's lookups are sent, must name that link.
Judge routed_by(std::string tunnel_link);

// Of `given` (repeats dropped, order kept), the servers that `off_tunnel` finds inside the
// tunnel as it stands now: call it once the tunnel's routing stands. Every other server is left
// out with a WARN naming it and why. When none is given or none is left, the public resolvers
// (resolv::public_resolvers, which the tunnel carries as it carries all other traffic) instead,
// with a WARN. `backend` begins each WARN.
boost::asio::awaitable<dns::Servers> through_tunnel(std::string backend, Judge off_tunnel, dns::Servers given);

// `through_tunnel` judged by `routed_by(tunnel_link)`.
boost::asio::awaitable<dns::Servers> through_tunnel(std::string backend, std::string tunnel_link, dns::Servers given);

}  // namespace vr_tunnel::linux::dns_choice
