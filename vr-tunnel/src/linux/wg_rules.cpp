/*
 * Implements the time rules declared beside it. The handshake wait reaches the tunnel only through
 * the passed poke and stats coroutines and the clock. The traffic judge moves a caller-held
 * reference sample between calls. The kernel counters become Stats measured against a wall time
 * the caller supplies.
 */
#include "linux/wg_rules.hpp"

namespace vr_tunnel::linux::wg {

boost::asio::awaitable<std::optional<Clock::Duration>> wait_for_handshake(
    const Clock& clock, std::function<boost::asio::awaitable<void>()> poke,
    std::function<boost::asio::awaitable<std::optional<Stats>>()> stats) {
  const auto start = clock.now();
  // As if the last poke were long past, so that the first pass pokes.
  auto last_poke = start - 10s;
  for (;;) {
    if (clock.now() - last_poke >= kPokeInterval) {
      co_await poke();
      last_poke = clock.now();
    }
    const auto read = co_await stats();
    // The handshake test comes before the time limit, so a handshake read on the pass that crosses
    // 12 s still succeeds.
    if (read && read->handshake) co_return clock.now() - start;
    // Strictly greater, so with 200 ms sleeps a pass landing exactly at 12 s still polls once
    // more.
    if (clock.now() - start > kHandshakeLimit) co_return std::nullopt;
    co_await clock.sleep(kHandshakePoll);
  }
}

Health judge_traffic(std::optional<TrafficSample>& sample, Clock::TimePoint now, std::uint64_t rx_bytes,
                     std::uint64_t tx_bytes) {
  const TrafficSample fresh{now, rx_bytes, tx_bytes};
  if (!sample) {
    sample = fresh;
    return Health::up();
  }
  // A counter that went down gives zero instead of wrapping the unsigned subtraction to a huge
  // growth.
  const std::uint64_t rx_growth = rx_bytes > sample->rx_bytes ? rx_bytes - sample->rx_bytes : 0;
  if (rx_growth > kSilentRxBytes) {
    sample = fresh;
    return Health::up();
  }
  // Inside the window the old sample stays, so growth keeps adding up from one reference; at 9.9 s
  // the truncation to whole seconds gives 9 s, still inside.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - sample->at) < kStaleWindow) return Health::up();
  const std::uint64_t tx_growth = tx_bytes > sample->tx_bytes ? tx_bytes - sample->tx_bytes : 0;
  // Once the window has passed, either verdict restarts it from now.
  sample = fresh;
  return tx_growth >= kStaleTxBytes ? Health::stale() : Health::up();
}

Stats kernel_stats(const wgnl::PeerCounters& peer, Clock::UnixTime now) {
  Stats out;
  out.rx_bytes = peer.rx_bytes;
  out.tx_bytes = peer.tx_bytes;
  const Clock::UnixTime at = Clock::UnixTime(std::chrono::duration_cast<Clock::UnixTime::duration>(
      std::chrono::seconds(peer.last_handshake_sec) + std::chrono::nanoseconds(peer.last_handshake_nsec)));
  // Zero seconds and nanoseconds give exactly the epoch and fail the first test.
  if (at > Clock::UnixTime() && at <= now) {
    out.handshake = true;
    out.handshake_age_secs = std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now - at).count());
  }
  return out;
}

}  // namespace vr_tunnel::linux::wg
