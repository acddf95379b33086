// The product end to end over a real OpenVPN tunnel, inside the test sandbox: verrinvpnd on the
// host's backends and the service stand-in in the client namespace, Debian's openvpn as the
// server in the far end. The service first answers with WireGuard, whose endpoint has no route
// here, so that attempt fails as a set-up failure and the next connect, which excludes WireGuard,
// gets the OpenVPN answer.
//
// With VR_FIGURES_FILE set, each run appends its timings there; scripts/openvpn-figures.sh
// collects ten runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "e2e_fixture.hpp"
#include "openvpn_server.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
namespace server = vr_test::openvpn_server;
using nlohmann::json;


json wireguard_answer() {
  auto answer = json::parse(std::string(R"({
    "protocol": "wireguard",
    "server": {"id": 11, "host": "sg1.vpn.example.net", "ip": "10.77.0.1", "label": "SG 1", "online": true,
               "location_id": "sg-sin", "country_code": "SG"},
    "profile": {
      "interface": {"private_key": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "address": ["10.66.0.2/32"],
                    "dns": ["10.66.0.1"], "mtu": 1420},
      "peer": {"public_key": "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=",
               "endpoint": "10.77.0.1:51820", "allowed_ips": ["0.0.0.0/0"]}}})"));
  return answer;
}

json openvpn_answer(const fs::path& peer_dir) {
  return {{"protocol", "openvpn"},
          {"server", {{"id", 11}, {"host", "sg1.vpn.example.net"}, {"ip", server::kServerAddress},
                      {"label", "SG 1"}, {"online", true}, {"location_id", "sg-sin"}, {"country_code", "SG"}}},
          {"port", {{"protocol", "udp"}, {"number", 1194}}},
          {"profile", {{"ovpn", server::client_profile(peer_dir, "udp", 1194)},
                       {"username", server::kUser},
                       {"password", server::kPassword}}}};
}

void write_answer(const fs::path& file, const json& body) {
  fs::create_directories(file.parent_path());
  server::write_text(file, "200\n" + body.dump());
}

// The log buffer's time stamp of the first line containing `needle`, in seconds of the day.
std::optional<double> logged_at(const json& lines, const std::string& needle) {
  for (const auto& line : lines) {
    const std::string text = line;
    if (text.find(needle) == std::string::npos) continue;
    // "2026-12-16T12:10:09.123456Z  INFO ..."
    const auto t = text.find('T');
    if (t == std::string::npos || text.size() < t + 16) return std::nullopt;
    return std::stod(text.substr(t + 1, 2)) * 3600 + std::stod(text.substr(t + 4, 2)) * 60 +
           std::stod(text.substr(t + 7, 9));
  }
  return std::nullopt;
}

// "connect_to_connected_s=... openvpn_start_to_connected_s=...".
std::string fmt_figure(double connect_to_connected, double openvpn_to_connected) {
  char line[128];
  std::snprintf(line, sizeof line, "connect_to_connected_s=%.3f openvpn_start_to_connected_s=%.3f\n",
                connect_to_connected, openvpn_to_connected);
  return line;
}

TEST(EndToEndOpenvpnRealPeer, ConnectsOverOpenvpnAfterWireguardFails) {
  if (!vr_test::in_sandbox({.pids = true})) return;
  if (!fs::exists("/usr/sbin/openvpn") || !fs::exists("/usr/bin/openssl")) GTEST_SKIP() << "openvpn or openssl is missing";
  const auto dir = vr_test::scratch() / "e2e";
  const auto peer = dir / "peer";
  fs::create_directories(peer);
  const auto far = server::far_end();
  server::prepare(peer);
  if (HasFatalFailure()) return;
  server::Server main_server(far, peer, "main", "udp", 1194);
  const auto resolv_before = server::read_text("/etc/resolv.conf");

  const auto answers = dir / "answers";
  write_answer(answers / "1", wireguard_answer());
  for (const auto* excluded : {"wireguard", "wireguard,ikev2"}) write_answer(answers / excluded / "1", openvpn_answer(peer));

  vr_test::Standin standin(dir, {"--connect-answers", answers.string()});
  ASSERT_FALSE(standin.base_url().empty());
  vr_test::DaemonProgram daemon(dir, standin.base_url(), {}, vr_test::Tunnels::Linux,
                                {{"VR_WG_USERSPACE", "1"}, {"VR_LOG", "info,vr_tunnel::linux::openvpn=debug"}});
  ASSERT_TRUE(daemon.ready()) << daemon.process().err_so_far();
  vr_test::App subscriber(daemon.connect());
  EXPECT_EQ(subscriber.data({{"cmd", "subscribe"}}), json::object());
  vr_test::App app(daemon.connect());
  EXPECT_EQ(app.data({{"cmd", "request_code"}, {"email", vr_test::kEmail}}), json::object());
  app.data({{"cmd", "verify"}, {"email", vr_test::kEmail}, {"code", "246810"}});
  subscriber.status_until([](const json& s) { return s["signed_in"] == true; });
  app.data({{"cmd", "locations"}, {"refresh", true}});

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(app.data({{"cmd", "connect"}, {"location_id", "sg-sin"}}), json::object());
  const auto connected = subscriber.state_becomes("connected");
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_FALSE(connected.is_null()) << daemon.process().err_so_far() << main_server.log();
  EXPECT_EQ(connected["protocol"], "openvpn");
  EXPECT_EQ(connected["port"], json::parse(R"({"protocol":"udp","number":1194})"));

  const auto connects = standin.wait_for_bodies("POST", "/services/501/connect", 2);
  ASSERT_GE(connects.size(), 2u);
  const auto second = connects[1].value("exclude_protocols", json::array());
  EXPECT_NE(std::find(second.begin(), second.end(), "wireguard"), second.end()) << connects[1].dump();

  // Traffic and DNS go through the tunnel.
  EXPECT_TRUE(server::run({"ping", "-c", "2", "-i", "0.2", "-W", "2", "10.8.0.1"}, dir / "ping.log"))
      << server::read_text(dir / "ping.log");
  const auto resolv = server::read_text("/etc/resolv.conf");
  EXPECT_NE(resolv.find("nameserver 10.8.0.1\n"), std::string::npos) << resolv;
  EXPECT_NE(resolv.find("nameserver 10.8.0.53\n"), std::string::npos) << resolv;
  main_server.serve_dns();
  EXPECT_TRUE(vr_test::eventually(
      [&] { return server::run({"getent", "ahostsv4", "probe.vpn.test"}, dir / "getent.log"); },
      std::chrono::seconds(5)))
      << server::read_text(dir / "getent.log");

  const auto logs = app.data({{"cmd", "logs"}, {"lines", 2000}})["lines"];
  const auto started = logged_at(logs, "OpenVPN 2.6");
  const auto up = logged_at(logs, "openvpn state CONNECTED");
  if (const char* figures = std::getenv("VR_FIGURES_FILE"); figures && started && up) {
    std::ofstream(figures, std::ios::app) << fmt_figure(took, *up - *started);
  }

  EXPECT_EQ(app.data({{"cmd", "disconnect"}}), json::object());
  subscriber.state_becomes("disconnected");
  EXPECT_TRUE(vr_test::eventually([] { return !fs::exists("/sys/class/net/vrovpn0"); }, std::chrono::seconds(10)));
  EXPECT_EQ(server::read_text("/etc/resolv.conf"), resolv_before);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto cmdline = server::read_text(entry.path() / "cmdline");
    EXPECT_EQ(cmdline.find((dir / "runtime").string()), std::string::npos) << "left running: " << cmdline;
  }
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(dir / "runtime", ec) || !fs::exists(dir / "runtime"));
}

}  // namespace
