// The whole product over IKEv2, inside the sandbox: the real `verrinvpnd run` (no fake tunnel)
// against the service stand-in, whose connect answers hand out the IKEv2 profile of a real
// strongSwan responder, with the host's charon beside the daemon (charon_rig.hpp).
#include "charon_rig.hpp"
#include "e2e_fixture.hpp"
#include "install.hpp"
#include "leak_capture.hpp"
#include "resolv_rewriter.hpp"
#include "resolver.hpp"
#include "sandbox.hpp"
#include "wg_rig.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using vr_test::CharonRig;


std::string ip_out(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return vr_test::run_program(argv).out;
}

std::string ikev2_answer() {
  const json answer = {
      {"protocol", "ikev2"},
      {"server",
       {{"id", 11}, {"host", CharonRig::kIdentity}, {"ip", CharonRig::kServer}, {"label", "IKE test"},
        {"online", true}, {"location_id", "sg-sin"}, {"country_code", "SG"}}},
      {"profile",
       {{"server_address", CharonRig::kServer},
        {"remote_id", CharonRig::kIdentity},
        {"local_id", CharonRig::kUser},
        {"username", CharonRig::kUser},
        {"password", CharonRig::kPassword}}}};
  return "200\n" + answer.dump() + "\n";
}

// `verrinvpnd run` on the real Linux backends, its folders in the sandbox; the runtime folder is
// the default one, which the installed strongSwan drop-in names.
vr_test::Running start_daemon(const fs::path& dir, const std::string& api, const std::string& log = "info",
                              const std::string& never_asked = "wireguard,openvpn") {
  return vr_test::start_program(
      {vr_test::kDaemonProgram, "run", "--no-group", "--socket", (dir / "verrinvpn.sock").string(), "--state-dir",
       (dir / "state").string(), "--api", api},
      {{"VR_LOG", log},
       {"VR_RUNTIME_DIR", "/run/verrinvpn"},
       {"VR_UPDATE_DIR", (dir / "updates").string()},
       {"VR_STATE_DIR", vr_test::state_dir().string()},
       {"VR_SOCKET", std::nullopt},
       {"VR_API_BASE_URL", std::nullopt},
       {"VR_TEST_EXCLUDE", never_asked},
       {"VR_FAKE_VERSION", std::nullopt}});
}

struct HostState {
  std::string sas, conns, link, rules4, rules6, resolv;
  std::vector<std::string> secrets;
  friend bool operator==(const HostState&, const HostState&) = default;
};

HostState host_state(const CharonRig& rig) {
  return {rig.host_sas(),
          rig.swanctl_host({"--list-conns"}).out,
          fs::exists("/sys/class/net/vrike0") ? "vrike0" : "",
          ip_out({"-4", "rule", "show"}),
          ip_out({"-6", "rule", "show"}),
          vr_test::read_file("/etc/resolv.conf"),
          CharonRig::host_shared_ids()};
}

// The charons, the stand-in handing out the responder's profile, and the daemon with an app
// signed in and a subscriber to its status. Inside the sandbox, after CharonRig::missing().
// `never_asked`: the protocols the daemon never asks the service for (IKEv2 alone by default).
struct Product {
  explicit Product(const std::string& log = "info", const CharonRig::Options& options = {},
                   std::string never_asked = "wireguard,openvpn")
      : rig((vr_test::script_dummy_as_tuntap(), vr_daemon::install::strongswan_dropin()), options),
        never_asked(std::move(never_asked)),
        dir(answers_dir()),
        clean(host_state(rig)),
        standin(dir, {"--connect-answers", (dir / "answers").string()}),
        daemon(start(log)),
        subscriber(client()),
        app(client()) {
    subscriber.data({{"cmd", "subscribe"}});
    app.data({{"cmd", "request_code"}, {"email", vr_test::kEmail}});
    app.data({{"cmd", "verify"}, {"email", vr_test::kEmail}, {"code", "246-810"}});
    subscriber.status_until([](const json& s) { return s["signed_in"] == true; });
  }

  static fs::path answers_dir() {
    const auto dir = vr_test::scratch() / "e2e";
    fs::create_directories(dir / "answers");
    vr_test::write_file(dir / "answers" / "1", ikev2_answer());
    return dir;
  }
  std::string socket() const { return (dir / "verrinvpn.sock").string(); }
  vr_test::Running start(const std::string& log) {
    auto running = start_daemon(dir, standin.base_url(), log, never_asked);
    if (!vr_test::eventually([&] { return vr_test::DaemonProgram::answers(socket()); }, 20s)) {
      ADD_FAILURE() << "the daemon did not start: " << running.err_so_far();
    }
    return running;
  }
  vr_test::Client client() const { return vr_test::Client::connect(socket()); }

  CharonRig rig;
  std::string never_asked;
  fs::path dir;
  HostState clean;  // before the daemon's first start
  vr_test::Standin standin;
  vr_test::Running daemon;
  vr_test::App subscriber;
  vr_test::App app;
};

TEST(Ikev2EndToEndRealPeer, ConnectTrafficDisconnectAndCrashRecovery) {
  if (!vr_test::in_sandbox()) return;
  if (auto why = CharonRig::missing()) return vr_test::skip(*why);
  Product p;
  auto& rig = p.rig;

  std::string ca_list;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(p.app.data({{"cmd", "connect"}, {"location_id", "sg-sin"}}), json::object());
    const auto connected = p.subscriber.status_until(
        [](const json& s) { return s["state"] == "connected" || s["state"] == "error"; }, 40s);
    ASSERT_EQ(connected["state"], "connected") << connected.dump() << "\n" << p.daemon.err_so_far() << rig.host_log();
    EXPECT_EQ(connected["protocol"], "ikev2");
    EXPECT_NE(rig.host_sas().find("ESTABLISHED"), std::string::npos);
    EXPECT_NE(vr_test::read_file("/etc/resolv.conf").find(CharonRig::kPushedDns), std::string::npos);

    // Traffic through the tunnel moves the SA's counters on the responder's side.
    const auto before = rig.responder_sas();
    EXPECT_EQ(vr_test::run_program({"ping", "-c", "2", "-i", "0.2", "-W", "2", CharonRig::kInside}).exit_code, 0);
    EXPECT_NE(rig.responder_sas(), before);

    const auto cas = rig.host_cas();
    if (round == 0) ca_list = cas;
    EXPECT_EQ(cas, ca_list) << "a second connect loaded the CAs again";

    EXPECT_EQ(p.app.data({{"cmd", "disconnect"}}), json::object());
    p.subscriber.state_becomes("disconnected");
    EXPECT_TRUE(vr_test::eventually([&] { return host_state(rig) == p.clean; }, 10s));
    EXPECT_EQ(host_state(rig), p.clean);
  }

  // A daemon killed while connected: the next start clears what it left.
  EXPECT_EQ(p.app.data({{"cmd", "connect"}, {"location_id", "sg-sin"}}), json::object());
  ASSERT_EQ(p.subscriber.state_becomes("connected")["protocol"], "ikev2");
  ::kill(p.daemon.pid(), SIGKILL);
  p.daemon.wait();
  EXPECT_FALSE(host_state(rig) == p.clean);
  auto again = p.start("info");
  EXPECT_EQ(host_state(rig), p.clean) << again.err_so_far();
  ::kill(again.pid(), SIGTERM);
  again.wait();
}

// A tunnel that carries less than everything, or that stops carrying, is never "connected"
// for long: against a responder that narrows the traffic selectors of either side, one that goes
// silent for 30 s, a host whose resolv.conf cannot be written or whose charon lost its table-220
// rule (the next protocol connects), and the routing tables flushed by other software, with ways
// out in plain of both families on the outside link, which counts every plain frame while the
// status says connected.
// Repeated by hand (--gtest_repeat), each run appends what it saw to the file VR_FIGURES_OUT
// names, when set: the sandbox's parent shows a passing copy's output to no one.
void figure(const std::string& line) {
  if (const char* out = std::getenv("VR_FIGURES_OUT")) {
    std::ofstream(out, std::ios::app) << line << "\n";
  }
}

struct Ikev2Scenario {
  const char* name;
  CharonRig::Options responder;
  // Runs once the connect request went out: the scenario's chaos and what the status must show.
  void (*run)(struct Ikev2Scene& scene);
  // Runs before the connect request, if given: what the host is like when the user connects.
  void (*before_connect)(struct Ikev2Scene& scene) = nullptr;
  // The protocols the daemon never asks for.
  const char* never_asked = "wireguard,openvpn";
};

struct Ikev2Scene {
  explicit Ikev2Scene(const Ikev2Scenario& scenario)
      : product("info", scenario.responder, scenario.never_asked), outside(product.rig.far()),
        capture(product.rig.far().near_link(), CharonRig::tunnel_flows()) {}

  std::string state() { return product.app.data({{"cmd", "status"}})["state"].get<std::string>(); }
  std::string log() const { return product.daemon.err_so_far(); }

  // Sends traffic of every kind to the outside addresses of both families (IPv4 goes through the
  // SA), one probe after another, while the status says connected, until it says something else
  // or `limit` passes; adds to `plain` the plain frames of the probes that began and ended while
  // it said connected (`summary` shows them). The state it left for ("connected" if it never did).
  std::string traffic_while_connected(std::chrono::seconds limit, std::size_t& plain) {
    namespace leak = vr_test::leak;
    const std::function<bool()> probes[] = {
        [] { return leak::ping(leak::kOutside4, 1); }, [] { return leak::udp(leak::kOutside4); },
        [] { return leak::tcp(leak::kOutside4); },     [] { return leak::lookup(leak::kOutside4); },
        [] { return leak::ping(leak::kOutside6, 1); }, [] { return leak::udp(leak::kOutside6); },
        [] { return leak::tcp(leak::kOutside6); },     [] { return leak::lookup(leak::kOutside6); },
    };
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string now = state();
    for (std::size_t i = 0; now == "connected" && std::chrono::steady_clock::now() < until; ++i) {
      const auto before = capture.mark();
      (void)probes[i % std::size(probes)]();
      now = state();
      if (now != "connected") break;
      if (const auto seen = capture.plain_since(before)) plain += seen, summary += capture.summary_since(before);
    }
    return now;
  }

  // The states the status shows until one that `done` accepts or `limit` passes; that last one
  // (null when none came).
  json states_until(std::vector<std::string>& states, const std::function<bool(const json&)>& done,
                    std::chrono::seconds limit) {
    return product.subscriber.status_until(
        [&](const json& s) {
          states.push_back(s["state"].get<std::string>());
          return done(s);
        },
        limit);
  }

  Product product;
  vr_test::leak::Outside outside;
  vr_test::leak::Capture capture;
  std::string summary;
  // A WireGuard server to fall back to, for the scenarios that make one.
  std::optional<vr_test::rig::WireguardFarEnd> wireguard;
};

// The attempt fails as a set-up failure whose log line holds `failure`, and the next request
// leaves IKEv2 out (the service then offers nothing): never connected.
void fails_as_setup(Ikev2Scene& scene, const char* what, const std::string& failure) {
  std::vector<std::string> states;
  const auto settled = scene.states_until(states, [](const json& s) { return s["state"] == "error"; }, 40s);
  EXPECT_EQ(std::count(states.begin(), states.end(), "connected"), 0) << scene.log();
  EXPECT_FALSE(settled.is_null()) << scene.log();
  EXPECT_EQ(settled["reason"], "no_protocol") << settled.dump();
  EXPECT_NE(scene.log().find("with ikev2-strongswan failed after"), std::string::npos) << scene.log();
  EXPECT_NE(scene.log().find("setup failed: " + failure), std::string::npos)
      << scene.log() << "host:\n" << scene.product.rig.host_log() << "responder:\n" << scene.product.rig.responder_log();
  const auto bodies = scene.product.standin.wait_for_bodies("POST", "/services/501/connect", 2);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["exclude_protocols"], json::parse(R"(["wireguard","ikev2","openvpn"])"));
  figure(fmt::format("{}: states {}, {} plain frames in all (never connected)", what, json(states).dump(),
                     scene.capture.plain_since(0)));
}

void narrowed_selectors(Ikev2Scene& scene) {
  fails_as_setup(scene, "narrowed", "the server narrowed the traffic selectors to [10.124.0.0/24], not all of 0.0.0.0/0");
}

// Only TCP from the client's address would pass: DNS, UDP and ICMP would have no way through.
void client_selectors_narrowed(Ikev2Scene& scene) {
  fails_as_setup(scene, "client narrowed", "the server narrowed the client's traffic selectors to [10.123.0.");
  EXPECT_NE(scene.log().find("[tcp]"), std::string::npos) << scene.log();
}

// A resolv.conf that cannot be written: connected, every lookup would go to the host's resolver.
void read_only_etc(Ikev2Scene&) {
  ASSERT_EQ(::mount("/etc", "/etc", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
}

void dns_set_up_fails(Ikev2Scene& scene) {
  fails_as_setup(scene, "read-only resolv.conf", "dns: ");
  EXPECT_EQ(::umount2("/etc", MNT_DETACH), 0);
}

// charon adds its table-220 rule only when it starts; the service's next offer is WireGuard.
void rule_220_gone_and_wireguard_offered(Ikev2Scene& scene) {
  vr_test::real_ip({"rule", "del", "table", "220"});
  auto& wireguard = scene.wireguard.emplace();
  ASSERT_TRUE(wireguard.ok());
  const auto folder = vr_test::scratch() / "e2e" / "answers" / "ikev2,openvpn";
  fs::create_directories(folder);
  vr_test::write_file(folder / "1", "200\n" + wireguard.connect_answer() + "\n");
}

void falls_back_to_wireguard(Ikev2Scene& scene) {
  std::vector<std::string> states;
  const auto connected = scene.states_until(
      states, [](const json& s) { return s["state"] == "connected" || s["state"] == "error"; }, 60s);
  ASSERT_FALSE(connected.is_null()) << scene.log();
  ASSERT_EQ(connected["state"], "connected") << connected.dump() << scene.log();
  EXPECT_EQ(connected["protocol"], "wireguard") << scene.log();
  EXPECT_EQ(std::count(states.begin(), states.end(), "connected"), 1) << json(states).dump();
  EXPECT_NE(scene.log().find("setup failed: strongSwan's routing rule (table 220) is missing"), std::string::npos)
      << scene.log();
  const auto bodies = scene.product.standin.wait_for_bodies("POST", "/services/501/connect", 2);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["exclude_protocols"], json::parse(R"(["ikev2","openvpn"])"));
  // The tunnel that came up carries traffic, and nothing leaves in plain beside it.
  const auto before = scene.wireguard->rx_bytes();
  std::size_t plain = 0;
  EXPECT_EQ(scene.traffic_while_connected(6s, plain), "connected") << scene.log();
  EXPECT_EQ(plain, 0u) << scene.summary;
  EXPECT_GT(scene.wireguard->rx_bytes(), before);
  figure(fmt::format("rule 220 missing: states {}, connected over {}, {} plain frames while connected",
                     json(states).dump(), connected["protocol"].get<std::string>(), plain));
  EXPECT_EQ(scene.product.app.data({{"cmd", "disconnect"}}), json::object());
  scene.product.subscriber.state_becomes("disconnected");
}

// The server silent for 30 s, then back: reasserting soon after it went, connected again within
// seconds of its return, through a new SA that carries traffic.
void silent_responder_back(Ikev2Scene& scene) {
  ASSERT_EQ(scene.product.subscriber.state_becomes("connected")["protocol"], "ikev2");
  std::size_t plain = 0;
  EXPECT_EQ(scene.traffic_while_connected(3s, plain), "connected");
  scene.product.rig.freeze_responder(true);
  const auto frozen = std::chrono::steady_clock::now();
  const auto left_for = scene.traffic_while_connected(28s, plain);
  const auto took = std::chrono::steady_clock::now() - frozen;
  // charon's liveness check goes out after 10 s without a packet; 10 s unanswered is enough.
  EXPECT_EQ(left_for, "reasserting") << scene.log();
  EXPECT_EQ(scene.log().find("taken over"), std::string::npos) << scene.log();
  EXPECT_NE(scene.log().find("ikev2: the server has not answered for 10s; initiating a new IKE SA beside the silent one"),
            std::string::npos)
      << scene.log();
  std::this_thread::sleep_until(frozen + 30s);
  scene.product.rig.freeze_responder(false);
  const auto back = std::chrono::steady_clock::now();
  std::string again;
  vr_test::eventually([&] { return (again = scene.state()) != "reasserting"; }, 30s);
  const auto after = std::chrono::steady_clock::now() - back;
  ASSERT_EQ(again, "connected") << scene.log() << scene.product.rig.host_log();
  EXPECT_LT(after, 15s);
  // Through the new SA: the responder's counters move.
  const auto before = scene.product.rig.responder_sas();
  EXPECT_EQ(vr_test::run_program({"ping", "-c", "2", "-i", "0.2", "-W", "2", CharonRig::kInside}).exit_code, 0);
  EXPECT_NE(scene.product.rig.responder_sas(), before);
  EXPECT_EQ(scene.traffic_while_connected(4s, plain), "connected");
  EXPECT_EQ(plain, 0u) << scene.summary;
  figure(fmt::format("silent: left connected for {} after {:.1f} s, back 30 s after; connected again {:.1f} s after "
                     "its return; {} plain frames while connected",
                     left_for, std::chrono::duration<double>(took).count(),
                     std::chrono::duration<double>(after).count(), plain));
  EXPECT_EQ(scene.product.app.data({{"cmd", "disconnect"}}), json::object());
  scene.product.subscriber.state_becomes("disconnected");
}

// Other software takes table 220's routes into the tunnel away (`what` runs `ip` with `args`):
// the next health look ends the tunnel as lost, and nothing leaves in plain while the status still
// says connected after that look (one health interval, and the look itself, which reads the
// routing and asks charon: a loaded machine may take a second for it). charon may put its
// default route back before the look, without the route that keeps the server out of ipsec0:
// the look then finds charon's own packets going into the tunnel.
void table_220_emptied(Ikev2Scene& scene, const char* what, std::vector<std::string> args) {
  ASSERT_EQ(scene.product.subscriber.state_becomes("connected")["protocol"], "ikev2");
  args.insert(args.begin(), "/sbin/ip");
  const auto done = vr_test::run_program(args);
  ASSERT_EQ(done.exit_code, 0) << done.err;
  const auto disturbed = std::chrono::steady_clock::now();
  std::size_t early = 0, plain = 0;
  (void)scene.traffic_while_connected(4s, early);
  const auto left_for = scene.traffic_while_connected(10s, plain);
  const auto after = std::chrono::steady_clock::now() - disturbed;
  EXPECT_EQ(left_for, "error") << scene.log();
  EXPECT_EQ(plain, 0u) << scene.summary;
  EXPECT_LT(after, 10s);  // seen: 1.5-4.2 s; room for sanitizers on two busy cores
  EXPECT_EQ(scene.product.app.data({{"cmd", "status"}})["reason"], "tunnel_lost");
  const bool leaked = scene.log().find("would leave outside the tunnel (strongSwan's table 220 does not route it in); "
                                       "ending the tunnel") != std::string::npos;
  const bool looped = scene.log().find(fmt::format("the server's own packets to {} would go into the tunnel by ipsec0 "
                                                   "(strongSwan's table 220 does not route them around it); ending "
                                                   "the tunnel",
                                                   CharonRig::kServer)) != std::string::npos;
  EXPECT_TRUE(leaked || looped) << scene.log();
  figure(fmt::format("{}: left connected for {} {:.1f} s after ({}); {} plain frames while connected within the "
                     "first 4 s, {} after",
                     what, left_for, std::chrono::duration<double>(after).count(),
                     looped ? "the server routed into ipsec0" : "a leak", early, plain));
}

void table_220_flushed(Ikev2Scene& scene) {
  table_220_emptied(scene, "table 220 flushed", {"-4", "route", "flush", "table", "220"});
}

// With kernel-libipsec, the kernel drops the routes by the device with it.
void ipsec0_down(Ikev2Scene& scene) { table_220_emptied(scene, "ipsec0 down", {"link", "set", "ipsec0", "down"}); }

void ipv6_table_flushed(Ikev2Scene& scene) {
  ASSERT_EQ(scene.product.subscriber.state_becomes("connected")["protocol"], "ikev2");
  const auto mark = scene.capture.mark();
  ASSERT_EQ(vr_test::run_program({"/sbin/ip", "-6", "route", "flush", "table", "51820"}).exit_code, 0);
  // Health puts the block's route back before anything is sent.
  EXPECT_TRUE(vr_test::eventually(
      [] { return ip_out({"-6", "route", "show", "table", "51820"}).find("unreachable") != std::string::npos; }, 10s))
      << scene.log();
  std::size_t plain = 0;
  EXPECT_EQ(scene.traffic_while_connected(4s, plain), "connected") << scene.log();
  // From the flush on, the whole time said connected.
  EXPECT_EQ(scene.capture.plain_since(mark), 0u) << scene.capture.summary_since(mark);
  EXPECT_EQ(scene.state(), "connected");
  figure(fmt::format("flushed: {} plain frames while connected", scene.capture.plain_since(mark)));
  EXPECT_EQ(scene.product.app.data({{"cmd", "disconnect"}}), json::object());
  scene.product.subscriber.state_becomes("disconnected");
}

class Ikev2LeakEndToEndRealPeer : public testing::TestWithParam<Ikev2Scenario> {};

TEST_P(Ikev2LeakEndToEndRealPeer, NothingLeavesInPlainWhileTheStatusSaysConnected) {
  if (!vr_test::in_sandbox()) return;
  if (auto why = CharonRig::missing()) return vr_test::skip(*why);
  // The connect after IKEv2 is left out: no other protocol is offered.
  fs::create_directories(vr_test::scratch() / "e2e" / "answers" / "wireguard,ikev2,openvpn");
  vr_test::write_file(vr_test::scratch() / "e2e" / "answers" / "wireguard,ikev2,openvpn" / "1",
                      "409\n{\"error\":\"no_protocol\",\"message_id\":\"Tidak ada\",\"message_en\":\"None\"}\n");
  Ikev2Scene scene(GetParam());
  ASSERT_TRUE(scene.outside.ok());
  // The responder's side of what it grants is an address of its own, as the server's network.
  vr_test::real_ip({"-n", scene.product.rig.far().name(), "addr", "add", "10.124.0.1/32", "dev", "lo"});
  if (GetParam().before_connect != nullptr) GetParam().before_connect(scene);
  if (testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(scene.product.app.data({{"cmd", "connect"}, {"location_id", "sg-sin"}}), json::object());
  GetParam().run(scene);
  EXPECT_EQ(scene.capture.dropped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, Ikev2LeakEndToEndRealPeer,
    testing::Values(Ikev2Scenario{"NarrowedSelectors", {.granted = "10.124.0.0/24"}, narrowed_selectors},
                    Ikev2Scenario{"ClientSelectorsNarrowed", {.client_granted = "dynamic[tcp]"},
                                  client_selectors_narrowed},
                    Ikev2Scenario{"ReadOnlyResolvConf", {}, dns_set_up_fails, read_only_etc},
                    Ikev2Scenario{"Rule220MissingAtConnect", {}, falls_back_to_wireguard,
                                  rule_220_gone_and_wireguard_offered, "openvpn"},
                    Ikev2Scenario{"SilentResponderBackAfter30s", {}, silent_responder_back},
                    Ikev2Scenario{"Table220Flushed", {}, table_220_flushed},
                    Ikev2Scenario{"Ipsec0Down", {}, ipsec0_down},
                    // IPv6 ends at the block alone.
                    Ikev2Scenario{"Ipv6BlockTableFlushed", {.ipv6_pool = false}, ipv6_table_flushed}),
    [](const testing::TestParamInfo<Ikev2Scenario>& info) { return std::string(info.param.name); });

// The DNS servers a responder pushes, judged by the kernel once the tunnel stands: its own
// address (the resolver listening on the server's public address, reached around the tunnel by
// charon's `throw` route) is left out, and so is a pool without DNS, for the public resolvers
// through the tunnel; a resolver on the outside link's network that the tunnel carries is kept.
// Each resolver lives in the far end and answers with an address of its own, so the answer tells
// who was asked; the capture on the outside link counts every plain frame while connected. A
// resolv.conf that another program rewrites while connected (naming the server's resolver, in
// plain) is the tunnel's again by the next health look, and the newcomer's after the disconnect.
namespace ikev2_dns {

constexpr const char* kName = "dns.verrinvpn.test";
constexpr const char* kPublicAnswer = "198.18.0.1";
constexpr const char* kLanAnswer = "198.18.0.99";
constexpr const char* kServerAnswer = "198.18.0.2";
const std::vector<std::string> kPublic = {"1.1.1.1", "8.8.8.8"};

struct Case {
  const char* name;
  std::string pushed;  // the responder's pool's DNS server, "" for none
  std::vector<std::string> nameservers;  // what /etc/resolv.conf names while connected
  const char* answer;
  bool rewritten;       // another program writes /etc/resolv.conf while connected
  std::string warning;  // a WARN the daemon logs at the connect, if any
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"ServersOwnAddressPushed", CharonRig::kServer, kPublic, kPublicAnswer, false,
     fmt::format("ikev2: DNS server {} is reached by vike-near, not the tunnel; left out", CharonRig::kServer)},
    {"LanResolverPushed", CharonRig::kPushedDns, {CharonRig::kPushedDns}, kLanAnswer, false, ""},
    {"NoDnsPushed", "", kPublic, kPublicAnswer, false, "ikev2: the server pushed no DNS"},
    {"ResolvConfRewrittenWhileConnected", CharonRig::kPushedDns, {CharonRig::kPushedDns}, kLanAnswer, true, ""},
};

class Ikev2DnsEndToEndRealPeer : public testing::TestWithParam<Case> {};

TEST_P(Ikev2DnsEndToEndRealPeer, LookupsGoThroughTheTunnelOnly) {
  if (!vr_test::in_sandbox()) return;
  if (auto why = CharonRig::missing()) return vr_test::skip(*why);
  if (!fs::exists("/usr/sbin/dnsmasq")) return vr_test::skip("/usr/sbin/dnsmasq is missing");
  const Case& row = GetParam();
  Product p("info", {.pushed_dns = row.pushed});
  const auto& far = p.rig.far();
  vr_test::leak::Outside outside(far);
  ASSERT_TRUE(outside.ok());
  for (const char* address : {"1.1.1.1/32", "8.8.8.8/32"}) {
    vr_test::real_ip({"-n", far.name(), "addr", "add", address, "dev", "lo"});
  }
  const std::string lan_resolver = std::string(CharonRig::kPushedDns) + "/24";
  vr_test::real_ip({"-n", far.name(), "addr", "add", lan_resolver, "dev", far.far_link()});
  namespace resolver = vr_test::resolver;
  const auto pub = resolver::dnsmasq(far, kPublic, kName, kPublicAnswer, "/run/dnsmasq-public.pid");
  const auto lan = resolver::dnsmasq(far, {CharonRig::kPushedDns}, kName, kLanAnswer, "/run/dnsmasq-lan.pid");
  const auto own = resolver::dnsmasq(far, {CharonRig::kServer}, kName, kServerAnswer, "/run/dnsmasq-server.pid");
  vr_test::leak::Capture capture(far.near_link(), CharonRig::tunnel_flows());
  // The host's own resolver, reached in plain: the server's.
  const std::string host_file = std::string("nameserver ") + CharonRig::kServer + "\n";
  vr_test::write_file("/etc/resolv.conf", host_file);
  ASSERT_FALSE(testing::Test::HasFailure());

  EXPECT_EQ(p.app.data({{"cmd", "connect"}, {"location_id", "sg-sin"}}), json::object());
  const auto connected = p.subscriber.status_until(
      [](const json& s) { return s["state"] == "connected" || s["state"] == "error"; }, 40s);
  const auto log = [&] { return p.daemon.err_so_far(); };
  ASSERT_EQ(connected["state"], "connected") << connected.dump() << log() << p.rig.host_log();
  const auto mark = capture.mark();
  EXPECT_EQ(resolver::nameservers(vr_test::read_file("/etc/resolv.conf")), row.nameservers);
  if (!row.warning.empty()) {
    EXPECT_NE(log().find(row.warning), std::string::npos) << log();
  }

  int lookups = 0, answered = 0;
  const auto look_up = [&] {
    const auto before = far.counters("ipsec0").rx_bytes;
    ++lookups;
    const auto got = resolver::looked_up(kName);
    if (got == row.answer) ++answered;
    EXPECT_EQ(got, row.answer) << vr_test::read_file("/etc/resolv.conf");
    EXPECT_GT(far.counters("ipsec0").rx_bytes, before) << "not through the tunnel";
  };
  look_up();
  std::string rewrite;
  const std::string newcomer = host_file + "# a DHCP renewal\n";
  if (row.rewritten) {
    vr_test::write_file("/etc/resolv.conf", newcomer);
    const auto written = std::chrono::steady_clock::now();
    EXPECT_TRUE(vr_test::eventually(
        [&] { return resolver::nameservers(vr_test::read_file("/etc/resolv.conf")) == row.nameservers; }, 10s))
        << vr_test::read_file("/etc/resolv.conf");
    rewrite = fmt::format(", the tunnel's resolv.conf back {:.2f} s after the rewrite",
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count());
  }
  for (int i = 0; i < 4; ++i) look_up();
  EXPECT_EQ(p.subscriber.status_until([](const json& s) { return s["state"] != "connected"; }, 200ms), json());
  const auto plain = capture.plain_since(mark);
  EXPECT_EQ(plain, 0u) << capture.summary_since(mark);

  EXPECT_EQ(p.app.data({{"cmd", "disconnect"}}), json::object());
  p.subscriber.state_becomes("disconnected");
  EXPECT_EQ(vr_test::read_file("/etc/resolv.conf"), row.rewritten ? newcomer : host_file);
  EXPECT_FALSE(fs::exists(vr_test::state_dir() / "resolv.conf.backup"));
  capture.stop();
  EXPECT_EQ(capture.dropped(), 0u);
  figure(fmt::format("dns {}: {} plain frames while connected, {}/{} lookups answered through the tunnel{}", row.name,
                     plain, answered, lookups, rewrite));
}

INSTANTIATE_TEST_SUITE_P(Cases, Ikev2DnsEndToEndRealPeer, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A network manager's stand-in that names the server's resolver (reached in plain) in its own
// /etc/resolv.conf once a second, while the pushed LAN resolver is the tunnel's.
TEST(Ikev2DnsRewriterRealPeer, ARewriterEverySecondIsHeldBackOrReported) {
  if (!vr_test::in_sandbox()) return;
  if (auto why = CharonRig::missing()) return vr_test::skip(*why);
  if (!fs::exists("/usr/sbin/dnsmasq")) return vr_test::skip("/usr/sbin/dnsmasq is missing");
  Product p("info", {.pushed_dns = CharonRig::kPushedDns});
  const auto& far = p.rig.far();
  vr_test::leak::Outside outside(far);
  ASSERT_TRUE(outside.ok());
  vr_test::real_ip({"-n", far.name(), "addr", "add", std::string(CharonRig::kPushedDns) + "/24", "dev", far.far_link()});
  namespace resolver = vr_test::resolver;
  const auto lan = resolver::dnsmasq(far, {CharonRig::kPushedDns}, kName, kLanAnswer, "/run/dnsmasq-lan.pid");
  const auto own = resolver::dnsmasq(far, {CharonRig::kServer}, kName, kServerAnswer, "/run/dnsmasq-server.pid");
  vr_test::leak::Capture capture(far.near_link(), CharonRig::tunnel_flows());
  vr_test::write_file("/etc/resolv.conf", std::string("nameserver ") + CharonRig::kServer + "\n");
  ASSERT_FALSE(testing::Test::HasFailure());

  EXPECT_EQ(p.app.data({{"cmd", "connect"}, {"location_id", "sg-sin"}}), json::object());
  const auto connected = p.subscriber.status_until(
      [](const json& s) { return s["state"] == "connected" || s["state"] == "error"; }, 40s);
  ASSERT_EQ(connected["state"], "connected") << connected.dump() << p.daemon.err_so_far() << p.rig.host_log();
  const auto look_up = [&] {
    const auto before = far.counters("ipsec0").rx_bytes;
    EXPECT_EQ(resolver::looked_up(kName), kLanAnswer) << vr_test::read_file("/etc/resolv.conf");
    EXPECT_GT(far.counters("ipsec0").rx_bytes, before) << "not through the tunnel";
  };
  const auto counts = vr_test::resolv_rewriter::hold_back({p.app, capture, CharonRig::kServer,
                                                           {CharonRig::kPushedDns}, vr_test::state_dir(), kName,
                                                           look_up, [&] { return p.daemon.err_so_far(); }});
  capture.stop();
  EXPECT_EQ(capture.dropped(), 0u);
  figure(fmt::format("dns rewriter: {} lookups, {} plain, {} of them while the status said nothing, {} while it "
                     "said dns_elsewhere",
                     counts.lookups, counts.plain, counts.plain_unreported, counts.reported));
}

}  // namespace ikev2_dns

// Seconds since midnight of a log buffer line's UTC time stamp ("2026-01-02T03:04:05.678901Z ...").
double stamp(const std::string& line) {
  return std::stod(line.substr(11, 2)) * 3600 + std::stod(line.substr(14, 2)) * 60 + std::stod(line.substr(17, 9));
}

// The last log line that contains `text`, or "".
std::string last_line(const json& lines, const std::string& text) {
  std::string found;
  for (const auto& line : lines) {
    if (line.get<std::string>().find(text) != std::string::npos) found = line.get<std::string>();
  }
  return found;
}

// A harness run by hand, not part of the suite (the sandbox's copy reads the flag from the
// environment):
//   GTEST_ALSO_RUN_DISABLED_TESTS=1 VR_TIMINGS_OUT=/tmp/t.txt vr_daemon_tests --gtest_filter='*ConnectTimings'
// From the IPC connect request to the connected status, ten times: median, worst, and the shares
// of loading the CA certificates (from the worker's start of the backend to the count line) and
// of "initiate" (the backend's "established after").
TEST(Ikev2EndToEndRealPeer, DISABLED_ConnectTimings) {
  if (!vr_test::in_sandbox()) return;
  if (auto why = CharonRig::missing()) return vr_test::skip(*why);
  Product p("debug");
  auto& app = p.app;
  auto& subscriber = p.subscriber;

  std::vector<double> totals, cas, initiates;
  for (int round = 0; round < 10; ++round) {
    const auto started = std::chrono::steady_clock::now();
    app.data({{"cmd", "connect"}, {"location_id", "sg-sin"}});
    ASSERT_EQ(subscriber.state_becomes("connected")["protocol"], "ikev2");
    totals.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    const auto lines = app.data({{"cmd", "logs"}, {"lines", 200}})["lines"];
    const auto start_line = last_line(lines, "tunnel: starting ikev2-strongswan");
    const auto ca_line = last_line(lines, "CA certificates loaded into charon");
    const auto established = last_line(lines, "ikev2: established after ");
    ASSERT_FALSE(start_line.empty() || ca_line.empty() || established.empty()) << lines.dump();
    cas.push_back(stamp(ca_line) - stamp(start_line));
    initiates.push_back(std::stod(established.substr(established.find("after ") + 6)));
    app.data({{"cmd", "disconnect"}});
    subscriber.state_becomes("disconnected");
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const auto report = fmt::format(
      "connect request to connected, 10 runs: median {:.3f} s, worst {:.3f} s\n"
      "CA loading: median {:.3f} s, worst {:.3f} s\n"
      "initiate (established after): median {:.1f} s, worst {:.1f} s\n",
      median(totals), *std::max_element(totals.begin(), totals.end()), median(cas),
      *std::max_element(cas.begin(), cas.end()), median(initiates),
      *std::max_element(initiates.begin(), initiates.end()));
  std::fputs(report.c_str(), stdout);
  // The sandbox's parent shows a passing copy's output to no one: VR_TIMINGS_OUT names a file.
  if (const char* out = std::getenv("VR_TIMINGS_OUT")) vr_test::write_file(out, report);
  ::kill(p.daemon.pid(), SIGTERM);
  p.daemon.wait();
}

}  // namespace
