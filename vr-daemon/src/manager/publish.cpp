// Status publication: derive what follows from the manager's state, then hand the status to
// the latest-value channel, which wakes subscribers only when something changed.

#include "i18n.hpp"
#include "manager/manager_state.hpp"

namespace vr_daemon::manager {
namespace {

using vr_core::models::Locale;
using vr_core::state::ErrorReason;
using vr_core::state::State;

// The status's error for the error state with reason `reason`.
vr_core::ipc::StatusError status_error(ErrorReason reason, bool warming_up, bool retry_scheduled,
                                       const std::optional<ApiError>& connect_error) {
  vr_core::ipc::StatusError out;
  out.reason = reason;
  if (reason == ErrorReason::TunnelFailed && warming_up) {
    const std::string_view key = retry_scheduled ? "warmup.retrying" : "warmup.error";
    out.message_id = vr_core::i18n::t(Locale::Id, key);
    out.message_en = vr_core::i18n::t(Locale::En, key);
    return out;
  }
  const std::string key = "error." + std::string(vr_core::models::word(reason));
  const ApiError* match = connect_error && connect_error->reason() == reason ? &*connect_error : nullptr;
  std::string n = "60";
  const auto* answer = match ? match->api() : nullptr;
  if (answer && answer->retry_after) n = std::to_string(*answer->retry_after);
  auto translated = [&](Locale locale) { return vr_core::i18n::t_args(locale, key, {{"n", n}}); };
  const auto* body = answer ? &answer->body : nullptr;
  if (body && (!body->message_id.empty() || !body->message_en.empty())) {
    out.message_id = body->message_id.empty() ? translated(Locale::Id) : body->message_id;
    out.message_en = body->message_en.empty() ? translated(Locale::En) : body->message_en;
    out.retry_after = answer->retry_after;
    out.pay_url = body->pay_url;
    return out;
  }
  out.message_id = translated(Locale::Id);
  out.message_en = translated(Locale::En);
  if (answer) out.retry_after = answer->retry_after;
  return out;
}

// A connect refused when its turn came, after the tunnel it was to replace had stopped. The
// record's reason is the nearest there is; its texts are the refusal's own.
vr_core::ipc::StatusError refusal_error(const vr_core::ipc::IpcError& refused) {
  ErrorReason reason = ErrorReason::ServerRefused;  // update_required: this version is turned away
  if (refused.code == "unauthorized") reason = ErrorReason::Unauthorized;
  if (refused.code == "no_service") reason = ErrorReason::ServiceInactive;
  return {reason, refused.message_id, refused.message_en, refused.retry_after, refused.pay_url};
}

}  // namespace

void Manager::publish() {
  auto& s = status_;
  s.state = state_;
  s.locale = locale();
  s.notify_updates = !settings_.mute_update_notice;
  s.signed_in = signed_in();
  s.customer = secrets_.customer;
  s.warming_up = warming_up_;

  s.location.reset();
  const auto& shown = target_location_ ? target_location_ : settings_.last_location_id;
  if (shown) {
    for (const auto& location : locations_) {
      if (location.id == *shown) {
        s.location = location;
        break;
      }
    }
  }

  if (auto reason = state_.reason()) {
    s.error = status_error(*reason, warming_up_, warmup_retry_at_.has_value(), connect_error_);
  } else if (refused_connect_ && state_.is(State::Kind::Disconnected)) {
    s.error = refusal_error(*refused_connect_);
  } else {
    s.error.reset();
  }
  if (!state_.is(State::Kind::Connected) && !state_.is(State::Kind::Reasserting)) {
    s.connected_since.reset();
    s.dns_elsewhere = false;
  }
  if (state_.is(State::Kind::Disconnected)) {
    s.server.reset();
    s.protocol.reset();
    s.port.reset();
    s.public_ip.reset();
    s.attempt_started.reset();
    s.notice.reset();
    s.auto_retry_at.reset();
    s.warming_up = false;
  }

  const bool changed = status_tx_.send_if_modified([&](vr_core::ipc::Status& published) {
    if (published == s) return false;
    published = s;
    return true;
  });
  if (changed) status_text_.reset();
}

}  // namespace vr_daemon::manager
