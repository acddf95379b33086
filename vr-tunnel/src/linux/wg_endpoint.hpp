// The WireGuard server's address: an IP literal as written, else the system's name resolution
// within a time limit, preferring the first IPv4 address of the answer. A lookup that outlives
// the limit is abandoned, not waited for (the resolver may hang far longer).
#pragma once

#include "async/clock.hpp"
#include "profile.hpp"
#include "result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace vr_tunnel::linux::wg {

// Errors: "DNS lookup timed out", "cannot resolve {host}", "{host} has no address".
boost::asio::awaitable<vr_core::Result<vr_core::profile::IpAddr>> resolve_endpoint(
    std::string host, std::uint16_t port, const vr_core::async::Clock& clock,
    vr_core::async::Clock::Duration limit);

}  // namespace vr_tunnel::linux::wg
