// The connection state machine: a pure function from the current state and one event to the
// effects the caller must carry out, in order, and the next state. No clock, no I/O, no memory
// between calls; the connection manager executes the effects.
#pragma once

#include "models/enums.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vr_core::state {

// Why a connection is in the error state. The reasons up to `Upstream` come from failed
// service calls; `TunnelFailed` and `TunnelLost` are produced by `step` alone.
enum class ErrorReason : std::uint8_t {
  Unauthorized,
  ServiceInactive,
  DeviceLimit,
  ConnectionLimit,
  ServerRefused,
  RateLimited,
  NoProtocol,
  LocationOffline,
  Upstream,
  TunnelFailed,
  TunnelLost,
};

// The public connection state; the error state carries its reason.
class State {
 public:
  enum class Kind : std::uint8_t {
    Disconnected,
    Connecting,
    Connected,
    Disconnecting,
    Reasserting,
    Error,
  };

  constexpr State() = default;
  static constexpr State disconnected() { return State(Kind::Disconnected); }
  static constexpr State connecting() { return State(Kind::Connecting); }
  static constexpr State connected() { return State(Kind::Connected); }
  static constexpr State disconnecting() { return State(Kind::Disconnecting); }
  static constexpr State reasserting() { return State(Kind::Reasserting); }
  static constexpr State error(ErrorReason reason) { return State(Kind::Error, reason); }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is(Kind kind) const { return kind_ == kind; }
  // The reason in the error state; nothing in every other state.
  constexpr std::optional<ErrorReason> reason() const {
    if (kind_ != Kind::Error) return std::nullopt;
    return reason_;
  }

  friend constexpr bool operator==(const State&, const State&) = default;

 private:
  constexpr explicit State(Kind kind, ErrorReason reason = ErrorReason::Unauthorized)
      : kind_(kind), reason_(reason) {}

  Kind kind_ = Kind::Disconnected;
  ErrorReason reason_ = ErrorReason::Unauthorized;  // meaningful only in the error state
};

// One input of the state machine. Only three kinds carry a payload; the accessors of a payload
// are meaningful only for its kind.
class Event {
 public:
  enum class Kind : std::uint8_t {
    Connect,
    ProfileReceived,
    ApiError,
    TunnelUp,
    AttemptFailed,
    Kicked,
    NoData,
    NetworkLost,
    TunnelDown,
    Disconnect,
    Cancel,
    Unauthorized,
    ServiceEnded,
    Dismiss,
    HeartbeatDue,
    StopTimeout,
  };

  static constexpr Event connect() { return Event(Kind::Connect); }
  static constexpr Event profile_received(models::Protocol protocol) {
    Event e(Kind::ProfileReceived);
    e.protocol_ = protocol;
    return e;
  }
  static constexpr Event api_error(ErrorReason reason) {
    Event e(Kind::ApiError);
    e.reason_ = reason;
    return e;
  }
  static constexpr Event tunnel_up() { return Event(Kind::TunnelUp); }
  // `retry`: another attempt of the series is allowed.
  static constexpr Event attempt_failed(bool retry, models::Outcome outcome) {
    Event e(Kind::AttemptFailed);
    e.retry_ = retry;
    e.outcome_ = outcome;
    return e;
  }
  static constexpr Event kicked() { return Event(Kind::Kicked); }
  static constexpr Event no_data() { return Event(Kind::NoData); }
  static constexpr Event network_lost() { return Event(Kind::NetworkLost); }
  static constexpr Event tunnel_down() { return Event(Kind::TunnelDown); }
  static constexpr Event disconnect() { return Event(Kind::Disconnect); }
  static constexpr Event cancel() { return Event(Kind::Cancel); }
  static constexpr Event unauthorized() { return Event(Kind::Unauthorized); }
  static constexpr Event service_ended() { return Event(Kind::ServiceEnded); }
  static constexpr Event dismiss() { return Event(Kind::Dismiss); }
  static constexpr Event heartbeat_due() { return Event(Kind::HeartbeatDue); }
  static constexpr Event stop_timeout() { return Event(Kind::StopTimeout); }

  constexpr Kind kind() const { return kind_; }
  constexpr models::Protocol protocol() const { return protocol_; }  // ProfileReceived
  constexpr ErrorReason reason() const { return reason_; }           // ApiError
  constexpr bool retry() const { return retry_; }                    // AttemptFailed
  constexpr models::Outcome outcome() const { return outcome_; }     // AttemptFailed

  friend constexpr bool operator==(const Event&, const Event&) = default;

 private:
  constexpr explicit Event(Kind kind) : kind_(kind) {}

  Kind kind_;
  models::Protocol protocol_ = models::Protocol::Wireguard;
  ErrorReason reason_ = ErrorReason::Unauthorized;
  bool retry_ = false;
  models::Outcome outcome_ = models::Outcome::Ok;
};

// An action `step` asks the caller for. Whatever an effect needs beyond its kind (the outcome
// to report, which notice) the caller takes from the event it passed in.
enum class Effect : std::uint8_t {
  Connect,                 // start the next connect attempt of the series
  ExcludeIkev2AndConnect,  // exclude ikev2 for this series, then as Connect
  StartTunnel,             // bring a tunnel up from the current attempt's answer
  StopTunnel,              // cancel the running attempt and stop the tunnel
  ReportOk,                // report the attempt with outcome ok
  ReportOutcome,           // report the attempt with the AttemptFailed event's outcome
  ReportKicked,            // report the attempt with outcome kicked
  ReportNoData,            // report the attempt with outcome no_data
  Heartbeat,               // heartbeat with connected true now, schedule the next
  SessionEnded,            // forget the session, final heartbeat with connected false
  NoticeFallback,          // status notice: fallback
  ClearToken,              // forget the device token
  NoticeFromEvent,         // status notice: kicked for Kicked, else no_data
};

// The effects in execution order and the new state. An empty effect list with a new state is a
// real change; "no transition" is the absence of a Transition.
struct Transition {
  std::vector<Effect> effects;
  State state;

  friend bool operator==(const Transition&, const Transition&) = default;
};

// The transition for `event` in `current`, or nothing when the event does not apply there.
std::optional<Transition> step(State current, Event event);

// The state's word ("connected", "error": the reason is not part of it).
std::string_view word(State state);
std::string_view word(Event event);

// Writes the state flattened into `object`: "state" with its word and, in the error state only,
// "reason" with the reason's word. `object` must be a JSON object (or null, which becomes one).
void write_into(nlohmann::json& object, State state);

}  // namespace vr_core::state

namespace vr_core {

template <>
struct models::EnumWords<state::ErrorReason> {
  static constexpr std::array<std::string_view, 11> words{
      "unauthorized",  "service_inactive", "device_limit",     "connection_limit",
      "server_refused", "rate_limited",    "no_protocol",      "location_offline",
      "upstream",       "tunnel_failed",   "tunnel_lost"};
};

template <>
struct models::EnumWords<state::State::Kind> {
  static constexpr std::array<std::string_view, 6> words{
      "disconnected", "connecting", "connected", "disconnecting", "reasserting", "error"};
};

template <>
struct models::EnumWords<state::Event::Kind> {
  static constexpr std::array<std::string_view, 16> words{
      "connect",      "profile_received", "api_error", "tunnel_up",     "attempt_failed",
      "kicked",       "no_data",          "network_lost", "tunnel_down", "disconnect",
      "cancel",       "unauthorized",     "service_ended", "dismiss",     "heartbeat_due",
      "stop_timeout"};
};

template <>
struct models::EnumWords<state::Effect> {
  static constexpr std::array<std::string_view, 13> words{
      "connect",      "exclude_ikev2_and_connect", "start_tunnel",   "stop_tunnel",
      "report_ok",    "report_outcome",            "report_kicked",  "report_no_data",
      "heartbeat",    "session_ended",             "notice_fallback", "clear_token",
      "notice_from_event"};
};

}  // namespace vr_core
