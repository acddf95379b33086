// The product end to end over a real WireGuard tunnel: `verrinvpnd run` with the Linux backends
// in the sandbox, the service stand-in answering connects from files, wireguard-go as the
// server. Signing in, connecting, traffic and DNS through the tunnel, and a host left as it was
// by a disconnect or by a kill and the next start; failing handshakes and the protocol
// exclusions they lead to. The handshake failures wait 12 s each; the tests run in parallel.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e_fixture.hpp"
#include "host_state.hpp"
#include "leak_timing.hpp"
#include "linux/wg.hpp"
#include "outside_change.hpp"
#include "sandbox.hpp"
#include "systemd_stand_ins.hpp"
#include "wg_rig.hpp"

namespace {

namespace fs = std::filesystem;
namespace rig = vr_test::rig;
namespace leak = vr_test::leak;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kEmail = "demo@example.com";

// The WireGuard backend the daemon picks on this host: kernel WireGuard where it is present.
std::string wireguard_backend() {
  return vr_tunnel::linux::LinuxWireguard::kernel_available() ? "wireguard-kernel" : "wireguard-userspace";
}

class WireguardEndToEndRealPeer : public ::testing::Test {
 protected:
  // The parent skips or reports; the copy in the sandbox gets the far end and the stand-in,
  // which holds its answers to `held` (a path below the API's) 20 s while hold_switch() exists.
  bool enter(const std::optional<std::string>& held = std::nullopt) {
    if (!rig::in_sandbox()) return false;
    // These runs are about WireGuard alone, on a host without openvpn to fall back to.
    vr_test::overlay("/usr/sbin");
    std::error_code ignored;
    fs::remove("/usr/sbin/openvpn", ignored);
    dir_ = vr_test::scratch() / "e2e";
    fs::create_directories(dir_ / "answers");
    far_.emplace();
    if (!far_->ok()) return false;
    answer(1, far_->connect_answer());
    std::vector<std::string> standin_args{"--connect-answers", (dir_ / "answers").string()};
    if (held) standin_args.insert(standin_args.end(), {"--hold", *held + "=20000", "--hold-switch", hold_switch()});
    standin_.emplace(dir_, std::move(standin_args));
    return !standin_->base_url().empty();
  }
  std::string hold_switch() const { return (dir_ / "hold").string(); }

  // The stand-in's answer to the `n`-th connect request (of `folder` under the answers).
  void answer(int n, const std::string& body, unsigned status = 200, const std::string& folder = "") {
    fs::create_directories(dir_ / "answers" / folder);
    vr_test::write_file(dir_ / "answers" / folder / std::to_string(n), std::to_string(status) + "\n" + body);
  }

  void start_daemon() {
    daemon_.emplace(dir_, standin_->base_url(), std::vector<std::string>{}, vr_test::Tunnels::Linux);
    ASSERT_TRUE(daemon_->ready()) << daemon_->process().err_so_far();
  }

  // Signed in and subscribed: the app to make requests with, the subscriber to watch.
  void sign_in() {
    app_.emplace(daemon_->connect());
    subscriber_.emplace(daemon_->connect());
    subscriber_->data({{"cmd", "subscribe"}});
    app_->data({{"cmd", "request_code"}, {"email", kEmail}});
    app_->data({{"cmd", "verify"}, {"email", kEmail}, {"code", "246810"}});
    subscriber_->status_until([](const json& s) { return s["signed_in"] == true; });
  }

  json connect_and_wait(const std::string& state, std::chrono::milliseconds limit = 30s) {
    EXPECT_EQ(app_->data({{"cmd", "connect"}, {"location_id", "sg-sin"}}), json::object());
    auto status = subscriber_->status_until([&](const json& s) { return s["state"] == state; }, limit);
    EXPECT_FALSE(status.is_null()) << "the state did not become " << state << "\n" << daemon_->process().err_so_far();
    return status;
  }

  // The host's state before the connect of a daemon that was then killed with its tunnel up.
  vr_test::HostState connected_then_killed() {
    start_daemon();
    const vr_test::HostState before = vr_test::HostState::now();
    sign_in();
    connect_and_wait("connected");
    ::kill(daemon_->process().pid(), SIGKILL);
    daemon_->process().wait();
    return before;
  }

  void expect_traffic_through_the_tunnel() {
    const auto before = far_->rx_bytes();
    EXPECT_EQ(rig::sh("ping -c 2 -i 0.2 -W 2 10.77.0.1"), 0);
    EXPECT_EQ(rig::sh("ping -6 -c 2 -i 0.2 -W 2 fd00:77::1"), 0);
    EXPECT_GE(far_->rx_bytes(), before + 4 * 84);
  }

  fs::path dir_;
  std::optional<rig::WireguardFarEnd> far_;
  std::optional<vr_test::Standin> standin_;
  std::optional<vr_test::DaemonProgram> daemon_;
  std::optional<vr_test::App> app_, subscriber_;
};

TEST_F(WireguardEndToEndRealPeer, ConnectsCarriesTrafficAndDnsAndDisconnectsCleanly) {
  if (!enter()) return;
  start_daemon();
  const vr_test::HostState before = vr_test::HostState::now();
  sign_in();
  const auto connected = connect_and_wait("connected");
  EXPECT_EQ(connected["protocol"], "wireguard");
  EXPECT_EQ(connected["backends"], json::array({wireguard_backend()}));
  EXPECT_TRUE(fs::exists("/sys/class/net/vrwg0"));
  expect_traffic_through_the_tunnel();
  // File mode: the far end's dnsmasq answers through the tunnel.
  EXPECT_NE(rig::sh_out(std::string("getent hosts ") + rig::kTestName).find("10.77.0.1"), std::string::npos);
  ASSERT_TRUE(far_->start_iperf());
  EXPECT_EQ(rig::sh("iperf3 -c 10.77.0.1 -t 1"), 0);

  EXPECT_EQ(app_->data({{"cmd", "disconnect"}}), json::object());
  subscriber_->state_becomes("disconnected");
  EXPECT_EQ(vr_test::HostState::now(), before);
  EXPECT_FALSE(fs::exists(daemon_->state_dir() / "resolv.conf.backup"));
  EXPECT_EQ(vr_test::read_file("/proc/sys/net/ipv4/conf/all/src_valid_mark"), "1\n");
}

// With systemd-resolved running the tunnel's server becomes vrwg0's DNS there, and the host's
// resolv.conf (pointing at resolved's stub) is left alone.
TEST_F(WireguardEndToEndRealPeer, DnsThroughTheRealSystemdResolved) {
  if (auto why = rig::SystemdResolved::missing()) {
    vr_test::skip(*why);
    return;
  }
  if (!enter()) return;
  rig::SystemdResolved resolved;
  vr_test::write_file("/etc/resolv.conf", "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
  start_daemon();
  const vr_test::HostState before = vr_test::HostState::now();
  sign_in();
  connect_and_wait("connected");
  EXPECT_NE(rig::sh_out(std::string("getent hosts ") + rig::kTestName).find("10.77.0.1"), std::string::npos);
  EXPECT_EQ(vr_test::read_file("/etc/resolv.conf"), before.resolv);
  EXPECT_FALSE(fs::exists(daemon_->state_dir() / "resolv.conf.backup"));
  app_->data({{"cmd", "disconnect"}});
  subscriber_->state_becomes("disconnected");
  EXPECT_EQ(vr_test::HostState::now(), before);
}

TEST_F(WireguardEndToEndRealPeer, AKilledDaemonsTunnelIsClearedByTheNextStart) {
  if (!enter()) return;
  const vr_test::HostState before = connected_then_killed();
  EXPECT_NE(vr_test::HostState::now(), before);
  app_.reset();
  subscriber_.reset();
  daemon_.reset();
  start_daemon();
  EXPECT_EQ(vr_test::HostState::now(), before);
  EXPECT_FALSE(fs::exists(daemon_->state_dir() / "resolv.conf.backup"));
}

// Uninstalled after its daemon was killed with the tunnel up and not restarted: the host is put
// back as it was before the connect, before the program goes.
TEST_F(WireguardEndToEndRealPeer, AnUninstallAfterAKillPutsTheHostBack) {
  if (!enter()) return;
  const vr_test::HostState before = connected_then_killed();
  ASSERT_NE(vr_test::HostState::now(), before);
  const auto uninstalled = vr_test::systemd::uninstall_after_a_crash(
      {{"VR_STATE_DIR", daemon_->state_dir().string()}, {"VR_RUNTIME_DIR", (dir_ / "runtime").string()}});
  EXPECT_EQ(uninstalled.exit_code, 0) << uninstalled.out << uninstalled.err;
  EXPECT_EQ(vr_test::HostState::now(), before) << uninstalled.err;
  EXPECT_FALSE(fs::exists(daemon_->state_dir() / "resolv.conf.backup"));
}

TEST_F(WireguardEndToEndRealPeer, AWrongKeyFailsThreeAttemptsOfTwelveSeconds) {
  if (!enter()) return;
  answer(1, far_->connect_answer("192.168.77.2:51820", R"(["0.0.0.0/0","::/0"])", R"(["10.77.0.1"])",
                                 rig::trimmed(rig::sh_out("wg genkey | wg pubkey"))));
  start_daemon();
  sign_in();
  const auto start = std::chrono::steady_clock::now();
  const auto failed = connect_and_wait("error", 60s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(failed["reason"], "tunnel_failed");
  EXPECT_GT(took, 36s);
  EXPECT_LT(took, 3 * 18s + 6s);  // the attempts are counted in the log below
  const auto log = daemon_->process().err_so_far();
  for (const char* attempt : {"connect attempt 1/3", "connect attempt 2/3", "connect attempt 3/3"})
    EXPECT_NE(log.find(attempt), std::string::npos) << attempt << "\n" << log;
  // Each attempt on its own: "attempt N with BACKEND failed after S.Ss: handshake failed: ...".
  const std::regex attempt_failed("attempt (\\d) with " + wireguard_backend() +
                                  R"( failed after ([0-9.]+)s: handshake failed: no handshake within 12s)");
  int attempts = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), attempt_failed); it != std::sregex_iterator(); ++it, ++attempts) {
    const double secs = std::stod((*it)[2]);
    EXPECT_GT(secs, 12.0) << (*it)[0];
    EXPECT_LT(secs, 18.0) << (*it)[0];  // half the wait again: a second wait ends past it
  }
  EXPECT_EQ(attempts, 3) << log;
  // Each request excludes only what this host can never run.
  for (const auto& body : standin_->wait_for_bodies("POST", "/services/501/connect", 3))
    EXPECT_EQ(body["exclude_protocols"], json::parse(R"(["ikev2","openvpn"])")) << body.dump();
  const auto reports = standin_->wait_for_bodies("POST", "/connect/report", 3);
  ASSERT_EQ(reports.size(), 3u);
  for (const auto& report : reports) EXPECT_EQ(report["outcome"], "handshake_failed") << report.dump();
}

TEST_F(WireguardEndToEndRealPeer, AWrongKeyThenAGoodOneConnectsAtTheSecondAttempt) {
  if (!enter()) return;
  answer(1, far_->connect_answer("192.168.77.2:51820", R"(["0.0.0.0/0","::/0"])", R"(["10.77.0.1"])",
                                 rig::trimmed(rig::sh_out("wg genkey | wg pubkey"))));
  answer(2, far_->connect_answer());
  start_daemon();
  sign_in();
  connect_and_wait("connected", 40s);
  const auto log = daemon_->process().err_so_far();
  EXPECT_NE(log.find("connect attempt 2/3"), std::string::npos) << log;
  EXPECT_EQ(log.find("connect attempt 3/3"), std::string::npos) << log;
  expect_traffic_through_the_tunnel();
}

// A host that seems to have kernel WireGuard but cannot make its link: a set-up failure, and
// the next request leaves WireGuard out.
TEST_F(WireguardEndToEndRealPeer, AFailedKernelSetUpExcludesWireguard) {
  if (vr_tunnel::linux::LinuxWireguard::kernel_available())
    GTEST_SKIP() << "this kernel has WireGuard: its set-up would not fail";
  if (!enter()) return;
  ASSERT_EQ(::mount("tmpfs", "/sys/module", "tmpfs", 0, nullptr), 0);
  fs::create_directory("/sys/module/wireguard");
  answer(1, R"({"error":"no_protocol","message_id":"Tidak ada protokol","message_en":"No protocol"})", 409,
         "wireguard,ikev2,openvpn");
  start_daemon();
  sign_in();
  const auto failed = connect_and_wait("error");
  EXPECT_EQ(failed["reason"], "no_protocol");
  EXPECT_EQ(failed["backends"], json::parse(R"(["wireguard-kernel"])"));
  const auto bodies = standin_->wait_for_bodies("POST", "/services/501/connect", 2);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["exclude_protocols"], json::parse(R"(["wireguard","ikev2","openvpn"])"));
  EXPECT_NE(daemon_->process().err_so_far().find("Unknown device type"), std::string::npos);
}

// The tunnel's routing on the host: both families' rules, table 51820 and the link's flags.
std::string tunnel_routing() {
  return rig::sh_out("/sbin/ip -4 rule show; /sbin/ip -6 rule show; /sbin/ip -4 route show table 51820; "
                     "/sbin/ip -6 route show table 51820; cat /sys/class/net/vrwg0/flags");
}

const std::string kRestoreLine = "routing rules were removed by the system (network change?); restoring them";

// The `ip` wrapper holds commands matching `pattern` for 3 s before running them; `release`
// ends every hold.
void hold(const std::string& pattern) {
  vr_test::script_ip(pattern, {.delay = 3, .shell = std::string("exec ") + vr_test::kRealIp + " \"$@\""});
}
void release() {
  for (const auto& script : fs::directory_iterator(vr_test::ip_script_dir()))
    if (script.path().extension() == ".sh") fs::remove(script.path());
}

bool ip_ran(const std::string& command) {
  const auto calls = vr_test::ip_calls();
  return std::find(calls.begin(), calls.end(), command) != calls.end();
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each connection to the IPv6 probe's target leaves this file (the far end shares the sandbox's
// /run).
const fs::path kProbeAnswered = "/run/probe.answered";

// The IPv6 probe's target in the far end, answering, so that IPv6 stays through the tunnel.
vr_test::Running answering_probe_target(rig::WireguardFarEnd& far) {
  auto target = vr_test::start_program(
      far.far().command({"socat", "-u", "TCP6-LISTEN:443,bind=[2606:4700:4700::1111],fork,reuseaddr",
                         "CREATE:" + kProbeAnswered.string()}));
  EXPECT_TRUE(vr_test::eventually([&] { return far.sh_far("ss -tln | grep -q :443") == 0; }));
  return target;
}

// The probe runs a little after connected; once it has reached its target, IPv6 stays as it is.
bool probe_answered() { return vr_test::eventually([] { return fs::exists(kProbeAnswered); }, 30s); }

// Traffic of every kind to the outside addresses of both families.
struct TrafficKind {
  const char* name;
  bool ipv6;
  std::function<bool()> send;
};
const TrafficKind kTraffic[] = {
    {"ping IPv4", false, [] { return leak::ping(leak::kOutside4); }},
    {"ping IPv6", true, [] { return leak::ping(leak::kOutside6); }},
    {"UDP IPv4", false, [] { return leak::udp(leak::kOutside4); }},
    {"UDP IPv6", true, [] { return leak::udp(leak::kOutside6); }},
    {"TCP IPv4", false, [] { return leak::tcp(leak::kOutside4); }},
    {"TCP IPv6", true, [] { return leak::tcp(leak::kOutside6); }},
    {"lookup IPv4", false, [] { return leak::lookup(leak::kOutside4); }},
    {"lookup IPv6", true, [] { return leak::lookup(leak::kOutside6); }},
};

struct LeakProfile {
  const char* name;
  const char* allowed;   // the profile's allowed IPs, JSON
  const char* endpoint;  // the profile's endpoint
  bool ipv6;             // IPv6 goes through the tunnel; otherwise it must fail at once
};

// The tunnel's routing disturbed as other software does it, and the family it leaves alone.
struct Disturbance {
  const char* command;     // after /sbin/ip
  const char* left_alone;  // "IPv4 " or "IPv6 " as the capture prints it; none for both touched
};
const Disturbance kDisturbances[] = {
    {"-4 rule del priority 31801", "IPv6 "},     {"-4 rule del priority 31800", "IPv6 "},
    {"-6 rule del priority 31801", "IPv4 "},     {"-6 rule del priority 31800", "IPv4 "},
    {"-4 route flush table 51820", "IPv6 "},     {"-6 route flush table 51820", "IPv4 "},
    {"link set vrwg0 down && /sbin/ip link set vrwg0 up", nullptr},  // IPv6 loses the link's address
};

class WireguardLeakRealPeer : public WireguardEndToEndRealPeer, public ::testing::WithParamInterface<LeakProfile> {
 protected:
  // Every kind of traffic: none leaves in plain; what goes through moves the far end's "wg1".
  void expect_no_plain_traffic(leak::Capture& capture, const std::string& when, bool ipv6_works) {
    for (const auto& kind : kTraffic) {
      const bool through = !kind.ipv6 || GetParam().ipv6;
      const auto mark = capture.mark();
      const auto before = far_->rx_bytes();
      const bool answered = kind.send();
      if (!kind.ipv6 || ipv6_works || !through) {
        EXPECT_EQ(answered, through) << when << ": " << kind.name;
      }
      EXPECT_EQ(capture.plain_since(mark), 0u) << when << ": " << kind.name << "\n" << capture.summary_since(mark);
      if (answered) {
        EXPECT_GT(far_->rx_bytes(), before) << when << ": " << kind.name;
      }
    }
  }
};

// With ways out in plain for both families, nothing leaves outside the tunnel while it is up,
// and nothing once health has put back what other software took (a rule of either family and
// priority, a table's routes, the link's routes); meanwhile the family left alone never leaks.
TEST_P(WireguardLeakRealPeer, NothingLeavesInPlainWhileConnectedOrAroundARestore) {
  if (!enter()) return;
  answer(1, far_->connect_answer(GetParam().endpoint, GetParam().allowed));
  ASSERT_TRUE(far_->route_out().ok());
  auto probe_target = answering_probe_target(*far_);
  auto flows = rig::WireguardFarEnd::tunnel_flows();
  flows.push_back({leak::kOutside6, IPPROTO_UDP, 51820});
  leak::Capture capture(far_->far().near_link(), flows);
  start_daemon();
  const vr_test::HostState before = vr_test::HostState::now();
  sign_in();
  connect_and_wait("connected");
  // Only a profile whose allowed IPs hold IPv6 has the probe; the others block IPv6 at once.
  if (GetParam().ipv6) {
    ASSERT_TRUE(probe_answered());
  }
  // The local network stays reachable in plain through rule 31800, IPv6 included.
  EXPECT_EQ(rig::sh("ping -6 -c 1 -W 2 fd77::2"), 0);
  const std::string routing = tunnel_routing();
  expect_no_plain_traffic(capture, "connected", true);

  for (const auto& disturbance : kDisturbances) {
    SCOPED_TRACE(disturbance.command);
    const auto restores = count(daemon_->process().err_so_far(), kRestoreLine);
    std::atomic<bool> stop{false};
    std::thread alongside;  // the family left alone, all the while
    if (disturbance.left_alone) {
      const char* address = std::string(disturbance.left_alone) == "IPv4 " ? leak::kOutside4 : leak::kOutside6;
      alongside = std::thread([&stop, address] {
        while (!stop) {
          (void)leak::udp(address);
          std::this_thread::sleep_for(5ms);
        }
      });
    }
    const auto mark = capture.mark();
    ASSERT_EQ(rig::sh(std::string("/sbin/ip ") + disturbance.command), 0);
    EXPECT_TRUE(vr_test::eventually([&] { return count(daemon_->process().err_so_far(), kRestoreLine) > restores; }, 10s));
    EXPECT_TRUE(vr_test::eventually([&] { return tunnel_routing() == routing; }, 10s)) << tunnel_routing();
    stop = true;
    if (alongside.joinable()) alongside.join();
    if (disturbance.left_alone) {
      const auto seen = capture.summary_since(mark, std::size_t(-1));
      EXPECT_EQ(count(seen, disturbance.left_alone), 0u) << seen;
    }
    // The bounce took the link's IPv6 address too, which the restore puts back with it.
    expect_no_plain_traffic(capture, std::string("after ") + disturbance.command, true);
  }
  EXPECT_EQ(count(daemon_->process().err_so_far(), "tunnel went down"), 0u) << daemon_->process().err_so_far();

  EXPECT_EQ(app_->data({{"cmd", "disconnect"}}), json::object());
  subscriber_->state_becomes("disconnected");
  EXPECT_EQ(vr_test::HostState::now(), before);
  capture.stop();
  EXPECT_EQ(capture.dropped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, WireguardLeakRealPeer,
    ::testing::Values(LeakProfile{"Ipv4Only", R"(["0.0.0.0/0"])", "192.168.77.2:51820", false},
                      LeakProfile{"DualStack", R"(["0.0.0.0/0","::/0"])", "192.168.77.2:51820", true},
                      // The tunnel's own packets to an IPv6 endpoint beyond the local network
                      // must pass the IPv6 block.
                      LeakProfile{"Ipv4OnlyOverAnIpv6Endpoint", R"(["0.0.0.0/0"])", "[2001:db8:ff::1]:51820", false}),
    [](const ::testing::TestParamInfo<LeakProfile>& info) { return std::string(info.param.name); });

// A host with a full routing table: 30,000 IPv4 and 10,000 IPv6 routes by the outside link
// (ranges apart from the rig's own), added before the daemon starts.
void add_host_routes(const std::string& link) {
  std::string lines4, lines6;
  for (int i = 0; i < 30000; ++i) {
    lines4 += "route add 100." + std::to_string(64 + i / 1024) + "." + std::to_string(i / 4 % 256) + "." +
              std::to_string(i % 4 * 64) + "/26 dev " + link + "\n";
  }
  char prefix[64];
  for (int i = 0; i < 10000; ++i) {
    std::snprintf(prefix, sizeof prefix, "2001:db8:4000:%x::/64", i);
    lines6 += std::string("route add ") + prefix + " dev " + link + "\n";
  }
  vr_test::write_file(vr_test::scratch() / "routes4", lines4);
  vr_test::write_file(vr_test::scratch() / "routes6", lines6);
  vr_test::real_ip({"-4", "-batch", (vr_test::scratch() / "routes4").string()});
  vr_test::real_ip({"-6", "-batch", (vr_test::scratch() / "routes6").string()});
}

// On that host the tunnel connects, a rule taken away is back within a look or two, and a
// disconnect leaves the host as it was, its 40,000 routes included. For runs by hand,
// VR_TEST_FIGURES gets the connect's and the restore's times.
TEST_F(WireguardEndToEndRealPeer, AHostWithAFullRoutingTableConnectsRestoresAndDisconnectsCleanly) {
  if (!enter()) return;
  add_host_routes(far_->far().near_link());
  auto probe_target = answering_probe_target(*far_);
  start_daemon();
  const vr_test::HostState before = vr_test::HostState::now();
  sign_in();
  const auto started = std::chrono::steady_clock::now();
  connect_and_wait("connected");
  const auto connected = std::chrono::steady_clock::now();
  // The tunnel's routing is taken once the IPv6 probe has settled it: a probe that fails blocks
  // IPv6 in table 51820 later.
  ASSERT_TRUE(probe_answered());
  expect_traffic_through_the_tunnel();
  const std::string routing = tunnel_routing();
  const auto restores = count(daemon_->process().err_so_far(), kRestoreLine);
  const auto deleted = std::chrono::steady_clock::now();
  ASSERT_EQ(rig::sh("/sbin/ip -4 rule del priority 31801"), 0);
  EXPECT_TRUE(vr_test::eventually([&] { return tunnel_routing() == routing; }, 10s)) << tunnel_routing();
  const auto restored = std::chrono::steady_clock::now();
  EXPECT_EQ(count(daemon_->process().err_so_far(), kRestoreLine), restores + 1) << daemon_->process().err_so_far();
  EXPECT_EQ(app_->data({{"cmd", "status"}})["state"], "connected");
  expect_traffic_through_the_tunnel();
  EXPECT_EQ(app_->data({{"cmd", "disconnect"}}), json::object());
  subscriber_->state_becomes("disconnected");
  EXPECT_EQ(vr_test::HostState::now(), before);
  EXPECT_EQ(count(daemon_->process().err_so_far(), "stop_timeout"), 0u);
  if (const char* figures = std::getenv("VR_TEST_FIGURES")) {
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::ofstream(figures, std::ios::app) << "full table: connect " << ms(connected - started) << " ms, restore "
                                          << ms(restored - deleted) << " ms\n";
  }
}

// Another program's `goto` past the tunnel's rules to main's default while connected: the next
// look sees the leak and ends the session, so that from one look after the change on (a 2 s
// interval and a 0.5 s tick, and the look itself) nothing leaves in plain under "connected".
// With VR_FIGURES_FILE set, each run appends the time to the end of "connected" and the plain
// frames counted from 2.5 s after the change.
//
// Measured under the sanitizers, with the other helpers' builds or two busy cores: connected
// ended 2.2 to 3.2 s after the change, the look itself taking up to 0.9 s (its commands before
// and after the judgement). The bound is one look's reach and twice the longest look.
constexpr std::chrono::milliseconds kGotoActedOnWithin{4500};

TEST_F(WireguardEndToEndRealPeer, AGotoPastTheTunnelsRulesEndsTheSessionWithinALook) {
  if (!enter()) return;
  ASSERT_TRUE(far_->route_out().ok());
  leak::Capture capture(far_->far().near_link(), rig::WireguardFarEnd::tunnel_flows());
  start_daemon();
  const vr_test::HostState before = vr_test::HostState::now();
  sign_in();
  connect_and_wait("connected");
  std::atomic<bool> stop{false};
  std::thread knocking([&stop] {  // both families, all the while
    while (!stop) {
      for (const char* address : {leak::kOutside4, leak::kOutside6}) (void)leak::udp(address);
      std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_EQ(rig::sh("/sbin/ip -4 rule add priority 31000 goto 32766"), 0);
  const auto changed = std::chrono::steady_clock::now();
  const auto left_within = [&](std::chrono::milliseconds after) {
    const auto limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(changed + after - std::chrono::steady_clock::now());
    return !subscriber_->status_until([](const json& s) { return s["state"] != "connected"; }, limit).is_null();
  };
  // A mark is taken only while the status still says connected; the plain frames after it count.
  std::optional<leak::Capture::Mark> at_one_look, at_bound;
  bool left = left_within(2500ms);
  if (!left) at_one_look = capture.mark();
  left = left || left_within(kGotoActedOnWithin);
  if (!left) at_bound = capture.mark();
  left = left || left_within(30s);
  const auto left_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed).count();
  const auto plain_from = [&](const std::optional<leak::Capture::Mark>& mark) {
    return mark ? capture.plain_since(*mark) : 0;
  };
  stop = true;
  knocking.join();
  EXPECT_TRUE(left) << daemon_->process().err_so_far();
  EXPECT_EQ(plain_from(at_bound), 0u) << "connected for " << left_ms << " ms after the change\n"
                                      << capture.summary_since(at_bound.value_or(0));
  EXPECT_NE(daemon_->process().err_so_far().find("IPv4 leaves outside the tunnel: "), std::string::npos)
      << daemon_->process().err_so_far();
  ASSERT_EQ(rig::sh("/sbin/ip -4 rule del priority 31000"), 0);
  EXPECT_TRUE(vr_test::eventually([&] { return vr_test::HostState::now() == before; }, 10s))
      << vr_test::HostState::now();
  capture.stop();
  EXPECT_EQ(capture.dropped(), 0u);
  if (const char* figures = std::getenv("VR_FIGURES_FILE")) {
    std::ofstream(figures, std::ios::app) << "goto_to_leaving_connected_ms=" << left_ms
                                          << " plain_from_2500ms=" << plain_from(at_one_look) << "\n";
  }
}

// vrwg0 set down (and left down) between health checks, and while one of a check's additions is
// held. Each time health brings the link back up with both families'
// addresses and every route, the status stays connected, traffic of both families goes through
// the tunnel again, and nothing leaves in plain from the moment the link went down.
TEST_F(WireguardEndToEndRealPeer, ALinkSetDownDuringAHealthCheckIsPutBack) {
  if (!enter()) return;
  ASSERT_TRUE(far_->route_out().ok());
  auto probe_target = answering_probe_target(*far_);
  leak::Capture capture(far_->far().near_link(), rig::WireguardFarEnd::tunnel_flows());
  start_daemon();
  sign_in();
  connect_and_wait("connected");
  // A disturbance while the probe connects rightly blocks IPv6.
  ASSERT_TRUE(probe_answered());
  const std::string routing = tunnel_routing();
  const auto addresses = [] { return rig::sh_out("/sbin/ip -o addr show dev vrwg0 scope global"); };
  const std::string addressed = addresses();
  ASSERT_NE(addressed.find("fd00:77::2"), std::string::npos) << addressed;
  struct Moment {
    const char* held;     // the command of the check held 3 s, during which vrwg0 goes down; none:
                          // it goes down at once (a check reads the routing with no command)
    const char* trigger;  // what makes the check add something, if it must
  };
  const Moment moments[] = {
      {nullptr, nullptr},
      {"-4 route replace 0.0.0.0/0 dev vrwg0 table 51820", "-4 route flush table 51820"},
      {"-6 route replace ::/0 dev vrwg0 table 51820", "-6 route flush table 51820"},
  };
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.held ? moment.held : "between checks");
    vr_test::clear_ip_calls();
    if (moment.held) hold(moment.held);
    if (moment.trigger) {
      ASSERT_EQ(rig::sh(std::string("/sbin/ip ") + moment.trigger), 0);
    }
    if (moment.held) {
      ASSERT_TRUE(vr_test::eventually([&] { return ip_ran(moment.held); }, 10s)) << vr_test::ip_calls().size();
    }
    const auto mark = capture.mark();
    ASSERT_EQ(rig::sh("/sbin/ip link set vrwg0 down"), 0);
    release();
    EXPECT_TRUE(vr_test::eventually([&] { return tunnel_routing() == routing && addresses() == addressed; }, 15s))
        << tunnel_routing() << addresses();
    EXPECT_EQ(app_->data({{"cmd", "status"}})["state"], "connected");
    for (const auto& kind : kTraffic) {
      const auto before = far_->rx_bytes();
      EXPECT_TRUE(kind.send()) << kind.name;
      EXPECT_GT(far_->rx_bytes(), before) << kind.name;
    }
    EXPECT_EQ(capture.plain_since(mark), 0u) << capture.summary_since(mark);
  }
  const auto log = daemon_->process().err_so_far();
  EXPECT_EQ(count(log, "tunnel went down"), 0u) << log;
  EXPECT_EQ(count(log, kRestoreLine), std::size(moments)) << log;
  capture.stop();
  EXPECT_EQ(capture.dropped(), 0u);
}

namespace change = vr_test::outside_change;

class WireguardOutsideChangeRealPeer : public WireguardEndToEndRealPeer,
                                       public ::testing::WithParamInterface<change::Case> {};

// The outside network changes under the userspace tunnel, its link bounced or a new lease on
// another subnet (the socket's source address gone): within seconds an echo goes through the
// tunnel again (the far end's wg1 counts it), the status says connected all along (never the
// no-data path), and not one plain frame left meanwhile, traffic knocking all the while. The
// time from the network's return to the echo goes to VR_TEST_FIGURES, when set.
TEST_P(WireguardOutsideChangeRealPeer, CarriesTrafficAgainWithNothingInPlain) {
  if (!enter()) return;
  ASSERT_TRUE(far_->route_out().ok());
  leak::Capture capture(far_->far().near_link(), rig::WireguardFarEnd::tunnel_flows());
  start_daemon();
  sign_in();
  connect_and_wait("connected");
  ASSERT_TRUE(vr_test::eventually([] { return change::echoed(leak::kOutside4); }));

  const auto mark = capture.mark();
  std::atomic<bool> stop{false};
  std::thread knocking([&stop] {
    while (!stop) {
      for (const char* address : {leak::kOutside4, leak::kOutside6}) (void)change::echoed(address, 50ms);
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto back = change::make(GetParam().change, far_->far(),
                                 {"192.168.77.1/24", "192.168.78.0/24", "192.168.78.1/24", "192.168.78.2/24"});
  const auto carried = [&] {
    const auto before = far_->rx_bytes();
    return change::echoed(leak::kOutside4) && far_->rx_bytes() > before;
  };
  const bool again = vr_test::eventually(carried, 20s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  stop = true;
  knocking.join();
  ASSERT_TRUE(again) << daemon_->process().err_so_far();
  if (const char* figures = std::getenv("VR_TEST_FIGURES"))
    std::ofstream(figures, std::ios::app) << wireguard_backend() << " " << GetParam().name << " back_to_traffic_s=" << took
                                          << "\n";
  EXPECT_EQ(capture.plain_since(mark), 0u) << capture.summary_since(mark);
  EXPECT_EQ(app_->data({{"cmd", "status"}})["state"], "connected");
  subscriber_->status_until([](const json& s) {
    EXPECT_EQ(s["state"], "connected") << s.dump();
    return false;
  }, 100ms);
  for (const auto& kind : kTraffic) {
    if (kind.ipv6) continue;  // the IPv6 probe found no answer here: IPv6 fails fast
    const auto before = far_->rx_bytes();
    EXPECT_TRUE(kind.send()) << kind.name;
    EXPECT_GT(far_->rx_bytes(), before) << kind.name;
  }
  EXPECT_EQ(capture.plain_since(mark), 0u) << capture.summary_since(mark);
  const auto log = daemon_->process().err_so_far();
  EXPECT_EQ(count(log, "tunnel went down"), 0u) << log;
  // Only a new source makes the userspace engine's socket connect anew; kernel WireGuard picks
  // the source of each packet itself.
  EXPECT_EQ(count(log, "now leaves from 192.168.78.1; the socket follows it"),
            GetParam().change == change::Change::NewLease && wireguard_backend() == "wireguard-userspace" ? 1u : 0u)
      << log;

  EXPECT_EQ(app_->data({{"cmd", "disconnect"}}), json::object());
  subscriber_->state_becomes("disconnected");
  capture.stop();
  EXPECT_EQ(capture.dropped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Changes, WireguardOutsideChangeRealPeer, ::testing::ValuesIn(change::kCases),
                         [](const ::testing::TestParamInfo<change::Case>& info) { return std::string(info.param.name); });

// While an app's request waits on the service (its GET /me held 20 s, so the manager is busy
// all along), the tunnel's health is still looked at every 2 s: rule 31801 deleted meanwhile is
// back within one interval, and from then on nothing leaves in plain while the status says
// connected. For runs by hand, VR_TEST_FIGURES names a file that each run adds a line of
// figures to: the time to the restore, the plain frames before it and from one interval after
// the deletion on.
TEST_F(WireguardEndToEndRealPeer, HealthKeepsItsBeatWhileARequestWaitsOnTheService) {
  constexpr auto kHealthInterval = 2s;
  if (!enter(std::string("/me"))) return;
  ASSERT_TRUE(far_->route_out().ok());
  auto probe_target = answering_probe_target(*far_);
  leak::Capture capture(far_->far().near_link(), rig::WireguardFarEnd::tunnel_flows());
  start_daemon();
  sign_in();
  connect_and_wait("connected");
  ASSERT_TRUE(probe_answered());
  const std::string routing = tunnel_routing();

  const auto asked = standin_->requests_to("GET", "/me").size();
  vr_test::write_file(hold_switch(), "");
  auto account = std::async(std::launch::async, [this] { return app_->call({{"cmd", "account"}}, 40s); });
  ASSERT_TRUE(vr_test::eventually([&] { return standin_->requests_to("GET", "/me").size() > asked; }));
  fs::remove(hold_switch());  // this call alone is held

  std::atomic<bool> stop{false};
  std::thread traffic([&stop] {
    while (!stop) {
      (void)leak::udp(leak::kOutside4);
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto disturbed = capture.mark();
  const auto deleted_at = std::chrono::steady_clock::now();
  ASSERT_EQ(rig::sh("/sbin/ip -4 rule del priority 31801"), 0);
  auto one_interval_on = std::async(std::launch::async, [&] {
    std::this_thread::sleep_until(deleted_at + kHealthInterval);
    return capture.mark();
  });
  const bool restored = vr_test::eventually([&] { return tunnel_routing() == routing; }, 25s);
  const auto restored_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - deleted_at).count();
  const auto at_restore = capture.mark();
  const auto beyond = one_interval_on.get();
  EXPECT_TRUE(restored) << tunnel_routing();
  // One interval and the look's own commands (seen: 1.4-2.2 s), far below the held call's 20 s;
  // the bound leaves room for sanitizers on two busy cores.
  EXPECT_LT(restored_ms, 10000) << daemon_->process().err_so_far();

  // The manager is still busy with the held call; the status apps see says connected.
  std::this_thread::sleep_for(2 * kHealthInterval);
  stop = true;
  traffic.join();
  for (const auto& kind : kTraffic) {
    const auto before = far_->rx_bytes();
    EXPECT_TRUE(kind.send()) << kind.name;
    EXPECT_GT(far_->rx_bytes(), before) << kind.name;
  }
  EXPECT_EQ(account.wait_for(0s), std::future_status::timeout) << "the held call was answered early";
  const auto plain_beyond = capture.plain_since(beyond);
  EXPECT_EQ(capture.plain_since(at_restore), 0u) << capture.summary_since(at_restore);
  if (const char* figures = std::getenv("VR_TEST_FIGURES")) {
    std::ofstream(figures, std::ios::app) << "restored after " << restored_ms << " ms, plain frames before it "
                                          << at_restore - disturbed << ", from one interval on " << plain_beyond
                                          << "\n";
  }

  const auto reply = account.get();
  EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
  EXPECT_EQ(app_->data({{"cmd", "status"}})["state"], "connected");
  const auto log = daemon_->process().err_so_far();
  EXPECT_EQ(count(log, "tunnel went down"), 0u) << log;
  EXPECT_EQ(count(log, kRestoreLine), 1u) << log;
  capture.stop();
  EXPECT_EQ(capture.dropped(), 0u);
}

// A disconnect while an `ip` command of the tunnel is still running (held by the wrapper):
// "disconnected" comes once it has ended and everything is removed, so nothing is left after it.
TEST_F(WireguardEndToEndRealPeer, ADisconnectWhileACommandIsHeldLeavesNothing) {
  if (!enter()) return;
  struct Case {
    const char* held;     // the command held 3 s
    const char* allowed;  // the profile's allowed IPs
    bool probe_fails;
  };
  const Case cases[] = {
      {"-4 rule add not fwmark 51820 table 51820 priority 31801", R"(["0.0.0.0/0","::/0"])", false},  // during connect
      {"-6 route replace unreachable ::/0 table 51820", R"(["0.0.0.0/0"])", false},  // the block of a connect
      {"-6 route replace unreachable ::/0 table 51820", R"(["0.0.0.0/0","::/0"])", true},  // the probe's block
  };
  ASSERT_EQ(rig::sh("/sbin/ip -n far addr del 2606:4700:4700::1111/128 dev lo"), 0);  // probes fail
  start_daemon();
  const vr_test::HostState before = vr_test::HostState::now();
  sign_in();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    answer(++n, far_->connect_answer("192.168.77.2:51820", c.allowed));
    vr_test::clear_ip_calls();
    hold(c.held);
    EXPECT_EQ(app_->data({{"cmd", "connect"}, {"location_id", "sg-sin"}}), json::object());
    EXPECT_TRUE(vr_test::eventually([&] { return ip_ran(c.held); }, 20s));
    if (c.probe_fails) subscriber_->state_becomes("connected");
    EXPECT_EQ(app_->data({{"cmd", "disconnect"}}), json::object());
    subscriber_->state_becomes("disconnected");
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(vr_test::HostState::now(), before);
    release();
  }
}

// On a slow host, every `ip` 0.4 s late: a disconnect while a health look puts a rule back ends
// the look and stops the tunnel well inside the stop's 10 s, leaving the host as it was; and a
// rule of another program's that sends everything out by the host's link, which no restore can
// undo, ends the session within a few seconds. For runs by hand, VR_TEST_FIGURES names a file
// that each run adds a line of figures to.
TEST_F(WireguardEndToEndRealPeer, OnASlowHostNoLookHoldsADisconnectOrALeakBack) {
  if (!enter()) return;
  ASSERT_TRUE(far_->route_out().ok());
  start_daemon();
  const vr_test::HostState before = vr_test::HostState::now();
  sign_in();
  vr_test::slow_every_ip(0.4);
  connect_and_wait("connected", 90s);

  // A look with nothing missing runs no command; one that puts rule 31800 back runs slowed ones.
  vr_test::clear_ip_calls();
  ASSERT_EQ(rig::sh("/sbin/ip -4 rule del priority 31800"), 0);
  ASSERT_TRUE(vr_test::eventually([] { return ip_ran("-4 rule add table main suppress_prefixlength 0 priority 31800"); },
                                  20s))
      << "no look ran";
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(app_->data({{"cmd", "disconnect"}}), json::object());
  subscriber_->state_becomes("disconnected");
  const auto stop_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_EQ(count(daemon_->process().err_so_far(), "did not stop"), 0u) << daemon_->process().err_so_far();
  EXPECT_EQ(vr_test::HostState::now(), before);

  connect_and_wait("connected", 90s);
  const auto& far = far_->far();
  const auto leaked_at = std::chrono::steady_clock::now();
  ASSERT_EQ(rig::sh("/sbin/ip route add default via " + far.far_address() + " dev " + far.near_link() +
                    " table 100 && /sbin/ip rule add priority 100 table 100"),
            0);
  const auto left = subscriber_->status_until([](const json& s) { return s["state"] != "connected"; }, 60s);
  const auto leak_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - leaked_at).count();
  ASSERT_FALSE(left.is_null()) << daemon_->process().err_so_far();
  // A look judges the routing it reads over rtnetlink before any (slowed) command, and with
  // nothing of the tunnel's missing it runs none; the bound leaves room for sanitizers on two busy
  // cores.
  EXPECT_LT(leak_ms, 30000);
  // The status that left connected is most often the error itself.
  const auto ended = left["state"] == "error" ? left : subscriber_->state_becomes("error");
  EXPECT_EQ(ended["reason"], "tunnel_lost") << ended.dump();
  EXPECT_NE(daemon_->process().err_so_far().find("tunnel went down: IPv4 leaves outside the tunnel"), std::string::npos)
      << daemon_->process().err_so_far();
  ASSERT_EQ(rig::sh("/sbin/ip rule del priority 100 && /sbin/ip route flush table 100"), 0);
  EXPECT_TRUE(vr_test::eventually([&] { return vr_test::HostState::now() == before; }, 20s)) << vr_test::HostState::now();
  if (const char* figures = std::getenv("VR_TEST_FIGURES")) {
    std::ofstream(figures, std::ios::app) << "slow ip: disconnect " << stop_ms << " ms, leak to leaving connected "
                                          << leak_ms << " ms\n";
  }
}

// A reconnect while the old tunnel's probe still holds its block command: the old block never
// lands in the new tunnel, whose own probe succeeded, so IPv6 works through it.
TEST_F(WireguardEndToEndRealPeer, AReconnectAfterAHeldProbeKeepsTheNewTunnelsIpv6) {
  if (!enter()) return;
  ASSERT_EQ(rig::sh("/sbin/ip -n far addr del 2606:4700:4700::1111/128 dev lo"), 0);  // the first probe fails
  hold("-6 route replace unreachable ::/0 table 51820");
  answer(2, far_->connect_answer());
  start_daemon();
  sign_in();
  connect_and_wait("connected");
  EXPECT_TRUE(vr_test::eventually([] { return ip_ran("-6 route replace unreachable ::/0 table 51820"); }, 10s));
  ASSERT_EQ(rig::sh("/sbin/ip -n far addr add 2606:4700:4700::1111/128 dev lo"), 0);
  auto probe_target = vr_test::start_program(
      far_->far().command({"socat", "TCP6-LISTEN:443,bind=[2606:4700:4700::1111],fork,reuseaddr", "/dev/null"}));
  EXPECT_EQ(app_->data({{"cmd", "disconnect"}}), json::object());
  subscriber_->state_becomes("disconnected");
  connect_and_wait("connected");
  std::this_thread::sleep_for(5s);  // past the old hold and the new probe
  EXPECT_EQ(rig::trimmed(rig::sh_out("/sbin/ip -6 route show table 51820")).rfind("default dev vrwg0", 0), 0u);
  const auto before = far_->rx_bytes();
  EXPECT_EQ(rig::sh("ping -6 -c 2 -i 0.2 -W 2 fd00:77::1"), 0);
  EXPECT_GT(far_->rx_bytes(), before);
  EXPECT_EQ(count(daemon_->process().err_so_far(), "IPv6 through the tunnel does not work"), 1u);
}

// A stop while the manager waits on the service for an app's request (it takes one message at
// a time, so the stop waits behind it): past the shell's 8 s the stop is forced and the shell
// takes the tunnel down itself, so that the host is left as it was, DNS included.
struct HeldRequest {
  const char* name;
  const char* method;
  const char* path;  // below the API's path
  const char* request;
};

class WireguardHeldStopRealPeer : public WireguardEndToEndRealPeer,
                                  public ::testing::WithParamInterface<HeldRequest> {};

TEST_P(WireguardHeldStopRealPeer, AStopWhileARequestWaitsOnTheServiceLeavesNothing) {
  const HeldRequest& held = GetParam();
  if (!enter(std::string(held.path))) return;
  start_daemon();
  const vr_test::HostState before = vr_test::HostState::now();
  sign_in();
  connect_and_wait("connected");
  const auto asked = standin_->requests_to(held.method, held.path).size();
  vr_test::write_file(hold_switch(), "");
  auto request = json::parse(held.request);
  request["id"] = 99;
  app_->client().send(request.dump() + "\n");
  ASSERT_TRUE(vr_test::eventually([&] { return standin_->requests_to(held.method, held.path).size() > asked; }));
  ::kill(daemon_->process().pid(), SIGTERM);
  const auto finished = daemon_->process().wait();
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_NE(finished.err.find(" WARN stop forced: the manager did not stop within 8 s"), std::string::npos)
      << finished.err;
  EXPECT_NE(finished.err.find(" INFO stopped\n"), std::string::npos) << finished.err;
  EXPECT_EQ(vr_test::HostState::now(), before);
  EXPECT_FALSE(fs::exists(daemon_->state_dir() / "resolv.conf.backup"));
}

// A stop while a command of the bring-up is held past the manager's bound: the forced stop ends
// it before it makes its change and only then cleans and looks, so nothing of the tunnel lands
// on the host after the daemon's exit; and the whole stop ends within the unit's 15 s.
TEST_F(WireguardEndToEndRealPeer, AForcedStopEndsAHeldCommandBeforeItLands) {
  if (!enter()) return;
  const std::string held = "-4 rule add not fwmark 51820 table 51820 priority 31801";
  vr_test::script_ip(held, {.delay = 12, .shell = std::string("exec ") + vr_test::kRealIp + " \"$@\""});
  start_daemon();
  const vr_test::HostState before = vr_test::HostState::now();
  sign_in();
  EXPECT_EQ(app_->data({{"cmd", "connect"}, {"location_id", "sg-sin"}}), json::object());
  ASSERT_TRUE(vr_test::eventually([&] { return ip_ran(held); }, 20s));
  const auto held_since = std::chrono::steady_clock::now();
  ::kill(daemon_->process().pid(), SIGTERM);
  const auto finished = daemon_->process().wait();
  EXPECT_LT(std::chrono::steady_clock::now() - held_since, 15s);
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_NE(finished.err.find(" WARN stop forced: the manager did not stop within 8 s"), std::string::npos)
      << finished.err;
  EXPECT_EQ(vr_test::HostState::now(), before);
  std::this_thread::sleep_until(held_since + 14s);  // past the end of the hold
  EXPECT_EQ(vr_test::HostState::now(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, WireguardHeldStopRealPeer,
    ::testing::Values(HeldRequest{"Account", "GET", "/me", R"({"cmd":"account"})"},
                      HeldRequest{"RequestCode", "POST", "/auth/request-code",
                                  R"({"cmd":"request_code","email":"demo@example.com"})"},
                      HeldRequest{"Locations", "GET", "/locations", R"({"cmd":"locations","refresh":true})"}),
    [](const ::testing::TestParamInfo<HeldRequest>& info) { return std::string(info.param.name); });

// The daemon's open descriptors.
std::size_t descriptors_of(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

constexpr std::uint32_t kFloodUid = 4001;  // in no group: every connection of it is refused

// The flood of a local user outside the group, run as that user by the test below: connects
// again and again for VR_TEST_FLOOD_MS, keeping up to 3000 connections open and never reading;
// writes the number of tries and, after a space, of connects to VR_TEST_FLOOD_OUT.
TEST(ConnectFlood, DISABLED_AsAnotherUser) {
  const char* socket_path = std::getenv("VR_TEST_FLOOD_SOCKET");
  const char* out = std::getenv("VR_TEST_FLOOD_OUT");
  ASSERT_TRUE(socket_path && out && std::getenv("VR_TEST_FLOOD_MS"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(std::getenv("VR_TEST_FLOOD_MS")));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path, sizeof address.sun_path - 1);
  const timeval patience{.tv_sec = 1, .tv_usec = 0};
  std::deque<int> open;
  long tries = 0, connects = 0;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    ++tries;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      ++connects;
      open.push_back(fd);
    } else {
      ::close(fd);
    }
    if (open.size() > 3000) {
      ::close(open.front());
      open.pop_front();
    }
  }
  for (const int fd : open) ::close(fd);
  vr_test::write_file(out, std::to_string(tries) + " " + std::to_string(connects));
}

// A local user outside the group loops on connect() beside root's app, with the systemd default
// of 1024 descriptors: the refused connections cost the daemon a bounded number of them, so
// root's requests and new connections are answered, a WireGuard tunnel comes up and goes down
// (its UDP socket, TUN device and the service's connection need descriptors), and the host's
// resolv.conf comes back.
TEST_F(WireguardEndToEndRealPeer, AConnectFloodOfARefusedUserCostsTheTunnelNothing) {
  if (!fs::exists("/usr/bin/setpriv")) {
    vr_test::skip("setpriv (util-linux) is missing");
    return;
  }
  if (!enter()) return;
  start_daemon();
  const pid_t pid = daemon_->process().pid();
  const rlimit systemd_default{1024, 1024};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &systemd_default, nullptr), 0);
  // Anyone may connect, as to a socket of the group; admission refuses the flooding user.
  for (fs::path p = daemon_->socket(); p != vr_test::scratch().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_read | fs::perms::others_write | fs::perms::others_exec, fs::perm_options::add);
  const vr_test::HostState before = vr_test::HostState::now();
  sign_in();
  const std::size_t idle = descriptors_of(pid);

  const auto counted = vr_test::scratch() / "flood-count";
  auto flooder = vr_test::start_program(
      {"prlimit", "--nofile=4096:4096", "setpriv", "--reuid", std::to_string(kFloodUid), "--regid", std::to_string(kFloodUid), "--clear-groups",
       fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=ConnectFlood.DISABLED_AsAnotherUser"},
      {{"VR_TEST_FLOOD_SOCKET", daemon_->socket()}, {"VR_TEST_FLOOD_OUT", counted.string()}, {"VR_TEST_FLOOD_MS", "15000"}});
  std::atomic<bool> flooding{true};
  std::atomic<std::size_t> most{0};
  std::thread watch([&] {
    while (flooding) {
      most = std::max<std::size_t>(most, descriptors_of(pid));
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(1s);  // the flood under way
  const auto answered = [](json reply) { return reply.is_object() && reply["ok"] == true; };
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(answered(app_->call({{"cmd", "status"}}, 5s)));
  const auto late_start = std::chrono::steady_clock::now();
  vr_test::App late(daemon_->connect());
  EXPECT_TRUE(answered(late.call({{"cmd", "status"}}, 5s)));
  const auto late_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - late_start);
  connect_and_wait("connected");
  expect_traffic_through_the_tunnel();
  EXPECT_EQ(app_->data({{"cmd", "disconnect"}}), json::object());
  subscriber_->state_becomes("disconnected");
  EXPECT_EQ(vr_test::HostState::now(), before);

  const auto flood = flooder.wait();
  flooding = false;
  watch.join();
  EXPECT_EQ(flood.exit_code, 0) << flood.out << flood.err;
  long tries = 0, connects = 0;
  std::istringstream(vr_test::read_file(counted)) >> tries >> connects;
  EXPECT_GT(tries, 1000) << "the flood did not flood";
  // The kernel soon refuses the user, but the connects before fill the refused peers' places.
  EXPECT_GT(connects, 64) << "the flood never reached the daemon's limits";
  // Refused peers hold at most 64 while their line is read; the rest is the apps' and the tunnel's.
  EXPECT_LE(most.load(), idle + 64 + 64) << "idle " << idle;
  const auto log = daemon_->process().err_so_far();
  EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
  // The sandbox's parent shows a passing copy's output to no one: VR_TIMINGS_OUT names a file.
  if (const char* out = std::getenv("VR_TIMINGS_OUT")) {
    vr_test::write_file(out, "connect flood: " + std::to_string(tries) + " tries, " + std::to_string(connects) +
                                 " connects; daemon descriptors idle " +
                                 std::to_string(idle) + ", at most " + std::to_string(most.load()) +
                                 "; a new connection answered in " + std::to_string(late_ms.count()) + " ms\n");
  }
}

}  // namespace

// A harness run by hand, not part of the suite (it only prints figures):
//   GTEST_ALSO_RUN_DISABLED_TESTS=1 vr_daemon_tests --gtest_filter='*ConnectTiming*'
// (the variable, not the flag: the copy inside the sandbox must see it too).
// From the IPC connect request to the status "connected", VR_TEST_RUNS times (20 by default)
// against wireguard-go; the figures go to /tmp/vr-wg-connect-timing.txt (the sandbox's output is
// shown only on failure).
TEST_F(WireguardEndToEndRealPeer, DISABLED_ConnectTiming) {
  if (!enter()) return;
  // VR_TEST_FULL_TABLE=1: on a host with a full routing table.
  if (std::getenv("VR_TEST_FULL_TABLE")) add_host_routes(far_->far().near_link());
  start_daemon();
  sign_in();
  const char* runs_text = std::getenv("VR_TEST_RUNS");
  const int runs = std::max(runs_text ? std::atoi(runs_text) : 20, 1);
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    connect_and_wait("connected");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    app_->data({{"cmd", "disconnect"}});
    subscriber_->state_becomes("disconnected");
  }
  std::sort(ms.begin(), ms.end());
  std::ofstream timings("/tmp/vr-wg-connect-timing.txt", std::ios::app);
  timings << (std::getenv("VR_TEST_FULL_TABLE") ? "full table: " : "empty table: ") << "connect to connected over " << ms.size() << " runs: median " << (ms[(ms.size() - 1) / 2] + ms[ms.size() / 2]) / 2 << " ms, worst "
      << ms.back() << " ms, best " << ms.front() << " ms; each:";
  for (const double each : ms) timings << " " << each;
  timings << "\n";
}

// By hand, on a kernel with WireGuard (scripts/qemu-kernel-wg.sh boots Debian's kernel under qemu
// for it, as this machine's kernel has none):
//   GTEST_ALSO_RUN_DISABLED_TESTS=1 vr_daemon_tests --gtest_filter='*OnKernelWireguard*'
// The kernel backend connects on a link of kind wireguard, a disconnect leaves the host as it
// was, and a stop while connected again tears the tunnel down and exits 0 within the stop's time
// limit. The waits are wide, as an emulated machine is slow; the times, the tunnel's routing
// connected and after, and the daemon's log go to /tmp/vr-wg-kernel.txt.
TEST_F(WireguardEndToEndRealPeer, DISABLED_OnKernelWireguardConnectsDisconnectsAndStopsCleanly) {
  if (wireguard_backend() != "wireguard-kernel") GTEST_SKIP() << "no kernel WireGuard here";
  if (!enter()) return;
  start_daemon();
  const vr_test::HostState before = vr_test::HostState::now();
  sign_in();
  const auto ms_since = [](std::chrono::steady_clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
  };
  auto asked = std::chrono::steady_clock::now();
  const auto connected = connect_and_wait("connected", 300s);
  const long connect_ms = ms_since(asked);
  EXPECT_EQ(connected["backends"], json::parse(R"(["wireguard-kernel"])"));
  const std::string link = rig::sh_out("/sbin/ip -d link show vrwg0");
  EXPECT_NE(link.find(" wireguard "), std::string::npos) << link;
  const std::string up_routing = tunnel_routing();
  expect_traffic_through_the_tunnel();
  EXPECT_NE(rig::sh_out(std::string("getent hosts ") + rig::kTestName).find("10.77.0.1"), std::string::npos);

  asked = std::chrono::steady_clock::now();
  EXPECT_EQ(app_->data({{"cmd", "disconnect"}}), json::object());
  EXPECT_FALSE(subscriber_->status_until([](const json& s) { return s["state"] == "disconnected"; }, 300s).is_null());
  const long disconnect_ms = ms_since(asked);
  const std::string down_routing = tunnel_routing();
  EXPECT_EQ(vr_test::HostState::now(), before);
  EXPECT_FALSE(fs::exists(daemon_->state_dir() / "resolv.conf.backup"));

  asked = std::chrono::steady_clock::now();
  connect_and_wait("connected", 300s);
  const long again_ms = ms_since(asked);
  asked = std::chrono::steady_clock::now();
  ::kill(daemon_->process().pid(), SIGTERM);
  const auto stopped = daemon_->process().wait();
  const long stop_ms = ms_since(asked);
  const std::string stopped_routing = tunnel_routing();
  EXPECT_EQ(stopped.signal, 0);
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_EQ(count(stopped.err, "stop_timeout"), 0u);
  EXPECT_EQ(count(stopped.err, "did not stop"), 0u);
  EXPECT_EQ(vr_test::HostState::now(), before);
  EXPECT_FALSE(fs::exists(daemon_->state_dir() / "resolv.conf.backup"));
  std::ofstream("/tmp/vr-wg-kernel.txt")
      << "connect " << connect_ms << " ms, disconnect " << disconnect_ms << " ms, connect again " << again_ms
      << " ms, stop while connected " << stop_ms << " ms, exit " << stopped.exit_code << "\n--- vrwg0\n"
      << link << "--- rules, table 51820, vrwg0's flags: connected\n"
      << up_routing << "--- after the disconnect\n"
      << down_routing << "--- after the stop\n"
      << stopped_routing << "--- daemon log\n"
      << stopped.err;
}

// By hand, on the release build (leak_timing.hpp: VR_TEST_RUNS runs, 10 by default; every `ip`
// VR_TEST_SLOW_IP seconds late when set):
//   GTEST_ALSO_RUN_DISABLED_TESTS=1 vr_daemon_tests --gtest_filter='WireguardEndToEndRealPeer.*LeakTiming*'
// The figures go to /tmp/vr-wg-leak-timing.txt; a disconnect that hit the stop's time limit is a
// failure.
TEST_F(WireguardEndToEndRealPeer, DISABLED_LeakTiming) {
  if (!enter()) return;
  ASSERT_TRUE(far_->route_out().ok());
  start_daemon();
  const vr_test::HostState before = vr_test::HostState::now();
  sign_in();
  vr_test::LeakTimings timings;
  vr_test::time_leaks(
      *app_, *subscriber_, [&] { connect_and_wait("connected"); },
      vr_test::outside_leaks(far_->far().far_address(), far_->far().near_link()),
      [&] { return vr_test::HostState::now() == before; }, timings);
  if (HasFatalFailure()) return;
  const auto timeouts = count(daemon_->process().err_so_far(), "did not stop");
  EXPECT_EQ(timeouts, 0u);
  vr_test::write_leak_timings("/tmp/vr-wg-leak-timing.txt", timings, timeouts);
}
