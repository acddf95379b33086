// The inbox loop and the handling of the messages that belong to no other module.

#include "json/value.hpp"
#include "log.hpp"
#include "manager/manager_state.hpp"

#include <algorithm>

namespace vr_daemon::manager {
namespace {

constexpr std::string_view kLogTarget = "vr_daemon::manager";
namespace asio = boost::asio;
using vr_core::state::State;

bool connected_or_reasserting(const State& s) {
  return s.is(State::Kind::Connected) || s.is(State::Kind::Reasserting);
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// Negative clock readings are clamped to zero, so callers always get a non-negative Unix time.
std::int64_t Manager::unix_now() const { return std::max<std::int64_t>(0, clock_->unix_seconds()); }

// Both the token and the device id must be stored; either one alone counts as signed out.
bool Manager::signed_in() const { return secrets_.token.has_value() && secrets_.device_id.has_value(); }

// The cached text is shared between callers until `publish` sees a real change and resets
// `status_text_`, so the next call rebuilds it from the newly published status.
std::shared_ptr<const std::string> Manager::status_text() {
  // Made once per published change, however many apps ask.
  if (!status_text_) {
    vr_core::json::TextWriter text;
    vr_core::json::write_value(vr_core::ipc::to_value(status_tx_.get()), text);
    status_text_ = std::make_shared<const std::string>(std::move(text).text());
  }
  return status_text_;
}

void Manager::spawn(asio::awaitable<void> task, std::string name) const {
  vr_core::async::spawn(executor_, std::move(task), std::move(name));
}

// The loop ends when `recv` yields no message or after the shutdown message has been handled.
// Every message that reaches `handle` is followed by a publish, including the last one.
asio::awaitable<void> Manager::run(Inbox::Receiver inbox) {
  while (auto msg = co_await inbox.recv()) {
    // Answered from the published status, the request changed nothing there is to publish.
    if (!take_turn(*msg) || answered_from_published(*msg)) continue;
    // `publish` runs before the break so that subscribers see the state that shutdown left behind.
    const bool go_on = co_await handle(std::move(*msg));
    publish();
    if (!go_on) break;
  }
}

// Messages other than a turn pass through unchanged. A turn is replaced in place by the request it
// gives, so the code below sees an ordinary `Msg::Ipc`.
bool Manager::take_turn(Msg& msg) {
  auto* turn = std::get_if<Msg::IpcTurn>(&msg.kind);
  if (!turn) return true;
  auto request = turn->take();
  if (!request) return false;
  msg.kind = std::move(*request);
  return true;
}

// Only a status request whose reply accepts prepared text qualifies. It gets the shared cached
// text instead of a fresh serialisation, and the caller skips the publish.
bool Manager::answered_from_published(Msg& msg) {
  auto* ipc_msg = std::get_if<Msg::Ipc>(&msg.kind);
  if (!ipc_msg || !ipc_msg->request.is<vr_core::ipc::Request::Status>() || !ipc_msg->reply.takes_written()) {
    return false;
  }
  std::move(ipc_msg->reply).send_written(status_text());
  return true;
}

asio::awaitable<bool> Manager::handle(Msg msg) {
  // These two steps repeat the ones in `run` so that callers driving `handle` directly get the
  // same turn and status handling. When `run` has already done them, they pass the message through
  // unchanged.
  if (!take_turn(msg) || answered_from_published(msg)) co_return true;
  if (auto* ipc_msg = std::get_if<Msg::Ipc>(&msg.kind)) {
    auto reply = co_await ipc(std::move(ipc_msg->request));
    std::move(ipc_msg->reply).send(std::move(reply));
    co_return true;
  }
  // Shutdown disconnects first and then publishes, so the status is final before the
  // acknowledgement lets the waiter go. The acknowledgement's send result is ignored because the
  // waiter may already be gone.
  if (auto* shutdown = std::get_if<Msg::Shutdown>(&msg.kind)) {
    VR_INFO("stopping");
    co_await disconnect_now();
    publish();
    (void)std::move(shutdown->ack).send(std::monostate{});
    co_return false;
  }
  // The three alternatives already handled above are listed as no-ops so that the overload set
  // covers every alternative in the variant.
  std::visit(
      Overload{
          [](Msg::Ipc&) {},
          [](Msg::IpcTurn&) {},
          [](Msg::Shutdown&) {},
          [this](Msg::ConnectReply& m) { on_connect_reply(std::move(m)); },
          [this](Msg::Worker& m) { on_worker(std::move(m.event)); },
          [this](Msg::TunnelChecked& m) { on_tunnel_checked(std::move(m)); },
          [this](Msg::PublicIp& m) {
            // An address looked up for an earlier attempt, or one arriving after the tunnel left
            // the connected states, is dropped.
            const bool current = attempt_ && attempt_->seq == m.seq;
            if (current && connected_or_reasserting(state_)) status_.public_ip = std::move(m.ip);
          },
          [this](Msg::Health& m) { on_health(std::move(m)); },
          [this](Msg::ApiReachable& m) { on_api_reachable(m); },
          [this](Msg::DnsLeak& m) { on_dns_leak(m); },
          [this](Msg::Heartbeat& m) { on_heartbeat(std::move(m)); },
          [this](Msg::Me& m) {
            // A result made with credentials from an earlier sign-in is ignored entirely, whether
            // it succeeded or failed.
            if (m.credentials != credentials_) return;
            if (m.result) {
              apply_me(std::move(*m.result));
            } else {
              on_api_failure(m.result.error());
            }
          },
          [this](Msg::ApiFailed& m) {
            if (m.credentials == credentials_) on_api_failure(m.error);
          },
          [this](Msg::Version& m) { on_version(std::move(m)); },
          [this](Msg::DownloadProgress& m) { on_download_progress(m); },
          [this](Msg::DownloadDone& m) { on_download_done(std::move(m)); },
          [this](Msg::Tick&) { on_tick(); },
      },
      msg.kind);
  co_return true;
}

void Manager::on_tunnel_checked(Msg::TunnelChecked msg) {
  // Only the current attempt's check counts, and only while it is still connecting. A late result
  // after a timeout or a cancel is dropped.
  if (!attempt_ || attempt_->seq != msg.seq || !state_.is(State::Kind::Connecting)) return;
  if (msg.ok) {
    status_.public_ip = std::move(msg.public_ip);
    fire(vr_core::state::Event::tunnel_up());
    return;
  }
  VR_WARN("no data through the WireGuard tunnel within {}s (R7.1)", 10);
  status_.notice = warmup_window_open() ? vr_core::ipc::Notice::WarmingUp : vr_core::ipc::Notice::NoData;
  // The retry flag is true for attempt counts 1 and 2 and false from 3 on, so the third failed
  // check gives up.
  fire(vr_core::state::Event::attempt_failed(attempt_count_ < 3, vr_core::models::Outcome::NoData));
}

void Manager::on_api_reachable(Msg::ApiReachable msg) {
  // A check of an earlier tunnel says nothing about the current one.
  if (!attempt_ || attempt_->seq != msg.seq) return;
  // A failed check while reasserting does nothing; only a connected tunnel is reported as carrying
  // no data.
  if (!msg.reachable && state_.is(State::Kind::Connected)) {
    VR_WARN("tunnel sends but receives nothing; reporting no_data (R7.1)");
    fire(vr_core::state::Event::no_data());
  }
}

void Manager::on_dns_leak(Msg::DnsLeak msg) {
  // The in-flight flag is cleared before the early returns so that a later check can start even
  // when this result is discarded.
  dns_check_in_flight_ = false;
  // Nothing is logged or stored unless the answer differs from what the status already shows.
  if (!connected_or_reasserting(state_) || msg.elsewhere == status_.dns_elsewhere) return;
  if (msg.elsewhere) {
    VR_WARN(
        "another DNS configuration comes before the tunnel's (e.g. Tailscale DNS): lookups leave "
        "the VPN");
  } else {
    VR_INFO("DNS goes through the tunnel again");
  }
  status_.dns_elsewhere = msg.elsewhere;
}

void Manager::on_heartbeat(Msg::Heartbeat msg) {
  if (msg.credentials != credentials_) return;
  if (msg.result) {
    // A successful answer only reschedules while connected.
    if (!state_.is(State::Kind::Connected)) return;
    // Clamped before it becomes a duration: a huge value must not wrap.
    const auto asked = std::clamp<std::uint64_t>(
        msg.result->next_heartbeat_seconds,
        static_cast<std::uint64_t>(config_.heartbeat_min.count()), 900);
    // Example: an answer of 5000 is clamped to 900, so the next heartbeat is due in 900 seconds.
    // An answer below `heartbeat_min` is raised to that minimum.
    next_heartbeat_ = now() + Seconds(asked);
    return;
  }
  const auto& error = msg.result.error();
  // A 402 answer ends the service. Every other error goes to the general API failure handling.
  if (error.api() && error.api()->status == 402) {
    on_service_ended(msg.service_id, error);
  } else {
    on_api_failure(error);
  }
}

}  // namespace vr_daemon::manager
