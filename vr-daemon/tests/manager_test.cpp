// The connection manager against the scripted fake backend and the service stand-in.

#include "manager_rig.hpp"

#include <nlohmann/json.hpp>

namespace vr_daemon::manager::testing {
namespace {

using vr_core::ipc::Request;
using Kind = vr_core::state::State::Kind;

// Signed out at start, the manager's only call to the service is the version check; it never asks
// for the account.
TEST(ManagerStart, SignedOutSendsNothingButTheVersionCheck) {
  ManagerRig rig;
  rig.start();
  rig.drain();
  EXPECT_EQ(rig.state(), Kind::Disconnected);
  EXPECT_FALSE(rig.published().signed_in);
  EXPECT_TRUE(rig.requests_to("GET", "/me").empty());
  // The version check names the platform in its query, and it is made exactly once during
  // start-up.
  EXPECT_EQ(rig.requests_to("GET", "/app/version?platform=linux").size(), 1u);
  EXPECT_EQ(rig.published().backends,
            (std::vector<std::string>{"wireguard-fake", "ikev2-fake", "openvpn-fake"}));
}

TEST(ManagerStart, SignedInLoadsAccountAndLocations) {
  ManagerRig rig;
  // The token is written to disk before start so that the manager begins signed in; script_account
  // supplies the account answer.
  rig.sign_in_on_disk();
  rig.script_account();
  rig.start();
  // Service id 7 and location sg-sin, checked below, come from the scripted account answer.
  ASSERT_TRUE(rig.pump_until([&] { return rig.published().service.has_value(); }));
  rig.drain();
  const auto status = rig.published();
  EXPECT_TRUE(status.signed_in);
  EXPECT_EQ(status.service->id, 7);
  ASSERT_TRUE(status.location);
  EXPECT_EQ(status.location->id, "sg-sin");
  const auto me = rig.requests_to("GET", "/me");
  ASSERT_EQ(me.size(), 1u);
  // The account request authenticates with the token read from disk, sent as a Bearer header.
  EXPECT_EQ(me[0].header("Authorization"), "Bearer tok-1");
}

TEST(ManagerConnect, WireguardToConnectedAndBack) {
  ManagerRig rig;
  rig.sign_in_on_disk();
  rig.script_account();
  rig.api.on("POST", "/services/7/connect", standin::Reply::json(200, wireguard_answer()));
  rig.start();
  rig.drain();

  auto reply = rig.request(Request::Connect{std::string("sg-sin")});
  ASSERT_TRUE(reply.ok());
  // Connect answers at once with an empty object while the state is still Connecting; the tunnel
  // comes up only as later messages are handled.
  EXPECT_EQ(reply.data(), nlohmann::json::object());
  EXPECT_EQ(rig.state(), Kind::Connecting);
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Connected; }));
  rig.drain();

  auto status = rig.published();
  EXPECT_EQ(status.protocol, vr_core::models::Protocol::Wireguard);
  EXPECT_EQ(status.public_ip, "198.51.100.9");
  EXPECT_EQ(rig.fake.log(), std::vector<std::string>{"up wireguard"});
  const auto connect = rig.requests_to("POST", "/services/7/connect");
  ASSERT_EQ(connect.size(), 1u);
  EXPECT_EQ(connect[0].body, R"({"location_id":"sg-sin"})");
  const auto report = rig.requests_to("POST", "/connect/report");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(report[0].body)["outcome"], "ok");
  const auto beats = rig.requests_to("POST", "/devices/5/heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  // The heartbeat sent while up names the server, protocol and service; the one sent after the
  // tunnel goes down carries only connected:false.
  EXPECT_EQ(beats[0].body, R"({"connected":true,"server_id":41,"protocol":"wireguard","service_id":7})");

  ASSERT_TRUE(rig.request(Request::Disconnect{}).ok());
  // Disconnect is likewise answered before the tunnel is down.
  EXPECT_EQ(rig.state(), Kind::Disconnecting);
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Disconnected; }));
  rig.drain();
  EXPECT_EQ(rig.fake.log(), (std::vector<std::string>{"up wireguard", "down wireguard"}));
  const auto after = rig.requests_to("POST", "/devices/5/heartbeat");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].body, R"({"connected":false})");
  // Once disconnected, no server is published.
  EXPECT_FALSE(rig.published().server);
}

}  // namespace
}  // namespace vr_daemon::manager::testing
