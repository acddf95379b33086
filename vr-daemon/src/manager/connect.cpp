// Connect attempts: a series of at most three, each asking the service for a ready profile,
// with the protocols that failed in a way that rules them out excluded from the next request.

#include "log.hpp"
#include "manager/manager_state.hpp"
#include "models/timestamp.hpp"

#include <cmath>

namespace vr_daemon::manager {
namespace {

constexpr std::string_view kLogTarget = "vr_daemon::manager";
// Here it appears only in the attempt log line.
constexpr std::uint32_t kAttemptsPerSeries = 3;
using vr_core::state::ErrorReason;
using vr_core::state::Event;
using vr_core::state::State;

// Takes everything by value because it runs after the caller has returned. The reply carries seq
// so that on_connect_reply can drop answers to superseded attempts.
boost::asio::awaitable<void> connect_task(ApiClient api, Inbox::Sender inbox, std::int64_t service_id,
                                          std::uint64_t seq, vr_core::models::ConnectBody body) {
  auto result = co_await api.connect(service_id, body);
  // Starts out holding an empty ApiError, and one of the two branches below overwrites it.
  Msg::ConnectReply reply{ApiError{}, seq};
  if (result) {
    reply.result = std::make_unique<vr_core::models::ConnectResponse>(std::move(*result));
  } else {
    reply.result = std::move(result).error();
  }
  (void)inbox.send(Msg{std::move(reply)});
}

}  // namespace

// Checks in this order: signed in, no update required, a service chosen. The first one that fails
// is the error returned.
std::optional<vr_core::ipc::IpcError> Manager::connect_refusal() const {
  if (!signed_in()) return i18n_err("unauthorized", "error.unauthorized");
  if (status_.update_required) return i18n_err("update_required", "error.update_required");
  if (!settings_.service_id) {
    return ipc_err("no_service", "Pilih layanan dulu.", "Choose a service first.");
  }
  return std::nullopt;
}

// Starts a new series. It resets the attempt count, the per-series exclusions and the last error.
// An automatic start shows the WarmingUp notice and sets warming_up_, which
// on_failed_while_warming_up uses to keep retrying.
std::optional<vr_core::ipc::IpcError> Manager::begin_connect(std::optional<std::string> location,
                                                             bool automatic) {
  if (auto refused = connect_refusal()) return refused;
  target_location_ = std::move(location);
  attempt_count_ = 0;
  excluded_.clear();
  connect_error_.reset();
  clear_warmup_retry();
  if (automatic) {
    status_.notice = vr_core::ipc::Notice::WarmingUp;
  } else {
    status_.notice.reset();
  }
  warming_up_ = automatic;
  // Any Connect effect the step yields reaches request_connect through run_effect, or is deferred
  // there while a stop is pending.
  fire(Event::connect());
  return std::nullopt;
}

void Manager::request_connect() {
  // With no location to aim at, the attempt fails as NoProtocol instead of sending a request.
  if (!target_location_ || !settings_.service_id) {
    fire(Event::api_error(ErrorReason::NoProtocol));
    return;
  }
  // attempt_seq_ grows across all series and identifies replies; attempt_count_ counts only within
  // the current series.
  const std::uint64_t seq = ++attempt_seq_;
  ++attempt_count_;
  // Works on a copy, so the permanent exclusions are never added to excluded_, which is cleared
  // per series.
  vr_core::models::ProtocolSet excluded = excluded_;
  excluded.insert(excluded_forever_.begin(), excluded_forever_.end());

  std::optional<std::int64_t> server_id;
  // A pinned server is sent only when it belongs to the location being connected to.
  if (settings_.specific_server && settings_.specific_server->location_id == *target_location_) {
    server_id = settings_.specific_server->server_id;
  }
  VR_INFO("connect attempt {}/{} to {}{}", attempt_count_, kAttemptsPerSeries, *target_location_,
          excluded.empty() ? std::string() : " excluding " + vr_core::models::log_list(excluded));

  // The answer slot stays null until a matching reply arrives. StartTunnel and the reports check
  // this slot.
  attempt_ = Attempt{seq, *settings_.service_id, now(), nullptr};
  status_.attempt_started = static_cast<std::uint64_t>(unix_now());
  spawn(connect_task(api_, inbox_, *settings_.service_id, seq,
                     {*target_location_, server_id, std::move(excluded)}),
        "connect request");
}

void Manager::on_connect_reply(Msg::ConnectReply reply) {
  // Drops replies for an older seq, and any reply that arrives after the state has left
  // Connecting, for example after a cancel.
  if (!attempt_ || attempt_->seq != reply.seq || !state_.is(State::Kind::Connecting)) return;
  if (!reply.result) {
    const auto& error = reply.result.error();
    // A 401 ends the session through unauthorized() and fires no api_error event.
    if (error.api() && error.api()->status == 401) {
      unauthorized();
      return;
    }
    VR_WARN("connect failed: {}", error.display());
    connect_error_ = error;
    fire(Event::api_error(error.reason()));
    return;
  }
  auto answer = std::move(*reply.result);
  const auto protocol = vr_core::models::protocol_of(*answer);
  const auto& server = vr_core::models::server_of(*answer);
  VR_INFO("connect: {} on server {} ({})", vr_core::models::word(protocol), server.id, server.label);

  const auto& until = vr_core::models::warming_up_until_of(*answer);
  // With no warm-up deadline in the answer, all warm-up timing is forgotten.
  if (!until) {
    warmup_announced_.reset();
    warmup_window_end_.reset();
    warmup_deadline_unix_.reset();
  } else if (until != warmup_announced_) {
    warmup_announced_ = until;
    const auto deadline = vr_core::models::unix_seconds(*until);
    const auto unix = unix_now();
    if (!deadline || *deadline <= unix) {
      warmup_window_end_.reset();
      warmup_deadline_unix_.reset();
    } else {
      // Capped by warmup_max. Example: a deadline 600 s away with warmup_max 300 gives a 300 s
      // window, tracked both on the monotonic clock and as a Unix time.
      const auto window = std::min<std::int64_t>(*deadline - unix, config_.warmup_max.count());
      warmup_window_end_ = now() + Seconds(window);
      warmup_deadline_unix_ = unix + window;
      VR_INFO("account is new: still reaching the servers for {} s", window);
    }
  }

  status_.protocol = protocol;
  status_.server = server;
  // Only OpenVPN answers carry a port; other protocols clear it.
  if (const auto* ovpn = std::get_if<vr_core::models::OpenvpnConnect>(answer.get())) {
    status_.port = ovpn->port;
  } else {
    status_.port.reset();
  }
  // Stored before firing, because the StartTunnel and ReportOk effects look for attempt_->answer.
  attempt_->answer = std::move(answer);
  fire(Event::profile_received(protocol));
}

void Manager::unauthorized() {
  // fire runs before clear_token, so the effects of the unauthorized event still see the token.
  VR_WARN("the service refused the device token (HTTP 401): it was revoked or has expired");
  clear_warmup_retry();
  fire(Event::unauthorized());
  clear_token();
}

void Manager::on_api_failure(const ApiError& error) {
  if (error.api() && error.api()->status == 401) {
    unauthorized();
    return;
  }
  VR_WARN("API: {}", error.display());
}

// Unlike clear_warmup_retry, this also forgets the announced deadline and the window.
void Manager::forget_warmup() {
  clear_warmup_retry();
  warming_up_ = false;
  warmup_announced_.reset();
  warmup_window_end_.reset();
  warmup_deadline_unix_.reset();
}

}  // namespace vr_daemon::manager
