// The manager's account, settings, sign-out and reply errors: which service an account answer
// selects, how a failed account load is answered, the effective language, and the IpcError
// builders.

#include "i18n.hpp"
#include "manager_test_helpers.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace vr_daemon::manager::testing {
namespace {

using nlohmann::json;
using vr_core::api::ApiError;
using vr_core::ipc::IpcError;
using vr_core::ipc::Request;
using vr_core::models::Locale;
using Kind = vr_core::state::State::Kind;
using UpdateKind = vr_core::update::UpdateError::Kind;

// Saved credentials with a token, a device id and the shared test customer, so the rig starts
// signed in.
std::string secrets_json() {
  return std::string(R"({"token":"tok-1","device_id":5,"customer":)") + std::string(kCustomer) + "}";
}

// --- which service an account answer selects

struct ChoiceCase {
  const char* name;
  // The service_id in settings.json before start; nullopt writes an empty object.
  std::optional<std::int64_t> stored;
  std::vector<std::pair<std::int64_t, const char*>> services;  // id, status word
  // The service that must be selected and saved; nullopt means none and a null service_id.
  std::optional<std::int64_t> chosen;
};
// Lets gtest print the case name in failure messages and test names instead of the raw struct.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class ManagerAccountChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ManagerAccountChoice, SelectsAndSavesOnlyAChangedChoice) {
  const auto& c = GetParam();
  ManagerRig rig;
  rig.write_state("secrets.json", secrets_json());
  rig.write_state("settings.json", c.stored ? R"({"service_id":)" + std::to_string(*c.stored) + "}" : "{}");
  rig.script_account();
  std::string services;
  // Joins the service objects into one comma-separated list for me_json.
  for (const auto& [id, status] : c.services) {
    if (!services.empty()) services += ",";
    services += service_json(id, status);
  }
  rig.api.on("GET", "/me", standin::Reply::json(200, me_json(services)));
  rig.start();
  // The account answer from start-up is handled before the published status is read.
  rig.drain();

  const auto status = rig.published();
  EXPECT_EQ(status.services.size(), c.services.size());
  if (c.chosen) {
    ASSERT_TRUE(status.service);
    EXPECT_EQ(status.service->id, *c.chosen);
  } else {
    EXPECT_FALSE(status.service);
  }
  const json expected = c.chosen ? json(*c.chosen) : json(nullptr);
  // After start-up, settings.json holds the chosen id, or null when nothing is chosen.
  EXPECT_EQ(member(read_json(rig.state_dir() / "settings.json"), "service_id"), expected);

  // The same answer again changes nothing, so nothing is written.
  std::filesystem::remove(rig.state_dir() / "settings.json");
  // An Account request asks /me again and replies with the selection, the services and the
  // customer.
  const auto reply = rig.request(Request::Account{});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.data()["service_id"], expected);
  EXPECT_EQ(reply.data()["services"].size(), c.services.size());
  EXPECT_EQ(reply.data()["customer"]["email"], "ayu@example.com");
  EXPECT_FALSE(std::filesystem::exists(rig.state_dir() / "settings.json"));
}

// A stored id that is still listed is kept whatever its status. Otherwise the one active service
// is chosen, or the only service of any status. Two active services with no valid stored id give
// no choice, and an empty list clears the choice.
INSTANTIATE_TEST_SUITE_P(
    Answers, ManagerAccountChoice,
    ::testing::Values(
        ChoiceCase{"OneActiveAmongSuspended", std::nullopt, {{7, "suspended"}, {8, "active"}, {9, "suspended"}}, 8},
        ChoiceCase{"SingleSuspendedService", std::nullopt, {{7, "suspended"}}, 7},
        ChoiceCase{"SinglePendingService", std::nullopt, {{7, "pending"}}, 7},
        ChoiceCase{"TwoActiveNoStoredChoice", std::nullopt, {{7, "active"}, {8, "active"}}, std::nullopt},
        ChoiceCase{"StoredChoiceStillListed", 8, {{7, "active"}, {8, "active"}}, 8},
        ChoiceCase{"StoredChoiceKeptWhateverItsStatus", 8, {{7, "active"}, {8, "terminated"}}, 8},
        ChoiceCase{"StoredChoiceGoneFallsBackToTheActiveOne", 4, {{7, "active"}, {8, "suspended"}}, 7},
        ChoiceCase{"StoredChoiceGoneAndNoRuleClearsIt", 4, {{7, "active"}, {8, "active"}}, std::nullopt},
        ChoiceCase{"NoServicesClearsTheChoice", 7, {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a failed account load

struct LoadCase {
  const char* name;
  // Whether secrets.json exists before start; a signed-out rig makes no /me call for the Account
  // request.
  bool signed_in;
  std::optional<standin::Reply> answer;  // the second /me answer; none: no call expected
  const char* code;
  const char* message_en;  // nullptr: the translation of "error.{code}"
  // Whether the failure must end the session.
  bool signed_out_after;
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// A reply whose connection closes with no answer, so the client sees a transport failure.
standin::Reply cut_off() {
  standin::Reply r;
  r.no_answer_close = true;
  return r;
}

class ManagerAccountLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ManagerAccountLoad, RepliesTheFailureAndSignsOutOnlyOn401) {
  const auto& c = GetParam();
  ManagerRig rig;
  capture_logs(rig);
  if (c.signed_in) rig.write_state("secrets.json", secrets_json());
  rig.write_state("settings.json", R"({"service_id":7})");
  rig.script_account();
  const auto good = standin::Reply::json(200, me_json(service_json(7, "active")));
  // The first /me answer is good, so start-up succeeds and selects service 7. The Account request
  // then gets the case's answer, or the good answer again when the case expects no call.
  rig.api.on("GET", "/me", std::vector<standin::Reply>{good, c.answer.value_or(good)});
  rig.start();
  rig.drain();
  // Counts /me calls so far, to tell whether the Account request made another.
  const auto calls = rig.requests_to("GET", "/me").size();

  const auto reply = rig.request(Request::Account{});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().code, c.code);
  const std::string key = std::string("error.") + c.code;
  // Both texts are always filled. An empty message_en from the service is replaced by the generic
  // text, and with no service text the translation of "error." plus the code is used.
  EXPECT_EQ(reply.error().message_en, c.message_en ? c.message_en : vr_core::i18n::t(Locale::En, key));
  EXPECT_FALSE(reply.error().message_id.empty());
  // An answer cut off may be asked again by the HTTP client on a fresh connection.
  EXPECT_EQ(rig.requests_to("GET", "/me").size() > calls, c.answer.has_value());

  // A second drain lets any sign-out be published.
  rig.drain();
  const auto status = rig.published();
  EXPECT_EQ(status.signed_in, c.signed_in && !c.signed_out_after);
  if (!c.signed_in) return;
  // On 401 the secrets file is deleted, the services are cleared and the clearing is logged once;
  // other failures leave all three as they were.
  EXPECT_EQ(std::filesystem::exists(rig.state_dir() / "secrets.json"), !c.signed_out_after);
  EXPECT_EQ(status.services.empty(), c.signed_out_after);
  EXPECT_EQ(count_logged(rig, "device token cleared (signed out or revoked)"), c.signed_out_after ? 1u : 0u);
  if (!c.signed_out_after) return;
  // The client forgot the token too: the next call goes without it.
  EXPECT_FALSE(status.customer);
  // The next locations load shows whether the API client still sends an Authorization header.
  ASSERT_TRUE(rig.request(Request::Locations{true}).ok());
  EXPECT_FALSE(rig.requests_to("GET", "/locations").back().header("Authorization"));
}

// Only a 401 signs out. A 503 keeps the session, a cut-off answer maps to the upstream code, and a
// signed-out rig answers unauthorized without asking the service.
INSTANTIATE_TEST_SUITE_P(
    Failures, ManagerAccountLoad,
    ::testing::Values(
        LoadCase{"SignedOutAsksNobody", false, std::nullopt, "unauthorized", nullptr, false},
        LoadCase{"RevokedTokenSignsOut", true,
                 standin::Reply::json(401, R"({"error":"token_revoked","message_id":"Dicabut","message_en":"Revoked"})"),
                 "token_revoked", "Revoked", true},
        LoadCase{"ServiceErrorKeepsTheSession", true,
                 standin::Reply::json(503, R"({"error":"maintenance","message_id":"","message_en":""})"),
                 "maintenance", "Something went wrong. Please try again.", false},
        LoadCase{"TransportFailureIsUpstream", true, cut_off(), "upstream", nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Mend: an account answer for credentials that are no longer current is dropped.
TEST(ManagerAccountLate, BackgroundAnswerForAnEarlierSignInIsDropped) {
  ManagerRig rig;
  rig.sign_in_on_disk();
  rig.script_account();
  // The gate holds this answer back until it is opened, so it arrives after the credentials have
  // changed.
  auto late = standin::Reply::json(200, me_json(service_json(99, "active")));
  late.gate = "late account";
  const std::string budi = R"({"id":4,"name":"Budi","email":"budi@example.com","locale":"en"})";
  auto budi_me = me_json(service_json(12, "active"));
  // The third /me answer carries the second customer in place of kCustomer.
  budi_me.replace(budi_me.find(kCustomer), kCustomer.size(), budi);
  // The /me answers come in order: start-up, the held answer that Subscribe causes, then the
  // answer after the new sign-in.
  rig.api.on("GET", "/me",
             std::vector<standin::Reply>{standin::Reply::json(200, me_json(service_json(7, "active"))), late,
                                         standin::Reply::json(200, budi_me)});
  rig.api.on("POST", "/auth/verify",
             standin::Reply::json(200, R"({"token":"tok-2","device_id":6,"customer":)" + budi + "}"));
  rig.start();
  rig.drain();

  ASSERT_TRUE(rig.request(Request::Subscribe{}).ok());
  // Waits until the held /me call has been made, so it is still outstanding across the sign-out
  // and the new sign-in.
  ASSERT_TRUE(rig.pump_until([&] { return rig.requests_to("GET", "/me").size() == 2; }));
  ASSERT_TRUE(rig.request(Request::Logout{}).ok());
  // Verifying new credentials loads /me again, which selects service 12.
  const auto verified = rig.request(Request::Verify{"budi@example.com", "123456", std::string("laptop")});
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified.data()["service_id"], 12);

  rig.api.open_gate("late account");
  // After the held answer for service 99 is let through, the status, settings and secrets must
  // still be those of the new sign-in.
  rig.drain(300ms);
  const auto status = rig.published();
  ASSERT_EQ(status.services.size(), 1u);
  EXPECT_EQ(status.services[0].id, 12);
  ASSERT_TRUE(status.customer);
  EXPECT_EQ(status.customer->email, "budi@example.com");
  EXPECT_EQ(member(read_json(rig.state_dir() / "settings.json"), "service_id"), 12);
  EXPECT_EQ(member(read_json(rig.state_dir() / "secrets.json"), "device_id"), 6);
}

// --- settings and sign-out

TEST(ManagerSettings, ViewComesFromTheSavedSettings) {
  // LANG=C does not select English, so effective_locale here comes from the saved locale.
  vr_test::ScopedEnv lang("LANG", "C");
  ManagerRig rig;
  rig.write_state("settings.json",
                  R"({"locale":"en","connect_on_start":true,"service_id":7,"last_location_id":"sg-sin",)"
                  R"("favorites":["sg-sin","id-jkt"],"recent":["id-jkt","sg-sin"],)"
                  R"("specific_server":{"location_id":"sg-sin","server_id":41},"mute_update_notice":true})");
  rig.start();
  rig.drain();
  const auto reply = rig.request(Request::GetSettings{});
  ASSERT_TRUE(reply.ok());
  // mute_update_notice true shows inverted as notify_updates false, and service_id is not part of
  // the settings view.
  EXPECT_EQ(reply.data(), json::parse(R"({"locale":"en","effective_locale":"en","connect_on_start":true,
      "favorites":["sg-sin","id-jkt"],"recent":["id-jkt","sg-sin"],"last_location_id":"sg-sin",
      "specific_server":{"location_id":"sg-sin","server_id":41},"notify_updates":false})"));
  EXPECT_FALSE(rig.published().notify_updates);
  EXPECT_EQ(rig.published().locale, Locale::En);
}

TEST(ManagerSettings, NullsAndAbsentFieldsOfAPatch) {
  ManagerRig rig;
  capture_logs(rig);
  rig.write_state("settings.json",
                  R"({"connect_on_start":true,"specific_server":{"location_id":"sg-sin","server_id":41}})");
  rig.start();
  rig.drain();
  // connect_on_start null: unchanged, nothing logged; specific_server null: cleared.
  vr_core::ipc::SettingsPatch patch;
  // The outer optional marks the field as present in the patch; the empty inner optional is the
  // null value.
  patch.specific_server = std::optional<vr_core::settings::SpecificServer>();
  const auto reply = rig.request(Request::SetSettings{patch});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.data()["connect_on_start"], true);
  EXPECT_TRUE(reply.data()["specific_server"].is_null());
  EXPECT_EQ(count_logged(rig, "connect on start:"), 0u);
  const auto file = read_json(rig.state_dir() / "settings.json");
  EXPECT_EQ(file["connect_on_start"], true);
  EXPECT_TRUE(member(file, "specific_server").is_null());

  // Turning connect_on_start off logs the change once, and the new specific server replaces the
  // cleared one in the file.
  patch = {};
  patch.connect_on_start = false;
  patch.specific_server = std::optional(vr_core::settings::SpecificServer{"id-jkt", 3});
  ASSERT_TRUE(rig.request(Request::SetSettings{patch}).ok());
  EXPECT_EQ(count_logged(rig, "connect on start: off"), 1u);
  EXPECT_EQ(read_json(rig.state_dir() / "settings.json")["specific_server"],
            json::parse(R"({"location_id":"id-jkt","server_id":3})"));
}

TEST(ManagerSettings, APatchThatCannotBeSavedChangesNothing) {
  vr_test::ScopedEnv lang("LANG", "C");
  ManagerRig rig;
  capture_logs(rig);
  rig.write_state("settings.json", R"({"favorites":["id-jkt"]})");
  rig.start();
  rig.drain();
  const auto before = rig.request(Request::GetSettings{});
  ASSERT_TRUE(before.ok());
  const auto path = rig.state_dir() / "settings.json";
  std::filesystem::remove(path);
  std::filesystem::create_directories(path / "x");  // the file cannot be replaced

  vr_core::ipc::SettingsPatch patch;
  patch.locale = std::optional(Locale::En);
  patch.connect_on_start = true;
  patch.favorites = std::vector<std::string>{"sg-sin"};
  // The failed patch is rolled back entirely: the settings view, the published locale and the log
  // stay as they were, and the temporary file is removed.
  const auto reply = rig.request(Request::SetSettings{patch});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().code, "settings_not_saved");
  EXPECT_EQ(reply.error().message_en, "The settings could not be saved, so they were not changed. Try again.");
  EXPECT_EQ(rig.request(Request::GetSettings{}).data(), before.data());
  // Locale::Id is the published locale from before the patch, under LANG=C.
  EXPECT_EQ(rig.published().locale, Locale::Id);
  EXPECT_EQ(count_logged(rig, "connect on start:"), 0u);
  EXPECT_FALSE(std::filesystem::exists(rig.state_dir() / "settings.tmp"));

  // The next save that works writes only what was applied since.
  std::filesystem::remove_all(path);
  vr_core::ipc::SettingsPatch mute;
  mute.notify_updates = false;
  // The mute patch saves what is held in memory: the old favourites, connect_on_start false and
  // locale unset, so nothing of the failed patch survived.
  ASSERT_TRUE(rig.request(Request::SetSettings{mute}).ok());
  const auto file = read_json(path);
  EXPECT_EQ(file["favorites"], json::array({"id-jkt"}));
  EXPECT_EQ(file["connect_on_start"], false);
  EXPECT_TRUE(member(file, "locale").is_null());
  EXPECT_EQ(file["mute_update_notice"], true);
}

TEST(ManagerSettings, EffectiveLanguageFollowsLangUnlessChosen) {
  struct Case {
    std::optional<std::string> lang;
    Locale expected;
  };
  // LANG gives Locale::En when it starts with "en" in any case, even "english". Anything else
  // gives Locale::Id, including a leading space, a lone "e", "en" followed by an invalid byte, an
  // empty value or no value.
  const Case cases[] = {
      {"en_US.UTF-8", Locale::En}, {"EN", Locale::En},          {"english", Locale::En},
      {"En_gb", Locale::En},       {"C", Locale::Id},           {"id_ID.UTF-8", Locale::Id},
      {"e", Locale::Id},           {"", Locale::Id},            {std::nullopt, Locale::Id},
      {"fr_FR.UTF-8", Locale::Id}, {"en\xff", Locale::Id},      {" en", Locale::Id},
  };
  // LANG is cleared before start; each case then changes it while the daemon runs, and every
  // GetSettings request reads it again.
  vr_test::ScopedEnv unset("LANG", std::nullopt);
  ManagerRig rig;
  rig.start();
  rig.drain();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang.value_or("(unset)"));
    vr_test::ScopedEnv lang("LANG", c.lang);
    const auto reply = rig.request(Request::GetSettings{});
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(reply.data()["locale"].is_null());
    EXPECT_EQ(reply.data()["effective_locale"], vr_core::models::word(c.expected));
    EXPECT_EQ(rig.published().locale, c.expected);
  }
  // A chosen language wins over LANG.
  vr_test::ScopedEnv lang("LANG", "en_US.UTF-8");
  // A chosen locale overrides LANG in both the reply and the published status.
  vr_core::ipc::SettingsPatch patch;
  patch.locale = std::optional(Locale::Id);
  const auto reply = rig.request(Request::SetSettings{patch});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.data()["effective_locale"], "id");
  EXPECT_EQ(rig.published().locale, Locale::Id);
}

// Logout with a customer but no token makes no logout call and logs no token clearing. It still
// removes secrets.json, clears service_id and connect_on_start, and keeps last_location_id.
TEST(ManagerSignOut, LogoutWithoutCredentialsCallsNobodyAndStillClearsEverything) {
  ManagerRig rig;
  capture_logs(rig);
  rig.write_state("secrets.json", R"({"customer":)" + std::string(kCustomer) + "}");
  rig.write_state("settings.json", R"({"service_id":7,"connect_on_start":true,"last_location_id":"sg-sin"})");
  rig.start();
  rig.drain();

  const auto reply = rig.request(Request::Logout{});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.data(), json::object());
  EXPECT_TRUE(rig.requests_to("POST", "/auth/logout").empty());
  EXPECT_EQ(count_logged(rig, "device token cleared"), 0u);
  EXPECT_EQ(count_logged(rig, "signed out"), 1u);
  EXPECT_FALSE(std::filesystem::exists(rig.state_dir() / "secrets.json"));
  const auto settings = read_json(rig.state_dir() / "settings.json");
  EXPECT_TRUE(member(settings, "service_id").is_null());
  EXPECT_EQ(settings["connect_on_start"], false);
  EXPECT_EQ(settings["last_location_id"], "sg-sin");
  const auto status = rig.published();
  EXPECT_FALSE(status.customer);
  EXPECT_FALSE(status.service);
  // After sign-out the state is Disconnected.
  EXPECT_EQ(rig.state(), Kind::Disconnected);
}

// --- the builders of reply errors

IpcError error_of(std::string code, std::string id, std::string en, std::optional<std::uint64_t> retry = std::nullopt,
                  std::optional<std::string> pay = std::nullopt) {
  // Builds an expected IpcError from the code, both texts, an optional retry delay and an optional
  // payment link.
  return IpcError{std::move(code), std::move(id), std::move(en), retry, std::move(pay)};
}

// The expected error for a translated key: message_id comes from Locale::Id and message_en from
// Locale::En.
IpcError translated(std::string code, const std::string& key) {
  return error_of(std::move(code), vr_core::i18n::t(Locale::Id, key), vr_core::i18n::t(Locale::En, key));
}

// Builds the ApiError that a service reply with this status, body and retry delay would give.
ApiError answer(std::uint16_t status, std::string code, std::string id, std::string en,
                std::optional<std::uint64_t> retry = std::nullopt, std::optional<std::string> pay = std::nullopt) {
  vr_core::models::ApiErrorBody body;
  body.error = std::move(code);
  body.message_id = std::move(id);
  body.message_en = std::move(en);
  body.pay_url = std::move(pay);
  return ApiError(ApiError::Api{status, std::move(body), retry});
}

TEST(ManagerErrors, EveryBuilderGivesItsCodeAndBothTexts) {
  const std::string generic_id = "Terjadi kesalahan. Coba lagi.";
  const std::string generic_en = "Something went wrong. Please try again.";
  struct Case {
    const char* name;
    IpcError got;
    IpcError expected;
  };
  // An unknown key falls back to the key itself in both texts, and a transport failure becomes
  // "upstream". An empty service text is replaced by the generic text of that language while the
  // other text is kept. Retry delay and payment link pass through, and each update error kind maps
  // to its own update_ code.
  const Case cases[] = {
      {"plain", ipc_err("service_not_found", "Layanan tidak ditemukan.", "Service not found."),
       error_of("service_not_found", "Layanan tidak ditemukan.", "Service not found.")},
      {"translated", i18n_err("no_location", "home.choose_location"),
       error_of("no_location", "Pilih lokasi", "Choose a location")},
      {"key without text", i18n_err("odd", "no.such.key"), error_of("odd", "no.such.key", "no.such.key")},
      {"transport failure", api_ipc_err(ApiError(ApiError::Network{"connect: refused"})),
       translated("upstream", "error.upstream")},
      {"service texts", api_ipc_err(answer(409, "device_limit", "Penuh", "Full")),
       error_of("device_limit", "Penuh", "Full")},
      {"empty texts with Retry-After", api_ipc_err(answer(429, "rate_limited", "", "", 30)),
       error_of("rate_limited", generic_id, generic_en, 30)},
      {"one empty text", api_ipc_err(answer(400, "bad_request", "Salah", "")),
       error_of("bad_request", "Salah", generic_en)},
      {"payment link", api_ipc_err(answer(402, "service_inactive", "Nonaktif", "Inactive", std::nullopt, "https://pay.example/7")),
       error_of("service_inactive", "Nonaktif", "Inactive", std::nullopt, "https://pay.example/7")},
      {"not https", update_ipc_err(UpdateKind::NotHttps), translated("update_not_https", "update.error.not_https")},
      {"bad name", update_ipc_err(UpdateKind::BadName), translated("update_bad_name", "update.error.bad_name")},
      {"no hash", update_ipc_err(UpdateKind::NoHash), translated("update_no_hash", "update.error.no_hash")},
      {"network", update_ipc_err(UpdateKind::Network), translated("update_network", "update.error.network")},
      {"size", update_ipc_err(UpdateKind::Size), translated("update_size", "update.error.size")},
      {"hash", update_ipc_err(UpdateKind::Hash),
       error_of("update_hash", "Berkas unduhan tidak cocok dengan versi resmi dan sudah dihapus. Coba lagi.",
                "The downloaded file does not match the official version and was deleted. Please try again.")},
      {"io", update_ipc_err(UpdateKind::Io), translated("update_io", "update.error.io")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
    // Every builder must give non-empty texts in both languages.
    EXPECT_FALSE(c.got.message_id.empty());
    EXPECT_FALSE(c.got.message_en.empty());
  }
  // Absent extras are left out of the reply, not written as null.
  EXPECT_EQ(api_ipc_err(answer(429, "rate_limited", "", "", 30)).to_value(),
            json({{"code", "rate_limited"}, {"message_id", generic_id}, {"message_en", generic_en}, {"retry_after", 30}}));
}

}  // namespace
}  // namespace vr_daemon::manager::testing

namespace vr_daemon::manager::testing {
namespace {

// --- the location cache and its entity tag

struct LocationsCase {
  const char* name;
  std::optional<std::string> cache;  // locations.json before start
  // What /locations answers on each load.
  standin::Reply answer;
  // The If-None-Match value the first load must send, or none.
  std::optional<std::string> sent_tag;
  const char* code;  // nullptr: the load succeeds
  // How many locations the first reply lists.
  std::size_t listed;
  // Whether locations.json differs from the cache afterwards.
  bool rewritten;
  // How many "using the cached list" warnings are logged.
  std::size_t warnings;
};
void PrintTo(const LocationsCase& c, std::ostream* os) { *os << c.name; }

// The body of a locations.json. etag goes in as raw JSON, so a string tag must come quoted; the
// entries go in as given.
std::string cache_file(std::string_view etag, std::string entries) {
  return R"({"etag":)" + std::string(etag) + R"(,"locations":[)" + entries + "]}";
}
// The first entry of kLocations, used as a one-entry cache that differs from the full list.
std::string singapore() { return json::parse(kLocations)["locations"][0].dump(); }
// A 200 reply with kLocations and an ETag. With honour set, a matching If-None-Match is answered
// as not modified, so the daemon keeps its cache.
standin::Reply tagged(std::string_view etag, bool honour) {
  auto r = standin::Reply::json(200, std::string(kLocations));
  r.headers.emplace_back("ETag", std::string(etag));
  r.honour_if_none_match = honour;
  return r;
}

class ManagerLocations : public ::testing::TestWithParam<LocationsCase> {};

TEST_P(ManagerLocations, RevalidatesWithTheTagOfANonEmptyCache) {
  const auto& c = GetParam();
  ManagerRig rig;
  capture_logs(rig);
  if (c.cache) rig.write_state("locations.json", *c.cache);
  rig.api.on("GET", "/locations", c.answer);
  rig.start();
  rig.drain();

  // The first load after start, made by a Locations request.
  const auto reply = rig.request(Request::Locations{true});
  const auto loads = rig.requests_to("GET", "/locations");
  ASSERT_FALSE(loads.empty());
  // Only a non-empty, fully valid cache sends its tag. An empty list or a list with an invalid
  // entry is dropped, and the load goes without a tag.
  EXPECT_EQ(loads[0].header("If-None-Match"), c.sent_tag);
  EXPECT_EQ(count_logged(rig, "; using the cached list"), c.warnings);
  if (c.code) {
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().code, c.code);
    // A failed load with no cache must not create locations.json.
    EXPECT_FALSE(std::filesystem::exists(rig.state_dir() / "locations.json"));
    return;
  }
  ASSERT_TRUE(reply.ok()) << reply.error().code;
  EXPECT_EQ(reply.data()["locations"].size(), c.listed);
  std::ifstream in(rig.state_dir() / "locations.json");
  const std::string file(std::istreambuf_iterator<char>(in), {});
  // Compares raw bytes. A not-modified answer or an unreachable service leaves the file exactly as
  // it was, while a fresh list rewrites it.
  EXPECT_EQ(file != c.cache.value_or(""), c.rewritten);

  // The next load sends the tag now stored, if any.
  const auto stored = read_json(rig.state_dir() / "locations.json")["etag"];
  ASSERT_TRUE(rig.request(Request::Locations{true}).ok());
  const auto next = rig.requests_to("GET", "/locations").back().header("If-None-Match");
  EXPECT_EQ(next, stored.is_string() ? std::optional(stored.get<std::string>()) : std::nullopt);
}

// An unreachable service with a cache answers from the cache and logs one warning. Without a cache
// it fails as upstream, and a service error passes the service's code through.
INSTANTIATE_TEST_SUITE_P(
    Loads, ManagerLocations,
    ::testing::Values(
        LocationsCase{"NotModifiedKeepsCacheAndFile", cache_file(R"("\"v1\"")", singapore()), tagged("\"v1\"", true),
                      "\"v1\"", nullptr, 1, false, 0},
        LocationsCase{"FreshListReplacesTheTag", cache_file(R"("\"v1\"")", singapore()), tagged("\"v2\"", false),
                      "\"v1\"", nullptr, 2, true, 0},
        LocationsCase{"FreshListWithoutTagStoresNull", std::nullopt, standin::Reply::json(200, std::string(kLocations)),
                      std::nullopt, nullptr, 2, true, 0},
        LocationsCase{"EmptyCacheSendsNoTag", cache_file(R"("\"v1\"")", ""), tagged("\"v1\"", true), std::nullopt,
                      nullptr, 2, true, 0},
        LocationsCase{"CacheWithAnInvalidEntryStartsEmpty", cache_file(R"("\"v1\"")", singapore() + R"(,{"id":1})"),
                      tagged("\"v1\"", true), std::nullopt, nullptr, 2, true, 0},
        LocationsCase{"UnreachableServiceGivesTheCache", cache_file(R"("\"v1\"")", singapore()), cut_off(), "\"v1\"",
                      nullptr, 1, false, 1},
        LocationsCase{"UnreachableServiceWithoutCache", std::nullopt, cut_off(), std::nullopt, "upstream", 0, false, 0},
        LocationsCase{"ServiceErrorWithoutCache", std::nullopt,
                      standin::Reply::json(503, R"({"error":"maintenance","message_id":"a","message_en":"b"})"),
                      std::nullopt, "maintenance", 0, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vr_daemon::manager::testing
