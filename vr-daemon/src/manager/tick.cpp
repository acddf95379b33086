// The manager's timers: every deadline is checked on the periodic tick. The tunnel's health
// is not among them: the worker looks at it on its own schedule (worker.hpp).

#include "log.hpp"
#include "manager/manager_state.hpp"

namespace vr_daemon::manager {
namespace {

constexpr std::string_view kLogTarget = "vr_daemon::manager";
using vr_core::state::ErrorReason;
using vr_core::state::Event;
using vr_core::state::State;

}  // namespace

void Manager::on_tick() {
  const Instant t = now();

  // Every deadline is checked against one timestamp. The warmup retry restarts a connect only if
  // the state is still the TunnelFailed error and a target is known; a refusal is only logged.
  if (warmup_retry_at_ && *warmup_retry_at_ <= t) {
    clear_warmup_retry();
    if (state_ == State::error(ErrorReason::TunnelFailed) && target_location_) {
      VR_INFO("account is new: trying again on our own");
      if (auto refused = begin_connect(target_location_, true)) {
        VR_WARN("automatic retry not started: {}", refused->code);
      }
    }
  }

  if (t >= next_version_check_) check_version();

  // The account is rechecked every 600 seconds, but only while no tunnel is up or under way.
  if ((state_.is(State::Kind::Disconnected) || state_.is(State::Kind::Error)) &&
      std::chrono::duration_cast<Seconds>(t - last_account_check_) >= Seconds(600)) {
    check_account();
  }

  switch (state_.kind()) {
    case State::Kind::Connected:
      if (next_heartbeat_ && *next_heartbeat_ <= t) {
        next_heartbeat_.reset();
        fire(Event::heartbeat_due());
      }
      // fire can move the state away from Connected, so the state is checked again before a DNS
      // check is started.
      if (!state_.is(State::Kind::Connected)) break;
      // At most one DNS check runs at a time, no more often than dns_check_interval.
      if (!dns_check_in_flight_ &&
          (!last_dns_check_ || t - *last_dns_check_ >= config_.dns_check_interval)) {
        start_dns_check(t);
      }
      break;
    case State::Kind::Disconnecting:
      if (stop_deadline_ && *stop_deadline_ <= t) {
        VR_WARN("tunnel did not stop within {}s", 10);
        stop_deadline_.reset();
        fire(Event::stop_timeout());
      }
      break;
    default:
      break;
  }
}

// Asks the worker whether DNS is answered elsewhere and relays the answer to the inbox as DnsLeak;
// an answer that never comes counts as false. last_dns_check_ is set at the request, so the
// interval counts from then.
void Manager::start_dns_check(Instant t) {
  dns_check_in_flight_ = true;
  last_dns_check_ = t;
  auto [tx, rx] = vr_core::async::OneShot<bool>::make();
  send_op(worker::Op{worker::Op::DnsElsewhere{std::move(tx)}});
  spawn(
      [](vr_core::async::OneShot<bool>::Receiver answer,
         Inbox::Sender inbox) -> boost::asio::awaitable<void> {
        auto elsewhere = co_await answer.recv();
        (void)inbox.send(Msg{Msg::DnsLeak{elsewhere ? *elsewhere : false}});
      }(std::move(rx), inbox_),
      "DNS precedence check");
}

}  // namespace vr_daemon::manager
