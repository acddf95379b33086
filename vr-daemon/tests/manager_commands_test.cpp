// Every IPC command end to end, sent the way the IPC server sends it (`ManagerHandle::request`):
// the reply, and what changed in the state, the status, the state files and at the service.

#include "manager_test_helpers.hpp"
#include "text.hpp"
#include "version_info.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace vr_daemon::manager::testing {
namespace {

using nlohmann::json;
using vr_core::ipc::DownloadState;
using vr_core::ipc::Request;
using Kind = vr_core::state::State::Kind;

// What the test saw just before the request.
struct Before {
  std::size_t requests = 0;
  vr_core::ipc::Status status;
  // The fake tunnel's log before the command, so a check can prove the tunnel was left alone.
  std::vector<std::string> tunnel_log;
};

// One command scenario: prepare runs before start, before runs after start-up and may be empty,
// then the command is sent and check judges the outcome.
struct Scenario {
  const char* name;
  // State files and scripted answers, before start.
  std::function<void(ManagerRig&)> prepare;
  // After start-up, before the request; may be empty.
  std::function<void(ManagerRig&)> before;
  // The index of this variant is what the coverage test counts.
  Request::Command command;
  std::function<void(ManagerRig&, const Reply&, const Before&)> check;
};
// googletest prints a parameter with this function, so a failing case shows the scenario name
// instead of raw bytes.
void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

// Signs in from disk, scripts the account and makes every connect request answer with a WireGuard
// server.
void signed_in(ManagerRig& rig) {
  rig.sign_in_on_disk();
  rig.script_account();
  rig.api.on("POST", "/services/7/connect", standin::Reply::json(200, wireguard_answer()));
}

// Leaves no secrets, so the manager starts signed out; the locale "en" in settings is what the
// request-code body later picks up.
void signed_out(ManagerRig& rig) {
  rig.write_state("settings.json", R"({"locale":"en"})");
  rig.script_account();
}

// Used as a `before` step. A failed ASSERT here only returns from this helper, which is why the
// test body checks HasFatalFailure afterwards.
void connected_to_sg(ManagerRig& rig) {
  ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok());
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Connected; }));
  rig.drain();
}

// Scripts connect to answer 409 device_limit after signed_in scripted a success for it. The error
// scenarios rely on this refusal, with message_en "Full", being the answer used.
void refused_connect(ManagerRig& rig) {
  signed_in(rig);
  rig.api.on("POST", "/services/7/connect",
             standin::Reply::json(409, R"({"error":"device_limit","message_id":"Penuh","message_en":"Full"})"));
}

// Drives the refused connect into the Error state and lets it settle before the command under test
// runs.
void in_error(ManagerRig& rig) {
  ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok());
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Error; }));
  rig.drain();
}

// On failure the error code is streamed into the assertion message, which shows why the reply was
// refused.
void ok_empty(const Reply& reply) {
  ASSERT_TRUE(reply.ok()) << reply.error().code;
  EXPECT_EQ(reply.data(), json::object());
}

void wait_for(ManagerRig& rig, Kind kind) {
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == kind; }));
  rig.drain();
}

// The bodies of every connect request so far, in the order they were sent.
std::vector<std::string> connect_bodies(const ManagerRig& rig) {
  std::vector<std::string> out;
  for (const auto& r : rig.requests_to("POST", "/services/7/connect")) out.push_back(r.body);
  return out;
}

// A string of 100 characters that takes 200 bytes, used to show that a device name is cut by
// characters and not by bytes.
const std::string kHundredChars = [] {
  std::string s;
  for (int i = 0; i < 100; ++i) s += "\xc3\xa9";  // é
  return s;
}();

// A 3000-byte package; the scripted version answer takes its checksum and its size from this same
// body.
std::string update_package() { return std::string(3000, 'p'); }

const Scenario kScenarios[] = {
    {"Hello", signed_in, {}, Request::Hello{"verrinvpn-gtk", "1.0"},
     [](ManagerRig& rig, const Reply& reply, const Before& before) {
       ASSERT_TRUE(reply.ok());
       // Hello answers locally, without asking the service and without changing the published
       // status.
       EXPECT_EQ(reply.data(), json({{"daemon_version", std::string(vr_core::kAppVersion)}, {"protocol", 1}}));
       EXPECT_EQ(rig.api.requests().size(), before.requests);
       EXPECT_EQ(rig.published(), before.status);
     }},
    {"Status", signed_in, {}, Request::Status{},
     [](ManagerRig& rig, const Reply& reply, const Before&) {
       ASSERT_TRUE(reply.ok());
       // The Status reply is the published status turned into JSON, with no other fields.
       EXPECT_EQ(reply.data(), vr_core::ipc::to_value(rig.published()));
       EXPECT_EQ(reply.data()["state"], "disconnected");
       EXPECT_EQ(reply.data()["signed_in"], true);
       EXPECT_EQ(reply.data()["service"]["id"], 7);
       EXPECT_EQ(reply.data()["location"]["id"], "sg-sin");
     }},
    {"RequestCode",
     [](ManagerRig& rig) {
       signed_out(rig);
       rig.api.on("POST", "/auth/request-code", standin::Reply::json(200, R"({"ok":true})"));
     },
     {}, Request::RequestCode{"  ayu@example.com \t", std::nullopt},
     [](ManagerRig& rig, const Reply& reply, const Before&) {
       ok_empty(reply);
       // The spaces and tab around the email are trimmed before sending, and the request goes
       // without an Authorization header.
       const auto sent = rig.requests_to("POST", "/auth/request-code");
       ASSERT_EQ(sent.size(), 1u);
       EXPECT_EQ(sent[0].body, R"({"email":"ayu@example.com","locale":"en"})");  // the chosen language
       EXPECT_FALSE(sent[0].header("Authorization"));
     }},
    {"RequestCodeRefused",
     [](ManagerRig& rig) {
       signed_out(rig);
       // The error body has empty messages. The code is read from the body and retry_after from
       // the Retry-After header.
       auto busy = standin::Reply::json(429, R"({"error":"rate_limited","message_id":"","message_en":""})");
       busy.headers.emplace_back("Retry-After", "30");
       rig.api.on("POST", "/auth/request-code", busy);
     },
     {}, Request::RequestCode{"ayu@example.com", vr_core::models::Locale::Id},
     [](ManagerRig& rig, const Reply& reply, const Before&) {
       ASSERT_FALSE(reply.ok());
       EXPECT_EQ(reply.error().code, "rate_limited");
       EXPECT_EQ(reply.error().retry_after, 30u);
       // The locale passed in the request (Id) wins over the "en" stored in settings.
       EXPECT_EQ(rig.requests_to("POST", "/auth/request-code")[0].body, R"({"email":"ayu@example.com","locale":"id"})");
     }},
    {"Verify",
     [](ManagerRig& rig) {
       signed_out(rig);
       // The verify answer includes token tok-9 and device 5, which the checks below expect in
       // secrets.json and in the /me call.
       rig.api.on("POST", "/auth/verify",
                  standin::Reply::json(200, R"({"token":"tok-9","device_id":5,"customer":)" + std::string(kCustomer) + "}"));
     },
     {}, Request::Verify{" ayu@example.com ", "123 - 456", std::string("  ")},
     [](ManagerRig& rig, const Reply& reply, const Before&) {
       ASSERT_TRUE(reply.ok());
       EXPECT_EQ(reply.data()["customer"], json::parse(kCustomer));
       EXPECT_EQ(reply.data()["service_id"], 7);
       ASSERT_EQ(reply.data()["services"].size(), 1u);
       const auto sent = rig.requests_to("POST", "/auth/verify");
       ASSERT_EQ(sent.size(), 1u);
       const auto body = json::parse(sent[0].body);
       EXPECT_EQ(body["email"], "ayu@example.com");
       // "123 - 456" is sent as "123456", so the spaces and the dash are dropped from the code.
       EXPECT_EQ(body["code"], "123456");
       // A device name made of spaces only falls back to the hostname, cut to its first 64
       // characters.
       EXPECT_EQ(body["device"]["name"], std::string(vr_core::text::first_chars(hostname(), 64)));
       EXPECT_EQ(body["device"]["platform"], "linux");
       EXPECT_EQ(body["device"]["app_version"], "0.1.6");
       EXPECT_TRUE(body["device"].contains("model"));
       // After verifying, the account is fetched with the new token and the locations are loaded
       // once.
       EXPECT_EQ(rig.requests_to("GET", "/me").back().header("Authorization"), "Bearer tok-9");
       EXPECT_EQ(rig.requests_to("GET", "/locations").size(), 1u);
       EXPECT_TRUE(rig.published().signed_in);
       const auto secrets = read_json(rig.state_dir() / "secrets.json");
       EXPECT_EQ(secrets["token"], "tok-9");
       EXPECT_EQ(secrets["device_id"], 5);
       EXPECT_EQ(read_json(rig.state_dir() / "settings.json")["service_id"], 7);
     }},
    {"VerifyCutsALongDeviceName",
     [](ManagerRig& rig) {
       signed_out(rig);
       rig.api.on("POST", "/auth/verify",
                  standin::Reply::json(200, R"({"token":"tok-9","device_id":5,"customer":)" + std::string(kCustomer) + "}"));
     },
     {}, Request::Verify{"ayu@example.com", "123456", kHundredChars},
     [](ManagerRig& rig, const Reply& reply, const Before&) {
       ASSERT_TRUE(reply.ok());
       // With 100 two-byte characters, a cut by bytes would keep 64 bytes; the expected 128 bytes
       // show that characters are counted.
       const auto body = json::parse(rig.requests_to("POST", "/auth/verify")[0].body);
       EXPECT_EQ(body["device"]["name"], kHundredChars.substr(0, 128));  // 64 two-byte characters
     }},
    {"VerifyRefusedKeepsTheOldCredentials",
     [](ManagerRig& rig) {
       signed_in(rig);
       rig.api.on("POST", "/auth/verify",
                  standin::Reply::json(400, R"({"error":"invalid_code","message_id":"Kode salah","message_en":"Wrong code"})"));
     },
     {}, Request::Verify{"ayu@example.com", "000000", std::nullopt},
     [](ManagerRig& rig, const Reply& reply, const Before&) {
       // A refused code leaves the earlier sign-in untouched: the status is still signed in and
       // secrets.json still holds tok-1.
       ASSERT_FALSE(reply.ok());
       EXPECT_EQ(reply.error().code, "invalid_code");
       EXPECT_EQ(reply.error().message_en, "Wrong code");
       EXPECT_TRUE(rig.published().signed_in);
       EXPECT_EQ(read_json(rig.state_dir() / "secrets.json")["token"], "tok-1");
     }},
    {"Logout",
     [](ManagerRig& rig) {
       signed_in(rig);
       // connect_on_start is turned on so the check can show that logout turns it off again.
       rig.write_state("settings.json", R"({"service_id":7,"connect_on_start":true})");
       rig.api.on("POST", "/auth/logout", standin::Reply::json(200, R"({"ok":true})"));
     },
     {}, Request::Logout{},
     [](ManagerRig& rig, const Reply& reply, const Before&) {
       ok_empty(reply);
       const auto sent = rig.requests_to("POST", "/auth/logout");
       ASSERT_EQ(sent.size(), 1u);
       EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
       EXPECT_TRUE(rig.requests_to("POST", "/devices/5/heartbeat").empty());  // no tunnel, no heartbeat
       const auto status = rig.published();
       EXPECT_FALSE(status.signed_in);
       EXPECT_FALSE(status.customer);
       EXPECT_TRUE(status.services.empty());
       EXPECT_FALSE(std::filesystem::exists(rig.state_dir() / "secrets.json"));
       const auto settings = read_json(rig.state_dir() / "settings.json");
       // Logout also clears the selected service from settings.
       EXPECT_TRUE(member(settings, "service_id").is_null());
       EXPECT_EQ(settings["connect_on_start"], false);
     }},
    {"Account", signed_in, {}, Request::Account{},
     [](ManagerRig& rig, const Reply& reply, const Before& before) {
       ASSERT_TRUE(reply.ok());
       EXPECT_EQ(reply.data()["customer"], json::parse(kCustomer));
       EXPECT_EQ(reply.data()["service_id"], 7);
       EXPECT_EQ(reply.data()["services"], json::array({json::parse(service_json(7, "active"))}));
       EXPECT_EQ(rig.requests_to("GET", "/me").size(), 2u);  // start-up, then this request
       // Account makes exactly one call to the service, the /me fetch.
       EXPECT_EQ(rig.api.requests().size(), before.requests + 1);
     }},
    {"SelectService",
     [](ManagerRig& rig) {
       signed_in(rig);
       // Service 8 is suspended, yet the test expects selecting it to succeed.
       rig.api.on("GET", "/me", standin::Reply::json(200, me_json(service_json(7, "active") + "," + service_json(8, "suspended"))));
     },
     {}, Request::SelectService{8},
     [](ManagerRig& rig, const Reply& reply, const Before&) {
       ASSERT_TRUE(reply.ok());
       EXPECT_EQ(reply.data(), json({{"service_id", 8}}));
       EXPECT_EQ(rig.requests_to("GET", "/me").size(), 1u);  // known: no refresh
       ASSERT_TRUE(rig.published().service);
       EXPECT_EQ(rig.published().service->id, 8);
       EXPECT_EQ(read_json(rig.state_dir() / "settings.json")["service_id"], 8);
     }},
    {"SelectUnknownServiceRefreshesOnce", signed_in, {}, Request::SelectService{99},
     [](ManagerRig& rig, const Reply& reply, const Before&) {
       ASSERT_FALSE(reply.ok());
       EXPECT_EQ(reply.error(), ipc_err("service_not_found", "Layanan tidak ditemukan.", "Service not found."));
       EXPECT_EQ(rig.requests_to("GET", "/me").size(), 2u);
       EXPECT_EQ(rig.published().service->id, 7);
       EXPECT_EQ(read_json(rig.state_dir() / "settings.json")["service_id"], 7);
     }},
    {"UnselectServiceWhileConnected", signed_in, connected_to_sg, Request::UnselectService{},
     [](ManagerRig& rig, const Reply& reply, const Before&) {
       // Unselecting while connected takes the tunnel down before replying. It sends a
       // disconnected heartbeat and clears only the selection, not the services list.
       ok_empty(reply);
       EXPECT_EQ(rig.state(), Kind::Disconnected);  // stopped before the reply
       EXPECT_EQ(rig.fake.log(), (std::vector<std::string>{"up wireguard", "down wireguard"}));
       EXPECT_EQ(rig.requests_to("POST", "/devices/5/heartbeat").back().body, R"({"connected":false})");
       const auto status = rig.published();
       EXPECT_FALSE(status.service);
       EXPECT_EQ(status.services.size(), 1u);
       EXPECT_TRUE(member(read_json(rig.state_dir() / "settings.json"), "service_id").is_null());
     }},
    {"LocationsFromTheCache", signed_in, {}, Request::Locations{false},
     [](ManagerRig& rig, const Reply& reply, const Before& before) {
       ASSERT_TRUE(reply.ok());
       ASSERT_EQ(reply.data()["locations"].size(), 2u);
       EXPECT_EQ(reply.data()["locations"][0]["id"], "sg-sin");
       EXPECT_EQ(reply.data()["locations"][1]["id"], "id-jkt");
       EXPECT_EQ(rig.api.requests().size(), before.requests);  // the service is not asked
     }},
    {"LocationsRefreshed", signed_in, {}, Request::Locations{true},
     [](ManagerRig& rig, const Reply& reply, const Before&) {
       ASSERT_TRUE(reply.ok());
       EXPECT_EQ(reply.data()["locations"].size(), 2u);
       // Two loads: one at start-up and one for this refresh; the cache file is written again with
       // both locations.
       EXPECT_EQ(rig.requests_to("GET", "/locations").size(), 2u);
       EXPECT_EQ(read_json(rig.state_dir() / "locations.json")["locations"].size(), 2u);
     }},
    {"ConnectToTheRememberedLocation", signed_in, {}, Request::Connect{std::nullopt},
     [](ManagerRig& rig, const Reply& reply, const Before&) {
       // With no location given, the remembered sg-sin is used. The reply comes back while the
       // state is still Connecting.
       ok_empty(reply);
       EXPECT_EQ(rig.state(), Kind::Connecting);
       wait_for(rig, Kind::Connected);
       EXPECT_EQ(connect_bodies(rig), std::vector<std::string>{R"({"location_id":"sg-sin"})"});
       EXPECT_EQ(rig.published().location->id, "sg-sin");
       EXPECT_EQ(rig.published().server->id, 41);
     }},
    {"ConnectToTheSameLocationChangesNothing", signed_in, connected_to_sg, Request::Connect{std::string("sg-sin")},
     [](ManagerRig& rig, const Reply& reply, const Before& before) {
       // Connecting to the location already in use neither touches the tunnel nor sends a second
       // connect request.
       ok_empty(reply);
       rig.drain();
       EXPECT_EQ(rig.state(), Kind::Connected);
       EXPECT_EQ(rig.fake.log(), before.tunnel_log);
       EXPECT_EQ(connect_bodies(rig).size(), 1u);
     }},
    {"ConnectElsewhereWhileConnectedMoves", signed_in, connected_to_sg, Request::Connect{std::string("id-jkt")},
     [](ManagerRig& rig, const Reply& reply, const Before&) {
       // Moving first disconnects, which is the state at reply time, then connects to id-jkt and
       // remembers it as the last location.
       ok_empty(reply);
       EXPECT_EQ(rig.state(), Kind::Disconnecting);
       ASSERT_TRUE(rig.pump_until([&] { return connect_bodies(rig).size() == 2; }));
       wait_for(rig, Kind::Connected);
       EXPECT_EQ(connect_bodies(rig).back(), R"({"location_id":"id-jkt"})");
       EXPECT_EQ(rig.fake.log(), (std::vector<std::string>{"up wireguard", "down wireguard", "up wireguard"}));
       EXPECT_EQ(read_json(rig.state_dir() / "settings.json")["last_location_id"], "id-jkt");
     }},
    {"ConnectWithoutAnyLocation",
     [](ManagerRig& rig) {
       signed_in(rig);
       // These settings overwrite the signed-in ones without last_location_id, so there is no
       // location to fall back on.
       rig.write_state("settings.json", R"({"service_id":7})");
     },
     {}, Request::Connect{std::nullopt},
     [](ManagerRig& rig, const Reply& reply, const Before&) {
       ASSERT_FALSE(reply.ok());
       EXPECT_EQ(reply.error(), i18n_err("no_location", "home.choose_location"));
       EXPECT_EQ(rig.state(), Kind::Disconnected);
     }},
    {"DisconnectWhileConnected", signed_in, connected_to_sg, Request::Disconnect{},
     [](ManagerRig& rig, const Reply& reply, const Before&) {
       // The reply comes while the state is Disconnecting. Once Disconnected, the last heartbeat
       // says disconnected and no server is published.
       ok_empty(reply);
       EXPECT_EQ(rig.state(), Kind::Disconnecting);
       wait_for(rig, Kind::Disconnected);
       EXPECT_EQ(rig.fake.log(), (std::vector<std::string>{"up wireguard", "down wireguard"}));
       EXPECT_EQ(rig.requests_to("POST", "/devices/5/heartbeat").back().body, R"({"connected":false})");
       EXPECT_FALSE(rig.published().server);
     }},
    {"DisconnectInTheErrorStateDismisses", refused_connect, in_error, Request::Disconnect{},
     [](ManagerRig& rig, const Reply& reply, const Before& before) {
       // In the Error state, Disconnect dismisses the error instead of tearing anything down.
       ok_empty(reply);
       EXPECT_TRUE(before.status.error);
       EXPECT_EQ(rig.state(), Kind::Disconnected);
       EXPECT_FALSE(rig.published().error);
     }},
    {"DisconnectWhenDisconnectedDoesNothing", signed_in, {}, Request::Disconnect{},
     [](ManagerRig& rig, const Reply& reply, const Before& before) {
       // Disconnect while already disconnected changes neither the status nor the request count.
       ok_empty(reply);
       rig.drain();
       EXPECT_EQ(rig.published(), before.status);
       EXPECT_EQ(rig.api.requests().size(), before.requests);
     }},
    {"DismissError", refused_connect, in_error, Request::DismissError{},
     [](ManagerRig& rig, const Reply& reply, const Before& before) {
       ok_empty(reply);
       ASSERT_TRUE(before.status.error);
       // "Full" is the message_en from the scripted 409 answer, carried into the published error.
       EXPECT_EQ(before.status.error->message_en, "Full");
       EXPECT_EQ(rig.state(), Kind::Disconnected);
       EXPECT_FALSE(rig.published().error);
     }},
    {"GetSettings",
     [](ManagerRig& rig) {
       // Fields missing from this file come back with defaults: connect_on_start false,
       // specific_server null and notify_updates true. effective_locale follows the stored locale
       // "id".
       rig.write_state("settings.json", R"({"locale":"id","favorites":["id-jkt"],"recent":["sg-sin"],"last_location_id":"sg-sin"})");
     },
     {}, Request::GetSettings{},
     [](ManagerRig&, const Reply& reply, const Before&) {
       ASSERT_TRUE(reply.ok());
       EXPECT_EQ(reply.data(), json::parse(R"({"locale":"id","effective_locale":"id","connect_on_start":false,
           "favorites":["id-jkt"],"recent":["sg-sin"],"last_location_id":"sg-sin","specific_server":null,
           "notify_updates":true})"));
     }},
    {"SetSettings", signed_out, {},
     Request::SetSettings{vr_core::ipc::SettingsPatch{std::nullopt, true, std::vector<std::string>{"sg-sin"},
                                                      std::optional(vr_core::settings::SpecificServer{"sg-sin", 41}),
                                                      false}},
     [](ManagerRig& rig, const Reply& reply, const Before&) {
       // The patch leaves the locale out and sets connect_on_start, favorites, a specific server
       // and notify_updates false.
       ASSERT_TRUE(reply.ok());
       EXPECT_EQ(reply.data()["connect_on_start"], true);
       EXPECT_EQ(reply.data()["favorites"], json::array({"sg-sin"}));
       EXPECT_EQ(reply.data()["specific_server"], json({{"location_id", "sg-sin"}, {"server_id", 41}}));
       EXPECT_EQ(reply.data()["notify_updates"], false);
       EXPECT_EQ(reply.data()["locale"], "en");  // untouched
       EXPECT_EQ(reply.data(), rig.request(Request::GetSettings{}).data());
       const auto file = read_json(rig.state_dir() / "settings.json");
       EXPECT_EQ(file["connect_on_start"], true);
       // notify_updates false is stored inverted on disk and is also published in the status.
       EXPECT_EQ(file["mute_update_notice"], true);
       EXPECT_FALSE(rig.published().notify_updates);
     }},
    {"Logs", signed_out, [](ManagerRig& rig) { for (const char* line : {"one", "two", "three"}) rig.logs.push(line); },
     Request::Logs{2},
     [](ManagerRig& rig, const Reply& reply, const Before& before) {
       // Logs{2} gives the two newest lines, oldest first, and leaves the status unchanged.
       ASSERT_TRUE(reply.ok());
       const auto lines = reply.data()["lines"].get<std::vector<std::string>>();
       ASSERT_EQ(lines.size(), 2u);
       EXPECT_NE(lines[0].find("two"), std::string::npos);
       EXPECT_NE(lines[1].find("three"), std::string::npos);
       EXPECT_EQ(rig.published(), before.status);
     }},
    {"Subscribe", signed_in, {}, Request::Subscribe{},
     [](ManagerRig& rig, const Reply& reply, const Before&) {
       ok_empty(reply);
       rig.drain();
       // Subscribing starts one account refresh. The version check is not repeated because the
       // start-up check is still fresh.
       EXPECT_EQ(rig.requests_to("GET", "/me").size(), 2u);  // a background refresh
       EXPECT_EQ(rig.requests_to("GET", "/app/version?platform=linux").size(), 1u);  // still fresh
     }},
    {"SubscribeAnHourLaterChecksTheVersion", signed_out, [](ManagerRig& rig) { rig.clock->advance(3600s); },
     Request::Subscribe{},
     [](ManagerRig& rig, const Reply& reply, const Before&) {
       // After the clock moves on by an hour, the version check runs again. Signed out, no /me
       // call is made, not even at start-up.
       ok_empty(reply);
       rig.drain();
       EXPECT_TRUE(rig.requests_to("GET", "/me").empty());  // signed out: no account refresh
       EXPECT_EQ(rig.requests_to("GET", "/app/version?platform=linux").size(), 2u);
     }},
    {"UpdateDownload",
     [](ManagerRig& rig) {
       rig.config().allow_http = true;
       const auto body = update_package();
       rig.api.on("GET", "/dl/verrinvpn-0.2.0.deb", standin::Reply::text(200, "application/octet-stream", body));
       // The checksum and size come from the same body the download serves, and 9.0.0 is the
       // version offered.
       const json answer = {{"platform", "linux"},
                            {"min_version", "0.1.0"},
                            {"latest_version", "9.0.0"},
                            {"download_url", rig.api.base_url() + "/dl/verrinvpn-0.2.0.deb"},
                            {"sha256", sha256_hex(body)},
                            {"size_bytes", body.size()}};
       rig.api.on("GET", "/app/version", standin::Reply::json(200, answer.dump()));
     },
     {}, Request::UpdateDownload{std::nullopt},
     [](ManagerRig& rig, const Reply& reply, const Before&) {
       ok_empty(reply);
       // The wait ends as soon as the download leaves Downloading, whether it finished or failed;
       // the checks then demand Ready.
       ASSERT_TRUE(rig.pump_until([&] {
         const auto d = rig.published().update_download;
         return d && d->state != DownloadState::Downloading;
       }));
       const auto done = *rig.published().update_download;
       EXPECT_EQ(done.state, DownloadState::Ready);
       EXPECT_EQ(done.version, "9.0.0");
       EXPECT_EQ(done.received, update_package().size());
       EXPECT_TRUE(std::filesystem::is_regular_file(*done.path));
     }},
    {"UpdateDownloadWithoutAnUpdate", signed_out, {}, Request::UpdateDownload{std::nullopt},
     [](ManagerRig& rig, const Reply& reply, const Before&) {
       // Without a newer version scripted, there is nothing to download and no download state is
       // published.
       ASSERT_FALSE(reply.ok());
       EXPECT_EQ(reply.error(), i18n_err("update_none", "update.error.none"));
       EXPECT_FALSE(rig.published().update_download);
     }},
};

class ManagerCommand : public ::testing::TestWithParam<Scenario> {};

// The order matters: prepare, start, drain, the before step, a snapshot, the request through the
// handle, then the check.
TEST_P(ManagerCommand, RepliesAndHasItsEffect) {
  const auto& s = GetParam();
  ManagerRig rig;
  s.prepare(rig);
  rig.start();
  rig.drain();
  if (s.before) s.before(rig);
  // A fatal failure inside a helper only returned from that helper, so the test stops here instead
  // of running the command on a half-prepared rig.
  if (::testing::Test::HasFatalFailure()) return;
  // The snapshot is taken after the before step, so requests and tunnel changes made during setup
  // are not counted against the command.
  const Before before{rig.api.requests().size(), rig.published(), rig.fake.log()};
  const auto reply = rig.request_through_handle(s.command);
  s.check(rig, reply, before);
}

INSTANTIATE_TEST_SUITE_P(AllCommands, ManagerCommand, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// Counts the distinct variant alternatives used by the scenarios. A command added to
// Request::Command without a scenario makes the count fall short of variant_size.
TEST(ManagerCommandCoverage, EveryCommandHasAScenario) {
  std::set<std::size_t> covered;
  for (const auto& s : kScenarios) covered.insert(s.command.index());
  EXPECT_EQ(covered.size(), std::variant_size_v<Request::Command>);
}

// Logs keep their own test: they need lines in the buffer first.
TEST(ManagerCommandLogs, GivesTheNewestLinesOldestFirstUpToTheLimits) {
  ManagerRig rig;
  rig.start();
  rig.drain();
  // 2100 lines are pushed, so both the default and the upper limit of the buffer can be exceeded.
  for (int i = 0; i < 2100; ++i) rig.logs.push("line " + std::to_string(i));
  struct Case {
    std::optional<std::uint64_t> lines;
    std::size_t count;
  };
  // 0 lines gives none, 3 gives 3, no limit gives the default of 500, and 5000 is capped at 2000.
  for (const auto& c : {Case{0, 0}, Case{3, 3}, Case{std::nullopt, 500}, Case{5000, 2000}}) {
    SCOPED_TRACE(c.lines ? std::to_string(*c.lines) : "none");
    const auto reply = rig.request_through_handle(Request::Logs{c.lines});
    ASSERT_TRUE(reply.ok());
    const auto lines = reply.data()["lines"];
    ASSERT_EQ(lines.size(), c.count);
    // An empty reply has no front or back line to check.
    if (c.count == 0) continue;
    EXPECT_NE(lines.back().get<std::string>().find("line 2099"), std::string::npos);
    EXPECT_NE(lines.front().get<std::string>().find("line " + std::to_string(2100 - c.count)), std::string::npos);
  }
}

}  // namespace
}  // namespace vr_daemon::manager::testing
