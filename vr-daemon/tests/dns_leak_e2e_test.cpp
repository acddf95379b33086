// No lookup leaves outside the tunnel, end to end: `verrinvpnd run` with the Linux backends in the
// sandbox, a real far end (wireguard-go, or Debian's openvpn as the server) that is also "the
// internet" (leak_capture.hpp: default routes of both families out to it, a capture on the link),
// and three kinds of resolver in the far end: the tunnel's own, one on the outside link's own
// network (reached in plain, the LAN's), and stand-ins for the public resolvers 1.1.1.1 and
// 8.8.8.8 on its loopback, which a lookup reaches through the tunnel or, leaking, in plain by the
// routes out. Each answers with an address of its own, so the answer tells who was asked.
//
// With VR_FIGURES_FILE set, each run appends its counts there (run by hand with --gtest_repeat).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e_fixture.hpp"
#include "host_state.hpp"
#include "openvpn_server.hpp"
#include "resolv_rewriter.hpp"
#include "resolver.hpp"
#include "sandbox.hpp"
#include "wg_rig.hpp"

namespace {

namespace fs = std::filesystem;
namespace rig = vr_test::rig;
namespace leak = vr_test::leak;
namespace server = vr_test::openvpn_server;
using nlohmann::json;
using namespace std::chrono_literals;
using vr_test::resolver::looked_up;
using vr_test::resolver::nameservers;

constexpr const char* kName = "dns.verrinvpn.test";
constexpr const char* kPublicAnswer = "198.18.0.1";
constexpr const char* kLanAnswer = "198.18.0.99";

enum class Protocol { Wireguard, Openvpn };

struct Scenario {
  const char* name;
  Protocol protocol;
  // The profile's (WireGuard) or the pushed (OpenVPN) DNS servers: "lan" stands for the resolver
  // on the outside link's network, "tunnel" for the one at the tunnel's far end.
  std::vector<std::string> dns;
  bool rewritten;  // another program writes /etc/resolv.conf (the LAN's resolver) while connected
};

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

const Scenario kScenarios[] = {
    {"OpenvpnNoPushedDns", Protocol::Openvpn, {}, false},
    {"OpenvpnPushedLanResolver", Protocol::Openvpn, {"lan"}, false},
    {"WireguardNoDnsInTheProfile", Protocol::Wireguard, {}, false},
    {"WireguardProfileLanResolver", Protocol::Wireguard, {"lan"}, false},
    {"WireguardResolvConfRewrittenWhileConnected", Protocol::Wireguard, {"tunnel"}, true},
    {"OpenvpnResolvConfRewrittenWhileConnected", Protocol::Openvpn, {"tunnel"}, true},
};

class DnsLeakRealPeer : public ::testing::TestWithParam<Scenario> {
 protected:
  // The parent skips or reports; the copy in the sandbox gets the far end and the stand-in.
  bool enter() {
    const bool wireguard = GetParam().protocol == Protocol::Wireguard;
    if (wireguard) {
      if (auto why = rig::missing()) {
        vr_test::skip(*why);
        return false;
      }
    } else {
      for (const char* program : {"/usr/sbin/openvpn", "/usr/bin/openssl", "/usr/sbin/dnsmasq"}) {
        if (!fs::exists(program)) {
          vr_test::skip(std::string(program) + " is missing");
          return false;
        }
      }
    }
    if (!vr_test::in_sandbox({.pids = true})) return false;
    dir_ = vr_test::scratch() / "e2e";
    fs::create_directories(dir_ / "answers");
    if (wireguard ? !wireguard_far_end() : !openvpn_far_end()) return false;
    for (const char* address : {"1.1.1.1/32", "8.8.8.8/32"})
      vr_test::real_ip({"-n", far_->name(), "addr", "add", address, "dev", "lo"});
    public_.emplace(
        vr_test::resolver::dnsmasq(*far_, {"1.1.1.1", "8.8.8.8"}, kName, kPublicAnswer, "/run/dnsmasq-public.pid"));
    lan_.emplace(vr_test::resolver::dnsmasq(*far_, {lan_address_}, kName, kLanAnswer, "/run/dnsmasq-lan.pid"));
    capture_.emplace(far_->near_link(), flows_);
    standin_.emplace(dir_, std::vector<std::string>{"--connect-answers", (dir_ / "answers").string()});
    return !standin_->base_url().empty() && !::testing::Test::HasFailure();
  }

  // The profile's or pushed servers of the scenario, as addresses.
  std::vector<std::string> dns_servers() const {
    std::vector<std::string> out;
    for (const auto& d : GetParam().dns) out.push_back(d == "lan" ? lan_address_ : tunnel_resolver_);
    return out;
  }

  bool wireguard_far_end() {
    wireguard_.emplace();
    if (!wireguard_->ok()) return false;
    far_ = &wireguard_->far();
    if (!wireguard_->route_out().ok()) return false;
    lan_address_ = rig::kFarIp4;
    tunnel_resolver_ = rig::kTunnelFar4;
    tunnel_name_ = rig::kTestName;
    tunnel_answer_ = rig::kTunnelFar4;
    flows_ = rig::WireguardFarEnd::tunnel_flows();
    tunnel_rx_ = [this] { return wireguard_->rx_bytes(); };
    json dns = json::array();
    for (const auto& address : dns_servers()) dns.push_back(address);
    write_answer(wireguard_->connect_answer("192.168.77.2:51820", R"(["0.0.0.0/0","::/0"])", dns.dump()));
    return true;
  }

  bool openvpn_far_end() {
    const auto peer = dir_ / "peer";
    fs::create_directories(peer);
    openvpn_far_.emplace(server::far_end());
    far_ = &*openvpn_far_;
    server::prepare(peer);
    if (::testing::Test::HasFatalFailure()) return false;
    lan_address_ = server::kServerAddress;  // the server's own address on the outside link
    tunnel_resolver_ = "10.8.0.1";
    tunnel_name_ = "probe.vpn.test";
    tunnel_answer_ = "10.8.0.1";
    openvpn_.emplace(*far_, peer, "main", "udp", 1194, server::Redirect::Def1, "", dns_servers());
    openvpn_->serve_dns();
    outside_.emplace(*far_);
    if (!outside_->ok()) return false;
    flows_ = server::tunnel_flows("udp", 1194);
    tunnel_rx_ = [this] { return far_->counters("tun0").rx_bytes; };
    write_answer(json{{"protocol", "openvpn"},
                  {"server", {{"id", 11}, {"host", "sg1.vpn.example.net"}, {"ip", server::kServerAddress},
                              {"label", "SG 1"}, {"online", true}, {"location_id", "sg-sin"}, {"country_code", "SG"}}},
                  {"port", {{"protocol", "udp"}, {"number", 1194}}},
                  {"profile", {{"ovpn", server::client_profile(peer, "udp", 1194)},
                               {"username", server::kUser},
                               {"password", server::kPassword}}}}.dump());
    return true;
  }

  void write_answer(const std::string& body) { vr_test::write_file(dir_ / "answers" / "1", "200\n" + body); }

  // A lookup of `name` answered with `answer`, carried by the tunnel.
  void expect_lookup(const std::string& name, const std::string& answer) {
    const auto before = tunnel_rx_();
    ++lookups_;
    const auto got = looked_up(name);
    if (got == answer) ++answered_;
    EXPECT_EQ(got, answer) << name << "\n" << vr_test::read_file("/etc/resolv.conf");
    EXPECT_GT(tunnel_rx_(), before) << name;
  }

  fs::path dir_;
  std::optional<rig::WireguardFarEnd> wireguard_;
  std::optional<vr_test::FarEnd> openvpn_far_;
  std::optional<server::Server> openvpn_;
  std::optional<leak::Outside> outside_;
  const vr_test::FarEnd* far_ = nullptr;
  std::string lan_address_, tunnel_resolver_, tunnel_name_, tunnel_answer_;
  std::vector<leak::TunnelFlow> flows_;
  std::function<std::uint64_t()> tunnel_rx_;
  std::optional<vr_test::Running> public_, lan_;
  std::optional<leak::Capture> capture_;
  std::optional<vr_test::Standin> standin_;
  int lookups_ = 0, answered_ = 0;
};

// Connected, the host's resolver names only servers the tunnel carries: the tunnel's own, or the
// public resolvers when none is given or the one given lies on the outside link's network. Not
// one frame leaves in plain, lookups are answered through the tunnel; a resolv.conf rewritten by
// another program is taken back at once and is the one left after the disconnect.
TEST_P(DnsLeakRealPeer, NoLookupLeavesOutsideTheTunnel) {
  const Scenario& scenario = GetParam();
  if (!enter()) return;
  const std::string host_file = "nameserver " + lan_address_ + "\n";
  vr_test::write_file("/etc/resolv.conf", host_file);
  vr_test::DaemonProgram daemon(dir_, standin_->base_url(), {}, vr_test::Tunnels::Linux);
  ASSERT_TRUE(daemon.ready()) << daemon.process().err_so_far();
  const auto before = vr_test::HostState::now();
  vr_test::App subscriber(daemon.connect());
  subscriber.data({{"cmd", "subscribe"}});
  vr_test::App app(daemon.connect());
  app.data({{"cmd", "request_code"}, {"email", vr_test::kEmail}});
  app.data({{"cmd", "verify"}, {"email", vr_test::kEmail}, {"code", "246810"}});
  subscriber.status_until([](const json& s) { return s["signed_in"] == true; });
  EXPECT_EQ(app.data({{"cmd", "connect"}, {"location_id", "sg-sin"}}), json::object());
  const auto connected = subscriber.status_until([](const json& s) { return s["state"] == "connected"; }, 60s);
  ASSERT_FALSE(connected.is_null()) << daemon.process().err_so_far();
  const auto mark = capture_->mark();

  const bool own = scenario.dns == std::vector<std::string>{"tunnel"};
  const std::vector<std::string> expected = own ? std::vector{tunnel_resolver_} : std::vector<std::string>{"1.1.1.1", "8.8.8.8"};
  EXPECT_EQ(nameservers(vr_test::read_file("/etc/resolv.conf")), expected);
  const auto log = [&] { return daemon.process().err_so_far(); };
  if (!own) {
    EXPECT_NE(log().find("using public resolvers through the tunnel"), std::string::npos) << log();
    expect_lookup(kName, kPublicAnswer);
  } else {
    expect_lookup(tunnel_name_, tunnel_answer_);
  }
  if (scenario.dns == std::vector<std::string>{"lan"}) {
    EXPECT_NE(log().find("DNS server " + lan_address_ + " is reached by " + far_->near_link() + ", not the tunnel; left out"),
              std::string::npos)
        << log();
  }

  const std::string newcomer = "# a DHCP renewal\nnameserver " + lan_address_ + "\n";
  if (scenario.rewritten) {
    vr_test::write_file("/etc/resolv.conf", newcomer);
    EXPECT_TRUE(vr_test::eventually(
        [&] { return nameservers(vr_test::read_file("/etc/resolv.conf")) == expected; }, 2s))
        << vr_test::read_file("/etc/resolv.conf");
    EXPECT_NE(log().find("/etc/resolv.conf was replaced by another program"), std::string::npos) << log();
    expect_lookup(tunnel_name_, tunnel_answer_);
  }
  for (int i = 0; i < 3; ++i) expect_lookup(own ? tunnel_name_ : kName, own ? tunnel_answer_ : kPublicAnswer);
  EXPECT_EQ(subscriber.status_until([](const json& s) { return s["state"] != "connected"; }, 200ms), json());
  const auto plain = capture_->plain_since(mark);
  const auto summary = capture_->summary_since(mark, std::size_t(-1));
  EXPECT_EQ(plain, 0u) << summary;

  EXPECT_EQ(app.data({{"cmd", "disconnect"}}), json::object());
  subscriber.state_becomes("disconnected");
  EXPECT_EQ(vr_test::read_file("/etc/resolv.conf"), scenario.rewritten ? newcomer : host_file);
  if (!scenario.rewritten) {
    EXPECT_EQ(vr_test::HostState::now(), before);
  }
  EXPECT_FALSE(fs::exists(daemon.state_dir() / "resolv.conf.backup"));
  capture_->stop();
  EXPECT_EQ(capture_->dropped(), 0u);
  if (const char* figures = std::getenv("VR_FIGURES_FILE")) {
    std::ofstream(figures, std::ios::app) << "scenario=" << scenario.name
                                          << " plain_dns_frames=" << vr_test::resolv_rewriter::dns_frames(summary)
                                          << " plain_frames=" << plain << " lookups_answered=" << answered_ << "/"
                                          << lookups_ << " passed=" << !::testing::Test::HasFailure() << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DnsLeakRealPeer, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

class DnsRewriterRealPeer : public DnsLeakRealPeer {};

const Scenario kRewriterScenarios[] = {
    {"Wireguard", Protocol::Wireguard, {"tunnel"}, true},
    {"Openvpn", Protocol::Openvpn, {"tunnel"}, true},
};

// A program that rewrites /etc/resolv.conf once a second is held back or reported, and the host
// keeps its last file.
TEST_P(DnsRewriterRealPeer, ARewriterEverySecondIsHeldBackOrReported) {
  if (!enter()) return;
  vr_test::write_file("/etc/resolv.conf", "nameserver " + lan_address_ + "\n");
  vr_test::DaemonProgram daemon(dir_, standin_->base_url(), {}, vr_test::Tunnels::Linux);
  ASSERT_TRUE(daemon.ready()) << daemon.process().err_so_far();
  vr_test::App app(daemon.connect());
  app.data({{"cmd", "request_code"}, {"email", vr_test::kEmail}});
  app.data({{"cmd", "verify"}, {"email", vr_test::kEmail}, {"code", "246810"}});
  EXPECT_EQ(app.data({{"cmd", "connect"}, {"location_id", "sg-sin"}}), json::object());
  ASSERT_TRUE(vr_test::eventually([&] { return app.data({{"cmd", "status"}})["state"] == "connected"; }, 60s))
      << daemon.process().err_so_far();
  const auto counts = vr_test::resolv_rewriter::hold_back({app, *capture_, lan_address_, {tunnel_resolver_},
                                                           daemon.state_dir(), tunnel_name_,
                                                           [&] { expect_lookup(tunnel_name_, tunnel_answer_); },
                                                           [&] { return daemon.process().err_so_far(); }});
  if (const char* figures = std::getenv("VR_FIGURES_FILE")) {
    std::ofstream(figures, std::ios::app) << "rewriter=" << GetParam().name << " lookups=" << counts.lookups
                                          << " plain=" << counts.plain << " plain_unreported="
                                          << counts.plain_unreported << " reported=" << counts.reported << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, DnsRewriterRealPeer, ::testing::ValuesIn(kRewriterScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
