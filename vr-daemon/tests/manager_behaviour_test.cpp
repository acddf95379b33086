// The connection manager's request handling: connect series, settings, sign-out and the
// location cache, against the scripted fake backend and the service stand-in.

#include "manager_rig.hpp"
#include "manager_test_helpers.hpp"
#include "scoped_env.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vr_daemon::manager::testing {
namespace {

using vr_core::ipc::Request;
using vr_core::ipc::SettingsPatch;
using vr_core::models::Locale;
using vr_core::models::Protocol;
using vr_core::state::ErrorReason;
using Kind = vr_core::state::State::Kind;

TEST(ManagerBehaviourConnect, ThreeHandshakeFailuresEndTheSeriesInTunnelFailed) {
  ManagerRig rig;
  // This test hands rig.logs to init_logging because it is the one that checks logged attempt
  // lines with `logged`.
  vr_daemon::init_logging(rig.logs, false);
  rig.sign_in_on_disk();
  rig.script_account();
  rig.api.on("POST", "/services/7/connect", standin::Reply::json(200, wireguard_answer()));
  // The script holds three Handshake outcomes in order, one for each attempt the test expects.
  rig.fake.script(Protocol::Wireguard, {{vr_tunnel::fake::Outcome::Handshake},
                                        {vr_tunnel::fake::Outcome::Handshake},
                                        {vr_tunnel::fake::Outcome::Handshake}});
  rig.start();
  rig.drain();

  ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok());
  // The assertion stops the test at once if the Error state is never reached, so the counts below
  // are never read from a half-finished series.
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Error; }));
  // Draining after Error lets any pending work settle before the requests and the tunnel log are
  // counted.
  rig.drain();

  EXPECT_EQ(rig.manager().state().reason(), ErrorReason::TunnelFailed);
  EXPECT_EQ(rig.requests_to("POST", "/services/7/connect").size(), 3u);
  EXPECT_EQ(rig.fake.log(),
            (std::vector<std::string>{"up wireguard", "up wireguard", "up wireguard"}));
  for (const char* line : {"connect attempt 1/3 to sg-sin", "connect attempt 2/3 to sg-sin",
                           "connect attempt 3/3 to sg-sin"}) {
    EXPECT_TRUE(logged(rig, line)) << line;
  }
  // A "4/3" line would appear only if the series ran past its three attempts.
  EXPECT_FALSE(logged(rig, "connect attempt 4/3"));
}

// The fake backends, except that one protocol's backend cannot be made on this host.
class OneProtocolBroken final : public vr_tunnel::BackendFactory {
 public:
  // The wrapper shares the rig's fake factory, so every protocol except `broken` still reaches the
  // scripted fakes.
  OneProtocolBroken(std::shared_ptr<vr_tunnel::fake::FakeFactory> inner, Protocol broken)
      : inner_(std::move(inner)), broken_(broken) {}
  // Only creation is changed: the broken protocol yields an error, and every other protocol is
  // created by the inner factory.
  vr_core::Result<std::unique_ptr<vr_tunnel::TunnelBackend>> create(Protocol protocol) const override {
    if (protocol == broken_) return vr_core::Error("kernel module missing");
    return inner_->create(protocol);
  }
  // The list still comes from the inner factory, so the broken protocol stays listed even though
  // it cannot be created.
  std::vector<std::string> available() const override { return inner_->available(); }
  boost::asio::awaitable<void> cleanup_stale() const override { co_await inner_->cleanup_stale(); }

 private:
  std::shared_ptr<vr_tunnel::fake::FakeFactory> inner_;
  Protocol broken_;
};

// The first connect request carries only the location. Once WireGuard setup fails, the next
// request in the same series adds exclude_protocols ["wireguard"]. A fresh Connect from the user
// drops that exclusion again.
TEST(ManagerBehaviourConnect, SetupFailureExcludesItsProtocolForTheRestOfTheSeries) {
  ManagerRig rig;
  // The backends are swapped before start(), so the manager built at start-up gets the wrapper and
  // not the plain fake factory.
  rig.backends = std::make_shared<OneProtocolBroken>(rig.factory, Protocol::Wireguard);
  rig.sign_in_on_disk();
  rig.script_account();
  rig.api.on("POST", "/services/7/connect", standin::Reply::json(200, wireguard_answer()));
  rig.start();
  rig.drain();

  ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok());
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Error; }));
  rig.drain();
  auto asks = rig.requests_to("POST", "/services/7/connect");
  // At least two requests are needed, so that asks[1], the retry, exists.
  ASSERT_GE(asks.size(), 2u);
  // Comparing the raw body also proves that the first request has no exclude_protocols key at all.
  EXPECT_EQ(asks[0].body, R"({"location_id":"sg-sin"})");
  EXPECT_EQ(nlohmann::json::parse(asks[1].body)["exclude_protocols"],
            nlohmann::json::array({"wireguard"}));

  // A new connect by the user starts a series without the exclusion.
  const auto before = asks.size();
  ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok());
  // The wait ends at the first request past `before`, so the index `before` picks the opening
  // request of the new series.
  ASSERT_TRUE(rig.pump_until(
      [&] { return rig.requests_to("POST", "/services/7/connect").size() > before; }));
  EXPECT_EQ(rig.requests_to("POST", "/services/7/connect")[before].body,
            R"({"location_id":"sg-sin"})");
}

// One refusal case: whether secrets are on disk, whether settings remember a last location, the
// explicit Connect argument, and the error code the reply must carry.
struct ConnectRefusal {
  const char* name;
  bool signed_in;
  bool remembered_location;
  std::optional<std::string> location;
  const char* code;
};

class ManagerBehaviourConnectRefusal : public ::testing::TestWithParam<ConnectRefusal> {};

// Each case must be refused synchronously with a code and both messages filled in, with the state
// still Disconnected and no connect request sent.
TEST_P(ManagerBehaviourConnectRefusal, RepliesTheFirstFailingCheck) {
  const auto& c = GetParam();
  ManagerRig rig;
  // The signed-in case writes secrets.json with token tok-1 and the customer. The signed-out cases
  // write no secrets at all.
  if (c.signed_in) {
    rig.write_state("secrets.json", std::string(R"({"token":"tok-1","device_id":5,"customer":)") +
                                        std::string(kCustomer) + "}");
    rig.script_account();
  }
  // service_id 7 is present in every case, so the selected service is never the check that fails.
  rig.write_state("settings.json", c.remembered_location
                                       ? R"({"service_id":7,"last_location_id":"sg-sin"})"
                                       : R"({"service_id":7})");
  rig.start();
  rig.drain();

  const auto reply = rig.request(Request::Connect{c.location});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().code, c.code);
  EXPECT_FALSE(reply.error().message_id.empty());
  EXPECT_FALSE(reply.error().message_en.empty());
  EXPECT_EQ(rig.state(), Kind::Disconnected);
  EXPECT_TRUE(rig.requests_to("POST", "/services/7/connect").empty());
}

// The cases show the order of the checks. With no location at all, no_location wins even when
// signed out. Once a location exists, either passed in or remembered, being signed out yields
// unauthorized.
INSTANTIATE_TEST_SUITE_P(
    Checks, ManagerBehaviourConnectRefusal,
    ::testing::Values(
        ConnectRefusal{"SignedOutWithoutLocation", false, false, std::nullopt, "no_location"},
        ConnectRefusal{"SignedInWithoutLocation", true, false, std::nullopt, "no_location"},
        ConnectRefusal{"SignedOutWithLocation", false, false, std::string("sg-sin"), "unauthorized"},
        ConnectRefusal{"SignedOutWithRememberedLocation", false, true, std::nullopt, "unauthorized"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ManagerBehaviourSettings, PatchAppliesEachFieldAndPersists) {
  // LANG is fixed to en_US for this test only, so clearing the locale later resolves
  // effective_locale to "en".
  vr_test::ScopedEnv lang("LANG", "en_US.UTF-8");
  ManagerRig rig;
  rig.start();
  rig.drain();

  std::vector<std::string> sixty;
  // Sixty favorites are sent; the reply and the file keep only the first fifty.
  for (int i = 0; i < 60; ++i) sixty.push_back("loc-" + std::to_string(i));
  SettingsPatch patch;
  patch.favorites = sixty;
  // A false notify_updates is stored in the file inverted, as mute_update_notice true (checked
  // below).
  patch.notify_updates = false;
  // An optional that holds a value sets the locale; an empty one, as in the second patch, stands
  // for an explicit null.
  patch.locale = std::optional<Locale>(Locale::Id);
  auto reply = rig.request(Request::SetSettings{patch});
  ASSERT_TRUE(reply.ok());
  const std::vector<std::string> first_fifty(sixty.begin(), sixty.begin() + 50);
  EXPECT_EQ(reply.data()["favorites"].get<std::vector<std::string>>(), first_fifty);
  EXPECT_EQ(reply.data()["notify_updates"], false);
  EXPECT_EQ(reply.data()["locale"], "id");
  EXPECT_EQ(reply.data()["effective_locale"], "id");

  auto file = read_json(rig.state_dir() / "settings.json");
  EXPECT_EQ(file["mute_update_notice"], true);
  EXPECT_EQ(file["favorites"].get<std::vector<std::string>>(), first_fifty);

  // An explicit null follows the system language again; absent fields stay as they were.
  SettingsPatch clear;
  // This empty optional is an explicit null, which is different from leaving the field out of the
  // patch. The other fields are left out and so keep their earlier values.
  clear.locale = std::optional<Locale>();
  reply = rig.request(Request::SetSettings{clear});
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply.data()["locale"].is_null());
  EXPECT_EQ(reply.data()["effective_locale"], "en");
  EXPECT_EQ(reply.data()["favorites"].size(), 50u);
  EXPECT_EQ(reply.data()["notify_updates"], false);

  // GetSettings must return exactly what the last SetSettings replied.
  const auto got = rig.request(Request::GetSettings{});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.data(), reply.data());
}

// An empty patch changes no field, yet settings.json must be written again after it was deleted.
TEST(ManagerBehaviourSettings, EmptyPatchStillRewritesTheFile) {
  ManagerRig rig;
  rig.start();
  rig.drain();
  const auto path = rig.state_dir() / "settings.json";
  // The error_code overload of remove does not throw if the file is already gone.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  ASSERT_TRUE(rig.request(Request::SetSettings{SettingsPatch{}}).ok());
  EXPECT_TRUE(std::filesystem::exists(path));
}

// Logout from a connected state brings the tunnel down and sends one final disconnected heartbeat.
// It succeeds locally even though the service answers 500.
TEST(ManagerBehaviourLogout, WhileConnectedSendsOneFinalHeartbeatAndSucceedsDespiteService) {
  ManagerRig rig;
  rig.sign_in_on_disk();
  rig.script_account();
  rig.api.on("POST", "/services/7/connect", standin::Reply::json(200, wireguard_answer()));
  // A 500 answer for logout makes sure that the local sign-out does not depend on the service
  // accepting it.
  rig.api.on("POST", "/auth/logout",
             standin::Reply::json(500, R"({"error":"server_error","message_id":"x","message_en":"x"})"));
  rig.start();
  rig.drain();
  ASSERT_TRUE(rig.request(Request::Connect{std::string("sg-sin")}).ok());
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Connected; }));
  rig.drain();

  const auto reply = rig.request(Request::Logout{});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.data(), nlohmann::json::object());
  rig.drain();

  EXPECT_EQ(rig.state(), Kind::Disconnected);
  EXPECT_FALSE(rig.published().signed_in);
  EXPECT_EQ(rig.fake.log(), (std::vector<std::string>{"up wireguard", "down wireguard"}));
  const auto beats = rig.requests_to("POST", "/devices/5/heartbeat");
  ASSERT_FALSE(beats.empty());
  // Exactly one heartbeat reports disconnected, and it is the last one sent.
  EXPECT_EQ(std::count_if(beats.begin(), beats.end(),
                          [](const auto& b) { return b.body == R"({"connected":false})"; }),
            1);
  EXPECT_EQ(beats.back().body, R"({"connected":false})");
  const auto logout = rig.requests_to("POST", "/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  // The logout call still carries the stored bearer token, so the service is told who signs out.
  EXPECT_EQ(logout[0].header("Authorization"), "Bearer tok-1");
  // The secrets are deleted despite the 500 from the service.
  EXPECT_FALSE(std::filesystem::exists(rig.state_dir() / "secrets.json"));
}

// Start-up loads the locations once and caches them with their ETag. A refreshing Locations
// request then revalidates with If-None-Match, and the cache keeps both its ETag and its two
// locations.
TEST(ManagerBehaviourLocations, SecondLoadRevalidatesAndKeepsTheCacheOnNotModified) {
  ManagerRig rig;
  rig.sign_in_on_disk();
  rig.script_account();
  auto locations = standin::Reply::json(200, std::string(kLocations));
  locations.headers.emplace_back("ETag", "\"v1\"");
  locations.honour_if_none_match = true;
  rig.api.on("GET", "/locations", locations);
  rig.start();
  rig.drain();
  // Only the start-up load has happened at this point, and it has already stored the ETag.
  ASSERT_EQ(rig.requests_to("GET", "/locations").size(), 1u);
  EXPECT_EQ(read_json(rig.state_dir() / "locations.json")["etag"], "\"v1\"");

  const auto reply = rig.request(Request::Locations{true});
  ASSERT_TRUE(reply.ok());
  const auto loads = rig.requests_to("GET", "/locations");
  ASSERT_EQ(loads.size(), 2u);
  // The first load has no tag to send yet.
  EXPECT_FALSE(loads[0].header("If-None-Match"));
  EXPECT_EQ(loads[1].header("If-None-Match"), "\"v1\"");
  ASSERT_EQ(reply.data()["locations"].size(), 2u);
  EXPECT_EQ(reply.data()["locations"][0]["id"], "sg-sin");
  // The cached file keeps its ETag and both locations after revalidation.
  const auto cache = read_json(rig.state_dir() / "locations.json");
  EXPECT_EQ(cache["etag"], "\"v1\"");
  EXPECT_EQ(cache["locations"].size(), 2u);
}

}  // namespace
}  // namespace vr_daemon::manager::testing
