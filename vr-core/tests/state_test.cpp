/*
 * Checks the connection state machine's step function exhaustively. all_states and all_events list
 * every state and every event payload, and table lists the expected transitions. The first test
 * crosses the two lists, compares step against the table and demands no transition for any pair
 * the table omits. The remaining tests pin a few transitions separately, plus error-state
 * equality, the word forms of states, events and reasons, and the JSON written by write_into. The
 * PrintTo overloads are found by GoogleTest, so failure messages show states, events and
 * transitions as words.
 */
#include "state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace vr_core::state {

// Readable failures: "connecting" / "api_error" / "stop_tunnel".
void PrintTo(const State& s, std::ostream* os) {
  *os << word(s);
  // An error state prints its reason in parentheses, as error(tunnel_lost); other states have no
  // reason and print their word alone.
  if (auto r = s.reason()) *os << "(" << models::word(*r) << ")";
}
void PrintTo(const Event& e, std::ostream* os) { *os << word(e); }
// A transition prints as its effect words in brackets, an arrow and the target state, so a
// mismatch shows the whole expected and actual transition.
void PrintTo(const Transition& t, std::ostream* os) {
  *os << "[";
  for (auto e : t.effects) *os << models::word(e) << " ";
  *os << "] -> ";
  PrintTo(t.state, os);
}

namespace {

using models::Outcome;
using models::Protocol;
using E = Effect;

// The eleven error reasons. The state list, the event list and the per-reason table rows all loop
// over this array, so a reason left out here escapes the exhaustive check.
constexpr ErrorReason kAllReasons[] = {
    ErrorReason::Unauthorized,   ErrorReason::ServiceInactive, ErrorReason::DeviceLimit,
    ErrorReason::ConnectionLimit, ErrorReason::ServerRefused,  ErrorReason::RateLimited,
    ErrorReason::NoProtocol,      ErrorReason::LocationOffline, ErrorReason::Upstream,
    ErrorReason::TunnelFailed,    ErrorReason::TunnelLost};

// Five plain states plus one error state per reason, sixteen in all. Error states with different
// reasons compare unequal, so each must be visited.
std::vector<State> all_states() {
  std::vector<State> out{State::disconnected(), State::connecting(), State::connected(),
                         State::disconnecting(), State::reasserting()};
  for (auto r : kAllReasons) out.push_back(State::error(r));
  return out;
}

// Every event with every payload it can carry.
std::vector<Event> all_events() {
  std::vector<Event> out{Event::connect()};
  // profile_received carries its protocol, and only Openvpn adds NoticeFallback in the table, so
  // each protocol counts as a separate event.
  for (auto p : {Protocol::Wireguard, Protocol::Ikev2, Protocol::Openvpn}) {
    out.push_back(Event::profile_received(p));
  }
  for (auto r : kAllReasons) out.push_back(Event::api_error(r));
  out.push_back(Event::tunnel_up());
  // attempt_failed carries a retry flag and an outcome. Two flags times five outcomes give ten
  // events, and the table expects the same effects for every outcome sharing a flag.
  for (bool retry : {true, false}) {
    for (auto o : {Outcome::Ok, Outcome::NoData, Outcome::HandshakeFailed, Outcome::Timeout,
                   Outcome::Kicked}) {
      out.push_back(Event::attempt_failed(retry, o));
    }
  }
  for (auto e : {Event::kicked(), Event::no_data(), Event::network_lost(), Event::tunnel_down(),
                 Event::disconnect(), Event::cancel(), Event::unauthorized(),
                 Event::service_ended(), Event::dismiss(), Event::heartbeat_due(),
                 Event::stop_timeout()}) {
    out.push_back(e);
  }
  return out;
}

// One expected transition: in state from, event produces effects in this order and moves to state
// to.
struct Row {
  State from;
  Event event;
  std::vector<Effect> effects;
  State to;
};

// The whole transition table; every (state, event) pair not listed gives no transition.
std::vector<Row> table() {
  const auto connecting = State::connecting();
  const auto connected = State::connected();
  const auto reasserting = State::reasserting();
  const auto disconnecting = State::disconnecting();
  // Effect lists are compared as ordered vectors. The order written here, for example StopTunnel
  // before ReportKicked before ExcludeIkev2AndConnect, is part of what step must produce.
  std::vector<Row> rows{
      {State::disconnected(), Event::connect(), {E::Connect}, connecting},

      {connecting, Event::profile_received(Protocol::Openvpn), {E::NoticeFallback, E::StartTunnel},
       connecting},
      {connecting, Event::profile_received(Protocol::Wireguard), {E::StartTunnel}, connecting},
      {connecting, Event::profile_received(Protocol::Ikev2), {E::StartTunnel}, connecting},
      {connecting, Event::api_error(ErrorReason::Unauthorized), {E::StopTunnel, E::ClearToken},
       State::error(ErrorReason::Unauthorized)},
      {connecting, Event::tunnel_up(), {E::ReportOk, E::Heartbeat}, connected},
      {connecting, Event::kicked(), {E::StopTunnel, E::ReportKicked, E::ExcludeIkev2AndConnect},
       connecting},
      {connecting, Event::cancel(), {E::StopTunnel}, disconnecting},
      {connecting, Event::unauthorized(), {E::StopTunnel, E::ClearToken},
       State::error(ErrorReason::Unauthorized)},

      {connected, Event::kicked(),
       {E::NoticeFromEvent, E::StopTunnel, E::ReportKicked, E::ExcludeIkev2AndConnect},
       connecting},
      {connected, Event::no_data(), {E::NoticeFromEvent, E::StopTunnel, E::ReportNoData, E::Connect},
       connecting},
      {connected, Event::network_lost(), {}, reasserting},
      {connected, Event::tunnel_down(), {E::SessionEnded}, State::error(ErrorReason::TunnelLost)},
      {connected, Event::disconnect(), {E::StopTunnel}, disconnecting},
      {connected, Event::unauthorized(), {E::StopTunnel, E::ClearToken}, disconnecting},
      {connected, Event::service_ended(), {E::StopTunnel},
       State::error(ErrorReason::ServiceInactive)},
      {connected, Event::heartbeat_due(), {E::Heartbeat}, connected},

      {disconnecting, Event::tunnel_down(), {E::SessionEnded}, State::disconnected()},
      {disconnecting, Event::stop_timeout(), {E::SessionEnded}, State::disconnected()},

      {reasserting, Event::tunnel_up(), {E::Heartbeat}, connected},
      {reasserting, Event::kicked(),
       {E::NoticeFromEvent, E::StopTunnel, E::ReportKicked, E::ExcludeIkev2AndConnect},
       connecting},
      {reasserting, Event::tunnel_down(), {E::SessionEnded},
       State::error(ErrorReason::TunnelLost)},
      {reasserting, Event::disconnect(), {E::StopTunnel}, disconnecting},
      {reasserting, Event::unauthorized(), {E::StopTunnel, E::ClearToken}, disconnecting},
      {reasserting, Event::service_ended(), {E::StopTunnel},
       State::error(ErrorReason::ServiceInactive)},
  };
  // Per-reason rows. connecting goes to the matching error state with no effects on any api_error
  // except Unauthorized, which has its own row above with StopTunnel and ClearToken. Every error
  // state reconnects on connect and returns to disconnected on dismiss.
  for (auto r : kAllReasons) {
    if (r != ErrorReason::Unauthorized) {
      rows.push_back({connecting, Event::api_error(r), {}, State::error(r)});
    }
    rows.push_back({State::error(r), Event::connect(), {E::Connect}, connecting});
    rows.push_back({State::error(r), Event::dismiss(), {}, State::disconnected()});
  }
  // With retry true, a failed attempt stops the tunnel, reports the outcome, reconnects and stays
  // connecting. With retry false it stops and reports but ends in error TunnelFailed.
  for (auto o : {Outcome::Ok, Outcome::NoData, Outcome::HandshakeFailed, Outcome::Timeout,
                 Outcome::Kicked}) {
    rows.push_back({connecting, Event::attempt_failed(true, o),
                    {E::StopTunnel, E::ReportOutcome, E::Connect}, connecting});
    rows.push_back({connecting, Event::attempt_failed(false, o), {E::StopTunnel, E::ReportOutcome},
                    State::error(ErrorReason::TunnelFailed)});
  }
  return rows;
}

TEST(StateStep, EveryStateAndEventFollowsTheTable) {
  const auto rows = table();
  int defined = 0;
  for (State from : all_states()) {
    for (Event event : all_events()) {
      // The scan keeps the last matching row, so a duplicated pair would pass here and is caught
      // only by the final count.
      const Row* row = nullptr;
      for (const auto& r : rows) {
        if (r.from == from && r.event == event) row = &r;
      }
      auto got = step(from, event);
      if (row == nullptr) {
        EXPECT_FALSE(got.has_value()) << ::testing::PrintToString(from) << " on " << word(event);
        continue;
      }
      ++defined;
      ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(from) << " on " << word(event);
      EXPECT_EQ(*got, (Transition{row->effects, row->to}))
          << ::testing::PrintToString(from) << " on " << word(event);
    }
  }
  // Every row must be reached by exactly one enumerated pair. A row naming a value missing from
  // all_states or all_events, or two rows for one pair, leaves defined below rows.size().
  EXPECT_EQ(defined, static_cast<int>(rows.size()));
}

// A few points others rely on, spelled out beside the table.
TEST(StateStep, EmptyEffectListIsStillATransition) {
  // An empty effect list still yields a transition, here connected to reasserting. Callers must
  // test has_value, not whether effects is empty.
  auto t = step(State::connected(), Event::network_lost());
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->effects.empty());
  EXPECT_EQ(t->state, State::reasserting());

  // Pairs absent from the table give nullopt: dismiss applies only to error states, heartbeat_due
  // only to connected, and connecting takes cancel but not disconnect.
  EXPECT_FALSE(step(State::disconnected(), Event::dismiss()));
  EXPECT_FALSE(step(State::error(ErrorReason::Upstream), Event::heartbeat_due()));
  EXPECT_FALSE(step(State::connecting(), Event::disconnect()));
}

TEST(StateStep, ErrorStatesDifferByReason) {
  EXPECT_NE(State::error(ErrorReason::TunnelLost), State::error(ErrorReason::TunnelFailed));
  EXPECT_EQ(State::error(ErrorReason::TunnelLost).reason(), ErrorReason::TunnelLost);
  EXPECT_EQ(State::connected().reason(), std::nullopt);
  // A default-constructed State equals disconnected.
  EXPECT_EQ(State(), State::disconnected());
}

TEST(StateWords, StateEventAndReasonWords) {
  EXPECT_EQ(word(State::reasserting()), "reasserting");
  // word of an error state is just error; the reason comes separately through reason() and
  // models::word.
  EXPECT_EQ(word(State::error(ErrorReason::TunnelLost)), "error");
  EXPECT_EQ(word(Event::profile_received(Protocol::Ikev2)), "profile_received");
  EXPECT_EQ(word(Event::stop_timeout()), "stop_timeout");
  EXPECT_EQ(models::word(ErrorReason::ServiceInactive), "service_inactive");
  EXPECT_EQ(models::from_word<ErrorReason>("location_offline"), ErrorReason::LocationOffline);
  // Parsing needs the exact lower-case word: a capitalised Tunnel_lost gives nullopt.
  EXPECT_EQ(models::from_word<ErrorReason>("Tunnel_lost"), std::nullopt);
}

TEST(StateJson, ReasonOnlyInTheErrorState) {
  nlohmann::json error = nlohmann::json::object();
  // write_into adds keys to an existing object, with reason only for the error state.
  // nlohmann::json keeps object keys sorted, so reason dumps before state.
  write_into(error, State::error(ErrorReason::TunnelLost));
  EXPECT_EQ(error.dump(), R"({"reason":"tunnel_lost","state":"error"})");

  nlohmann::json connected = nlohmann::json::object();
  write_into(connected, State::connected());
  EXPECT_EQ(connected.dump(), R"({"state":"connected"})");
}

}  // namespace
}  // namespace vr_core::state
