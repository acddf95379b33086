// Connect attempts and tunnel monitoring on the manager bench: what a connect request does in
// each state, series with their exclusions, the account set-up window, worker results, the
// WireGuard traffic check, health answers, the DNS-precedence check, and side-task results that
// arrive for a tunnel that is gone.

#include "manager_scenes.hpp"

#include <atomic>

namespace vr_daemon::manager::testing {
namespace {

using nlohmann::json;
using vr_core::ipc::Notice;
using vr_core::ipc::Request;
using vr_core::state::State;
using vr_tunnel::Health;
using vr_tunnel::fake::Scripted;
using FakeOutcome = vr_tunnel::fake::Outcome;

std::vector<std::string> excluded_of(const json& body) {
  std::vector<std::string> out;
  if (body.is_object() && body.contains("exclude_protocols")) {
    for (const auto& p : body["exclude_protocols"]) out.push_back(p.get<std::string>());
  }
  return out;
}

std::vector<std::string> asked_locations(const ManagerRig& rig) {
  std::vector<std::string> out;
  for (const auto& body : bodies(rig, "POST", "/services/7/connect")) out.push_back(body["location_id"]);
  return out;
}

// --- what connect does in each state -------------------------------------------------------

enum class StartState { Disconnected, Error, Connecting, Connected, Reasserting, Disconnecting };

// Brings a fresh rig (started, drained) into `before`, always for location sg-sin.
void enter(ManagerRig& rig, StartState before) {
  // ASSERT_TRUE inside this lambda returns only from the lambda. Each assertion in enter likewise
  // returns only from enter, so every caller checks HasFatalFailure before going on.
  const auto connect = [&] { ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok()); };
  switch (before) {
    // A fresh rig is already disconnected, so this returns before the final drain because there is
    // nothing to settle.
    case StartState::Disconnected:
      return;
    // This relies on the test having given the first connect call an error answer
    // (ManagerConnectInState queues a 409 first for this state), so the entering connect ends in
    // Error.
    case StartState::Error:
      connect();
      ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Error; }));
      break;
    // The held up never finishes on its own. One entry in the fake's log means the up has begun,
    // and the attempt stays in Connecting from then on.
    case StartState::Connecting:
      // An up that takes a minute of the test's clock keeps the attempt running.
      rig.fake.script(Protocol::Wireguard, {Scripted{FakeOutcome::Succeed, std::chrono::seconds(60)}});
      connect();
      ASSERT_TRUE(rig.pump_until([&] { return rig.fake.log().size() == 1; }));
      break;
    case StartState::Connected:
      connect_and_wait(rig);
      break;
    // A single network_lost answer, read by the poll two seconds later, moves Connected to
    // Reasserting.
    case StartState::Reasserting:
      connect_and_wait(rig);
      script_health(rig, {Health::network_lost()});
      poll_health(rig);
      ASSERT_EQ(rig.state(), Kind::Reasserting);
      break;
    // With a 60 s down delay, the stop sleeps on the test clock. Waiting for that one sleeper
    // makes sure the manager is inside the stop, so Disconnecting is stable and not a passing
    // state.
    case StartState::Disconnecting:
      connect_and_wait(rig);
      rig.fake.with_state([](vr_tunnel::fake::FakeState& s) { s.down_delay = std::chrono::seconds(60); });
      ASSERT_TRUE(rig.request(Request::Disconnect{}).ok());
      ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
      ASSERT_EQ(rig.state(), Kind::Disconnecting);
      break;
  }
  // Whatever the entering steps left in the inbox is handled here, so the step under test starts
  // from a quiet rig.
  rig.drain();
}

// Lets a stop held by the fake's down delay complete.
void finish_stop(ManagerRig& rig) {
  // The delay is cleared before the clock moves. The held down then wakes after the 60 s advance,
  // and any down started later is not held again.
  rig.fake.with_state([](vr_tunnel::fake::FakeState& s) { s.down_delay = {}; });
  rig.clock->advance(std::chrono::seconds(60));
}

// One row of the connect-in-state table. right_after is read right after the request returns,
// before any pumping. settles is the state reached once the call count matches.
struct ConnectInState {
  const char* name;
  StartState before;
  std::optional<std::string> location;
  // The state read synchronously when the Connect request has just been answered.
  Kind right_after;
  Kind settles;
  // This includes the call enter made, so a row that adds no call has exactly one entry here.
  std::vector<std::string> asked;  // the location of every connect call, in order
};

class ManagerConnectInState : public ::testing::TestWithParam<ConnectInState> {};

// Connects once from each starting state and checks both the immediate state and where it settles.
// It also checks which locations the service was asked for, and whether the tunnel was touched.
TEST_P(ManagerConnectInState, ActsAsTheStateAsks) {
  const auto& c = GetParam();
  ManagerRig rig;
  prepare_signed_in(rig);
  std::vector<standin::Reply> answers;
  // Only the Error row puts a 409 first, so the entering connect fails and every later call gets
  // the WireGuard profile.
  if (c.before == StartState::Error) {
    answers.push_back(standin::Reply::json(
        409, R"({"error":"device_limit","message_id":"Batas perangkat.","message_en":"Device limit."})"));
  }
  answers.push_back(standin::Reply::json(200, wireguard_answer()));
  rig.api.on("POST", "/services/7/connect", answers);
  rig.start();
  rig.drain();
  enter(rig, c.before);
  // enter's assertions returned only from enter, so a failure there is turned into an early exit
  // here.
  if (::testing::Test::HasFatalFailure()) return;
  // These baselines tell calls made by this request apart from those enter already made.
  const auto calls_before = connect_calls(rig);
  const auto tunnel_log_before = rig.fake.log().size();

  // c.location may be nullopt. The DisconnectedUsesTheRememberedLocation row then expects the
  // request to ask for sg-sin.
  const auto reply = rig.request(Request::Connect{c.location});
  ASSERT_TRUE(reply.ok()) << reply.error().code;
  // A successful Connect answers with an empty JSON object, whatever state it arrives in.
  EXPECT_EQ(reply.data(), json::object());
  EXPECT_EQ(rig.state(), c.right_after);
  // For the Disconnecting row, the stop is still held here. This checks that no connect call is
  // made until finish_stop lets it end.
  if (c.before == StartState::Disconnecting) {
    // Only queued: nothing is asked before the stop completes.
    rig.drain();
    EXPECT_EQ(connect_calls(rig), calls_before);
    finish_stop(rig);
  }

  // Both conditions are needed. For example, in ConnectedElsewhereStopsThenConnects the state is
  // already Connected before the second call is made.
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == c.settles && connect_calls(rig) == c.asked.size(); }));
  rig.drain();
  EXPECT_EQ(rig.state(), c.settles);
  EXPECT_EQ(asked_locations(rig), c.asked);
  // No new call was made (for example, ConnectedToTheSameLocation: asked has 1 entry and
  // calls_before is 1). In that case the fake tunnel's log must not have grown either.
  if (c.asked.size() == calls_before) {
    EXPECT_EQ(rig.fake.log().size(), tunnel_log_before) << "the tunnel was touched";
  } else {
    // Otherwise the published location must be the last one asked for, for example id-jkt after
    // sg-sin.
    ASSERT_TRUE(rig.published().location);
    EXPECT_EQ(rig.published().location->id, c.asked.back());
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, ManagerConnectInState,
    ::testing::Values(
        ConnectInState{"DisconnectedConnects", StartState::Disconnected, "id-jkt", Kind::Connecting,
                       Kind::Connected, {"id-jkt"}},
        ConnectInState{"DisconnectedUsesTheRememberedLocation", StartState::Disconnected, std::nullopt,
                       Kind::Connecting, Kind::Connected, {"sg-sin"}},
        ConnectInState{"ErrorConnects", StartState::Error, "id-jkt", Kind::Connecting, Kind::Connected,
                       {"sg-sin", "id-jkt"}},
        ConnectInState{"ConnectingCancelsThenConnects", StartState::Connecting, "id-jkt",
                       Kind::Disconnecting, Kind::Connected, {"sg-sin", "id-jkt"}},
        ConnectInState{"ConnectedToTheSameLocationDoesNothing", StartState::Connected, "sg-sin",
                       Kind::Connected, Kind::Connected, {"sg-sin"}},
        ConnectInState{"ConnectedElsewhereStopsThenConnects", StartState::Connected, "id-jkt",
                       Kind::Disconnecting, Kind::Connected, {"sg-sin", "id-jkt"}},
        ConnectInState{"ReassertingToTheSameLocationDoesNothing", StartState::Reasserting, "sg-sin",
                       Kind::Reasserting, Kind::Reasserting, {"sg-sin"}},
        ConnectInState{"ReassertingElsewhereStopsThenConnects", StartState::Reasserting, "id-jkt",
                       Kind::Disconnecting, Kind::Connected, {"sg-sin", "id-jkt"}},
        ConnectInState{"DisconnectingQueuesUntilTheStopIsDone", StartState::Disconnecting, "id-jkt",
                       Kind::Disconnecting, Kind::Connected, {"sg-sin", "id-jkt"}}),
    [](const auto& info) { return std::string(info.param.name); });

// While a stop is in progress, a later connect replaces the queued one and disconnect clears it.
struct QueuedWhileStopping {
  // Names one way of ordering requests while a stop is held, and the connect calls that must
  // result.
  const char* name;
  // These are sent in order while the stop is still held, after enter made its own sg-sin call.
  std::vector<Request::Command> requests;
  std::vector<std::string> asked;
};

// Each row sends a different request sequence while the stop is held, through one shared test
// body.
class ManagerQueuedConnect : public ::testing::TestWithParam<QueuedWhileStopping> {};

// The requests sent during a held stop decide what happens once the stop completes. Only the last
// connect is kept, and a disconnect cancels it.
TEST_P(ManagerQueuedConnect, TheLastWordCounts) {
  const auto& c = GetParam();
  ManagerRig rig;
  prepare_wireguard_service(rig);
  rig.start();
  rig.drain();
  enter(rig, StartState::Disconnecting);
  if (::testing::Test::HasFatalFailure()) return;
  // Each request is accepted even though the stop has not finished.
  for (const auto& command : c.requests) ASSERT_TRUE(rig.request(command).ok());
  finish_stop(rig);

  // The expected state follows from the expected calls. More than the entering sg-sin call means a
  // queued connect survived, so Connected. One call means nothing was queued, so Disconnected.
  const Kind settles = c.asked.size() > 1 ? Kind::Connected : Kind::Disconnected;
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == settles && connect_calls(rig) == c.asked.size(); }));
  rig.drain();
  EXPECT_EQ(rig.state(), settles);
  EXPECT_EQ(asked_locations(rig), c.asked);
}

// In LaterConnectReplacesTheQueuedOne, id-jkt is never asked for: the second call asks for sg-sin.
// In DisconnectClearsTheQueuedOne, only the entering call is ever made.
INSTANTIATE_TEST_SUITE_P(
    Requests, ManagerQueuedConnect,
    ::testing::Values(
        QueuedWhileStopping{"LaterConnectReplacesTheQueuedOne",
                            {Request::Connect{std::string("id-jkt")}, Request::Connect{std::string("sg-sin")}},
                            {"sg-sin", "sg-sin"}},
        QueuedWhileStopping{"DisconnectClearsTheQueuedOne",
                            {Request::Connect{std::string("id-jkt")}, Request::Disconnect{}},
                            {"sg-sin"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- series and exclusions -------------------------------------------------------------------

struct SeriesCase {
  // Sets up one connect series: which backends fail or are absent, what VR_TEST_EXCLUDE holds, and
  // the connect calls and end state expected.
  const char* name;
  std::set<Protocol> broken;   // backends that cannot be made
  std::set<Protocol> missing;  // backends this host does not have
  // The VR_TEST_EXCLUDE value the case runs with.
  std::optional<std::string> test_exclude;
  std::vector<std::pair<Protocol, FakeOutcome>> ups;  // scripted outcomes of the first ups
  // When true, a taken_over health answer is fed once the tunnel first connects.
  bool kicked;  // the first tunnel up is taken over by another device
  // One entry per connect call, so its size is also the expected number of calls.
  std::vector<std::vector<std::string>> excluded;  // "exclude_protocols" of each connect call
  // A full state, so the error reason is compared too.
  State ends;
  std::optional<Protocol> protocol;  // of the tunnel at the end
  std::vector<const char*> lines;    // logged along the way
};

// The table of series rows below runs through this one test body.
class ManagerSeries : public ::testing::TestWithParam<SeriesCase> {};

TEST_P(ManagerSeries, AsksWithoutWhatRuledItselfOut) {
  const auto& c = GetParam();
  // The variable is set before the rig is built and holds for the whole test.
  vr_test::ScopedEnv exclude("VR_TEST_EXCLUDE", c.test_exclude);
  ManagerRig rig;
  prepare_signed_in(rig);
  // PartialFactory is used only when a row needs broken or missing backends. Otherwise the rig's
  // own fake factory stays in place.
  if (!c.broken.empty() || !c.missing.empty()) {
    rig.backends = std::make_shared<PartialFactory>(rig.factory, c.broken, c.missing);
  }
  rig.api.on("POST", "/services/7/connect", choosing_service());
  // Each listed outcome is queued, in row order, for its protocol's next up, with no delay.
  for (const auto& [protocol, outcome] : c.ups) rig.fake.script(protocol, {Scripted{outcome, std::nullopt}});
  rig.start();
  rig.drain();

  ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok());
  // After the first tunnel is up, the next two-second poll reads taken_over, which starts another
  // attempt.
  if (c.kicked) {
    ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Connected; }));
    rig.drain();
    script_health(rig, {Health::taken_over()});
    rig.advance(std::chrono::seconds(2));
  }
  // The pump waits for both the call count and the state's kind. The exact state, reason included,
  // is checked after draining.
  ASSERT_TRUE(rig.pump_until(
      [&] { return connect_calls(rig) == c.excluded.size() && rig.state() == c.ends.kind(); }));
  rig.drain();

  EXPECT_EQ(rig.manager().state(), c.ends);
  std::vector<std::vector<std::string>> seen;
  // The exclusions of each call, in the order the calls were made, are compared with the row.
  for (const auto& body : bodies(rig, "POST", "/services/7/connect")) seen.push_back(excluded_of(body));
  EXPECT_EQ(seen, c.excluded);
  if (c.protocol) {
    EXPECT_EQ(rig.published().protocol, c.protocol);
  }
  for (const char* line : c.lines) EXPECT_TRUE(logged(rig, line)) << line;
  // A series makes at most three attempts, so no row may log a fourth.
  EXPECT_FALSE(logged(rig, "connect attempt 4/3"));
}

// These short names keep the series rows below readable.
const auto kWg = Protocol::Wireguard;
const auto kIke = Protocol::Ikev2;
const auto kOvpn = Protocol::Openvpn;

// Traced example: in SetupFailureFallsBackToTheNextProtocol, WireGuard cannot be made. The first
// call excludes nothing and gets WireGuard; the setup fails; the second call excludes wireguard
// and gets IKEv2, which connects. In TestExcludeIsNeverAskedFor, "bogus" matches no protocol and
// the other two names are sent in protocol order. In KickedNamesAnAlreadyExcludedIkev2Once, IKEv2
// is missing, so WireGuard is chosen and kicked, and ikev2 still appears once. In
// NoProtocolLeftEndsInNoProtocol, all three are excluded, so the service answers 409.
INSTANTIATE_TEST_SUITE_P(
    Fallback, ManagerSeries,
    ::testing::Values(
        SeriesCase{"HandshakeFailuresExcludeNothing", {}, {}, std::nullopt,
                   {{kWg, FakeOutcome::Handshake}, {kWg, FakeOutcome::Timeout}, {kWg, FakeOutcome::NoData}},
                   false, {{}, {}, {}}, State::error(ErrorReason::TunnelFailed), std::nullopt,
                   {"connect attempt 3/3 to sg-sin"}},
        SeriesCase{"SetupFailureFallsBackToTheNextProtocol", {kWg}, {}, std::nullopt, {}, false,
                   {{}, {"wireguard"}}, State::connected(), kIke,
                   {"connect attempt 2/3 to sg-sin excluding [Wireguard]"}},
        SeriesCase{"SecondSetupFailureIsNamedInTheThirdRequest", {kWg, kIke}, {}, std::nullopt, {}, false,
                   {{}, {"wireguard"}, {"wireguard", "ikev2"}}, State::connected(), kOvpn, {}},
        SeriesCase{"ThirdSetupFailureEndsTheSeries", {kWg, kIke, kOvpn}, {}, std::nullopt, {}, false,
                   {{}, {"wireguard"}, {"wireguard", "ikev2"}}, State::error(ErrorReason::TunnelFailed),
                   std::nullopt, {}},
        SeriesCase{"TestExcludeIsNeverAskedFor", {}, {}, std::string(" openvpn, bogus ,wireguard"), {}, false,
                   {{"wireguard", "openvpn"}}, State::connected(), kIke,
                   {"VR_TEST_EXCLUDE: never asking for openvpn", "VR_TEST_EXCLUDE: never asking for wireguard",
                    "connect attempt 1/3 to sg-sin excluding [Wireguard, Openvpn]"}},
        SeriesCase{"MissingBackendIsExcludedFromEveryRequest", {}, {kIke}, std::nullopt,
                   {{kWg, FakeOutcome::Handshake}}, false, {{"ikev2"}, {"ikev2"}}, State::connected(), kWg,
                   {}},
        SeriesCase{"SetupFailureAddsToTestExclude", {kIke}, {}, std::string("wireguard"), {}, false,
                   {{"wireguard"}, {"wireguard", "ikev2"}}, State::connected(), kOvpn, {}},
        SeriesCase{"KickedExcludesIkev2", {}, {}, std::string("wireguard"), {}, true,
                   {{"wireguard"}, {"wireguard", "ikev2"}}, State::connected(), kOvpn,
                   {"IKEv2 session was taken over by another device (R7.7)",
                    "connect attempt 1/3 to sg-sin excluding [Wireguard, Ikev2]"}},
        SeriesCase{"KickedNamesAnAlreadyExcludedIkev2Once", {}, {kIke}, std::nullopt, {}, true,
                   {{"ikev2"}, {"ikev2"}}, State::connected(), kWg, {}},
        SeriesCase{"NoProtocolLeftEndsInNoProtocol", {}, {}, std::string("wireguard,ikev2,openvpn"), {}, false,
                   {{"wireguard", "ikev2", "openvpn"}}, State::error(ErrorReason::NoProtocol), std::nullopt,
                   {"connect failed: 409 no_protocol"}}),
    [](const auto& info) { return std::string(info.param.name); });

// After an IKEv2 tunnel is taken over, the manager is expected to report "kicked", take the tunnel
// down, start a new attempt, and publish the Kicked notice while that attempt runs.
TEST(ManagerKicked, TunnelIsReportedAndTheNoticeSaysSo) {
  ManagerRig rig;
  prepare_signed_in(rig);
  rig.api.on("POST", "/services/7/connect", standin::Reply::json(200, ikev2_answer()));
  // The next attempt is held, so the notice of the kick can be seen.
  rig.fake.script(kIke, {Scripted{FakeOutcome::Succeed, std::nullopt},
                         Scripted{FakeOutcome::Succeed, std::chrono::seconds(60)}});
  rig.start();
  rig.drain();
  connect_and_wait(rig);
  script_health(rig, {Health::taken_over()});
  rig.advance(std::chrono::seconds(2));
  // Two reports means the connected session's report and the kick's report. Three log entries
  // means up, down, and the held second up.
  ASSERT_TRUE(rig.pump_until([&] {
    return rig.requests_to("POST", "/connect/report").size() == 2 && rig.fake.log().size() == 3;
  }));
  // The held up is sleeping on the test clock, so the state cannot move past Connecting while it
  // is read.
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
  rig.drain();

  EXPECT_EQ(rig.state(), Kind::Connecting);
  EXPECT_EQ(rig.published().notice, Notice::Kicked);
  // The second report belongs to the kicked session.
  EXPECT_EQ(bodies(rig, "POST", "/connect/report")[1]["outcome"], "kicked");
  EXPECT_EQ(rig.fake.log(), (std::vector<std::string>{"up ikev2", "down ikev2", "up ikev2"}));
}

// A 401 from any call made with the device token signs the device out.
struct Refused {
  const char* name;
  const char* path;
  Kind ends;
};

// The three rows each refuse a different call.
class ManagerUnauthorized : public ::testing::TestWithParam<Refused> {};

// Only the path that gets a 401 differs between rows. The other calls get the usual answers, so
// the tunnel comes up whenever the connect call itself is accepted.
TEST_P(ManagerUnauthorized, SignsOutAndEndsTheConnection) {
  const auto& c = GetParam();
  ManagerRig rig;
  prepare_wireguard_service(rig);
  rig.api.on("POST", c.path,
             standin::Reply::json(401, R"({"error":"unauthorized","message_id":"x","message_en":"x"})"));
  rig.start();
  rig.drain();

  ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok());
  // The pump waits for both conditions: reaching the state alone does not prove that sign-out has
  // happened yet.
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == c.ends && !rig.published().signed_in; }));
  rig.drain();

  EXPECT_EQ(rig.state(), c.ends);
  // A refused connect call never starts a tunnel. A refused heartbeat or report arrives after the
  // WireGuard tunnel is up, so it must be taken down, and the state ends Disconnected, not in an
  // error.
  if (c.ends == Kind::Error) {
    EXPECT_EQ(rig.manager().state().reason(), ErrorReason::Unauthorized);
    EXPECT_TRUE(rig.fake.log().empty());
  } else {
    EXPECT_EQ(rig.fake.log(), (std::vector<std::string>{"up wireguard", "down wireguard"}));
  }
  EXPECT_FALSE(rig.published().signed_in);
  // Signing out removes the stored credentials file from the state directory.
  EXPECT_FALSE(std::filesystem::exists(rig.state_dir() / "secrets.json"));
  EXPECT_TRUE(logged(rig, "(HTTP 401)"));
  // The 401 is logged as such and not as an ordinary connect failure.
  EXPECT_FALSE(logged(rig, "connect failed"));
  // Signed out, so nobody is told about the end of the connection.
  EXPECT_EQ(final_beats(rig), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ManagerUnauthorized,
    ::testing::Values(Refused{"ConnectCall", "/services/7/connect", Kind::Error},
                      Refused{"Heartbeat", "/devices/5/heartbeat", Kind::Disconnected},
                      Refused{"Report", "/connect/report", Kind::Disconnected}),
    [](const auto& info) { return std::string(info.param.name); });

// A verify that succeeds while a tunnel is wanted stops it as logout does before the new
// credentials replace the old ones.
struct VerifyWhile {
  // Names the state the verify arrives in, and what the tunnel and heartbeats must show
  // afterwards.
  const char* name;
  StartState before;
  std::vector<std::string> fake_log;
  std::size_t final_beats;
};

// Two rows run the verify while a tunnel is up or still starting.
class ManagerVerifyWhileConnected : public ::testing::TestWithParam<VerifyWhile> {};

// Checks that a verify arriving while a tunnel is up or starting stops that tunnel. The old
// session's end must be told with the old token before the new account is fetched with the new
// one.
TEST_P(ManagerVerifyWhileConnected, StopsTheOldTunnelFirst) {
  const auto& c = GetParam();
  ManagerRig rig;
  prepare_wireguard_service(rig);
  // The verify succeeds with token tok-2 for the same device 5, so only the token changes.
  rig.api.on("POST", "/auth/verify",
             standin::Reply::json(200, std::string(R"({"token":"tok-2","device_id":5,"customer":)") +
                                           std::string(kCustomer) + "}"));
  rig.start();
  rig.drain();
  enter(rig, c.before);
  if (::testing::Test::HasFatalFailure()) return;
  // Only requests after the entering steps are ordered below, so the entering connect and
  // heartbeats are left out.
  const auto seen_before = rig.api.requests().size();

  // The state is already Disconnected when the request returns, before anything is drained.
  ASSERT_TRUE(rig.request(Request::Verify{"ayu@example.com", "123 456", std::nullopt}).ok());
  EXPECT_EQ(rig.state(), Kind::Disconnected);
  rig.drain();

  EXPECT_EQ(rig.state(), Kind::Disconnected);
  EXPECT_EQ(rig.fake.log(), c.fake_log);
  EXPECT_TRUE(rig.published().signed_in);
  EXPECT_EQ(final_beats(rig), c.final_beats);
  // In order: the verify, the old session's end with the old token, then the new account.
  std::vector<std::string> order;
  const auto all = rig.api.requests();
  // Only the three targets that show the hand-over are kept. Each is paired with its Authorization
  // header, or "-" when it has none.
  for (std::size_t i = seen_before; i < all.size(); ++i) {
    const auto& r = all[i];
    if (r.target == "/devices/5/heartbeat" || r.target == "/auth/verify" || r.target == "/me") {
      order.push_back(r.target + " " + r.header("Authorization").value_or("-"));
    }
  }
  std::vector<std::string> expected{"/auth/verify -"};
  // Only the Connected row has a live session to end, so only it sends a final heartbeat, still
  // with tok-1.
  if (c.final_beats == 1) expected.push_back("/devices/5/heartbeat Bearer tok-1");
  expected.push_back("/me Bearer tok-2");
  EXPECT_EQ(order, expected);
  // A verify during a held up cancels it, and the worker logs the cancellation.
  if (c.before == StartState::Connecting) {
    EXPECT_TRUE(logged(rig, "tunnel: wireguard-fake failed: cancelled"));
  }
}

// In the Connecting row, the held up never finishes, so no down follows it and no final heartbeat
// is sent.
INSTANTIATE_TEST_SUITE_P(
    States, ManagerVerifyWhileConnected,
    ::testing::Values(VerifyWhile{"Connected", StartState::Connected, {"up wireguard", "down wireguard"}, 1},
                      VerifyWhile{"Connecting", StartState::Connecting, {"up wireguard"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the account set-up window ---------------------------------------------------------------

struct WindowCase {
  // Describes the set-up time the connect answer announces, and the retry window the manager
  // should derive from it.
  const char* name;
  // This is added to the test clock's current Unix time when the answer is built.
  std::optional<std::int64_t> ahead;  // seconds from now of the announced set-up time
  // When set, this replaces any time built from ahead.
  const char* text;                   // the announced text itself, when not a time
  std::optional<int> window;          // the window that follows, in seconds
};

// The announcement rows below share one test body.
class ManagerWarmup : public ::testing::TestWithParam<WindowCase> {};

// Runs one failed series while the connect answer announces an account set-up time. It then checks
// whether the manager derives a window and retries 45 s later on its own, or stays in Error with a
// Retry notice.
TEST_P(ManagerWarmup, FailedSeriesRetriesOnlyInsideTheWindow) {
  const auto& c = GetParam();
  ManagerRig rig;
  prepare_signed_in(rig);
  std::string extra;
  // The extra member is spliced into the WireGuard profile's JSON by answer_for's insertion before
  // the closing brace.
  if (c.ahead) extra = R"(,"warming_up_until":")" + rfc3339(rig.clock->unix_seconds() + *c.ahead) + "\"";
  if (c.text) extra = R"(,"warming_up_until":")" + std::string(c.text) + "\"";
  rig.api.on("POST", "/services/7/connect", standin::Reply::json(200, wireguard_answer(extra)));
  // Three handshake failures use up one whole series of three attempts.
  rig.fake.script(kWg, {Scripted{FakeOutcome::Handshake, std::nullopt}, Scripted{FakeOutcome::Handshake, std::nullopt},
                        Scripted{FakeOutcome::Handshake, std::nullopt}});
  rig.start();
  rig.drain();
  ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok());
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Error; }));
  rig.drain();
  ASSERT_EQ(rig.manager().state(), State::error(ErrorReason::TunnelFailed));
  const auto status = rig.published();

  // Without a window, no retry is scheduled, so even after 45 s the call count stays at the
  // series' 3.
  if (!c.window) {
    EXPECT_FALSE(logged(rig, "account is new"));
    EXPECT_FALSE(status.warming_up);
    EXPECT_FALSE(status.auto_retry_at);
    EXPECT_EQ(status.notice, Notice::Retry);
    rig.advance(std::chrono::seconds(45));
    rig.drain();
    EXPECT_EQ(connect_calls(rig), 3u);
    return;
  }
  // The derived window is logged exactly once, for example 600 when the set-up time is two hours
  // ahead.
  EXPECT_EQ(count_logged(rig, fmt::format("account is new: still reaching the servers for {} s", *c.window)), 1u);
  EXPECT_TRUE(logged(rig, "account is new: trying again in 45 s"));
  EXPECT_TRUE(status.warming_up);
  // The published retry time is the current test time plus 45 s, in Unix seconds.
  EXPECT_EQ(status.auto_retry_at, static_cast<std::uint64_t>(rig.clock->unix_seconds() + 45));
  EXPECT_EQ(status.notice, Notice::WarmingUp);

  // One second early, no call has been made. The final second then makes the retry due, and the
  // state moves to Connecting while the warm-up notice stays.
  rig.advance(std::chrono::seconds(44));
  rig.drain();
  EXPECT_EQ(connect_calls(rig), 3u);
  rig.advance(std::chrono::seconds(1));
  EXPECT_TRUE(logged(rig, "account is new: trying again on our own"));
  EXPECT_EQ(rig.state(), Kind::Connecting);
  EXPECT_EQ(rig.published().notice, Notice::WarmingUp);
  EXPECT_TRUE(rig.published().warming_up);
  // The three scripted failures are used up, so this retried series is expected to connect. Once
  // it does, the warm-up flag and notice are cleared.
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Connected; }));
  rig.drain();
  EXPECT_FALSE(rig.published().warming_up);
  EXPECT_FALSE(rig.published().notice);
  // The same time announced again keeps the window computed for it.
  EXPECT_EQ(count_logged(rig, "account is new: still reaching the servers"), 1u);
}

// Example: two hours ahead yields 600 s, the longest window, while two minutes ahead yields
// exactly 120 s. A time in the past, no time, or text that does not parse as a time yields no
// window at all.
INSTANTIATE_TEST_SUITE_P(
    Announcements, ManagerWarmup,
    ::testing::Values(WindowCase{"TwoHoursAheadGivesTheLongestWindow", 7200, nullptr, 600},
                      WindowCase{"TwoMinutesAheadGivesTwoMinutes", 120, nullptr, 120},
                      WindowCase{"PastTimeGivesNone", -60, nullptr, std::nullopt},
                      WindowCase{"NoTimeGivesNone", std::nullopt, nullptr, std::nullopt},
                      WindowCase{"UnreadableTimeGivesNone", std::nullopt, "soon", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Starts a rig whose account is new (set-up time two hours ahead) and whose first series fails.
void fail_while_warming_up(ManagerRig& rig, int failures) {
  // The set-up time is two hours ahead, so the window is 600 s, as in the TwoHoursAhead row.
  prepare_signed_in(rig);
  const std::string extra = R"(,"warming_up_until":")" + rfc3339(rig.clock->unix_seconds() + 7200) + "\"";
  rig.api.on("POST", "/services/7/connect", standin::Reply::json(200, wireguard_answer(extra)));
  // Each failure goes into the WireGuard queue. With 6, the first series takes three and the
  // automatic retry takes the rest.
  for (int i = 0; i < failures; ++i) rig.fake.script(kWg, {Scripted{FakeOutcome::Handshake, std::nullopt}});
  rig.start();
  rig.drain();
  ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok());
  // The wait ends once the first series (three calls) has ended in Error.
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Error && connect_calls(rig) == 3; }));
  rig.drain();
  // A scheduled retry shows that the window was derived.
  ASSERT_TRUE(rig.published().auto_retry_at);
}

// Checks that a retry falling due after the window has passed still runs once and then ends the
// automatic retries.
TEST(ManagerWarmupWindow, RetriesStopOnceTheWindowHasPassed) {
  ManagerRig rig;
  fail_while_warming_up(rig, 6);
  if (::testing::Test::HasFatalFailure()) return;

  // The retry falls due long after the window's end: it still runs, but is the last one.
  rig.advance(std::chrono::seconds(700));
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Error && connect_calls(rig) == 6; }));
  rig.drain();
  EXPECT_TRUE(logged(rig, "account set-up time has passed: no more automatic retries"));
  // The window is not derived again for the retried series' answers.
  EXPECT_EQ(count_logged(rig, "account is new: still reaching the servers"), 1u);
  // The warm-up flag stays set while the retry time is cleared, so no further retry is announced.
  EXPECT_TRUE(rig.published().warming_up);
  EXPECT_FALSE(rig.published().auto_retry_at);
  rig.advance(std::chrono::seconds(60));
  rig.drain();
  EXPECT_EQ(connect_calls(rig), 6u);
}

// Dismissing the error while a retry is scheduled must cancel that retry.
TEST(ManagerWarmupWindow, DismissedErrorDropsTheDueRetry) {
  ManagerRig rig;
  fail_while_warming_up(rig, 3);
  if (::testing::Test::HasFatalFailure()) return;
  // Dismissing leaves Error for Disconnected at once. The 45 s that would have made the retry due
  // then pass without a call.
  ASSERT_TRUE(rig.request(Request::DismissError{}).ok());
  EXPECT_EQ(rig.state(), Kind::Disconnected);
  rig.advance(std::chrono::seconds(45));
  rig.drain();
  EXPECT_EQ(connect_calls(rig), 3u);
  EXPECT_FALSE(logged(rig, "trying again on our own"));
}

// --- worker results --------------------------------------------------------------------------

struct UpFailure {
  // Describes one kind of failed first up, and the log line, notice, report and next exclusions it
  // must produce.
  const char* name;
  std::optional<FakeOutcome> outcome;  // none: the backend cannot be made
  const char* warning;
  Notice notice;
  const char* reported;
  // Only a backend that could not be made leads to an exclusion in the next call.
  std::vector<std::string> next_excludes;
};

// Each failure kind is one row below.
class ManagerUpFailure : public ::testing::TestWithParam<UpFailure> {};

// Fails the first WireGuard attempt in one way and checks what the failure left behind. The check
// happens while the next attempt is held, before success clears it.
TEST_P(ManagerUpFailure, IsLoggedNoticedReportedAndRetried) {
  const auto& c = GetParam();
  ManagerRig rig;
  prepare_signed_in(rig);
  rig.api.on("POST", "/services/7/connect", choosing_service());
  // The next attempt's up is held, so what the failure left can be seen.
  const Scripted held{FakeOutcome::Succeed, std::chrono::seconds(60)};
  // A failed up is scripted on WireGuard and followed by the held one. Otherwise WireGuard cannot
  // be made, the service then picks IKEv2, and the held up goes there.
  if (c.outcome) {
    rig.fake.script(kWg, {Scripted{*c.outcome, std::nullopt}, held});
  } else {
    rig.backends = std::make_shared<PartialFactory>(rig.factory, std::set<Protocol>{kWg}, std::set<Protocol>{});
    rig.fake.script(kIke, {held});
  }
  rig.start();
  rig.drain();

  ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok());
  // The held up has begun (the fake logs every up it starts) and waits on the test's clock.
  const std::size_t ups = c.outcome ? 2 : 1;
  ASSERT_TRUE(rig.pump_until([&] {
    return rig.requests_to("POST", "/connect/report").size() == 1 && rig.fake.log().size() == ups;
  }));
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
  rig.drain();

  EXPECT_EQ(rig.state(), Kind::Connecting);
  // Two calls: the failed attempt's call and the held attempt's call.
  EXPECT_EQ(connect_calls(rig), 2u);
  EXPECT_TRUE(logged(rig, c.warning)) << c.warning;
  EXPECT_EQ(rig.published().notice, c.notice);
  const auto report = bodies(rig, "POST", "/connect/report").at(0);
  EXPECT_EQ(report["outcome"], c.reported);
  // The report names the failed attempt's protocol even in the Setup row, where the next attempt
  // uses IKEv2.
  EXPECT_EQ(report["protocol"], "wireguard");
  EXPECT_EQ(excluded_of(bodies(rig, "POST", "/services/7/connect").at(1)), c.next_excludes);

  // Releasing the held up lets the attempt connect, which clears the failure's notice.
  rig.clock->advance(std::chrono::seconds(60));
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Connected; }));
  rig.drain();
  EXPECT_FALSE(rig.published().notice);
}

// The Setup row's warning names no backend ("with none") because none could be made. Its report
// still says handshake_failed.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ManagerUpFailure,
    ::testing::Values(
        UpFailure{"Handshake", FakeOutcome::Handshake,
                  "attempt 1 with wireguard-fake failed after 0.0s: handshake failed: scripted", Notice::Retry,
                  "handshake_failed", {}},
        UpFailure{"Timeout", FakeOutcome::Timeout, "attempt 1 with wireguard-fake failed after 0.0s: timed out: scripted",
                  Notice::Retry, "timeout", {}},
        UpFailure{"NoData", FakeOutcome::NoData, "attempt 1 with wireguard-fake failed after 0.0s: no data after handshake",
                  Notice::NoData, "no_data", {}},
        UpFailure{"Setup", std::nullopt, "attempt 1 with none failed after 0.0s: setup failed: kernel module missing",
                  Notice::Retry, "handshake_failed", {"wireguard"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Worker events handed to the manager directly: OpenVPN's move to its fallback port, and a
// tunnel that came up for an attempt that is no longer current.
Msg worker_event(worker::WorkerEvent event) { return Msg{Msg::Worker{std::move(event)}}; }

// Names whether a progress event belongs to the running attempt, and the notice expected after it.
struct ProgressCase {
  const char* name;
  bool current;  // of the running attempt
  std::optional<Notice> notice;
};

// Two rows send the same progress event with different attempt numbers.
class ManagerProgress : public ::testing::TestWithParam<ProgressCase> {};

// While an OpenVPN up is held, a progress event reporting a move to port 443 over TCP is handed to
// the manager directly. Only the current attempt's number may change the notice and port.
TEST_P(ManagerProgress, MovesTheNoticeOnlyForTheRunningAttempt) {
  const auto& c = GetParam();
  ManagerRig rig;
  prepare_signed_in(rig);
  rig.api.on("POST", "/services/7/connect", standin::Reply::json(200, openvpn_answer()));
  rig.fake.script(kOvpn, {Scripted{FakeOutcome::Succeed, std::chrono::seconds(60)}});
  rig.start();
  rig.drain();
  ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok());
  // The held up has begun, and Fallback is already published for OpenVPN.
  ASSERT_TRUE(rig.pump_until([&] { return rig.fake.log().size() == 1; }));
  rig.drain();
  ASSERT_EQ(rig.published().notice, Notice::Fallback);

  // The first attempt of the manager's life has sequence number 1.
  const std::uint64_t seq = c.current ? 1 : 2;
  rig.handle(worker_event({worker::WorkerEvent::Progress{seq, {443, vr_core::models::Transport::Tcp}}}));
  EXPECT_EQ(rig.published().notice, c.notice);
  const auto port = rig.published().port;
  ASSERT_TRUE(port);
  // For another attempt's event, the port published before the event, 1194, stays.
  EXPECT_EQ(port->number, c.current ? 443 : 1194);
}

INSTANTIATE_TEST_SUITE_P(Attempts, ManagerProgress,
                         ::testing::Values(ProgressCase{"Running", true, Notice::FallbackTcp},
                                           ProgressCase{"AnotherAttempt", false, Notice::Fallback}),
                         [](const auto& info) { return std::string(info.param.name); });

// Names whether a newer tunnel is up when the stray up arrives, and whether that stray tunnel must
// be stopped.
struct LateUp {
  const char* name;
  bool connected;  // the newer tunnel is up; else the user disconnected
  bool stopped;    // the late tunnel is stopped
};

// Two rows cover the stray up arriving while connected and after a disconnect.
class ManagerLateUp : public ::testing::TestWithParam<LateUp> {};

// An Up event carrying attempt number 9, which this test never starts, is handed to the manager.
// It must leave the state alone and make no connect call; it is stopped only when no tunnel is
// wanted.
TEST_P(ManagerLateUp, IsStoppedUnlessATunnelIsWanted) {
  const auto& c = GetParam();
  ManagerRig rig;
  prepare_wireguard_service(rig);
  rig.start();
  rig.drain();
  connect_and_wait(rig);
  if (!c.connected) {
    ASSERT_TRUE(rig.request(Request::Disconnect{}).ok());
    ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Disconnected; }));
    rig.drain();
  }
  const State before = rig.manager().state();

  rig.handle(worker_event({worker::WorkerEvent::Up{vr_tunnel::UpInfo{"fake1", 0, std::nullopt},
                                                   std::chrono::steady_clock::now(), "wireguard-fake", 9}}));
  // A stop is answered by the worker with its "stopped" event.
  EXPECT_EQ(handle_until<Msg::Worker>(rig, std::chrono::milliseconds(c.stopped ? 10000 : 500)), c.stopped);
  rig.drain();
  // In both rows the stray up changes no state, even when it is stopped.
  EXPECT_EQ(rig.manager().state(), before);
  EXPECT_EQ(connect_calls(rig), 1u);
}

INSTANTIATE_TEST_SUITE_P(States, ManagerLateUp,
                         ::testing::Values(LateUp{"WhileConnected", true, false},
                                           LateUp{"AfterDisconnect", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the WireGuard traffic check -------------------------------------------------------------

struct TrafficCheck {
  // Describes one WireGuard traffic check: whether the address lookup answers, the two
  // byte-counter readings, and whether the tunnel counts as confirmed.
  const char* name;
  bool geoip_answers;
  // Together with rx_after, this forms the two readings the fake's stats give the check, in order.
  std::optional<std::uint64_t> rx_before;  // none: the worker has no counters
  std::optional<std::uint64_t> rx_after;
  bool confirmed;
};

// Builds one stats reading with the given count in its last two fields. No count means no stats at
// all.
std::optional<vr_tunnel::Stats> received(std::optional<std::uint64_t> rx) {
  if (!rx) return std::nullopt;
  return vr_tunnel::Stats{true, 1, *rx, *rx};
}

// The traffic rows below share one test body.
class ManagerWireguardCheck : public ::testing::TestWithParam<TrafficCheck> {};

// A new WireGuard tunnel counts as confirmed when the address lookup answers, or else when
// received bytes grow enough between two readings. When it is not confirmed, it is reported as
// no_data and retried.
TEST_P(ManagerWireguardCheck, ConfirmsByAddressOrByBytes) {
  const auto& c = GetParam();
  ManagerRig rig;
  prepare_wireguard_service(rig);
  // A failing address lookup forces the decision onto the byte counters.
  if (!c.geoip_answers) {
    rig.api.on("GET", "/geoip", standin::Reply::json(500, R"({"error":"server_error","message_id":"x","message_en":"x"})"));
  }
  // The second up is held so that, after a no_data failure, the retry can be seen waiting in
  // Connecting.
  rig.fake.script(kWg, {Scripted{FakeOutcome::Succeed, std::nullopt},
                        Scripted{FakeOutcome::Succeed, std::chrono::seconds(60)}});
  rig.fake.with_state([&](vr_tunnel::fake::FakeState& s) {
    s.stats_script = {received(c.rx_before), received(c.rx_after)};
  });
  rig.start();
  rig.drain();
  ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok());

  if (c.confirmed) {
    ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Connected; }));
    rig.drain();
    EXPECT_EQ(connect_calls(rig), 1u);
    EXPECT_EQ(rig.published().public_ip,
              c.geoip_answers ? std::optional<std::string>("198.51.100.9") : std::nullopt);
    EXPECT_EQ(bodies(rig, "POST", "/connect/report").at(0)["outcome"], "ok");
    EXPECT_FALSE(logged(rig, "no data through the WireGuard tunnel"));
    return;
  }
  // An unconfirmed tunnel is taken down and retried. One report plus up, down, up means the held
  // retry has begun.
  ASSERT_TRUE(rig.pump_until([&] {
    return rig.requests_to("POST", "/connect/report").size() == 1 && rig.fake.log().size() == 3;
  }));
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
  rig.drain();
  EXPECT_EQ(rig.state(), Kind::Connecting);
  EXPECT_EQ(connect_calls(rig), 2u);
  EXPECT_TRUE(logged(rig, "no data through the WireGuard tunnel within 10s (R7.1)"));
  EXPECT_EQ(rig.published().notice, Notice::NoData);
  EXPECT_EQ(bodies(rig, "POST", "/connect/report").at(0)["outcome"], "no_data");
  EXPECT_EQ(rig.fake.log(), (std::vector<std::string>{"up wireguard", "down wireguard", "up wireguard"}));
}

// Growth must be more than 300 bytes: 1000 to 1301 grows by 301 and passes, while 1000 to 1300
// grows by 300 and fails. 2000 to 1000 counts as no growth. A missing first reading counts as 0,
// so 301 passes. Two missing readings never confirm.
INSTANTIATE_TEST_SUITE_P(
    Traffic, ManagerWireguardCheck,
    ::testing::Values(TrafficCheck{"PublicAddressIsEnough", true, 1000, 1000, true},
                      TrafficCheck{"Growthof301BytesIsEnough", false, 1000, 1301, true},
                      TrafficCheck{"Growthof300BytesIsNot", false, 1000, 1300, false},
                      TrafficCheck{"ShrinkingCounterIsNoGrowth", false, 2000, 1000, false},
                      TrafficCheck{"MissingFirstCountsAsZero", false, std::nullopt, 301, true},
                      TrafficCheck{"NoCountersAtAll", false, std::nullopt, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- health answers --------------------------------------------------------------------------

struct HealthCase {
  // Describes one health answer, the state it is read in, and the state, log line, connect calls
  // and address lookups it must lead to.
  const char* name;
  bool reasserting;  // the network was lost first
  Health health;
  // When false, address lookups answer 500.
  bool service_reachable;
  State settles;
  const char* line;  // logged, when not null
  // This includes the first connect, so 2 means one reconnect.
  std::size_t connect_calls;
  // Lookups made after the answer. Nullopt leaves them unchecked, for rows whose reconnect makes
  // its own lookup.
  std::optional<std::size_t> checks;  // service calls the answer caused
};

// The health answers below run through this one test body.
class ManagerHealth : public ::testing::TestWithParam<HealthCase> {};

// Feeds one health answer on a connected or reasserting tunnel and checks what it turns into: a
// state change, a reachability check, a reconnect, or a lost tunnel.
TEST_P(ManagerHealth, AnswerBecomesTheEventItMeans) {
  const auto& c = GetParam();
  ManagerRig rig;
  prepare_wireguard_service(rig);
  // The traffic check then passes by the byte counters alone.
  if (!c.service_reachable) {
    rig.api.on("GET", "/geoip", standin::Reply::json(500, R"({"error":"server_error","message_id":"x","message_en":"x"})"));
  }
  rig.start();
  rig.drain();
  connect_and_wait(rig);
  // Reasserting rows first lose the network, so the answer under test is read in Reasserting.
  if (c.reasserting) {
    script_health(rig, {Health::network_lost()});
    poll_health(rig);
    ASSERT_EQ(rig.state(), Kind::Reasserting);
  }
  // Lookups made during connect are counted here, so only those caused by the answer are compared.
  const auto geoip_before = rig.requests_to("GET", "/geoip").size();
  script_health(rig, {c.health});
  rig.advance(std::chrono::seconds(2));
  // The lookup count is part of the wait only when the row fixes it.
  ASSERT_TRUE(rig.pump_until([&] {
    return rig.manager().state() == c.settles && connect_calls(rig) == c.connect_calls &&
           (!c.checks || rig.requests_to("GET", "/geoip").size() - geoip_before == *c.checks);
  }));
  rig.drain();

  EXPECT_EQ(rig.manager().state(), c.settles);
  EXPECT_EQ(connect_calls(rig), c.connect_calls);
  if (c.checks) {
    EXPECT_EQ(rig.requests_to("GET", "/geoip").size() - geoip_before, *c.checks);
  }
  if (c.line) {
    EXPECT_TRUE(logged(rig, c.line)) << c.line;
  }
  // A lost tunnel ends in TunnelLost with a single down, and one heartbeat telling the service the
  // session ended.
  if (c.settles.is(Kind::Error)) {
    // The lost tunnel is stopped once and the service told the session has ended.
    EXPECT_EQ(rig.fake.log(), (std::vector<std::string>{"up wireguard", "down wireguard"}));
    EXPECT_EQ(final_beats(rig), 1u);
  }
}

// Stale means the tunnel sends but receives nothing. With the service reachable, one lookup
// settles it and the tunnel stays. When the service is unreachable, it is reported as no_data and
// reconnected (2 calls). While reasserting, a stale answer is not checked at all. taken_over
// always reconnects, while down ends in TunnelLost.
INSTANTIATE_TEST_SUITE_P(
    Answers, ManagerHealth,
    ::testing::Values(
        HealthCase{"UpWhileConnectedChangesNothing", false, Health::up(), true, State::connected(), nullptr, 1, 0},
        HealthCase{"UpWhileReassertingIsConnectedAgain", true, Health::up(), true, State::connected(),
                   "state reasserting -> connected on tunnel_up", 1, 0},
        HealthCase{"NetworkLostWhileConnectedReasserts", false, Health::network_lost(), true, State::reasserting(),
                   "state connected -> reasserting on network_lost", 1, 0},
        HealthCase{"NetworkLostWhileReassertingWaits", true, Health::network_lost(), true, State::reasserting(),
                   nullptr, 1, 0},
        HealthCase{"StaleWithTheServiceReachableStays", false, Health::stale(), true, State::connected(), nullptr,
                   1, 1},
        HealthCase{"StaleWithTheServiceUnreachableReconnects", false, Health::stale(), false, State::connected(),
                   "tunnel sends but receives nothing; reporting no_data (R7.1)", 2, std::nullopt},
        HealthCase{"StaleWhileReassertingChecksNothing", true, Health::stale(), false, State::reasserting(),
                   nullptr, 1, 0},
        HealthCase{"TakenOverWhileConnectedReconnects", false, Health::taken_over(), true, State::connected(),
                   "IKEv2 session was taken over by another device (R7.7)", 2, std::nullopt},
        HealthCase{"TakenOverWhileReassertingReconnects", true, Health::taken_over(), true, State::connected(),
                   "IKEv2 session was taken over by another device (R7.7)", 2, std::nullopt},
        HealthCase{"DownWhileConnectedIsLost", false, Health::down("peer gone"), true,
                   State::error(ErrorReason::TunnelLost), "tunnel went down: peer gone", 1, 0},
        HealthCase{"DownWhileReassertingIsLost", true, Health::down("peer gone"), true,
                   State::error(ErrorReason::TunnelLost), "tunnel went down: peer gone", 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks that a new poll does not come 1.5 s after the previous one, but does come once 2 s have
// passed.
TEST(ManagerHealthPolls, AreTwoSecondsApart) {
  ManagerRig rig;
  prepare_wireguard_service(rig);
  rig.start();
  rig.drain();
  connect_and_wait(rig);
  // Every answer handled flips the state, so the state tells whether a poll was made.
  script_health(rig, {Health::network_lost()});
  rig.advance(std::chrono::seconds(2));
  rig.drain();
  ASSERT_EQ(rig.state(), Kind::Reasserting);
  script_health(rig, {Health::up()});
  // After 1.5 s, the queued up answer has not been read, so the state is still Reasserting.
  rig.advance(std::chrono::milliseconds(1500));
  rig.drain();
  EXPECT_EQ(rig.state(), Kind::Reasserting) << "polled again within 2 s";
  // The remaining 0.5 s completes 2 s, and the next poll reads up.
  rig.advance(std::chrono::milliseconds(500));
  rig.drain();
  EXPECT_EQ(rig.state(), Kind::Connected);
}

// --- the DNS-precedence check ----------------------------------------------------------------

TEST(ManagerDnsCheck, WarnsOncePerChangeWhileConnected) {
  // Checks that the DNS check is made only while connected and that its warning is logged once per
  // change. It also checks that the flag is published and cleared as the fake's answer changes.
  ManagerRig rig;
  prepare_wireguard_service(rig);
  // The fake reports DNS going elsewhere from the start, before any tunnel.
  rig.fake.with_state([](vr_tunnel::fake::FakeState& s) { s.dns_elsewhere = true; });
  rig.start();
  rig.drain();
  // 11 s without a tunnel leaves the flag unset, so no check ran.
  rig.advance(std::chrono::seconds(11));
  rig.drain();
  EXPECT_FALSE(rig.published().dns_elsewhere) << "checked without a tunnel";

  connect_and_wait(rig);
  EXPECT_FALSE(rig.published().dns_elsewhere);
  // Half a second after the tunnel is confirmed, the check has run and found the problem.
  rig.advance(std::chrono::milliseconds(500));
  rig.drain();
  EXPECT_TRUE(rig.published().dns_elsewhere);
  const std::string_view warning = "another DNS configuration comes before the tunnel's";
  EXPECT_EQ(count_logged(rig, warning), 1u);

  // Two more 10 s periods with the same answer add no warning.
  rig.advance(std::chrono::seconds(10));
  rig.drain();
  rig.advance(std::chrono::seconds(10));
  rig.drain();
  EXPECT_EQ(count_logged(rig, warning), 1u);

  // Once the fake answers false, the next check within 10 s clears the flag and logs the recovery
  // once.
  rig.fake.with_state([](vr_tunnel::fake::FakeState& s) { s.dns_elsewhere = false; });
  rig.advance(std::chrono::seconds(10));
  rig.drain();
  EXPECT_FALSE(rig.published().dns_elsewhere);
  EXPECT_EQ(count_logged(rig, "DNS goes through the tunnel again"), 1u);
}

// --- results for a tunnel that is gone -------------------------------------------------------

// The stale check and the public-address lookup of an earlier tunnel answer only after a newer
// tunnel is up; their answers say nothing about it.
struct LateCheck {
  // Names which address-lookup call is held, and whether that call is the stale check or the
  // public-address lookup.
  const char* name;
  std::size_t held_call;  // which /geoip call is held until the new tunnel is up
  bool stale;             // the held call is a stale check (else the address lookup)
};

// Two rows hold a different lookup call each.
class ManagerLateCheck : public ::testing::TestWithParam<LateCheck> {};

// An address-lookup call from the first IKEv2 tunnel is held until a second tunnel is up, then
// answered. Its answer must not change the address, the state, or the tunnel of the newer
// connection.
TEST_P(ManagerLateCheck, IsDroppedForTheNewerTunnel) {
  const auto& c = GetParam();
  ManagerRig rig;
  prepare_signed_in(rig);
  rig.api.on("POST", "/services/7/connect", standin::Reply::json(200, ikev2_answer()));
  auto calls = std::make_shared<std::atomic<std::size_t>>(0);
  rig.api.on("GET", "/geoip", [calls, c](const standin::Logged&) {
    // Every call other than the held one answers with the first address.
    if (++*calls != c.held_call) return standin::Reply::json(200, R"({"ip":"198.51.100.9"})");
    // A stale check is held with a 500, which would read as "service unreachable". An address
    // lookup is held with a different address.
    auto late = c.stale ? standin::Reply::json(500, R"({"error":"server_error","message_id":"x","message_en":"x"})")
                        : standin::Reply::json(200, R"({"ip":"203.0.113.99"})");
    // The gate keeps this reply back until open_gate("late") releases it.
    late.gate = "late";
    return late;
  });
  rig.start();
  rig.drain();
  connect_and_wait(rig);
  // In the stale row, the first lookup is the connect-time address lookup and the second is the
  // stale check, so held_call is 2.
  if (c.stale) {
    script_health(rig, {Health::stale()});
    rig.advance(std::chrono::seconds(2));
  }
  ASSERT_TRUE(rig.pump_until([&] { return rig.requests_to("GET", "/geoip").size() == c.held_call; }));

  ASSERT_TRUE(rig.request(Request::Disconnect{}).ok());
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Disconnected; }));
  connect_and_wait(rig);
  // The second tunnel's own lookup has been answered with the first address.
  ASSERT_TRUE(rig.pump_until([&] { return rig.published().public_ip == "198.51.100.9"; }));

  rig.api.open_gate("late");
  if (c.stale) {
    // The wait ends once the late answer's message has been handled, so the expectations below see
    // its effect.
    ASSERT_TRUE(handle_until<Msg::ApiReachable>(rig));
  } else {
    ASSERT_TRUE(handle_until<Msg::PublicIp>(rig));
  }
  rig.drain();
  EXPECT_EQ(rig.state(), Kind::Connected);
  EXPECT_EQ(rig.published().public_ip, "198.51.100.9");
  EXPECT_EQ(rig.fake.log(), (std::vector<std::string>{"up ikev2", "down ikev2", "up ikev2"}));
  // The late 500 must not start a no_data report for the newer tunnel.
  EXPECT_FALSE(logged(rig, "reporting no_data"));
}

// The stale row holds the second lookup call, while the address row holds the first.
INSTANTIATE_TEST_SUITE_P(Checks, ManagerLateCheck,
                         ::testing::Values(LateCheck{"StaleCheck", 2, true}, LateCheck{"PublicAddress", 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vr_daemon::manager::testing
