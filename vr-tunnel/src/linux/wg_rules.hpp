// The WireGuard backend's rules in time, apart from any I/O so that tests run them on a manual
// clock: the handshake wait of `up`, the stale-traffic rule of `health` and the reading of a
// kernel peer's last handshake.
#pragma once

#include "async/clock.hpp"
#include "linux/wg_netlink.hpp"
#include "tunnel.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace vr_tunnel::linux::wg {

using vr_core::async::Clock;
using namespace std::chrono_literals;

constexpr auto kHandshakeLimit = 12s;
constexpr auto kPokeInterval = 2s;
constexpr auto kHandshakePoll = 200ms;

// Polls `stats` until it reports a handshake, poking first and then whenever at least 2 s
// passed since the previous poke finished; gives up at the first pass more than 12 s after the
// start, sleeping 200 ms between passes. Returns the time waited, or none on giving up.
boost::asio::awaitable<std::optional<Clock::Duration>> wait_for_handshake(
    const Clock& clock, std::function<boost::asio::awaitable<void>()> poke,
    std::function<boost::asio::awaitable<std::optional<Stats>>()> stats);

// The reference point of the stale-traffic rule.
struct TrafficSample {
  Clock::TimePoint at;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

constexpr std::uint64_t kSilentRxBytes = 300;
constexpr std::uint64_t kStaleTxBytes = 1000;
constexpr auto kStaleWindow = 10s;

// Stale when, over a window of at least 10 whole seconds, at most 300 bytes came in while at
// least 1000 went out; any reply above 300 bytes restarts the window. A counter that fell counts
// as no growth. Updates `sample` as the rule says.
Health judge_traffic(std::optional<TrafficSample>& sample, Clock::TimePoint now, std::uint64_t rx_bytes,
                     std::uint64_t tx_bytes);

// A kernel peer's counters as Stats at wall time `now`: a handshake counts only when its time is
// after the epoch (the kernel reports zero before the first one) and not in the future.
Stats kernel_stats(const wgnl::PeerCounters& peer, Clock::UnixTime now);

}  // namespace vr_tunnel::linux::wg
