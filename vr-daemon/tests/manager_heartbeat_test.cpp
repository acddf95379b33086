// Heartbeats, reports and the bounded disconnect on the manager bench: the one final heartbeat
// of each way a connection ends, the single retry after a network error, the interval the
// service asks for, a service that ended, and answers for credentials or services that are no
// longer current.

#include "manager_scenes.hpp"

#include <future>

namespace vr_daemon::manager::testing {
namespace {

using nlohmann::json;
using vr_core::ipc::Request;
using vr_core::state::State;
using vr_tunnel::Health;
using vr_tunnel::fake::Scripted;
using FakeOutcome = vr_tunnel::fake::Outcome;

// Heartbeat answer asking for the next heartbeat in 300 s.
constexpr std::string_view kHeartbeatOk = R"({"ok":true,"next_heartbeat_seconds":300})";
// Error body served with status 500, for cases where the call fails with an HTTP status rather
// than a network error.
constexpr std::string_view kServerError = R"({"error":"server_error","message_id":"x","message_en":"x"})";

// A reply after which the client does not reuse the connection, so that it cannot retry a
// request on its own and every request the stand-in sees is one the manager made.
standin::Reply closing(standin::Reply reply) {
  reply.headers.emplace_back("Connection", "close");
  return reply;
}
// Closes the connection without answering, which the client sees as a network error.
standin::Reply dropped() {
  standin::Reply reply;
  reply.no_answer_close = true;
  return reply;
}

// Sends a request that may wait on the test's clock inside the manager; when it has not
// finished after a while of real time, moves the clock past every bound so the test ends.
Reply request_bounded(ManagerRig& rig, Request::Command command) {
  // The request runs on another thread so this thread can still move the clock; after 10 s of real
  // time a failure is recorded and 13 s of clock, past the 10 s stop bound, lets it finish.
  auto pending = std::async(std::launch::async, [&rig, command] { return rig.request(command); });
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the request is still waiting";
    rig.clock->advance(std::chrono::seconds(13));
  }
  return pending.get();
}

void shut_down(ManagerRig& rig) {
  // Handles a shutdown directly on this thread; the acknowledgement is not awaited.
  auto [ack, done] = vr_core::async::OneShot<std::monostate>::make();
  rig.handle(Msg{Msg::Shutdown{std::move(ack)}});
}

void script_services(ManagerRig& rig) {
  // The account lists services 7 and 8, both active.
  rig.api.on("GET", "/me",
             standin::Reply::json(200, me_json(service_json(7, "active") + "," + service_json(8, "active"))));
}

// --- the final heartbeat ---------------------------------------------------------------------

enum class Ending {
  CancelWhileConnecting,
  DisconnectWhileConnected,
  LogoutWhileConnecting,
  LogoutWhileConnected,
  ShutdownWhileConnected,
  ServiceEnded,
};

struct FinalBeat {
  const char* name;
  Ending ending;
  // Expected value of final_beats(rig) once the ending has settled, and the manager's state at
  // that point.
  std::size_t final_beats;
  State ends;
};

class ManagerFinalHeartbeat : public ::testing::TestWithParam<FinalBeat> {};

TEST_P(ManagerFinalHeartbeat, IsSentOnceWhenTheServiceShouldHearIt) {
  const auto& c = GetParam();
  ManagerRig rig;
  prepare_wireguard_service(rig);
  if (c.ending == Ending::ServiceEnded) {
    rig.api.on("POST", "/devices/5/heartbeat",
               standin::Reply::json(402, R"({"error":"service_inactive","message_id":"x","message_en":"x"})"));
  }
  // The two connecting endings script an up that takes 60 s, so the attempt is still Connecting
  // when it is ended.
  const bool connecting = c.ending == Ending::CancelWhileConnecting || c.ending == Ending::LogoutWhileConnecting;
  if (connecting) rig.fake.script(Protocol::Wireguard, {Scripted{FakeOutcome::Succeed, std::chrono::seconds(60)}});
  rig.start();
  rig.drain();
  if (connecting) {
    ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok());
    // One up in the fake's log: the attempt has reached the tunnel, which still sleeps for 60 s.
    ASSERT_TRUE(rig.pump_until([&] { return rig.fake.log().size() == 1; }));
  } else {
    connect_and_wait(rig);
  }

  switch (c.ending) {
    case Ending::CancelWhileConnecting:
    case Ending::DisconnectWhileConnected:
      ASSERT_TRUE(rig.request(Request::Disconnect{}).ok());
      break;
    case Ending::LogoutWhileConnecting:
    case Ending::LogoutWhileConnected:
      // Logout may wait on the clock inside the manager, so it goes through request_bounded.
      ASSERT_TRUE(request_bounded(rig, Request::Logout{}).ok());
      break;
    case Ending::ShutdownWhileConnected:
      shut_down(rig);
      break;
    // Nothing to do: the 402 answer to the heartbeat ends the connection.
    case Ending::ServiceEnded:
      break;
  }
  // Except for shutdown, waits until the expected state and final-beat count are reached; then 30
  // s more and the dismissal of any error must add nothing.
  if (c.ending != Ending::ShutdownWhileConnected) {
    ASSERT_TRUE(rig.pump_until([&] { return rig.manager().state() == c.ends && final_beats(rig) >= c.final_beats; }));
    rig.drain();
    // Nothing more follows later, nor after the error is dismissed.
    rig.advance(std::chrono::seconds(30));
    rig.drain();
    if (c.ends.is(Kind::Error)) {
      ASSERT_TRUE(rig.request(Request::DismissError{}).ok());
    }
    rig.drain();
  }
  // An error ending is read after its dismissal, so Disconnected is expected in its place.
  EXPECT_EQ(rig.manager().state().kind(), c.ends.is(Kind::Error) ? Kind::Disconnected : c.ends.kind());
  EXPECT_EQ(final_beats(rig), c.final_beats);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ManagerFinalHeartbeat,
    ::testing::Values(
        // No session was reported yet, so there is none to end.
        FinalBeat{"CancelWhileConnecting", Ending::CancelWhileConnecting, 0, State::disconnected()},
        FinalBeat{"DisconnectWhileConnected", Ending::DisconnectWhileConnected, 1, State::disconnected()},
        FinalBeat{"LogoutWhileConnecting", Ending::LogoutWhileConnecting, 0, State::disconnected()},
        FinalBeat{"LogoutWhileConnected", Ending::LogoutWhileConnected, 1, State::disconnected()},
        FinalBeat{"ShutdownWhileConnected", Ending::ShutdownWhileConnected, 1, State::disconnected()},
        FinalBeat{"ServiceEnded", Ending::ServiceEnded, 0, State::error(ErrorReason::ServiceInactive)}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the one retry ---------------------------------------------------------------------------

struct RetryCase {
  const char* name;
  const char* path;
  // Replies for the path in order; the cases with a single dropped reply expect both calls to
  // fail.
  std::vector<standin::Reply> replies;
  // How many calls the path must get in all.
  std::size_t calls;
  const char* warning;  // logged once, or nothing when null
};

class ManagerSideCallRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(ManagerSideCallRetry, OnlyANetworkErrorIsTriedAgainTwoSecondsLater) {
  const auto& c = GetParam();
  ManagerRig rig;
  prepare_wireguard_service(rig);
  rig.api.on("POST", "/devices/5/heartbeat", closing(standin::Reply::json(200, std::string(kHeartbeatOk))));
  rig.api.on("POST", "/connect/report", closing(standin::Reply::json(200, R"({"ok":true})")));
  std::vector<standin::Reply> replies;
  for (const auto& r : c.replies) replies.push_back(closing(r));
  rig.api.on("POST", c.path, replies);
  rig.start();
  rig.drain();
  connect_and_wait(rig);
  ASSERT_TRUE(rig.pump_until([&] { return rig.requests_to("POST", c.path).size() == 1; }));

  // When a retry is expected: at 1.9 s there is still one call; at 2 s the second goes out.
  if (c.calls == 2) {
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    rig.clock->advance(std::chrono::milliseconds(1900));
    rig.drain();
    EXPECT_EQ(rig.requests_to("POST", c.path).size(), 1u) << "tried again before 2 s";
    rig.clock->advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(rig.pump_until([&] { return rig.requests_to("POST", c.path).size() == 2; }));
  }
  rig.drain();
  // 5 s more brings no third call. Two network errors log one warning, an HTTP error is logged and
  // not retried, and a successful retry logs nothing starting with "API: ".
  rig.clock->advance(std::chrono::seconds(5));
  rig.drain();
  EXPECT_EQ(rig.requests_to("POST", c.path).size(), c.calls);
  if (c.warning) {
    EXPECT_EQ(count_logged(rig, c.warning), 1u) << c.warning;
  } else {
    EXPECT_FALSE(logged(rig, "API: "));
  }
  // None of these failures changes the connection.
  EXPECT_EQ(rig.state(), Kind::Connected);
}

const auto kBeat = "/devices/5/heartbeat";
const auto kReport = "/connect/report";

INSTANTIATE_TEST_SUITE_P(
    Failures, ManagerSideCallRetry,
    ::testing::Values(
        RetryCase{"HeartbeatNetworkErrorThenAnswer", kBeat,
                  {dropped(), standin::Reply::json(200, std::string(kHeartbeatOk))}, 2, nullptr},
        RetryCase{"HeartbeatTwoNetworkErrors", kBeat, {dropped()}, 2, "API: network: "},
        RetryCase{"HeartbeatHttpErrorIsNotRetried", kBeat, {standin::Reply::json(500, std::string(kServerError))}, 1,
                  "API: 500 server_error"},
        RetryCase{"ReportNetworkErrorThenAnswer", kReport, {dropped(), standin::Reply::json(200, R"({"ok":true})")},
                  2, nullptr},
        RetryCase{"ReportTwoNetworkErrors", kReport, {dropped()}, 2, "API: network: "},
        RetryCase{"ReportHttpErrorIsNotRetried", kReport, {standin::Reply::json(500, std::string(kServerError))}, 1,
                  "API: 500 server_error"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the interval the service asks for -------------------------------------------------------

struct Interval {
  const char* name;
  const char* asked;
  int seconds;
};

class ManagerHeartbeatInterval : public ::testing::TestWithParam<Interval> {};

TEST_P(ManagerHeartbeatInterval, IsClampedToHalfAMinuteAndAQuarterHour) {
  const auto& c = GetParam();
  ManagerRig rig;
  prepare_wireguard_service(rig);
  rig.api.on("POST", "/devices/5/heartbeat",
             standin::Reply::json(200, std::string(R"({"ok":true,"next_heartbeat_seconds":)") + c.asked + "}"));
  rig.start();
  rig.drain();
  ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok());
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Connected; }));
  // The answer to the first heartbeat sets when the next one is due.
  ASSERT_TRUE(handle_until<Msg::Heartbeat>(rig));
  rig.drain();
  const auto beats = [&] { return rig.requests_to("POST", "/devices/5/heartbeat").size(); };
  ASSERT_EQ(beats(), 1u);

  // One second before the expected interval there is still one heartbeat; at it the second goes
  // out, with a body naming server, protocol and service.
  rig.advance(std::chrono::seconds(c.seconds - 1));
  rig.drain();
  EXPECT_EQ(beats(), 1u);
  rig.advance(std::chrono::seconds(1));
  ASSERT_TRUE(rig.pump_until([&] { return beats() == 2; }));
  EXPECT_EQ(rig.requests_to("POST", "/devices/5/heartbeat")[1].body,
            R"({"connected":true,"server_id":41,"protocol":"wireguard","service_id":7})");
}

// 5 is raised to 30, 120 is kept, and 3600 and a very large value are both cut to 900.
INSTANTIATE_TEST_SUITE_P(Answers, ManagerHeartbeatInterval,
                         ::testing::Values(Interval{"ShortIsRaisedTo30", "5", 30}, Interval{"AsAsked", "120", 120},
                                           Interval{"LongIsCutTo900", "3600", 900},
                                           Interval{"HugeIsCutTo900", "18446744073709551615", 900}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a service that ended --------------------------------------------------------------------

TEST(ManagerServiceEnded, RefusedHeartbeatStopsTheTunnelOfThatService) {
  ManagerRig rig;
  prepare_wireguard_service(rig);
  rig.api.on("POST", "/devices/5/heartbeat",
             standin::Reply::json(402, R"({"error":"service_inactive","message_id":"Layanan berakhir.",)"
                                       R"("message_en":"The service has ended."})"));
  rig.start();
  rig.drain();
  // GET /me count before connecting; the refused heartbeat makes the manager fetch the account
  // once more.
  const auto accounts_before = rig.requests_to("GET", "/me").size();
  ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok());
  // Waits for both the Error state and the extra account fetch.
  ASSERT_TRUE(rig.pump_until([&] {
    return rig.state() == Kind::Error && rig.requests_to("GET", "/me").size() > accounts_before;
  }));
  rig.drain();

  EXPECT_EQ(rig.manager().state(), State::error(ErrorReason::ServiceInactive));
  EXPECT_TRUE(logged(rig, "service 7 is no longer active (service_inactive): stopping the tunnel"));
  // The refused heartbeat stops the tunnel, an up followed by a down, and no final heartbeat
  // follows.
  EXPECT_EQ(rig.fake.log(), (std::vector<std::string>{"up wireguard", "down wireguard"}));
  ASSERT_TRUE(rig.published().error);
  // The published error carries the English message from the refusal.
  EXPECT_EQ(rig.published().error->message_en, "The service has ended.");
  EXPECT_EQ(rig.requests_to("GET", "/me").size(), accounts_before + 1);
  EXPECT_EQ(final_beats(rig), 0u);
}

TEST(ManagerServiceEnded, LateRefusalForAnEarlierServiceIsIgnored) {
  ManagerRig rig;
  prepare_signed_in(rig);
  script_services(rig);
  rig.api.on("POST", "/services/7/connect", standin::Reply::json(200, wireguard_answer()));
  rig.api.on("POST", "/services/8/connect", standin::Reply::json(200, wireguard_answer()));
  // Heartbeats naming service 7 get a 402 held behind the "late" gate; every other heartbeat gets
  // the normal answer.
  rig.api.on("POST", "/devices/5/heartbeat", [](const standin::Logged& request) {
    if (request.body.find(R"("service_id":7)") == std::string::npos) {
      return standin::Reply::json(200, std::string(kHeartbeatOk));
    }
    auto refused = standin::Reply::json(402, R"({"error":"service_inactive","message_id":"x","message_en":"x"})");
    refused.gate = "late";
    return refused;
  });
  rig.start();
  rig.drain();
  connect_and_wait(rig);
  // Switching to service 8, disconnecting and connecting again leaves the refusals for service 7
  // held while service 8 is connected.
  ASSERT_TRUE(rig.request(Request::SelectService{8}).ok());
  ASSERT_TRUE(rig.request(Request::Disconnect{}).ok());
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Disconnected; }));
  connect_and_wait(rig);
  ASSERT_EQ(connect_calls(rig, 8), 1u);

  // Releasing the held 402 is logged as ignored, because service 8 is now current; the state stays
  // Connected and nothing about an inactive service is logged.
  rig.api.open_gate("late");
  ASSERT_TRUE(rig.pump_until(
      [&] { return logged(rig, "402 to a heartbeat for service Some(7) ignored (now Some(8), connected)"); }));
  rig.drain();
  EXPECT_EQ(rig.state(), Kind::Connected);
  EXPECT_FALSE(logged(rig, "is no longer active"));
}

// --- disconnect_now --------------------------------------------------------------------------

struct StopWait {
  const char* name;
  bool worker_stuck;
};

class ManagerDisconnectNow : public ::testing::TestWithParam<StopWait> {};

TEST_P(ManagerDisconnectNow, WaitsForTheWorkerAtMostTenSeconds) {
  const auto& c = GetParam();
  ManagerRig rig;
  prepare_wireguard_service(rig);
  rig.start();
  rig.drain();
  connect_and_wait(rig);
  // A stuck worker takes 60 s of clock to go down.
  if (c.worker_stuck) {
    rig.fake.with_state([](vr_tunnel::fake::FakeState& s) { s.down_delay = std::chrono::seconds(60); });
  }

  // Logout runs on another thread because it waits on the clock that this thread moves.
  auto pending = std::async(std::launch::async, [&rig] { return rig.request(Request::Logout{}); });
  if (c.worker_stuck) {
    // The fake's down and the wait for the worker both sleep on the test's clock.
    ASSERT_TRUE(rig.clock->wait_for_sleepers(2));
    // At 9.9 s logout is still waiting; the last 0.1 s reaches the 10 s bound.
    rig.clock->advance(std::chrono::milliseconds(9900));
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    rig.clock->advance(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(pending.get().ok());
  EXPECT_EQ(rig.state(), Kind::Disconnected);
  // Either way one final heartbeat goes out; the warning is logged only when the worker was stuck.
  EXPECT_EQ(final_beats(rig), 1u);
  EXPECT_EQ(logged(rig, "the tunnel did not stop within 10 s; it may still be up"), c.worker_stuck);

  // The stop that finishes later changes nothing.
  rig.fake.with_state([](vr_tunnel::fake::FakeState& s) { s.down_delay = {}; });
  // 60 s more lets the down finish; its late report changes neither the state nor the heartbeat
  // count.
  rig.clock->advance(std::chrono::seconds(60));
  ASSERT_TRUE(rig.pump_until([&] { return rig.fake.log().size() == 2; }));
  rig.drain();
  EXPECT_EQ(rig.state(), Kind::Disconnected);
  EXPECT_EQ(final_beats(rig), 1u);
}

INSTANTIATE_TEST_SUITE_P(Worker, ManagerDisconnectNow,
                         ::testing::Values(StopWait{"WorkerAnswers", false}, StopWait{"WorkerStuck", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ManagerDisconnectNowInError, EndsInDisconnectedWithoutAnEventOrHeartbeat) {
  ManagerRig rig;
  prepare_signed_in(rig);
  // A refused connect leaves the state Error before any session was reported.
  rig.api.on("POST", "/services/7/connect",
             standin::Reply::json(409, R"({"error":"device_limit","message_id":"x","message_en":"x"})"));
  rig.start();
  rig.drain();
  ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok());
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Error; }));
  rig.drain();

  // Shutdown from Error goes straight to Disconnected and publishes it, logs no
  // error-to-disconnected transition and sends no heartbeat.
  shut_down(rig);
  EXPECT_EQ(rig.state(), Kind::Disconnected);
  EXPECT_EQ(rig.published().state, State::disconnected());
  EXPECT_FALSE(logged(rig, "state error -> disconnected"));
  EXPECT_TRUE(rig.requests_to("POST", "/devices/5/heartbeat").empty());
}

// --- answers for what is no longer current ---------------------------------------------------

// A 401 for the token of an earlier sign-in must not sign out the session that replaced it.
struct LateRefusal {
  const char* name;
  const char* path;
  bool heartbeat;
};

class ManagerLateRefusal : public ::testing::TestWithParam<LateRefusal> {};

TEST_P(ManagerLateRefusal, ForAnOldTokenIsDropped) {
  const auto& c = GetParam();
  ManagerRig rig;
  prepare_wireguard_service(rig);
  // Verify returns token tok-2 for the same device 5.
  rig.api.on("POST", "/auth/verify",
             standin::Reply::json(200, std::string(R"({"token":"tok-2","device_id":5,"customer":)") +
                                           std::string(kCustomer) + "}"));
  const std::string ok = c.heartbeat ? std::string(kHeartbeatOk) : std::string(R"({"ok":true})");
  // Calls of the first session with tok-1, other than a heartbeat with connected false, get a 401
  // held behind the "late" gate; all others succeed.
  rig.api.on("POST", c.path, [ok](const standin::Logged& request) {
    const bool old_session = request.header("Authorization") == "Bearer tok-1" &&
                             request.body.find(R"("connected":false)") == std::string::npos;
    if (!old_session) return standin::Reply::json(200, ok);
    auto refused = standin::Reply::json(401, R"({"error":"unauthorized","message_id":"x","message_en":"x"})");
    refused.gate = "late";
    return refused;
  });
  rig.start();
  rig.drain();
  connect_and_wait(rig);
  ASSERT_TRUE(rig.pump_until([&] { return rig.requests_to("POST", c.path).size() == 1; }));

  // Signing in again moves the session to tok-2 while the 401 is still held.
  ASSERT_TRUE(rig.request(Request::Verify{"ayu@example.com", "123456", std::nullopt}).ok());
  rig.drain();
  ASSERT_TRUE(rig.published().signed_in);

  // The released 401 arrives as a heartbeat answer or a failed API call, depending on the path; it
  // must not sign out, remove secrets.json or log an HTTP 401.
  rig.api.open_gate("late");
  if (c.heartbeat) {
    ASSERT_TRUE(handle_until<Msg::Heartbeat>(rig));
  } else {
    ASSERT_TRUE(handle_until<Msg::ApiFailed>(rig));
  }
  rig.drain();
  EXPECT_TRUE(rig.published().signed_in);
  EXPECT_TRUE(std::filesystem::exists(rig.state_dir() / "secrets.json"));
  EXPECT_FALSE(logged(rig, "(HTTP 401)"));
  // The new token is the one in use.
  ASSERT_TRUE(rig.request(Request::Account{}).ok());
  EXPECT_EQ(rig.requests_to("GET", "/me").back().header("Authorization"), "Bearer tok-2");
}

INSTANTIATE_TEST_SUITE_P(Calls, ManagerLateRefusal,
                         ::testing::Values(LateRefusal{"Heartbeat", kBeat, true},
                                           LateRefusal{"Report", kReport, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ManagerReport, NamesTheServiceOfItsAttempt) {
  ManagerRig rig;
  prepare_signed_in(rig);
  script_services(rig);
  rig.api.on("POST", "/services/7/connect", standin::Reply::json(200, ikev2_answer()));
  rig.api.on("POST", "/services/8/connect", standin::Reply::json(200, ikev2_answer()));
  rig.start();
  rig.drain();
  connect_and_wait(rig);
  // Another service is chosen while the tunnel of the first is up; then the tunnel is taken over.
  ASSERT_TRUE(rig.request(Request::SelectService{8}).ok());
  // The health poll 2 s on reports the tunnel taken over; the manager reconnects through service
  // 8, giving three reports.
  script_health(rig, {Health::taken_over()});
  rig.advance(std::chrono::seconds(2));
  ASSERT_TRUE(rig.pump_until([&] {
    return rig.state() == Kind::Connected && rig.requests_to("POST", "/connect/report").size() == 3;
  }));
  rig.drain();

  std::vector<std::pair<std::string, std::int64_t>> reports;
  // Each report body gives its outcome and service id; the kicked report names 7, the service of
  // its own attempt, not the newly chosen 8.
  for (const auto& body : bodies(rig, "POST", "/connect/report")) {
    reports.emplace_back(body["outcome"].get<std::string>(), body["service_id"].get<std::int64_t>());
  }
  EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::int64_t>>{{"ok", 7}, {"kicked", 7}, {"ok", 8}}));
  EXPECT_EQ(connect_calls(rig, 8), 1u);
}

}  // namespace
}  // namespace vr_daemon::manager::testing
