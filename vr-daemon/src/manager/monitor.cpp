// Tunnel monitoring: worker results, the check that a new WireGuard tunnel carries traffic,
// the worker's health looks and the DNS-precedence check.

#include "log.hpp"
#include "manager/manager_state.hpp"

#include <fmt/format.h>

namespace vr_daemon::manager {
namespace {

constexpr std::string_view kLogTarget = "vr_daemon::manager";
namespace asio = boost::asio;
using vr_core::models::Outcome;
using vr_core::models::Protocol;
using vr_core::state::Event;
using vr_core::state::State;
using vr_tunnel::UpError;

// Setup errors count as a failed handshake. Cancelled falls through to the final return, although
// `on_worker` drops cancelled attempts before calling this.
Outcome outcome_of(const UpError& error) {
  switch (error.kind()) {
    case UpError::Kind::Handshake: return Outcome::HandshakeFailed;
    case UpError::Kind::Timeout: return Outcome::Timeout;
    case UpError::Kind::NoData: return Outcome::NoData;
    case UpError::Kind::Setup: return Outcome::HandshakeFailed;
    case UpError::Kind::Cancelled: break;
  }
  return Outcome::HandshakeFailed;
}

// The worker's counters; none when it has none or is gone.
asio::awaitable<std::optional<vr_tunnel::Stats>> stats(const worker::OpSender& ops) {
  // The sender half travels inside the stats op, and the worker answers through it.
  auto [tx, rx] = vr_core::async::OneShot<std::optional<vr_tunnel::Stats>>::make();
  if (ops.send(worker::Op{worker::Op::Stats{std::move(tx)}})) co_return std::nullopt;
  // An empty receive, meaning the sender was dropped without an answer, gives none.
  auto answer = co_await rx.recv();
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

// The public address seen through the tunnel, or none on any failure.
asio::awaitable<std::optional<std::string>> public_ip(const vr_core::Result<ApiClient, std::string>& api) {
  // A client that could not be built gives none without making a request.
  if (!api) co_return std::nullopt;
  auto answer = co_await api->geoip();
  if (!answer) co_return std::nullopt;
  co_return answer->ip;
}

// Example: rx counters of 1000 before and 1400 after the lookup give 400 bytes of growth, which
// passes even if the lookup failed. If `after` is not above `rx_before`, growth is 0, so a counter
// that went down cannot underflow. A missing first reading makes `rx_before` 0, so all of `after`
// counts as growth.
asio::awaitable<void> wireguard_check(vr_core::Result<ApiClient, std::string> api, worker::OpSender ops,
                                      Inbox::Sender inbox, std::uint64_t seq) {
  const auto before = co_await stats(ops);
  const std::uint64_t rx_before = before ? before->rx_bytes : 0;
  auto ip = co_await public_ip(api);
  const auto after = co_await stats(ops);
  const std::uint64_t grown = after && after->rx_bytes > rx_before ? after->rx_bytes - rx_before : 0;
  const bool ok = ip.has_value() || (after && grown >= 301);
  (void)inbox.send(Msg{Msg::TunnelChecked{seq, ok, std::move(ip)}});
}

asio::awaitable<void> address_check(vr_core::Result<ApiClient, std::string> api, Inbox::Sender inbox,
                                    std::uint64_t seq) {
  auto ip = co_await public_ip(api);
  (void)inbox.send(Msg{Msg::PublicIp{seq, std::move(ip)}});
}

// Any failure, whether building the client or making the lookup, reports the tunnel as
// unreachable.
asio::awaitable<void> stale_check(vr_core::Result<ApiClient, std::string> api, Inbox::Sender inbox,
                                  std::uint64_t seq) {
  bool reachable = false;
  if (api) reachable = static_cast<bool>(co_await api->geoip());
  (void)inbox.send(Msg{Msg::ApiReachable{seq, reachable}});
}

}  // namespace

// Health looks are turned into their own message kind carrying the attempt seq, so `on_health` can
// drop looks at older tunnels.
Msg inbox_message(worker::WorkerEvent event) {
  if (auto* look = std::get_if<worker::WorkerEvent::Health>(&event.kind)) {
    return Msg{Msg::Health{look->seq, std::move(look->health)}};
  }
  return Msg{Msg::Worker{std::move(event)}};
}

void Manager::on_worker(worker::WorkerEvent event) {
  if (auto* up = std::get_if<worker::WorkerEvent::Up>(&event.kind)) {
    // An up result counts only for the current attempt while it is still connecting.
    const bool current = attempt_ && attempt_->seq == up->seq && state_.is(State::Kind::Connecting);
    if (!current) {
      // A tunnel that came up for an abandoned attempt is stopped, unless a tunnel is wanted.
      if (up->result && !state_.is(State::Kind::Connecting) && !state_.is(State::Kind::Connected)) {
        send_op(worker::Op{worker::Op::Down{}});
      }
      return;
    }
    if (up->result) {
      on_tunnel_up(std::move(*up->result), up->backend);
      return;
    }
    const auto& error = up->result.error();
    // A cancelled attempt was ended on purpose, so it is neither reported nor retried.
    if (error.kind() == UpError::Kind::Cancelled) return;
    const double secs = std::chrono::duration<double>(now() - up->started).count();
    VR_WARN("attempt {} with {} failed after {:.1f}s: {}", attempt_count_, up->backend, secs,
            error.display());
    // A setup error adds the current protocol to `excluded_`, keeping it out of this connection's
    // later attempts.
    if (error.kind() == UpError::Kind::Setup && status_.protocol) excluded_.insert(*status_.protocol);
    if (warmup_window_open()) {
      status_.notice = vr_core::ipc::Notice::WarmingUp;
    } else {
      status_.notice = error.kind() == UpError::Kind::NoData ? vr_core::ipc::Notice::NoData
                                                             : vr_core::ipc::Notice::Retry;
    }
    fire(Event::attempt_failed(attempt_count_ < 3, outcome_of(error)));
    return;
  }
  // Fallback progress changes the shown port and notice only for the current attempt.
  if (auto* progress = std::get_if<worker::WorkerEvent::Progress>(&event.kind)) {
    if (attempt_ && attempt_->seq == progress->seq) {
      status_.notice = vr_core::ipc::Notice::FallbackTcp;
      status_.port = vr_core::models::Port{progress->progress.transport, progress->progress.port};
    }
    return;
  }
  // Health looks reach the manager as Msg::Health (inbox_message); what is left is Stopped.
  if (!std::holds_alternative<worker::WorkerEvent::Stopped>(event.kind)) return;
  stop_pending_ = false;
  api_ = api_.renewed();
  // The list is emptied before the actions run, so any action that defers again lands in a fresh
  // list and does not extend this loop.
  auto deferred = std::exchange(deferred_, {});
  for (auto& action : deferred) {
    if (std::holds_alternative<Deferred::Connect>(action.kind)) {
      // A deferred connect runs only if the state is still connecting once the stop is reported.
      if (state_.is(State::Kind::Connecting)) request_connect();
    } else {
      send_report(std::get<Deferred::Report>(action.kind).record);
    }
  }
  // A stop that was awaited for a disconnect completes it: the stop deadline is dropped and the
  // state machine gets tunnel_down.
  if (state_.is(State::Kind::Disconnecting)) {
    stop_deadline_.reset();
    fire(Event::tunnel_down());
  }
}

void Manager::on_tunnel_up(vr_tunnel::UpInfo info, const std::string& backend) {
  VR_INFO("tunnel up on {} ({})", info.interface, backend);
  api_ = api_.renewed();
  if (info.transport) status_.port = vr_core::models::Port{*info.transport, info.port};
  // `attempt_` is dereferenced without a check; `on_worker` calls this method only for the current
  // attempt.
  const auto seq = attempt_->seq;
  // WireGuard holds back tunnel_up until the 10-second traffic check reports through
  // `on_tunnel_checked`. Other protocols count as up at once and only look up the public address.
  if (status_.protocol == Protocol::Wireguard) {
    spawn(wireguard_check(api_.with_timeout(Seconds(10)), ops_, inbox_, seq), "WireGuard traffic check");
    return;
  }
  fire(Event::tunnel_up());
  spawn(address_check(api_.with_timeout(Seconds(15)), inbox_, seq), "public address check");
}

void Manager::on_health(Msg::Health msg) {
  // A look at an earlier attempt's tunnel says nothing about the current one.
  if (!attempt_ || attempt_->seq != msg.seq) return;
  const auto& health = msg.health;
  const bool connected = state_.is(State::Kind::Connected);
  const bool reasserting = state_.is(State::Kind::Reasserting);
  if (!connected && !reasserting) return;
  using K = vr_tunnel::Health::Kind;
  // Up matters only while reasserting, and NetworkLost only while connected. Stale starts a
  // 5-second reachability check whose answer comes back as ApiReachable. TakenOver and Down fire
  // in either state.
  switch (health.kind()) {
    case K::Up:
      if (reasserting) fire(Event::tunnel_up());
      break;
    case K::NetworkLost:
      if (connected) fire(Event::network_lost());
      break;
    case K::Stale:
      if (connected && attempt_) {
        spawn(stale_check(api_.with_timeout(Seconds(5)), inbox_, attempt_->seq), "stale tunnel check");
      }
      break;
    case K::TakenOver:
      VR_WARN("IKEv2 session was taken over by another device (R7.7)");
      fire(Event::kicked());
      break;
    case K::Down:
      VR_WARN("tunnel went down: {}", health.reason());
      fire(Event::tunnel_down());
      break;
  }
}

}  // namespace vr_daemon::manager
