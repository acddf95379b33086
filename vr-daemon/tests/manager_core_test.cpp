// The connection manager's core: start-up from the state files, the bounded tunnel stop,
// status publication only on change, late results of earlier attempts, and the timers that
// hang off the tick. Timers run on the manual clock; the test hands over every tick.

#include "json/record.hpp"
#include "manager_rig.hpp"
#include "models/connect_json.hpp"
#include "tracing_backend.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <thread>

namespace vr_daemon::manager::testing {
namespace {

using vr_core::ipc::Request;
using vr_core::models::Protocol;
using vr_core::state::ErrorReason;
using vr_tunnel::fake::FakeState;
using vr_tunnel::fake::Outcome;
using Kind = vr_core::state::State::Kind;
using Tracing = vr_daemon::testing::TracingFactory;

constexpr std::string_view kHeartbeats = "/devices/5/heartbeat";
constexpr std::string_view kConnects = "/services/7/connect";


std::size_t count(const ManagerRig& rig, std::string_view method, std::string_view target) {
  return rig.requests_to(method, target).size();
}

// Waits in real time for something another thread does; false when it did not happen.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  // Polls every 5 ms of real time, not the rig's manual clock, so it suits work done on other
  // threads; a condition that already holds returns true before any sleep.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Handles messages until one of each of `Kinds` has been handled: the answers a tick asked for.
template <class... Kinds>
void handle_answers(ManagerRig& rig) {
  // One flag per type in the pack; flags stay set once set, so two messages of the same kind still
  // count as one.
  std::array<bool, sizeof...(Kinds)> seen{};
  while (!std::all_of(seen.begin(), seen.end(), [](bool b) { return b; })) {
    // Each wait is bounded at 10 s; when nothing comes, a failure is recorded and the loop ends
    // instead of waiting forever.
    auto msg = rig.next(10s);
    if (!msg) {
      ADD_FAILURE() << "an answer did not come";
      return;
    }
    std::size_t i = 0;
    ((seen[i] = seen[i] || std::holds_alternative<Kinds>(msg->kind), ++i), ...);
    rig.handle(std::move(*msg));
  }
}

// A signed-in rig whose connects get a WireGuard answer, logging into its buffer.
void prepare(ManagerRig& rig, std::string answer = wireguard_answer()) {
  // Log lines go to the rig's buffer, which the count_logged checks search.
  vr_daemon::init_logging(rig.logs, false);
  rig.sign_in_on_disk();
  rig.script_account();
  // Every connect to service 7 gets status 200 with the given body; callers pass a variant of the
  // WireGuard answer to change what the service reports.
  rig.api.on("POST", std::string(kConnects), standin::Reply::json(200, std::move(answer)));
}

// Starts the prepared rig and connects through the fake backend; the clock has not moved.
void start_connected(ManagerRig& rig) {
  rig.start();
  rig.drain();
  // The connect must be accepted and reach Connected; the first drain above cleared the messages
  // of start-up.
  ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok());
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Connected; }));
  // A connected manager sends one heartbeat at tunnel up; waiting for it here makes later counts
  // start from 1, and the final drain leaves an empty inbox with the clock unmoved.
  ASSERT_TRUE(rig.pump_until([&] { return count(rig, "POST", kHeartbeats) == 1; }));
  rig.drain();
}

// ---------------------------------------------------------------------------------------
// Start-up

std::string describe(const Request& request) {
  // Builds the word of the request, then adds " refresh" for a Locations request that asks for a
  // refresh and, for a Connect, a space and its location id, or "-" when it has none; these
  // strings are what the start-up cases list in their requests.
  std::string out(request.word());
  if (const auto* l = std::get_if<Request::Locations>(&request.command); l && l->refresh) out += " refresh";
  if (const auto* c = std::get_if<Request::Connect>(&request.command)) out += " " + c->location_id.value_or("-");
  return out;
}

struct StartupCase {
  const char* name;
  // Raw JSON for secrets.json; a token without a device id counts as signed out, as the first case
  // shows.
  const char* secrets;
  const char* settings;
  std::vector<std::string> requests;  // posted to the inbox by start-up, in order
  const char* line;                   // logged about connecting on start, or ""
  bool connects = false;              // connects on start, once the version check has answered
};

class ManagerCoreStartup : public ::testing::TestWithParam<StartupCase> {};

TEST_P(ManagerCoreStartup, QueuesTheRequestsOfTheStateFiles) {
  const auto& c = GetParam();
  ManagerRig rig;
  prepare(rig);
  // Both files are written before start, which reads them.
  rig.write_state("secrets.json", c.secrets);
  rig.write_state("settings.json", c.settings);
  rig.start();

  std::vector<std::string> asked;
  std::optional<Kind> after_version;
  // Handles messages until none comes for 300 ms, recording each Ipc request that start-up posted;
  // the request is described before handle moves the message away.
  while (auto msg = rig.next(300ms)) {
    std::optional<std::string> what;
    if (const auto* ipc = std::get_if<Msg::Ipc>(&msg->kind)) what = describe(ipc->request);
    const bool version = std::holds_alternative<Msg::Version>(msg->kind);
    rig.handle(std::move(*msg));
    // The state right after the version answer is handled: in the connecting case it must already
    // be Connecting, which shows the connect of start-up waits for the version check.
    if (version) after_version = rig.state();
    if (what) asked.push_back(*what);
  }
  EXPECT_EQ(asked, c.requests);
  // Only the signed-in cases queue requests, so an empty list stands for signed out; signed in
  // also means exactly one GET /me.
  const bool signed_in = !c.requests.empty();
  EXPECT_EQ(rig.published().signed_in, signed_in);
  EXPECT_EQ(count(rig, "GET", "/me"), signed_in ? 1u : 0u);
  // Anything logged about connect on start appears at most once; an empty line means no such log
  // at all, as in the signed-out case and the case without a saved location.
  EXPECT_EQ(count_logged(rig, "connect on start is"), std::string_view(c.line).empty() ? 0u : 1u);
  if (*c.line) {
    EXPECT_EQ(count_logged(rig, c.line), 1u) << c.line;
  }

  if (c.connects) {
    // No app asked: the connect of start-up alone brings the tunnel up.
    EXPECT_EQ(after_version, Kind::Connecting);
    // The tunnel comes up from the start-up connect alone, and the fake's log holds that one up
    // and nothing else.
    ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Connected; }));
    EXPECT_EQ(rig.fake.log(), std::vector<std::string>{"up wireguard"});
  } else {
    // With no connect, the state stays Disconnected and service 7's connect path is never posted.
    EXPECT_EQ(rig.state(), Kind::Disconnected);
    EXPECT_EQ(count(rig, "POST", kConnects), 0u);
  }
}

// Secrets of a signed-in device: a token and device id 5, matching kHeartbeats.
constexpr const char* kSecrets = R"({"token":"tok-1","device_id":5})";

// A token alone is signed out, so nothing is queued although connect_on_start is set. With a saved
// location and connect_on_start, start-up queues account and a location refresh, then connects.
// Without a saved location it queues the same, logs nothing and stays disconnected. With
// connect_on_start absent it logs that it stays disconnected.
INSTANTIATE_TEST_SUITE_P(
    ManagerCore, ManagerCoreStartup,
    ::testing::Values(
        StartupCase{"TokenWithoutDeviceIdIsSignedOut", R"({"token":"tok-1"})",
                    R"({"service_id":7,"last_location_id":"sg-sin","connect_on_start":true})", {}, ""},
        StartupCase{"ConnectOnStartWithASavedLocation", kSecrets,
                    R"({"service_id":7,"last_location_id":"sg-sin","connect_on_start":true})",
                    {"account", "locations refresh"}, "connect on start is on: connecting to sg-sin", true},
        StartupCase{"ConnectOnStartWithoutASavedLocation", kSecrets,
                    R"({"service_id":7,"connect_on_start":true})", {"account", "locations refresh"}, ""},
        StartupCase{"ConnectOnStartOff", kSecrets, R"({"service_id":7,"last_location_id":"sg-sin"})",
                    {"account", "locations refresh"}, "connect on start is off: staying disconnected"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The bounded stop

TEST(ManagerCoreStop, ATunnelThatDoesNotStopIsGivenUpTenSecondsLater) {
  ManagerRig rig;
  prepare(rig);
  start_connected(rig);
  // From here the fake's down sleeps an hour on the manual clock, so the tunnel does not stop on
  // its own within the test's steps.
  rig.fake.with_state([](FakeState& s) { s.down_delay = 1h; });

  // Disconnect returns while the stop is pending; the state stays Disconnecting until the stop
  // ends or its bound runs out.
  ASSERT_TRUE(rig.request(Request::Disconnect{}).ok());
  EXPECT_EQ(rig.state(), Kind::Disconnecting);
  // Waits until something sleeps on the manual clock, so the advance below is not spent before a
  // timer exists.
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
  // At 9.5 s the state is still Disconnecting; the next 0.5 s reaches the 10 s bound, and the
  // manager gives up, logs it once and ends in Disconnected.
  rig.advance(9500ms);
  EXPECT_EQ(rig.state(), Kind::Disconnecting);
  rig.advance(500ms);
  EXPECT_EQ(rig.state(), Kind::Disconnected);
  EXPECT_EQ(count_logged(rig, "tunnel did not stop within 10s"), 1u);
  // Giving up sends a final heartbeat with connected false, the second after the one at tunnel up.
  ASSERT_TRUE(rig.pump_until([&] { return count(rig, "POST", kHeartbeats) == 2; }));
  EXPECT_EQ(rig.requests_to("POST", kHeartbeats).back().body, R"({"connected":false})");
  rig.drain();

  // The stop the worker reports an hour later changes nothing.
  auto status = rig.manager().status_receiver();
  // The hour lets the fake's down finish; its log then holds the up and the down, while state,
  // status and heartbeat count stay as they were.
  rig.clock->advance(1h);
  ASSERT_TRUE(rig.pump_until([&] { return rig.fake.log().size() == 2; }));
  rig.drain();
  EXPECT_EQ(rig.state(), Kind::Disconnected);
  EXPECT_FALSE(status.has_changed());
  EXPECT_EQ(count(rig, "POST", kHeartbeats), 2u);
}

TEST(ManagerCoreStop, ShutdownWaitsAtMostTenSecondsForTheTunnel) {
  ManagerRig rig;
  prepare(rig);
  start_connected(rig);
  rig.fake.with_state([](FakeState& s) { s.down_delay = 1h; });

  // The manager acknowledges the shutdown through this one-shot; the test reads it after handling
  // has returned.
  auto [ack_tx, ack_rx] = vr_core::async::OneShot<std::monostate>::make();
  // Handled on another thread, since handling waits on the clock that only this thread moves; done
  // becomes ready when handling returns.
  auto done = rig.handle_later(Msg{Msg::Shutdown{std::move(ack_tx)}});
  // The fake's down and the manager's bound on it both wait on the clock.
  ASSERT_TRUE(rig.clock->wait_for_sleepers(2));
  // After 9 s both sleepers are still waiting and handling has not returned; the last second
  // completes the 10 s bound.
  rig.clock->advance(9s);
  EXPECT_TRUE(rig.clock->wait_for_sleepers(2, 1s)) << "the manager stopped waiting before 10 s";
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  rig.clock->advance(1s);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();

  // Shutdown ends in Disconnected, publishes the disconnected state, logs the give-up once and
  // sends a final heartbeat with connected false.
  EXPECT_TRUE(rig.run(ack_rx.recv())) << "no acknowledgement";
  EXPECT_EQ(rig.state(), Kind::Disconnected);
  EXPECT_EQ(rig.published().state, vr_core::state::State::disconnected());
  EXPECT_EQ(count_logged(rig, "the tunnel did not stop within 10 s"), 1u);
  const auto beats = rig.requests_to("POST", kHeartbeats);
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats.back().body, R"({"connected":false})");

  // Let the fake's down finish so that the worker can end with the rig.
  rig.clock->advance(1h);
  // Waits in real time for the worker's thread to log the down.
  EXPECT_TRUE(eventually([&] { return rig.fake.log().size() == 2; }));
}

// ---------------------------------------------------------------------------------------
// Publication

TEST(ManagerCorePublish, WakesSubscribersOnlyWhenSomethingChanged) {
  ManagerRig rig;
  // No prepare: this rig is not signed in.
  rig.start();
  rig.drain();
  auto status = rig.manager().status_receiver();

  // A tick, 30 s of timers, a traffic-check result tagged 99, which no current attempt carries,
  // and a settings read: none of these alters the published status, so subscribers must not be
  // woken.
  rig.tick();
  rig.advance(30s);
  rig.handle(Msg{Msg::TunnelChecked{99, true, std::string("192.0.2.1")}});
  ASSERT_TRUE(rig.request(Request::GetSettings{}).ok());
  EXPECT_FALSE(status.has_changed()) << "published without a change";

  vr_core::ipc::SettingsPatch mute;
  mute.notify_updates = false;
  // Turning update notices off is a real change: one publication, and the published status equals
  // the manager's working status.
  ASSERT_TRUE(rig.request(Request::SetSettings{mute}).ok());
  ASSERT_TRUE(status.has_changed());
  EXPECT_FALSE(status.latest().notify_updates);
  EXPECT_EQ(status.get(), rig.manager().working_status());

  // The same change again is no change.
  ASSERT_TRUE(rig.request(Request::SetSettings{mute}).ok());
  // Neither the repeated setting nor another tick publishes anything.
  rig.tick();
  EXPECT_FALSE(status.has_changed());
}

// ---------------------------------------------------------------------------------------
// Late results

struct LateCase {
  const char* name;
  // Builds a message tagged with attempt 1, the first attempt, which failed; it gets the clock so
  // worker events can carry a time.
  std::function<Msg(const vr_core::async::Clock&)> make;
};

class ManagerCoreLate : public ::testing::TestWithParam<LateCase> {};

TEST_P(ManagerCoreLate, ResultOfAnEarlierAttemptChangesNothing) {
  ManagerRig rig;
  prepare(rig);
  // The first attempt fails; the second one's tunnel takes an hour to come up.
  rig.fake.script(Protocol::Wireguard, {{Outcome::Handshake}, {Outcome::Succeed, 1h}});
  rig.start();
  rig.drain();
  ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok());
  // Two ups in the fake's log: the first attempt's handshake failure and the second attempt's up,
  // which now sleeps for an hour; each attempt posted its own connect.
  ASSERT_TRUE(rig.pump_until([&] { return rig.fake.log().size() == 2; }));
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
  rig.drain();
  ASSERT_EQ(rig.state(), Kind::Connecting);
  ASSERT_EQ(count(rig, "POST", kConnects), 2u);

  auto status = rig.manager().status_receiver();
  // The late message is handled directly; it must not change the state, publish, or post another
  // connect.
  rig.handle(GetParam().make(*rig.clock));
  rig.drain();
  EXPECT_EQ(rig.state(), Kind::Connecting);
  EXPECT_FALSE(status.has_changed());
  EXPECT_EQ(count(rig, "POST", kConnects), 2u);

  // The current attempt goes on undisturbed: its tunnel was not stopped.
  rig.clock->advance(1h);
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Connected; }));
  rig.drain();
  EXPECT_EQ(rig.fake.log(), (std::vector<std::string>{"up wireguard", "up wireguard"}));
}

// Wraps an up result as a worker event of attempt 1, stamped with the clock's current time and
// naming the fake backend.
Msg late_worker(vr_tunnel::UpResult result, const vr_core::async::Clock& clock) {
  return Msg{Msg::Worker{worker::WorkerEvent{worker::WorkerEvent::Up{std::move(result), clock.now(),
                                                                     "wireguard-fake", 1}}}};
}

// Each case is a result the first attempt could still send: its connect answer or refusal, its
// tunnel up or failure, progress, or a passing or failing traffic check.
INSTANTIATE_TEST_SUITE_P(
    ManagerCore, ManagerCoreLate,
    ::testing::Values(
        LateCase{"ConnectAnswer",
                 [](const vr_core::async::Clock&) {
                   auto answer = vr_core::json::from_text<vr_core::models::ConnectResponse>(wireguard_answer());
                   EXPECT_TRUE(answer);
                   return Msg{Msg::ConnectReply{
                       std::make_unique<vr_core::models::ConnectResponse>(std::move(*answer)), 1}};
                 }},
        LateCase{"ConnectFailure",
                 [](const vr_core::async::Clock&) {
                   ApiError::Api refused{429, {}, 120};
                   refused.body.error = "rate_limited";
                   return Msg{Msg::ConnectReply{ApiError(std::move(refused)), 1}};
                 }},
        LateCase{"TunnelUp",
                 [](const vr_core::async::Clock& clock) {
                   return late_worker(vr_tunnel::UpInfo{"fake0", 1194, std::nullopt}, clock);
                 }},
        LateCase{"TunnelFailed",
                 [](const vr_core::async::Clock& clock) {
                   return late_worker(vr_tunnel::UpError::timeout("late"), clock);
                 }},
        LateCase{"Progress",
                 [](const vr_core::async::Clock&) {
                   return Msg{Msg::Worker{worker::WorkerEvent{worker::WorkerEvent::Progress{
                       1, vr_tunnel::Progress{443, vr_core::models::Transport::Tcp}}}}};
                 }},
        LateCase{"TrafficCheckPassed",
                 [](const vr_core::async::Clock&) {
                   return Msg{Msg::TunnelChecked{1, true, std::string("192.0.2.1")}};
                 }},
        LateCase{"TrafficCheckFailed",
                 [](const vr_core::async::Clock&) { return Msg{Msg::TunnelChecked{1, false, std::nullopt}}; }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Timers on the tick

TEST(ManagerCoreTick, WhileConnectingNothingIsPolled) {
  ManagerRig rig;
  // Tracing wraps the rig's backend factory and records the calls made on backends, such as health
  // polls and DNS checks.
  auto tracing = std::make_shared<Tracing>(rig.factory);
  rig.backends = tracing;
  prepare(rig);
  // The connect answer is held behind the "connect" gate, so the attempt stays in Connecting until
  // the gate opens.
  auto held = standin::Reply::json(200, wireguard_answer());
  held.gate = "connect";
  rig.api.on("POST", std::string(kConnects), held);
  rig.start();
  rig.drain();
  ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok());
  ASSERT_TRUE(eventually([&] { return count(rig, "POST", kConnects) == 1; }));

  // 70 steps of 5 s, 350 s in all, past the 300 s heartbeat interval: while only connecting, no
  // backend call and no heartbeat is made.
  for (int i = 0; i < 70; ++i) rig.advance(5s);
  rig.drain();
  EXPECT_EQ(rig.state(), Kind::Connecting);
  EXPECT_TRUE(tracing->calls().empty()) << ::testing::PrintToString(tracing->calls());
  EXPECT_EQ(count(rig, "POST", kHeartbeats), 0u);

  // Opening the gate lets the held answer through and the attempt finishes.
  rig.api.open_gate("connect");
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Connected; }));
}

TEST(ManagerCoreTick, ConnectedPollsHealthAndDnsAndSendsHeartbeatsOnTheirOwnSchedules) {
  ManagerRig rig;
  auto tracing = std::make_shared<Tracing>(rig.factory);
  rig.backends = tracing;
  // The fake reports DNS answered elsewhere, so the first DNS check finds it and publishes
  // dns_elsewhere.
  rig.fake.with_state([](FakeState& s) { s.dns_elsewhere = true; });
  prepare(rig);
  start_connected(rig);
  // Logged when the DNS check first finds the other configuration; a repeat finding with nothing
  // changed must not log again.
  constexpr std::string_view kWarn = "another DNS configuration comes before the tunnel's";
  auto health = [&] { return tracing->count("health wireguard-fake"); };
  auto dns = [&] { return tracing->count("dns_elsewhere"); };

  // The first tick after connecting checks DNS; health waits 2 s after the last poll.
  rig.tick();
  handle_answers<Msg::DnsLeak>(rig);
  EXPECT_EQ(dns(), 1u);
  EXPECT_EQ(health(), 0u);
  EXPECT_TRUE(rig.published().dns_elsewhere);
  // At 1.5 s no health poll yet; at 2 s it runs, and the DNS count stays at 1.
  rig.advance(1500ms);
  rig.drain();
  EXPECT_EQ(health(), 0u);
  rig.advance(500ms);
  handle_answers<Msg::Health>(rig);
  EXPECT_EQ(health(), 1u);
  EXPECT_EQ(dns(), 1u);
  // At 10 s on the clock both are due again: the second health poll and the second DNS check,
  // which still finds DNS elsewhere but logs no new warning.
  rig.advance(8s);
  handle_answers<Msg::Health, Msg::DnsLeak>(rig);
  EXPECT_EQ(health(), 2u);
  EXPECT_EQ(dns(), 2u);
  EXPECT_EQ(count_logged(rig, kWarn), 1u) << "warned again without a change";

  // The heartbeat after the one at tunnel up falls due 300 s later.
  rig.advance(289500ms);
  handle_answers<Msg::Health, Msg::DnsLeak>(rig);
  rig.drain();
  EXPECT_EQ(count(rig, "POST", kHeartbeats), 1u);
  rig.advance(500ms);
  ASSERT_TRUE(rig.pump_until([&] { return count(rig, "POST", kHeartbeats) == 2; }));
  EXPECT_EQ(rig.state(), Kind::Connected);
}

TEST(ManagerCoreTick, ReassertingPollsHealthButSendsNoHeartbeatOrDnsCheck) {
  ManagerRig rig;
  auto tracing = std::make_shared<Tracing>(rig.factory);
  rig.backends = tracing;
  prepare(rig);
  start_connected(rig);
  // From now the fake reports the network as lost, so the health poll 2 s on moves the state to
  // Reasserting.
  rig.fake.with_state([](FakeState& s) { s.health = vr_tunnel::Health::network_lost(); });
  rig.advance(2s);
  handle_answers<Msg::Health, Msg::DnsLeak>(rig);
  ASSERT_EQ(rig.state(), Kind::Reasserting);
  // Counts taken when the state turned Reasserting; the loop below is measured against them.
  const auto polls = tracing->count("health wireguard-fake");
  const auto dns = tracing->count("dns_elsewhere");

  // 31 steps of 10 s, 310 s in all and past the 300 s heartbeat point: each step adds exactly one
  // health poll, and no DNS check or heartbeat is made.
  for (int i = 0; i < 31; ++i) {
    rig.advance(10s);
    handle_answers<Msg::Health>(rig);
  }
  EXPECT_EQ(rig.state(), Kind::Reasserting);
  EXPECT_EQ(tracing->count("health wireguard-fake"), polls + 31);
  EXPECT_EQ(tracing->count("dns_elsewhere"), dns);
  EXPECT_EQ(count(rig, "POST", kHeartbeats), 1u);

  // Back up: connected again, with a heartbeat at once.
  rig.fake.with_state([](FakeState& s) { s.health.reset(); });
  // With health cleared, the poll 2 s on reports the tunnel well; back in Connected a heartbeat
  // goes out at once, the second overall.
  rig.advance(2s);
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Connected; }));
  ASSERT_TRUE(rig.pump_until([&] { return count(rig, "POST", kHeartbeats) == 2; }));
}

struct RefreshCase {
  const char* name;
  bool signed_in;
};

class ManagerCoreAccountRefresh : public ::testing::TestWithParam<RefreshCase> {};

TEST_P(ManagerCoreAccountRefresh, EveryTenMinutesWhileDisconnectedAndSignedIn) {
  ManagerRig rig;
  // Without the state on disk the rig is signed out, so start-up makes no account call and none
  // follow.
  if (GetParam().signed_in) rig.sign_in_on_disk();
  rig.script_account();
  rig.start();
  rig.drain();
  // How many GET /me each ten-minute round adds: 1 signed in, 0 signed out.
  const std::size_t step = GetParam().signed_in ? 1 : 0;
  const auto first = count(rig, "GET", "/me");
  EXPECT_EQ(first, step);

  // Two rounds of 600 s: at 599.5 s the count is unchanged, at 600 s it grows by step; signed in
  // that is 1, then 2, then 3.
  for (std::size_t round = 1; round <= 2; ++round) {
    rig.advance(599500ms);
    rig.drain();
    EXPECT_EQ(count(rig, "GET", "/me"), first + (round - 1) * step);
    rig.advance(500ms);
    rig.drain();
    ASSERT_TRUE(rig.pump_until([&] { return count(rig, "GET", "/me") == first + round * step; }));
  }
}

INSTANTIATE_TEST_SUITE_P(ManagerCore, ManagerCoreAccountRefresh,
                         ::testing::Values(RefreshCase{"SignedIn", true}, RefreshCase{"SignedOut", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct VersionCase {
  const char* name;
  unsigned status;
  std::chrono::seconds next_check;
};

class ManagerCoreVersionCheck : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ManagerCoreVersionCheck, IsRepeatedAfterItsInterval) {
  const auto& c = GetParam();
  ManagerRig rig;
  // A 200 returns the version body; any other status returns a server error body, so the check
  // fails.
  rig.api.on("GET", "/app/version",
             c.status == 200 ? standin::Reply::json(200, std::string(kVersion))
                             : standin::Reply::json(c.status, R"({"error":"server_error","message_id":"x","message_en":"x"})"));
  rig.start();
  rig.drain();
  const std::string target = "/app/version?platform=linux";
  // Start-up asks once, with the platform set to linux.
  ASSERT_EQ(count(rig, "GET", target), 1u);
  // Half a second short of the interval nothing is asked; at the interval the second check goes
  // out: 21600 s after an answer, 900 s after a failure.
  rig.advance(c.next_check - 500ms);
  rig.drain();
  EXPECT_EQ(count(rig, "GET", target), 1u);
  rig.advance(500ms);
  ASSERT_TRUE(rig.pump_until([&] { return count(rig, "GET", target) == 2; }));
}

INSTANTIATE_TEST_SUITE_P(ManagerCore, ManagerCoreVersionCheck,
                         ::testing::Values(VersionCase{"Answered", 200, 21600s},
                                           VersionCase{"Failed", 500, 900s}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WarmupCase {
  const char* name;
  bool dismissed;
};

class ManagerCoreWarmupRetry : public ::testing::TestWithParam<WarmupCase> {};

TEST_P(ManagerCoreWarmupRetry, FallsDueOnTheTickOnlyWhileTheErrorStands) {
  ManagerRig rig;
  // The account is still being set up for the next ten minutes of the rig's wall clock.
  prepare(rig, wireguard_answer(R"(,"warming_up_until":"2027-01-15T08:10:00Z")"));
  // One handshake failure per connect attempt; after the third the state is Error with
  // TunnelFailed and three connects were posted.
  rig.fake.script(Protocol::Wireguard, {{Outcome::Handshake}, {Outcome::Handshake}, {Outcome::Handshake}});
  rig.start();
  rig.drain();
  ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok());
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Error; }));
  rig.drain();
  ASSERT_EQ(rig.manager().state().reason(), ErrorReason::TunnelFailed);
  // The published retry time is 45 s past the clock's current unix time.
  EXPECT_EQ(rig.published().auto_retry_at, static_cast<std::uint64_t>(rig.clock->unix_seconds() + 45));
  ASSERT_EQ(count(rig, "POST", kConnects), 3u);

  if (GetParam().dismissed) {
    ASSERT_TRUE(rig.request(Request::DismissError{}).ok());
    EXPECT_EQ(rig.state(), Kind::Disconnected);
  }
  // At 44.5 s no retry; at 45 s the tick decides. Dismissed, nothing follows and nothing is
  // logged; standing, the retry is logged once, a fourth connect goes out and the retry time is
  // cleared.
  rig.advance(44500ms);
  rig.drain();
  EXPECT_EQ(count(rig, "POST", kConnects), 3u);
  rig.advance(500ms);
  rig.drain();
  if (GetParam().dismissed) {
    EXPECT_EQ(rig.state(), Kind::Disconnected);
    EXPECT_EQ(count(rig, "POST", kConnects), 3u);
    EXPECT_EQ(count_logged(rig, "trying again on our own"), 0u);
    return;
  }
  EXPECT_EQ(count_logged(rig, "account is new: trying again on our own"), 1u);
  ASSERT_TRUE(rig.pump_until([&] { return count(rig, "POST", kConnects) == 4u; }));
  EXPECT_FALSE(rig.published().auto_retry_at);
}

INSTANTIATE_TEST_SUITE_P(ManagerCore, ManagerCoreWarmupRetry,
                         ::testing::Values(WarmupCase{"Standing", false}, WarmupCase{"Dismissed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vr_daemon::manager::testing
