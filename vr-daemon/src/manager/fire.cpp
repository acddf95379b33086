// State-machine execution: the only place the connection state changes.

#include "log.hpp"
#include "manager/manager_state.hpp"
#include "profile.hpp"

#include <cmath>

namespace vr_daemon::manager {
namespace {

constexpr std::string_view kLogTarget = "vr_daemon::manager";
using vr_core::models::Outcome;
using vr_core::models::Protocol;
using vr_core::state::Effect;
using vr_core::state::Event;
using vr_core::state::State;

// One tunnel's settings from a connect answer; a bad WireGuard profile fails.
vr_core::Result<std::unique_ptr<vr_tunnel::TunnelConfig>, std::string> tunnel_config(
    const vr_core::models::ConnectResponse& answer) {
  using namespace vr_core::models;
  // Chooses by the answer's variant. A WireGuard profile that fails to parse turns into an error
  // string, while IKEv2 and OpenVPN fields are copied as they are.
  if (const auto* wg = std::get_if<WireguardConnect>(&answer)) {
    auto parsed = vr_core::profile::parse_wireguard(wg->profile);
    if (!parsed) return parsed.error().display();
    return std::make_unique<vr_tunnel::TunnelConfig>(vr_tunnel::WireguardSettings{
        std::make_unique<vr_core::profile::WgConfig>(std::move(*parsed))});
  }
  if (const auto* ike = std::get_if<Ikev2Connect>(&answer)) {
    const auto& p = ike->profile;
    return std::make_unique<vr_tunnel::TunnelConfig>(vr_tunnel::Ikev2Settings{
        p.server_address, p.remote_id, p.local_id, p.username, p.password});
  }
  const auto& p = std::get<OpenvpnConnect>(answer).profile;
  return std::make_unique<vr_tunnel::TunnelConfig>(
      vr_tunnel::OpenvpnSettings{p.ovpn, p.username, p.password, p.fallback});
}

}  // namespace

// When step yields no transition, the state stays the same and no effects run. status_.state is
// still refreshed and enter_state still runs.
void Manager::fire(Event event) {
  const State old = state_;
  auto transition = vr_core::state::step(state_, event);
  std::vector<Effect> effects;
  if (transition) {
    state_ = transition->state;
    effects = std::move(transition->effects);
  }
  // Only real state changes are logged.
  if (!(state_ == old)) {
    VR_INFO("state {} -> {} on {}", vr_core::state::word(old), vr_core::state::word(state_),
            vr_core::state::word(event));
  }
  status_.state = state_;
  bool had_stop_tunnel = false;
  // Collected before any effect runs, so that enter_state knows whether a Down was already sent.
  for (Effect e : effects) had_stop_tunnel |= e == Effect::StopTunnel;
  // A local copy: an effect may fire again (a bad WireGuard profile, a queued connect).
  for (Effect e : effects) run_effect(e, event);
  enter_state(old, had_stop_tunnel);
}

void Manager::run_effect(Effect effect, const Event& event) {
  switch (effect) {
    // Excludes IKEv2 for the rest of this series, then connects like a plain Connect.
    case Effect::ExcludeIkev2AndConnect:
      excluded_.insert(Protocol::Ikev2);
      [[fallthrough]];
    case Effect::Connect:
      // While a Down is still pending, the connect waits in deferred_ instead of racing the stop.
      if (stop_pending_) {
        deferred_.push_back(Deferred{Deferred::Connect{}});
      } else {
        request_connect();
      }
      break;
    case Effect::StartTunnel:
      if (attempt_ && attempt_->answer) start_tunnel();
      break;
    case Effect::StopTunnel:
      stop_tunnel();
      break;
    case Effect::ReportOk:
      if (attempt_ && attempt_->answer) send_report(report_record(Outcome::Ok));
      break;
    case Effect::ReportOutcome:
      // Only an AttemptFailed event carries an outcome to report.
      if (event.kind() == Event::Kind::AttemptFailed) report_after_stop(event.outcome());
      break;
    case Effect::ReportKicked:
      report_after_stop(Outcome::Kicked);
      break;
    case Effect::ReportNoData:
      report_after_stop(Outcome::NoData);
      break;
    case Effect::Heartbeat: {
      // A new answer starts a new session. Without one, the existing session_ is kept, which lets
      // a reconnect keep heartbeating the old session. With neither, nothing is sent.
      if (attempt_ && attempt_->answer) {
        const auto& answer = *attempt_->answer;
        session_ = HeartbeatSession{vr_core::models::server_of(answer).id, attempt_->service_id,
                                    vr_core::models::protocol_of(answer)};
      }
      if (!session_) break;
      heartbeat({true, session_->server_id, session_->protocol, session_->service_id});
      // The next heartbeat is due 300 s later.
      next_heartbeat_ = now() + Seconds(300);
      break;
    }
    case Effect::SessionEnded:
      end_session();
      break;
    case Effect::NoticeFallback:
      status_.notice = vr_core::ipc::Notice::Fallback;
      break;
    case Effect::ClearToken:
      clear_token();
      break;
    case Effect::NoticeFromEvent:
      status_.notice = event.kind() == Event::Kind::Kicked ? vr_core::ipc::Notice::Kicked
                                                           : vr_core::ipc::Notice::NoData;
      break;
  }
}

void Manager::stop_tunnel() {
  // Raising the cancel flag aborts an up that is still running, before the Down op is queued
  // behind it.
  if (cancel_) {
    cancel_->send(true);
    cancel_.reset();
  }
  send_op(worker::Op{worker::Op::Down{}});
  stop_pending_ = true;
  // The 10 s stop deadline is set only when disconnecting.
  if (state_.is(State::Kind::Disconnecting)) stop_deadline_ = now() + Seconds(10);
}

void Manager::end_session() {
  // Later calls use a renewed client.
  api_ = api_.renewed();
  next_heartbeat_.reset();
  // An attempt that never came up had nothing the service was told about.
  const bool had_session = std::exchange(session_, std::nullopt).has_value();
  if (had_session && signed_in()) heartbeat({false, std::nullopt, std::nullopt, std::nullopt});
}

void Manager::enter_state(const State& old, bool had_stop_tunnel) {
  using K = State::Kind;
  if (state_.is(K::Connected) && !old.is(K::Connected)) {
    status_.connected_since = static_cast<std::uint64_t>(unix_now());
    last_dns_check_.reset();
    // Series counters and warm-up state are reset only when coming from Connecting. A return from
    // Reasserting keeps them, and only a connect remembers the location.
    if (old.is(K::Connecting)) {
      attempt_count_ = 0;
      status_.notice.reset();
      warming_up_ = false;
      clear_warmup_retry();
      if (target_location_) {
        settings_.remember_location(*target_location_);
        save_settings();
      }
    }
  } else if (state_.is(K::Disconnected) && !old.is(K::Disconnected)) {
    api_ = api_.renewed();
    attempt_.reset();
    session_.reset();
    warming_up_ = false;
    clear_warmup_retry();
    // A connect queued during the stop starts now. If it is refused, the error is kept in
    // refused_connect_ instead of being lost.
    if (auto queued = std::exchange(queued_connect_, std::nullopt)) {
      const std::string location = *queued;
      if (auto refused = begin_connect(std::move(queued), false)) {
        VR_WARN("connect to {} not started: {}", location, refused->code);
        refused_connect_ = std::move(*refused);
      }
    }
  } else if (state_.is(K::Error)) {
    // Deferred connects are dropped on error; deferred reports stay.
    std::erase_if(deferred_, [](const Deferred& d) {
      return std::holds_alternative<Deferred::Connect>(d.kind);
    });
    // A Down is sent only when a live tunnel failed and the effects did not already include
    // StopTunnel.
    if ((old.is(K::Connected) || old.is(K::Reasserting)) && !had_stop_tunnel) {
      send_op(worker::Op{worker::Op::Down{}});
    }
    attempt_.reset();
    queued_connect_.reset();
    // A reconnect series that began from a live session ran on that session's heartbeats;
    // failing, it ends the session.
    if (session_) end_session();
    // Only a tunnel failure during Connecting may schedule a warm-up retry; every other error
    // stops warming up.
    if (old.is(K::Connecting) && state_.reason() == vr_core::state::ErrorReason::TunnelFailed) {
      on_failed_while_warming_up();
    } else {
      warming_up_ = false;
      clear_warmup_retry();
    }
  }
}

void Manager::start_tunnel() {
  auto config = tunnel_config(*attempt_->answer);
  if (!config) {
    VR_ERROR("bad WireGuard profile from the backend: {}", config.error());
    // This nested fire marks the failure as retryable only while attempt_count_ < 3. For example,
    // the third attempt fails for good.
    fire(Event::attempt_failed(attempt_count_ < 3, Outcome::HandshakeFailed));
    return;
  }
  // Dropping the previous sender ends an up of the earlier attempt still running.
  auto [tx, rx] = worker::CancelFlag::make(false);
  cancel_ = std::move(tx);
  send_op(worker::Op{worker::Op::Up{vr_core::models::protocol_of(*attempt_->answer), attempt_->seq,
                                    std::move(*config), std::move(rx)}});
}

ReportRecord Manager::report_record(Outcome outcome) const {
  const auto& answer = *attempt_->answer;
  // Clamped at zero, then rounded to tenths: 12.34 s becomes 123.4, rounds to 123, and gives 12.3.
  const double age = std::max(0.0, std::chrono::duration<double>(now() - attempt_->started).count());
  ReportRecord record;
  record.seconds = std::round(age * 10.0) / 10.0;
  // The attempt's own service, not the one selected since.
  record.service_id = attempt_->service_id;
  record.server_id = vr_core::models::server_of(answer).id;
  record.protocol = vr_core::models::protocol_of(answer);
  record.outcome = outcome;
  return record;
}

void Manager::report_after_stop(Outcome outcome) {
  if (!attempt_ || !attempt_->answer) {
    VR_WARN("no attempt to report {} for", vr_core::models::log_form(outcome));
    return;
  }
  auto record = report_record(outcome);
  // While a stop is pending, the report waits in deferred_, like a deferred connect.
  if (stop_pending_) {
    deferred_.push_back(Deferred{Deferred::Report{record}});
  } else {
    send_report(record);
  }
}

// Open only while both deadlines lie ahead: the monotonic window end and the Unix deadline.
bool Manager::warmup_window_open() const {
  return warmup_window_end_ && *warmup_window_end_ > now() && warmup_deadline_unix_ &&
         unix_now() < *warmup_deadline_unix_;
}

void Manager::clear_warmup_retry() {
  warmup_retry_at_.reset();
  status_.auto_retry_at.reset();
}

void Manager::on_failed_while_warming_up() {
  const bool open = warmup_window_open();
  // With neither the warming-up flag nor an open window, there is no retry. Inside an open window,
  // even a manual connect becomes a warming-up series.
  if (!warming_up_ && !open) {
    warming_up_ = false;
    clear_warmup_retry();
    return;
  }
  clear_warmup_retry();
  warming_up_ = true;
  if (open) {
    const auto delay = config_.warmup_retry_delay;
    warmup_retry_at_ = now() + delay;
    status_.auto_retry_at = static_cast<std::uint64_t>(unix_now() + delay.count());
    VR_INFO("account is new: trying again in {} s", delay.count());
  } else {
    VR_INFO("account set-up time has passed: no more automatic retries");
  }
}

}  // namespace vr_daemon::manager
