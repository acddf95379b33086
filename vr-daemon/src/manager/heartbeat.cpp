// Heartbeats, connection reports, the end of a service, and the bounded disconnect.

#include "async/race.hpp"
#include "log.hpp"
#include "manager/manager_state.hpp"

namespace vr_daemon::manager {
namespace {

constexpr std::string_view kLogTarget = "vr_daemon::manager";
namespace asio = boost::asio;
using vr_core::state::Event;
using vr_core::state::State;

// A call that got no answer at all is tried once more, 2 s later, on fresh connections.
template <class Call>
auto with_one_retry(ApiClient api, const vr_core::async::Clock& clock, Call call)
    -> decltype(call(api)) {
  // Only a network error, meaning no answer at all, is retried. An API error response is returned
  // as it is, and the second result replaces the first.
  auto result = co_await call(api);
  if (!result && result.error().network()) {
    co_await clock.sleep(Seconds(2));
    auto fresh = api.renewed();
    result = co_await call(fresh);
  }
  co_return result;
}

std::string optional_debug(std::optional<std::int64_t> v) {
  // For example, 7 gives "Some(7)" and an empty value gives "None".
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

void Manager::heartbeat(vr_core::models::HeartbeatBody body) {
  // Without a device id, no heartbeat is sent.
  if (!secrets_.device_id) return;
  spawn(
      [](ApiClient api, Inbox::Sender inbox, std::shared_ptr<const vr_core::async::Clock> clock,
         std::int64_t device_id, vr_core::models::HeartbeatBody body,
         std::uint64_t credentials) -> asio::awaitable<void> {
        // The reference captures point into this coroutine's own frame, which outlives the awaited
        // call.
        auto result = co_await with_one_retry(std::move(api), *clock, [&](ApiClient& client) {
          return client.heartbeat(device_id, body);
        });
        (void)inbox.send(Msg{Msg::Heartbeat{body.service_id, credentials, std::move(result)}});
      }(api_, inbox_, clock_, *secrets_.device_id, std::move(body), credentials_),
      "heartbeat");
}

void Manager::send_report(const ReportRecord& record) {
  const auto outcome = vr_core::models::log_form(record.outcome);
  const auto protocol = vr_core::models::word(record.protocol);
  if (!signed_in()) {
    VR_INFO("report {} for {} dropped: signed out", outcome, protocol);
    return;
  }
  VR_INFO("report {} for {} on server {}", outcome, protocol, record.server_id);
  vr_core::models::ReportBody body{record.server_id, record.protocol, record.outcome, record.seconds,
                                   record.service_id};
  spawn(
      [](ApiClient api, Inbox::Sender inbox, std::shared_ptr<const vr_core::async::Clock> clock,
         vr_core::models::ReportBody body, std::uint64_t credentials) -> asio::awaitable<void> {
        auto result = co_await with_one_retry(std::move(api), *clock,
                                              [&](ApiClient& client) { return client.report(body); });
        // Only failures come back to the manager, tagged with the credentials they were sent
        // under.
        if (!result) (void)inbox.send(Msg{Msg::ApiFailed{credentials, std::move(result).error()}});
      }(api_, inbox_, clock_, std::move(body), credentials_),
      "connection report");
}

void Manager::on_service_ended(std::optional<std::int64_t> service_id, const ApiError& error) {
  // Acts only when the 402 names the live session's service while Connected or Reasserting. A late
  // answer for an older service is only logged.
  const bool current = service_id && session_ && *service_id == session_->service_id &&
                       (state_.is(State::Kind::Connected) || state_.is(State::Kind::Reasserting));
  if (!current) {
    VR_INFO("402 to a heartbeat for service {} ignored (now {}, {})", optional_debug(service_id),
            optional_debug(session_ ? std::optional(session_->service_id) : std::nullopt),
            vr_core::state::word(state_));
    return;
  }
  VR_WARN("service {} is no longer active ({}): stopping the tunnel", *service_id,
          error.api() ? error.api()->body.error : std::string("network"));
  connect_error_ = error;
  next_heartbeat_.reset();
  // session_ is cleared before fire, so an end_session run by the event's effects sends no closing
  // heartbeat.
  session_.reset();
  fire(Event::service_ended());
  // Refreshes the services so that the ended one shows up in the status.
  check_account();
}

asio::awaitable<void> Manager::disconnect_now() {
  queued_connect_.reset();
  clear_warmup_retry();
  warming_up_ = false;
  if (cancel_) {
    cancel_->send(true);
    cancel_.reset();
  }
  // Read before fire, because effects may clear session_.
  const bool had_session = session_.has_value();
  // In any other state, no event is fired.
  if (state_.is(State::Kind::Connecting)) {
    fire(Event::cancel());
  } else if (state_.is(State::Kind::Connected) || state_.is(State::Kind::Reasserting)) {
    fire(Event::disconnect());
  }

  // The worker answers only after everything queued before, so the answer means the stop is done.
  auto [tx, rx] = vr_core::async::OneShot<vr_tunnel::Health>::make();
  if (!ops_.send(worker::Op{worker::Op::Health{std::move(tx)}})) {
    auto answer = co_await vr_core::async::with_timeout(*clock_, Seconds(10), rx.recv());
    if (!answer) VR_WARN("the tunnel did not stop within 10 s; it may still be up");
  }

  // Whatever the state was (also error): the entry actions of disconnected are not run here.
  state_ = State::disconnected();
  status_.state = state_;
  attempt_.reset();

  // The closing heartbeat is awaited here, bounded to 3 s, rather than spawned, so it finishes
  // before disconnect_now returns.
  if (had_session && signed_in()) {
    const vr_core::models::HeartbeatBody last{false, std::nullopt, std::nullopt, std::nullopt};
    (void)co_await vr_core::async::with_timeout(*clock_, Seconds(3), api_.heartbeat(*secrets_.device_id, last));
  }
  session_.reset();
}

}  // namespace vr_daemon::manager
