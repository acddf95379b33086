/*
 * Implements step as one handler per state kind, each mapping an event to a Transition or to
 * nothing. step only dispatches on the current kind and the handlers read the event alone, so the
 * result depends on the two arguments and nothing else. Connected and reasserting share their
 * exits through from_session, each checking its own events first.
 */
#include "state.hpp"

#include <nlohmann/json.hpp>

namespace vr_core::state {
namespace {

using E = Effect;
using K = Event::Kind;
using models::Protocol;

// Effects default to none, which still counts as a transition to next.
Transition to(State next, std::vector<Effect> effects = {}) {
  return Transition{std::move(effects), next};
}

std::optional<Transition> from_disconnected(Event event) {
  if (event.kind() == K::Connect) return to(State::connecting(), {E::Connect});
  return std::nullopt;
}

std::optional<Transition> from_connecting(Event event) {
  switch (event.kind()) {
    case K::ProfileReceived:
      // An OpenVPN profile adds the fallback notice before the tunnel starts; the state stays
      // connecting until TunnelUp or a failure arrives.
      if (event.protocol() == Protocol::Openvpn) {
        return to(State::connecting(), {E::NoticeFallback, E::StartTunnel});
      }
      return to(State::connecting(), {E::StartTunnel});
    case K::ApiError:
      // Only an Unauthorized API error stops the tunnel and clears the token; any other reason
      // enters error with that reason and no effects.
      if (event.reason() == ErrorReason::Unauthorized) {
        return to(State::error(ErrorReason::Unauthorized), {E::StopTunnel, E::ClearToken});
      }
      return to(State::error(event.reason()));
    case K::TunnelUp:
      return to(State::connected(), {E::ReportOk, E::Heartbeat});
    case K::AttemptFailed:
      // With a retry the failed tunnel is stopped and reported before the next attempt starts, all
      // within connecting.
      if (event.retry()) {
        return to(State::connecting(), {E::StopTunnel, E::ReportOutcome, E::Connect});
      }
      return to(State::error(ErrorReason::TunnelFailed), {E::StopTunnel, E::ReportOutcome});
    case K::Kicked:
      // Unlike the same event in a session, no status notice is asked for here.
      return to(State::connecting(), {E::StopTunnel, E::ReportKicked, E::ExcludeIkev2AndConnect});
    case K::Cancel:
      // Cancel reaches disconnected only once from_disconnecting sees TunnelDown or StopTimeout.
      return to(State::disconnecting(), {E::StopTunnel});
    case K::Unauthorized:
      return to(State::error(ErrorReason::Unauthorized), {E::StopTunnel, E::ClearToken});
    default:
      return std::nullopt;
  }
}

// Ways out of a confirmed tunnel shared by connected and reasserting.
std::optional<Transition> from_session(Event event) {
  switch (event.kind()) {
    case K::Kicked:
      // The notice comes first, then the same steps as a kick while connecting.
      return to(State::connecting(),
                {E::NoticeFromEvent, E::StopTunnel, E::ReportKicked, E::ExcludeIkev2AndConnect});
    // The dead tunnel is stopped by the caller when it enters the error state.
    case K::TunnelDown:
      return to(State::error(ErrorReason::TunnelLost), {E::SessionEnded});
    case K::Disconnect:
      return to(State::disconnecting(), {E::StopTunnel});
    // The session then ends in order through disconnecting: no tunnel outlives its sign-in,
    // whether its network is there or not.
    case K::Unauthorized:
      return to(State::disconnecting(), {E::StopTunnel, E::ClearToken});
    case K::ServiceEnded:
      return to(State::error(ErrorReason::ServiceInactive), {E::StopTunnel});
    default:
      return std::nullopt;
  }
}

std::optional<Transition> from_connected(Event event) {
  switch (event.kind()) {
    case K::NoData:
      return to(State::connecting(),
                {E::NoticeFromEvent, E::StopTunnel, E::ReportNoData, E::Connect});
    case K::NetworkLost:
      // The tunnel is kept and nothing is reported; from_reasserting returns to connected on
      // TunnelUp with a heartbeat but no ReportOk.
      return to(State::reasserting());
    case K::HeartbeatDue:
      return to(State::connected(), {E::Heartbeat});
    default:
      return from_session(event);
  }
}

std::optional<Transition> from_reasserting(Event event) {
  if (event.kind() == K::TunnelUp) return to(State::connected(), {E::Heartbeat});
  return from_session(event);
}

std::optional<Transition> from_disconnecting(Event event) {
  // Either event closes the session; any other, a second Disconnect included, is ignored.
  if (event.kind() == K::TunnelDown || event.kind() == K::StopTimeout) {
    return to(State::disconnected(), {E::SessionEnded});
  }
  return std::nullopt;
}

std::optional<Transition> from_error(Event event) {
  if (event.kind() == K::Connect) return to(State::connecting(), {E::Connect});
  // Dismiss only leaves the error, starting nothing.
  if (event.kind() == K::Dismiss) return to(State::disconnected());
  return std::nullopt;
}

}  // namespace

std::optional<Transition> step(State current, Event event) {
  switch (current.kind()) {
    case State::Kind::Disconnected:
      return from_disconnected(event);
    case State::Kind::Connecting:
      return from_connecting(event);
    case State::Kind::Connected:
      return from_connected(event);
    case State::Kind::Disconnecting:
      return from_disconnecting(event);
    case State::Kind::Reasserting:
      return from_reasserting(event);
    case State::Kind::Error:
      return from_error(event);
  }
  // Reached only by a kind value outside the enum.
  return std::nullopt;
}

std::string_view word(State state) { return models::word(state.kind()); }

std::string_view word(Event event) { return models::word(event.kind()); }

void write_into(nlohmann::json& object, State state) {
  object["state"] = word(state);
  if (auto reason = state.reason()) object["reason"] = models::word(*reason);
}

}  // namespace vr_core::state
