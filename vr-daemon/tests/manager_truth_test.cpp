// Requests, sessions and saves tell the truth: request sequences an app sends to the manager on
// its bench (the service stand-in, the fake tunnels, the manual clock), each with what the app
// was answered and shown and what the service was told. Every fault has its neighbour that must
// keep working next to it.

#include "full_folder.hpp"
#include "manager_scenes.hpp"
#include "manager_test_helpers.hpp"
#include "sandbox.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vr_daemon::manager::testing {
namespace {

using vr_core::ipc::Request;
using nlohmann::json;

constexpr std::string_view kUpdateRequired =
    R"({"platform":"linux","min_version":"0.2.0","latest_version":"0.2.0"})";
constexpr std::string_view kDeviceLimit =
    R"({"error":"device_limit","message_id":"Batas perangkat.","message_en":"Device limit reached."})";
constexpr std::string_view kRevoked =
    R"({"error":"unauthorized","message_id":"Token dicabut.","message_en":"Token revoked."})";

standin::Reply held(standin::Reply reply, std::string gate) {
  reply.gate = std::move(gate);
  return reply;
}

// The app's side of one sequence: every reply, and every status published after a message
// (the status the app is pushed), consecutive repeats once.
class Scene {
 public:
  explicit Scene(ManagerRig& rig) : rig(rig) { note(); }

  void request(Request::Command command) {
    auto reply = rig.request(std::move(command));
    replies.push_back(reply.ok() ? "ok" : reply.error().code);
    note();
    settle();
  }
  // Handles messages until the state is `kind`.
  void until(Kind kind) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (rig.state() != kind && std::chrono::steady_clock::now() < deadline) take(200ms);
    EXPECT_EQ(rig.state(), kind) << "the state did not become the awaited one";
    settle();
  }
  // Handles messages until one of kind K was handled.
  template <class K>
  void until_message() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto msg = rig.next(200ms)) {
        const bool hit = std::holds_alternative<K>(msg->kind);
        handle(std::move(*msg));
        if (hit) return settle();
      }
    }
    ADD_FAILURE() << "the awaited message did not come";
  }
  void advance(std::chrono::milliseconds d) {
    rig.advance(d);
    note();
    settle();
  }
  // The next health poll, 2 s on.
  void poll_health() { advance(2s); }
  // Handles what is queued now and what it causes.
  void settle() {
    while (take(150ms)) {
    }
  }

  ManagerRig& rig;
  std::vector<std::string> replies;
  std::vector<std::string> statuses;

 private:
  bool take(std::chrono::milliseconds quiet) {
    auto msg = rig.next(quiet);
    if (!msg) return false;
    handle(std::move(*msg));
    return true;
  }
  void handle(Msg msg) {
    rig.handle(std::move(msg));
    note();
  }
  // "connected", "error(device_limit)", "disconnected(server_refused) signed-out update-required":
  // the state, the reason of the status's error, and the flags that say what the app may do.
  void note() {
    const auto s = vr_core::ipc::to_value(rig.published());
    std::string text = s["state"];
    if (!s["error"].is_null()) text += "(" + s["error"]["reason"].get<std::string>() + ")";
    if (s["signed_in"] == false) text += " signed-out";
    if (s["update_required"] == true) text += " update-required";
    if (statuses.empty() || statuses.back() != text) statuses.push_back(text);
  }
};

// What the service stand-in recorded, in arrival order.
struct Told {
  std::vector<std::string> connects;  // the location of each connect call
  std::vector<std::string> reports;   // the outcome of each report
  std::vector<std::string> beats;     // "up" or "down" for each heartbeat
  std::vector<std::string> auth;      // "verify", "logout"
  friend bool operator==(const Told&, const Told&) = default;
};

void PrintTo(const Told& t, std::ostream* os) {
  *os << json{{"connects", t.connects}, {"reports", t.reports}, {"beats", t.beats}, {"auth", t.auth}}.dump();
}

Told told(const ManagerRig& rig) {
  Told out;
  for (const auto& r : rig.api.requests()) {
    const auto body = json::parse(r.body, nullptr, false);
    if (r.target == "/services/7/connect") out.connects.push_back(body.value("location_id", ""));
    if (r.target == "/connect/report") out.reports.push_back(body.value("outcome", ""));
    if (r.target == "/devices/5/heartbeat") out.beats.push_back(body.value("connected", false) ? "up" : "down");
    if (r.target == "/auth/verify") out.auth.push_back("verify");
    if (r.target == "/auth/logout") out.auth.push_back("logout");
  }
  return out;
}

struct Case {
  const char* name;
  std::function<void(ManagerRig&)> prepare;  // before the manager starts
  std::function<void(Scene&)> play;
  std::vector<std::string> replies;
  std::vector<std::string> statuses;
  Told told;
  std::vector<std::string> tunnel;  // the fake backends' ups and downs
  std::string logged{};             // a line the log holds
  // The state folder's disk is full (in the sandbox): from the start, or once the play has
  // filled it (`fill_state_folder`).
  enum class Disk { Room, Full, FilledInPlay } disk = Disk::Room;
  std::optional<std::vector<std::string>> files{};  // the state folder's files at the end
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// --- the preparations the cases share

void connect_answers(ManagerRig& rig, std::vector<standin::Reply> answers) {
  prepare_signed_in(rig);
  rig.api.on("POST", "/services/7/connect", std::move(answers));
}

void version_held(ManagerRig& rig, std::string_view answer) {
  rig.api.on("GET", "/app/version", held(standin::Reply::json(200, std::string(answer)), "version"));
}

void connect_on_start(ManagerRig& rig) {
  rig.write_state("settings.json", R"({"service_id":7,"last_location_id":"sg-sin","connect_on_start":true})");
}

// The first connect call waits for the "connect" gate; the second is answered at once.
void first_connect_held(ManagerRig& rig) {
  connect_answers(rig, {held(standin::Reply::json(200, wireguard_answer()), "connect"),
                        standin::Reply::json(200, wireguard_answer())});
}

// The service's first GET /me finds the service; the next answers that the token was revoked.
void revoked_at_the_second_look(ManagerRig& rig) {
  prepare_wireguard_service(rig);
  rig.api.on("GET", "/me",
             std::vector{standin::Reply::json(200, me_json(service_json(7, "active"))),
                         standin::Reply::json(401, std::string(kRevoked))});
}

// The service answers a sign-in, and the sign-out of a device whose sign-in was undone.
void sign_in_answered(ManagerRig& rig) {
  rig.api.on("POST", "/auth/verify",
             standin::Reply::json(200, std::string(R"({"token":"tok-2","device_id":5,"customer":)") +
                                           std::string(kCustomer) + "}"));
  rig.api.on("POST", "/auth/logout", standin::Reply::json(200, R"({"ok":true})"));
}

void signed_out_with_sign_in(ManagerRig& rig) {
  capture_logs(rig);
  rig.script_account();
  sign_in_answered(rig);
}

// Signed in, service 7 answering connect, and a sign-in (another one) answered.
void signed_in_with_sign_in(ManagerRig& rig) {
  prepare_wireguard_service(rig);
  sign_in_answered(rig);
}

// --- the steps

Request::Command connect_to(std::string location) { return Request::Connect{std::move(location)}; }

void connected_to_sg(Scene& s) {
  s.request(connect_to("sg-sin"));
  s.until(Kind::Connected);
}

void fill_state_folder(Scene& s) { vr_test::fill_up(s.rig.state_dir()); }

// The device token's file cannot be replaced: a folder sits in its place.
void secrets_file_blocked(Scene& s) {
  const auto path = s.rig.state_dir() / "secrets.json";
  std::filesystem::remove(path);
  std::filesystem::create_directories(path / "x");
}

void kicked(Scene& s) {
  script_health(s.rig, {vr_tunnel::Health::taken_over()});
  s.poll_health();
}

Request::Command sign_in() { return Request::Verify{"ayu@example.com", "123456", std::string("laptop")}; }

Request::Command connect_on_start_off() {
  vr_core::ipc::SettingsPatch patch;
  patch.connect_on_start = false;
  return Request::SetSettings{patch};
}

const std::vector<std::string> kUpDown{"up wireguard", "down wireguard"};
const std::vector<std::string> kUp{"up wireguard"};

const Case kCases[] = {
    // 1. A switch that would be refused after the stop is refused before it.
    {.name = "SwitchRefusedForAnUpdateKeepsTheTunnel",
     .prepare = [](ManagerRig& rig) { prepare_wireguard_service(rig); version_held(rig, kUpdateRequired); },
     .play =
         [](Scene& s) {
           connected_to_sg(s);
           s.rig.api.open_gate("version");
           s.until_message<Msg::Version>();
           s.request(connect_to("id-jkt"));
         },
     .replies = {"ok", "update_required"},
     .statuses = {"disconnected", "connecting", "connected", "connected update-required"},
     .told = {.connects = {"sg-sin"}, .reports = {"ok"}, .beats = {"up"}},
     .tunnel = kUp},
    {.name = "AllowedSwitchStillSwitches",
     .prepare = prepare_wireguard_service,
     .play =
         [](Scene& s) {
           connected_to_sg(s);
           s.request(connect_to("id-jkt"));
           s.until(Kind::Connected);
         },
     .replies = {"ok", "ok"},
     .statuses = {"disconnected", "connecting", "connected", "disconnecting", "connecting", "connected"},
     .told = {.connects = {"sg-sin", "id-jkt"}, .reports = {"ok", "ok"}, .beats = {"up", "down", "up"}},
     .tunnel = {"up wireguard", "down wireguard", "up wireguard"}},
    // The update is required only while the old tunnel stops: the queued connect is refused
    // then, and the app is shown why.
    {.name = "QueuedSwitchRefusedLaterIsShown",
     .prepare =
         [](ManagerRig& rig) {
           prepare_wireguard_service(rig);
           version_held(rig, kUpdateRequired);
           rig.fake.with_state([](vr_tunnel::fake::FakeState& f) { f.down_delay = 5s; });
         },
     .play =
         [](Scene& s) {
           connected_to_sg(s);
           s.request(connect_to("id-jkt"));
           s.rig.api.open_gate("version");
           s.until_message<Msg::Version>();
           EXPECT_TRUE(s.rig.clock->wait_for_sleepers(1));  // the stop has reached its delay
           s.advance(5s);
           s.until(Kind::Disconnected);
         },
     .replies = {"ok", "ok"},
     .statuses = {"disconnected", "connecting", "connected", "disconnecting",
                  "disconnecting update-required", "disconnected(server_refused) update-required"},
     .told = {.connects = {"sg-sin"}, .reports = {"ok"}, .beats = {"up", "down"}},
     .tunnel = kUpDown,
     .logged = "WARN connect to id-jkt not started: update_required"},

    // 2. The start-up connect waits for the version answer.
    {.name = "StartUpConnectWaitsForAnUpdateRequiredAnswer",
     .prepare =
         [](ManagerRig& rig) {
           prepare_wireguard_service(rig);
           connect_on_start(rig);
           version_held(rig, kUpdateRequired);
         },
     .play =
         [](Scene& s) {
           s.settle();
           s.rig.api.open_gate("version");
           s.until_message<Msg::Version>();
         },
     .replies = {},
     .statuses = {"disconnected", "disconnected update-required"},
     .told = {},
     .tunnel = {},
     .logged = "WARN connect on start not made: update_required"},
    {.name = "UpdateRequiredAfterTheStartUpConnectBeganLetsItFinish",
     .prepare =
         [](ManagerRig& rig) {
           prepare_signed_in(rig);
           connect_on_start(rig);
           rig.config().version_check_interval = 60s;
           rig.api.on("GET", "/app/version",
                      std::vector{standin::Reply::json(200, std::string(kVersion)),
                                  standin::Reply::json(200, std::string(kUpdateRequired))});
           rig.api.on("POST", "/services/7/connect", held(standin::Reply::json(200, wireguard_answer()), "connect"));
         },
     .play =
         [](Scene& s) {
           s.settle();
           s.rig.advance(60s);  // the next version check is due
           s.until_message<Msg::Version>();
           s.rig.api.open_gate("connect");
           s.until(Kind::Connected);
         },
     .replies = {},
     .statuses = {"disconnected", "connecting", "connecting update-required", "connected update-required"},
     .told = {.connects = {"sg-sin"}, .reports = {"ok"}, .beats = {"up"}},
     .tunnel = kUp},

    // 3. A reconnect series that began from a live session ends that session when it fails.
    {.name = "FailedReconnectSeriesEndsTheSession",
     .prepare =
         [](ManagerRig& rig) {
           connect_answers(rig, {standin::Reply::json(200, wireguard_answer()),
                                 standin::Reply::json(409, std::string(kDeviceLimit))});
         },
     .play =
         [](Scene& s) {
           connected_to_sg(s);
           kicked(s);
           s.until(Kind::Error);
           s.request(Request::DismissError{});
         },
     .replies = {"ok", "ok"},
     .statuses = {"disconnected", "connecting", "connected", "connecting", "error(device_limit)",
                  "disconnected"},
     .told = {.connects = {"sg-sin", "sg-sin"}, .reports = {"ok", "kicked"}, .beats = {"up", "down"}},
     .tunnel = kUpDown},
    {.name = "SucceedingReconnectSeriesKeepsTheSession",
     .prepare = prepare_wireguard_service,
     .play =
         [](Scene& s) {
           connected_to_sg(s);
           kicked(s);
           s.until(Kind::Connected);
         },
     .replies = {"ok"},
     .statuses = {"disconnected", "connecting", "connected", "connecting", "connected"},
     .told = {.connects = {"sg-sin", "sg-sin"}, .reports = {"ok", "kicked", "ok"}, .beats = {"up", "up"}},
     .tunnel = {"up wireguard", "down wireguard", "up wireguard"}},

    // 4. The same location again while connecting changes nothing; another one switches, and
    // the attempt that never came up is not reported as an ended connection.
    {.name = "SameLocationWhileConnectingIsANoOp",
     .prepare = first_connect_held,
     .play =
         [](Scene& s) {
           s.request(connect_to("sg-sin"));
           s.request(connect_to("sg-sin"));
           s.rig.api.open_gate("connect");
           s.until(Kind::Connected);
         },
     .replies = {"ok", "ok"},
     .statuses = {"disconnected", "connecting", "connected"},
     .told = {.connects = {"sg-sin"}, .reports = {"ok"}, .beats = {"up"}},
     .tunnel = kUp},
    {.name = "OtherLocationWhileConnectingStillSwitches",
     .prepare = first_connect_held,
     .play =
         [](Scene& s) {
           s.request(connect_to("sg-sin"));
           s.request(connect_to("id-jkt"));
           s.until(Kind::Connected);
           s.rig.api.open_gate("connect");
           s.settle();
         },
     .replies = {"ok", "ok"},
     .statuses = {"disconnected", "connecting", "disconnecting", "connecting", "connected"},
     .told = {.connects = {"sg-sin", "id-jkt"}, .reports = {"ok"}, .beats = {"up"}},
     .tunnel = kUp},

    // 5. A revoked token ends the tunnel whether its network is there or not.
    {.name = "RevokedWhileReassertingStopsTheTunnel",
     .prepare = revoked_at_the_second_look,
     .play =
         [](Scene& s) {
           connected_to_sg(s);
           script_health(s.rig, {vr_tunnel::Health::network_lost(), vr_tunnel::Health::up()});
           s.poll_health();
           s.request(Request::Account{});
           s.poll_health();
         },
     .replies = {"ok", "unauthorized"},
     .statuses = {"disconnected", "connecting", "connected", "reasserting", "disconnecting signed-out",
                  "disconnected signed-out"},
     .told = {.connects = {"sg-sin"}, .reports = {"ok"}, .beats = {"up"}},
     .tunnel = kUpDown},
    {.name = "RevokedWhileConnectedStopsTheTunnel",
     .prepare = revoked_at_the_second_look,
     .play =
         [](Scene& s) {
           connected_to_sg(s);
           s.request(Request::Account{});
         },
     .replies = {"ok", "unauthorized"},
     .statuses = {"disconnected", "connecting", "connected", "disconnecting signed-out",
                  "disconnected signed-out"},
     .told = {.connects = {"sg-sin"}, .reports = {"ok"}, .beats = {"up"}},
     .tunnel = kUpDown},

    // 6. Saves that fail are answered as failures, and leave no temporary files.
    {.name = "SignInThatCannotBeSavedFails",
     .prepare = signed_out_with_sign_in,
     .play = [](Scene& s) { s.request(sign_in()); },
     .replies = {"sign_in_not_saved"},
     .statuses = {"disconnected signed-out"},
     .told = {.auth = {"verify", "logout"}},
     .tunnel = {},
     .logged = "ERROR cannot save secrets: write",
     .disk = Case::Disk::Full,
     .files = std::vector<std::string>{}},
    // A sign-in whose save fails leaves the old one's tunnel as it was, and no token behind.
    {.name = "SignInThatCannotBeSavedWhileConnectedKeepsTheTunnel",
     .prepare = signed_in_with_sign_in,
     .play =
         [](Scene& s) {
           connected_to_sg(s);
           fill_state_folder(s);
           s.request(sign_in());
           s.poll_health();
         },
     .replies = {"ok", "sign_in_not_saved"},
     .statuses = {"disconnected", "connecting", "connected"},
     .told = {.connects = {"sg-sin"}, .reports = {"ok"}, .beats = {"up"}, .auth = {"verify", "logout"}},
     .tunnel = {"up wireguard"},
     .logged = "ERROR cannot save secrets: write",
     .disk = Case::Disk::FilledInPlay,
     .files = std::vector<std::string>{}},
    {.name = "SignInWhoseTokenFileCannotBeReplacedWhileConnectedKeepsTheTunnel",
     .prepare = signed_in_with_sign_in,
     .play =
         [](Scene& s) {
           connected_to_sg(s);
           secrets_file_blocked(s);
           s.request(sign_in());
           s.poll_health();
         },
     .replies = {"ok", "sign_in_not_saved"},
     .statuses = {"disconnected", "connecting", "connected"},
     .told = {.connects = {"sg-sin"}, .reports = {"ok"}, .beats = {"up"}, .auth = {"verify", "logout"}},
     .tunnel = {"up wireguard"},
     .logged = "ERROR cannot save secrets: rename onto",
     .files = std::vector<std::string>{"locations.json", "secrets.json", "settings.json"}},
    {.name = "SignInWithRoomWhileConnectedStopsTheOldTunnel",
     .prepare = signed_in_with_sign_in,
     .play =
         [](Scene& s) {
           connected_to_sg(s);
           s.request(sign_in());
         },
     .replies = {"ok", "ok"},
     .statuses = {"disconnected", "connecting", "connected", "disconnected"},
     .told = {.connects = {"sg-sin"}, .reports = {"ok"}, .beats = {"up", "down"}, .auth = {"verify"}},
     .tunnel = kUpDown,
     .files = std::vector<std::string>{"locations.json", "secrets.json", "settings.json"}},
    {.name = "SignInWithRoomIsKept",
     .prepare = signed_out_with_sign_in,
     .play = [](Scene& s) { s.request(sign_in()); },
     .replies = {"ok"},
     .statuses = {"disconnected signed-out", "disconnected"},
     .told = {.auth = {"verify"}},
     .tunnel = {},
     .files = std::vector<std::string>{"locations.json", "secrets.json", "settings.json"}},
    {.name = "SettingsThatCannotBeSavedFail",
     .prepare = [](ManagerRig& rig) { capture_logs(rig); },
     .play = [](Scene& s) { s.request(connect_on_start_off()); },
     .replies = {"settings_not_saved"},
     .statuses = {"disconnected signed-out"},
     .told = {},
     .tunnel = {},
     .logged = "ERROR cannot save settings: write",
     .disk = Case::Disk::Full,
     .files = std::vector<std::string>{}},
    {.name = "SettingsWithRoomAreSaved",
     .prepare = [](ManagerRig& rig) { capture_logs(rig); },
     .play = [](Scene& s) { s.request(connect_on_start_off()); },
     .replies = {"ok"},
     .statuses = {"disconnected signed-out"},
     .told = {},
     .tunnel = {},
     .files = std::vector<std::string>{"settings.json"}},
};

class ManagerTruth : public ::testing::TestWithParam<Case> {};

TEST_P(ManagerTruth, Sequence) {
  const Case& c = GetParam();
  if (c.disk != Case::Disk::Room && !vr_test::in_sandbox()) return;
  ManagerRig rig;
  if (c.disk == Case::Disk::Full) vr_test::fill_up(rig.state_dir());
  c.prepare(rig);
  rig.start();
  Scene scene(rig);
  scene.settle();
  c.play(scene);

  EXPECT_EQ(scene.replies, c.replies);
  EXPECT_EQ(scene.statuses, c.statuses);
  // Reports go out without an answer the manager waits for: give the last ones time to land.
  const auto enough = [&] {
    const auto now = told(rig);
    return now.connects.size() >= c.told.connects.size() && now.reports.size() >= c.told.reports.size() &&
           now.beats.size() >= c.told.beats.size() && now.auth.size() >= c.told.auth.size();
  };
  vr_test::eventually(enough);
  scene.settle();
  EXPECT_EQ(told(rig), c.told);
  EXPECT_EQ(rig.fake.log(), c.tunnel);
  if (!c.logged.empty()) {
    EXPECT_TRUE(logged(rig, c.logged)) << c.logged;
  }
  if (c.files) {
    EXPECT_EQ(vr_test::names_beside_filler(rig.state_dir()), *c.files);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ManagerTruth, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vr_daemon::manager::testing
