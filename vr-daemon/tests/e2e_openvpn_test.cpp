// The product end to end over a real OpenVPN tunnel, inside the test sandbox: verrinvpnd on the
// host's backends and the service stand-in in the client namespace, Debian's openvpn as the
// server in the far end. The service first answers with WireGuard, whose endpoint has no route
// here, so that attempt fails as a set-up failure and the next connect, which excludes WireGuard,
// gets the OpenVPN answer.
//
// With VR_FIGURES_FILE set, each run appends its timings there; scripts/openvpn-figures.sh
// collects ten runs.
//
// Then the safety of a tunnel that openvpn carries, on a rig with ways out in plain for both
// families and a capture on them: no plain frame while connected and through openvpn's own
// reconnect, in both DNS modes; nothing left after a stopped or killed daemon or a killed
// openvpn; and a management socket that no other user can reach.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e_fixture.hpp"
#include "host_state.hpp"
#include "leak_timing.hpp"
#include "openvpn_server.hpp"
#include "outside_change.hpp"
#include "sandbox.hpp"
#include "systemd_stand_ins.hpp"
#include "wg_rig.hpp"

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

// UDP 1194 first, TCP 443 as the fallback.
json openvpn_answer(const fs::path& peer_dir) {
  return {{"protocol", "openvpn"},
          {"server", {{"id", 11}, {"host", "sg1.vpn.example.net"}, {"ip", server::kServerAddress},
                      {"label", "SG 1"}, {"online", true}, {"location_id", "sg-sin"}, {"country_code", "SG"}}},
          {"port", {{"protocol", "udp"}, {"number", 1194}}},
          {"profile", {{"ovpn", server::client_profile(peer_dir, "udp", 1194)},
                       {"username", server::kUser},
                       {"password", server::kPassword},
                       {"fallback", {{"port", {{"protocol", "tcp"}, {"number", 443}}},
                                     {"ovpn", server::client_profile(peer_dir, "tcp", 443)}}}}}};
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

// ---- the safety rig

namespace leak = vr_test::leak;
using namespace std::chrono_literals;

enum class DnsMode { File, Resolved };
// Where the server listens: on the answer's first port, or only on its fallback.
enum class Listens { FirstPort, FallbackOnly };

// openvpn processes started from the daemon's runtime folder `runtime` (zombies have no command
// line and do not count).
std::vector<pid_t> openvpn_processes(const fs::path& runtime) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const auto cmdline = server::read_text(entry.path() / "cmdline");
    if (cmdline.starts_with("/usr/sbin/openvpn") && cmdline.find(runtime.string()) != std::string::npos)
      out.push_back(std::stoi(name));
  }
  return out;
}

// connect() to the Unix socket `path` from a child process running as uid and gid 1001 with no
// groups: 0 when it connected, otherwise its errno (-1 when the child failed before). The
// socket does not block: openvpn serves one management client at a time, so a probe that got
// past the permissions can find the backlog full (EAGAIN) instead of waiting.
int connect_as_another_user(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(1001) != 0 || ::setuid(1001) != 0 || ::getuid() != 1001) ::_exit(255);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) ::_exit(254);
    ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) >= 254) return -1;
  return WEXITSTATUS(status);
}

bool socket_stands(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The daemon with its Linux backends, the real server in the far end (which is also "the
// internet": default routes of both families out to it), a capture on the link to it, and the
// service stand-in answering every connect with this server.
class OpenvpnSafetyRealPeer : public ::testing::Test {
 protected:
  // The parent skips or reports; the copy in the sandbox gets the rig.
  bool enter(DnsMode mode = DnsMode::File, Listens listens = Listens::FirstPort,
             server::Redirect redirect = server::Redirect::Def1) {
    listens_ = listens;
    redirect_ = redirect;
    if (mode == DnsMode::Resolved) {
      if (auto why = vr_test::rig::SystemdResolved::missing()) {
        vr_test::skip(*why);
        return false;
      }
    }
    if (!vr_test::in_sandbox({.pids = true})) return false;
    for (const char* program : {"/usr/sbin/openvpn", "/usr/bin/openssl", "/usr/sbin/dnsmasq"}) {
      if (!fs::exists(program)) {
        vr_test::skip(std::string(program) + " is missing");
        return false;
      }
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
      vr_test::skip("no /dev/net/tun");
      return false;
    }
    dir_ = vr_test::scratch() / "e2e";
    peer_ = dir_ / "peer";
    fs::create_directories(peer_);
    far_.emplace(server::far_end());
    server::prepare(peer_);
    if (HasFatalFailure()) return false;
    if (mode == DnsMode::Resolved) {
      // Its link-local name services ask the local network for single-label names and probe
      // the host's own name there, by design and whatever the tunnel: chatter of the host's,
      // not traffic of the kinds these tests send.
      fs::create_directories("/etc/systemd");
      vr_test::write_file("/etc/systemd/resolved.conf", "[Resolve]\nLLMNR=no\nMulticastDNS=no\n");
      resolved_.emplace();
      vr_test::write_file("/etc/resolv.conf", "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
    }
    start_server();
    outside_.emplace(*far_);
    if (!outside_->ok()) return false;
    auto flows = server::tunnel_flows("udp", 1194);
    for (const auto& flow : server::tunnel_flows("tcp-server", 443)) flows.push_back(flow);
    capture_.emplace(far_->near_link(), flows);
    write_answer(dir_ / "answers" / "1", openvpn_answer(peer_));
    standin_.emplace(dir_, std::vector<std::string>{"--connect-answers", (dir_ / "answers").string()});
    return !standin_->base_url().empty() && !HasFailure();
  }

  void start_server() {
    if (listens_ == Listens::FirstPort) {
      server_.emplace(*far_, peer_, "main", "udp", 1194, redirect_, server::ipv6_pushes(ipv6_routes_) + server_extra_);
    } else {
      server_.emplace(*far_, peer_, "tcp", "tcp-server", 443);
    }
    server_->serve_dns();
  }

  fs::path runtime() const { return dir_ / "runtime"; }
  fs::path management_socket() const { return runtime() / "openvpn-mgmt.sock"; }

  void start_daemon(const std::string& program = vr_test::kDaemonProgram) {
    daemon_.emplace(dir_, standin_->base_url(), std::vector<std::string>{}, vr_test::Tunnels::Linux,
                    vr_test::Environment{{"VR_LOG", "info,vr_tunnel::linux::openvpn=debug"}}, program);
    ASSERT_TRUE(daemon_->ready()) << daemon_->process().err_so_far();
    subscriber_.emplace(daemon_->connect());
    subscriber_->data({{"cmd", "subscribe"}});
    app_.emplace(daemon_->connect());
  }
  // A daemon killed by `signal`, and what it wrote.
  std::string kill_daemon(int signal) {
    ::kill(daemon_->process().pid(), signal);
    const auto finished = daemon_->process().wait();
    app_.reset();
    subscriber_.reset();
    daemon_.reset();
    return finished.err;
  }

  void sign_in() {
    app_->data({{"cmd", "request_code"}, {"email", vr_test::kEmail}});
    app_->data({{"cmd", "verify"}, {"email", vr_test::kEmail}, {"code", "246810"}});
    subscriber_->status_until([](const json& s) { return s["signed_in"] == true; });
    app_->data({{"cmd", "locations"}, {"refresh", true}});
  }

  void connect() {
    EXPECT_EQ(app_->data({{"cmd", "connect"}, {"location_id", "sg-sin"}}), json::object());
    const auto status = subscriber_->status_until([](const json& s) { return s["state"] == "connected"; }, 60s);
    ASSERT_FALSE(status.is_null()) << daemon_->process().err_so_far() << server_->log();
    EXPECT_EQ(status["protocol"], "openvpn");
  }

  // The pushed DNS on the tunnel's link as the host's resolver takes it, and a name that only
  // the server's dnsmasq knows resolves through the tunnel.
  void expect_dns_on_the_tunnel(DnsMode mode) {
    if (mode == DnsMode::File) {
      const auto resolv = server::read_text("/etc/resolv.conf");
      EXPECT_NE(resolv.find("nameserver 10.8.0.1\nnameserver 10.8.0.53\n"), std::string::npos) << resolv;
    } else {
      const auto resolvectl = (vr_test::scratch() / "resolved/usr/bin/resolvectl").string();
      const auto index = server::read_text("/sys/class/net/vrovpn0/ifindex");
      const auto shown = vr_test::run_program({resolvectl, "dns", "vrovpn0"}).out;
      EXPECT_NE(shown.find("Link " + index.substr(0, index.find('\n')) + " (vrovpn0): 10.8.0.1 10.8.0.53"),
                std::string::npos)
          << shown;
    }
    EXPECT_TRUE(vr_test::eventually(
        [&] { return server::run({"getent", "ahostsv4", "probe.vpn.test"}, dir_ / "getent.log"); }, 10s))
        << server::read_text(dir_ / "getent.log");
  }

  Listens listens_ = Listens::FirstPort;
  server::Redirect redirect_ = server::Redirect::Def1;
  std::vector<std::string> ipv6_routes_;  // the server's route-ipv6 pushes
  std::string server_extra_;              // further lines of the server's configuration
  fs::path dir_, peer_;
  std::optional<vr_test::FarEnd> far_;
  std::optional<vr_test::rig::SystemdResolved> resolved_;
  std::optional<server::Server> server_;
  std::optional<leak::Outside> outside_;
  std::optional<leak::Capture> capture_;
  std::optional<vr_test::Standin> standin_;
  std::optional<vr_test::DaemonProgram> daemon_;
  std::optional<vr_test::App> app_, subscriber_;
};

class OpenvpnReconnectRealPeer : public OpenvpnSafetyRealPeer, public ::testing::WithParamInterface<DnsMode> {};

// Connected, and through a reconnect of openvpn's own (the server gone for longer than its
// ping-restart, then back): ping, UDP, TCP and a name lookup of both families leave no plain
// frame, IPv6 fails at once, and afterwards DNS is on the tunnel's link again. Meanwhile traffic
// of both families keeps knocking.
TEST_P(OpenvpnReconnectRealPeer, NothingLeavesInPlainConnectedOrReconnecting) {
  if (!enter(GetParam())) return;
  start_daemon();
  const auto before = vr_test::HostState::now();
  sign_in();
  connect();
  if (HasFatalFailure()) return;
  expect_dns_on_the_tunnel(GetParam());
  server::expect_no_plain_traffic(*capture_, true);

  const auto mark = capture_->mark();
  const auto index = server::read_text("/sys/class/net/vrovpn0/ifindex");
  std::atomic<bool> stop{false};
  std::thread knocking([&stop] {
    while (!stop) {
      for (const char* address : {leak::kOutside4, leak::kOutside6}) (void)leak::udp(address);
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto stopped = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_FALSE(subscriber_->status_until([](const json& s) { return s["state"] == "reasserting"; }, 30s).is_null())
      << daemon_->process().err_so_far();
  // The server pushed "ping-restart 3": well past it, openvpn has restarted at least once.
  std::this_thread::sleep_until(stopped + 8s);
  start_server();
  const auto again = subscriber_->status_until([](const json& s) { return s["state"] == "connected"; }, 60s);
  stop = true;
  knocking.join();
  ASSERT_FALSE(again.is_null()) << daemon_->process().err_so_far() << server_->log();
  EXPECT_EQ(capture_->plain_since(mark), 0u) << capture_->summary_since(mark);
  // persist-tun: the same link throughout.
  EXPECT_EQ(server::read_text("/sys/class/net/vrovpn0/ifindex"), index);
  expect_dns_on_the_tunnel(GetParam());
  server::expect_no_plain_traffic(*capture_, true);

  EXPECT_EQ(app_->data({{"cmd", "disconnect"}}), json::object());
  subscriber_->state_becomes("disconnected");
  EXPECT_EQ(vr_test::HostState::now(), before);
  capture_->stop();
  EXPECT_EQ(capture_->dropped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(DnsModes, OpenvpnReconnectRealPeer, ::testing::Values(DnsMode::File, DnsMode::Resolved),
                         [](const ::testing::TestParamInfo<DnsMode>& info) {
                           return std::string(info.param == DnsMode::File ? "ResolvConf" : "SystemdResolved");
                         });

namespace change = vr_test::outside_change;

class OpenvpnOutsideChangeRealPeer : public OpenvpnSafetyRealPeer,
                                     public ::testing::WithParamInterface<change::Case> {};

// The outside network changes under the tunnel, its link bounced or a new lease on another
// subnet, and openvpn's route to its server goes with the old routes: the tunnel is connected
// again and carries traffic (the server's tun0 counts it), the status never went further than
// reasserting, and not one plain frame of either family left meanwhile, traffic knocking all the
// while. The time from the network's return to an echo through the tunnel goes to
// VR_FIGURES_FILE, when set.
TEST_P(OpenvpnOutsideChangeRealPeer, IsConnectedAgainWithNothingInPlain) {
  if (!enter()) return;
  start_daemon();
  sign_in();
  connect();
  if (HasFatalFailure()) return;
  server::expect_no_plain_traffic(*capture_, true);

  const auto mark = capture_->mark();
  std::atomic<bool> stop{false};
  std::thread knocking([&stop] {
    while (!stop) {
      for (const char* address : {leak::kOutside4, leak::kOutside6}) (void)change::echoed(address, 50ms);
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto back =
      change::make(GetParam().change, *far_, {"10.99.0.2/24", "10.98.0.0/24", "10.98.0.2/24", "10.98.0.1/24"});
  const auto carried = [&] {
    const auto before = far_->counters("tun0").rx_bytes;
    return change::echoed(leak::kOutside4) && far_->counters("tun0").rx_bytes > before &&
           app_->data({{"cmd", "status"}})["state"] == "connected";
  };
  const bool again = vr_test::eventually(carried, 60s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  stop = true;
  knocking.join();
  ASSERT_TRUE(again) << daemon_->process().err_so_far() << server_->log();
  if (const char* figures = std::getenv("VR_FIGURES_FILE"))
    std::ofstream(figures, std::ios::app) << "openvpn " << GetParam().name << " back_to_traffic_s=" << took << "\n";
  EXPECT_EQ(capture_->plain_since(mark), 0u) << capture_->summary_since(mark);
  subscriber_->status_until([](const json& s) {
    EXPECT_TRUE(s["state"] == "connected" || s["state"] == "reasserting") << s.dump();
    return false;
  }, 100ms);
  server::expect_no_plain_traffic(*capture_, true);
  if (GetParam().change == change::Change::NewLease) {
    const auto log = daemon_->process().err_so_far();
    EXPECT_NE(log.find("the way to the server 10.99.0.1 goes by 10.98.0.1 dev vrtest0 again"), std::string::npos)
        << log;
  }

  EXPECT_EQ(app_->data({{"cmd", "disconnect"}}), json::object());
  subscriber_->state_becomes("disconnected");
  // The route to the server that health put back goes with the tunnel.
  EXPECT_EQ(vr_test::rig::sh_out(std::string("/sbin/ip route show ") + server::kServerAddress), "");
  capture_->stop();
  EXPECT_EQ(capture_->dropped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Changes, OpenvpnOutsideChangeRealPeer, ::testing::ValuesIn(change::kCases),
                         [](const ::testing::TestParamInfo<change::Case>& info) { return std::string(info.param.name); });

// The first port gets no answer (the server listens on TCP 443 alone, UDP 1194 is refused):
// the attempt moves on to the fallback the answer offers, the status tells so, and once
// connected nothing leaves in plain; after the disconnect nothing is left.
TEST_F(OpenvpnSafetyRealPeer, FallsBackToTheOfferedTcpPortWithNothingInPlain) {
  if (!enter(DnsMode::File, Listens::FallbackOnly)) return;
  start_daemon();
  const auto before = vr_test::HostState::now();
  sign_in();
  EXPECT_EQ(app_->data({{"cmd", "connect"}, {"location_id", "sg-sin"}}), json::object());
  const auto moved = subscriber_->status_until([](const json& s) { return s["notice"] == "fallback_tcp"; }, 120s);
  ASSERT_FALSE(moved.is_null()) << daemon_->process().err_so_far();
  EXPECT_EQ(moved["state"], "connecting");
  EXPECT_EQ(moved["port"], json::parse(R"({"protocol":"tcp","number":443})")) << moved.dump();
  const auto connected = subscriber_->status_until([](const json& s) { return s["state"] == "connected"; }, 60s);
  ASSERT_FALSE(connected.is_null()) << daemon_->process().err_so_far() << server_->log();
  EXPECT_EQ(connected["protocol"], "openvpn");
  EXPECT_EQ(connected["port"], json::parse(R"({"protocol":"tcp","number":443})")) << connected.dump();
  EXPECT_NE(daemon_->process().err_so_far().find("openvpn: first port timed out, trying fallback Tcp 443"),
            std::string::npos);
  expect_dns_on_the_tunnel(DnsMode::File);
  server::expect_no_plain_traffic(*capture_, true);

  EXPECT_EQ(app_->data({{"cmd", "disconnect"}}), json::object());
  subscriber_->state_becomes("disconnected");
  EXPECT_EQ(vr_test::HostState::now(), before);
  EXPECT_TRUE(vr_test::eventually([&] { return openvpn_processes(runtime()).empty(); }, 10s));
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(runtime(), ec)) << ec.message();
  capture_->stop();
  EXPECT_EQ(capture_->dropped(), 0u);
}

// A profile with "ca [inline]" after its CA block, which openvpn 2.6 reads as a file "[inline]"
// in its working folder, while the daemon's working folder holds such a file with another CA;
// and with its server (TCP 443, where alone the server listens) in a <connection> block, which
// openvpn takes over the global remote (UDP 1194, the answer's port). openvpn connects with the
// block's CA, from an empty folder of its own, and the status names the port and transport it
// connected with.
TEST_F(OpenvpnSafetyRealPeer, ConnectsWithTheProfilesBlocksAndNamesThePortOpenvpnUsed) {
  if (!enter(DnsMode::File, Listens::FallbackOnly)) return;
  ASSERT_TRUE(server::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", (dir_ / "other-ca.key").string(), "-out", (dir_ / "[inline]").string(),
                           "-days", "2", "-subj", "/CN=another CA"},
                          dir_ / "other-ca.log"))
      << server::read_text(dir_ / "other-ca.log");
  fs::current_path(dir_);  // the daemon's working folder, and so openvpn's unless it has its own
  auto answer = openvpn_answer(peer_);
  answer["profile"]["ovpn"] = server::client_profile(peer_, "udp", 1194) +
                              "ca [inline]\n<connection>\nremote 10.99.0.1 443 tcp-client\n</connection>\n";
  answer["profile"].erase("fallback");
  write_answer(dir_ / "answers" / "1", answer);
  start_daemon();
  sign_in();
  EXPECT_EQ(app_->data({{"cmd", "connect"}, {"location_id", "sg-sin"}}), json::object());
  const auto connected = subscriber_->status_until([](const json& s) { return s["state"] == "connected"; }, 60s);
  ASSERT_FALSE(connected.is_null()) << daemon_->process().err_so_far() << server_->log();
  EXPECT_EQ(connected["port"], json::parse(R"({"protocol":"tcp","number":443})")) << connected.dump();
  EXPECT_NE(daemon_->process().err_so_far().find("removed directives from profile: dev, ca"), std::string::npos);
  const auto openvpn = openvpn_processes(runtime());
  ASSERT_EQ(openvpn.size(), 1u);
  const auto folder = fs::read_symlink("/proc/" + std::to_string(openvpn.front()) + "/cwd");
  EXPECT_EQ(folder, runtime() / "openvpn-wd");
  EXPECT_TRUE(fs::is_empty(folder));
  server::expect_no_plain_traffic(*capture_, true);

  EXPECT_EQ(app_->data({{"cmd", "disconnect"}}), json::object());
  subscriber_->state_becomes("disconnected");
  EXPECT_TRUE(vr_test::eventually([&] { return openvpn_processes(runtime()).empty(); }, 10s));
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(runtime(), ec)) << ec.message();
}

class OpenvpnEndingRealPeer : public OpenvpnSafetyRealPeer,
                              public ::testing::WithParamInterface<server::Redirect> {};

// Each way the tunnel can end without a disconnect, one after another on one rig: nothing is
// left (no vrovpn0, no rule or route, resolv.conf restored, no openvpn) once the daemon has
// dealt with it, while it runs or at its next start. The server's host route that openvpn's
// redirect-gateway adds by the host's gateway is among what must go; and without def1 the
// host's default route, which openvpn replaced, must be back.
TEST_P(OpenvpnEndingRealPeer, NothingIsLeftAfterAStopOrAKill) {
  if (!enter(DnsMode::File, Listens::FirstPort, GetParam())) return;
  const bool replacing = GetParam() == server::Redirect::ReplacingTheDefault;
  start_daemon();
  const auto before = vr_test::HostState::now();
  sign_in();
  struct Case {
    const char* name;
    int daemon_signal;     // the daemon gets it first; 0: the daemon runs on
    bool openvpn_killed;   // then openvpn gets SIGKILL
    bool under_the_unit;   // then the runtime folder goes, as systemd empties it, and `cleanup` runs
    bool uninstalled;      // `uninstall` instead of `cleanup`
  };
  const Case cases[] = {{"openvpn killed", 0, true, false, false},
                        {"daemon stopped", SIGTERM, false, false, false},
                        {"daemon killed", SIGKILL, false, false, false},
                        // As a unit's stop does when the daemon outlives its time-out: only the
                        // record in the state folder tells the next start what openvpn added.
                        {"daemon and openvpn killed", SIGKILL, true, false, false},
                        {"daemon and openvpn killed under the unit", SIGKILL, true, true, false},
                        // The unit not restarted, and the product uninstalled.
                        {"daemon and openvpn killed under the unit, then uninstalled", SIGKILL, true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    if (HasFatalFailure()) return;
    const auto routes4 = vr_test::HostState::now().routes4;
    EXPECT_NE(routes4.find("10.99.0.1 via 10.99.0.1 dev vrtest0"), std::string::npos);
    EXPECT_EQ(routes4.find("default via 10.99.0.1 dev vrtest0") == std::string::npos, replacing) << routes4;
    const auto record = server::read_text(daemon_->state_dir() / "openvpn-routes");
    EXPECT_EQ(record.find("-4 default via 10.99.0.1 dev vrtest0\n") != std::string::npos, replacing) << record;
    const auto openvpn = openvpn_processes(runtime());
    ASSERT_EQ(openvpn.size(), 1u);
    if (c.daemon_signal == 0) {
      ::kill(openvpn.front(), SIGKILL);  // under the daemon
      const auto failed = subscriber_->status_until([](const json& s) { return s["state"] == "error"; }, 30s);
      ASSERT_FALSE(failed.is_null()) << daemon_->process().err_so_far();
      EXPECT_EQ(failed["reason"], "tunnel_lost") << failed.dump();
      EXPECT_NE(daemon_->process().err_so_far().find("tunnel went down: openvpn exited (signal: 9 (SIGKILL))"),
                std::string::npos)
          << daemon_->process().err_so_far();
      EXPECT_TRUE(vr_test::eventually([&] { return vr_test::HostState::now() == before; }, 10s))
          << vr_test::HostState::now();
    } else {
      const auto log = kill_daemon(c.daemon_signal);
      if (c.daemon_signal == SIGKILL) {
        EXPECT_NE(vr_test::HostState::now(), before);
      } else {
        EXPECT_EQ(vr_test::HostState::now(), before) << log;
      }
      if (c.openvpn_killed) {
        ::kill(openvpn.front(), SIGKILL);
        EXPECT_TRUE(vr_test::eventually([&] { return openvpn_processes(runtime()).empty(); }, 10s));
        EXPECT_NE(vr_test::HostState::now().routes4.find("10.99.0.1 via 10.99.0.1 dev vrtest0"), std::string::npos);
      }
      if (c.under_the_unit) {
        fs::remove_all(runtime());
        const vr_test::Environment env{{"VR_STATE_DIR", (dir_ / "state").string()},
                                       {"VR_RUNTIME_DIR", runtime().string()},
                                       {"VR_SOCKET", (dir_ / "run" / "verrinvpn.sock").string()},
                                       {"NO_COLOR", "1"}};
        const auto cleaned = c.uninstalled ? vr_test::systemd::uninstall_after_a_crash(env)
                                           : vr_test::run_program({vr_test::kDaemonProgram, "cleanup"}, env);
        EXPECT_EQ(cleaned.exit_code, 0) << cleaned.out << cleaned.err;
        EXPECT_EQ(vr_test::HostState::now(), before) << cleaned.err;
        fs::create_directories(runtime());
      }
      start_daemon();
      EXPECT_TRUE(vr_test::eventually([&] { return vr_test::HostState::now() == before; }, 10s))
          << vr_test::HostState::now();
    }
    EXPECT_TRUE(vr_test::eventually([&] { return openvpn_processes(runtime()).empty(); }, 10s));
    EXPECT_FALSE(fs::exists("/sys/class/net/vrovpn0"));
    EXPECT_FALSE(fs::exists(daemon_->state_dir() / "resolv.conf.backup"));
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(runtime(), ec)) << ec.message();
  }
}

INSTANTIATE_TEST_SUITE_P(Redirects, OpenvpnEndingRealPeer,
                         ::testing::Values(server::Redirect::Def1, server::Redirect::ReplacingTheDefault),
                         [](const ::testing::TestParamInfo<server::Redirect>& info) {
                           return std::string(info.param == server::Redirect::Def1 ? "Def1" : "ReplacingTheDefault");
                         });

// Beside the outside addresses, a public resolver's that only the far end holds: the server pushes
// a route to it alone, so that it goes through the tunnel while the rest of IPv6 is blocked.
constexpr const char* kPushed6 = "2606:4700:4700::1111";

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// What the tunnel depends on as the kernel holds it: vrovpn0's IPv4 routes, whether the pushed
// IPv6 route stands, the IPv6 block.
std::string tunnel_routing() {
  const auto ipv6 = vr_test::rig::sh_out("/sbin/ip -6 route show dev vrovpn0");
  return vr_test::rig::sh_out("/sbin/ip -4 route show dev vrovpn0; /sbin/ip -6 rule show; "
                              "/sbin/ip -6 route show table 51820") +
         (ipv6.find(kPushed6) != std::string::npos ? "route to the pushed address\n" : "");
}

// Taken from the tunnel as other software (or a user) takes it, on a server that pushes def1 and
// the one IPv6 route to kPushed6. What health can put back, it puts back while the status stays
// connected, and meanwhile the family left alone never leaks; a deleted vrovpn0 ends the session
// in error, never connected again on a tunnel that carries nothing. While connected, before and
// after each, not one plain frame of either family; the pushed route keeps working.
struct Disturbance {
  const char* name;
  const char* command;     // after /sbin/ip; none: the tunnel as it came up
  const char* restored;    // the WARN of the restore; none: the tunnel ends
  const char* left_alone;  // the family it leaves alone, as the capture prints it
  bool pushed_route_works;
};
const Disturbance kDisturbances[] = {
    {"one IPv6 route pushed", nullptr, nullptr, nullptr, true},
    {"table 51820 flushed", "-6 route flush table 51820", "WARN IPv6 block was changed by the system", "IPv4 ", true},
    // Last but one: the link's IPv6 address goes with it, and with it the pushed route's use.
    // Its addresses go back before its routes: the pushed route works again.
    {"vrovpn0 bounced", "link set vrovpn0 down && /sbin/ip link set vrovpn0 up",
     "WARN vrovpn0 was changed by the system", "IPv6 ", true},
    {"vrovpn0 deleted", "link del vrovpn0", nullptr, nullptr, false},
};

TEST_F(OpenvpnSafetyRealPeer, WhatIsTakenFromTheTunnelIsPutBackOrEndsIt) {
  ipv6_routes_ = {std::string(kPushed6) + "/128"};
  if (!enter()) return;
  vr_test::real_ip({"-n", far_->name(), "addr", "add", std::string(kPushed6) + "/128", "dev", "lo"});
  start_daemon();
  const auto before = vr_test::HostState::now();
  sign_in();
  connect();
  if (HasFatalFailure()) return;
  const auto routing = tunnel_routing();
  ASSERT_NE(routing.find("route to the pushed address"), std::string::npos) << routing;
  for (const auto& d : kDisturbances) {
    SCOPED_TRACE(d.name);
    const auto log = [&] { return daemon_->process().err_so_far(); };
    const auto restores = d.restored ? count(log(), d.restored) : 0;
    const auto mark = capture_->mark();
    std::atomic<bool> stop{false};
    std::thread knocking([&stop] {  // both families, all the while
      while (!stop) {
        for (const char* address : {leak::kOutside4, leak::kOutside6}) (void)leak::udp(address);
        std::this_thread::sleep_for(20ms);
      }
    });
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> states;
    json left;  // the first status after connected
    if (d.command) {
      EXPECT_EQ(vr_test::rig::sh(std::string("/sbin/ip ") + d.command), 0);
    }
    if (d.restored) {
      EXPECT_TRUE(vr_test::eventually([&] { return count(log(), d.restored) > restores; }, 15s)) << log();
      EXPECT_TRUE(vr_test::eventually([&] { return tunnel_routing() == routing; }, 10s)) << tunnel_routing();
    } else if (d.command) {
      left = subscriber_->status_until(
          [&](const json& s) {
            states.push_back(s["state"]);
            return s["state"] != "connected";
          },
          30s);
    }
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    stop = true;
    knocking.join();
    const auto window = capture_->summary_since(mark, std::size_t(-1));
    if (!d.command) {
      EXPECT_EQ(capture_->plain_since(mark), 0u) << window;
    }
    if (d.left_alone) {
      EXPECT_EQ(count(window, d.left_alone), 0u) << window;
    }

    std::size_t after = 0;
    if (d.command && !d.restored) {
      // The session ends, never connected meanwhile: in error, the tunnel stopped, nothing left.
      ASSERT_FALSE(left.is_null()) << log();
      const auto leaving = states.size() - 1;
      const auto ended = left["state"] == "error" ? left
                                                  : subscriber_->status_until(
                                                        [&](const json& s) {
                                                          states.push_back(s["state"]);
                                                          return s["state"] == "error";
                                                        },
                                                        30s);
      ASSERT_FALSE(ended.is_null()) << log();
      EXPECT_EQ(ended["reason"], "tunnel_lost") << ended.dump();
      EXPECT_NE(log().find("tunnel went down: interface gone"), std::string::npos) << log();
      EXPECT_EQ(std::count(states.begin() + std::ptrdiff_t(leaving), states.end(), "connected"), 0)
          << ::testing::PrintToString(states);
      EXPECT_TRUE(vr_test::eventually([&] { return vr_test::HostState::now() == before; }, 10s))
          << vr_test::HostState::now();
    } else {
      // Connected throughout.
      const auto changed = subscriber_->status_until([](const json& s) { return s["state"] != "connected"; }, 500ms);
      EXPECT_TRUE(changed.is_null()) << changed.dump();
      const auto since = capture_->mark();
      server::expect_no_plain_traffic(*capture_, true);
      const auto tunnel_before = capture_->tunnel_frames();
      const bool answered = leak::ping(kPushed6);
      if (d.pushed_route_works) {
        EXPECT_TRUE(answered);
        EXPECT_GT(capture_->tunnel_frames(), tunnel_before);
      }
      after = capture_->plain_since(since);
      EXPECT_EQ(after, 0u) << capture_->summary_since(since);
      states.push_back("connected");
    }
    if (const char* figures = std::getenv("VR_FIGURES_FILE")) {
      std::ofstream(figures, std::ios::app)
          << "scenario=\"" << d.name << "\" seconds_to_restore_or_end=" << took
          << " window_plain_ipv4=" << count(window, "IPv4 ") << " window_plain_ipv6=" << count(window, "IPv6 ")
          << " plain_while_connected_after=" << after << " states=" << ::testing::PrintToString(states) << "\n";
    }
  }
  capture_->stop();
  EXPECT_EQ(capture_->dropped(), 0u);
}

// On a slow host, every `ip` 0.4 s late, health looks that mend nothing still run slowed
// commands (the way to the server, the tunnel's routes): a disconnect while one runs ends it and
// stops the tunnel well inside the stop's 10 s, leaving the host as it was; and a rule of another
// program's that sends everything out by the host's link, which no restore can undo, ends the
// session within a few seconds. With VR_FIGURES_FILE set, each run appends its timings there.
TEST_F(OpenvpnSafetyRealPeer, OnASlowHostNoLookHoldsADisconnectOrALeakBack) {
  if (!enter()) return;
  start_daemon();
  const auto before = vr_test::HostState::now();
  sign_in();
  vr_test::slow_every_ip(0.4);
  connect();
  if (HasFatalFailure()) return;
  const auto log = [&] { return daemon_->process().err_so_far(); };

  vr_test::clear_ip_calls();  // the looks' commands, once connected
  ASSERT_TRUE(vr_test::eventually([] { return !vr_test::ip_calls().empty(); }, 20s)) << "no look ran";
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(app_->data({{"cmd", "disconnect"}}), json::object());
  subscriber_->state_becomes("disconnected");
  const auto stop_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_EQ(count(log(), "did not stop"), 0u) << log();
  EXPECT_TRUE(vr_test::eventually([&] { return vr_test::HostState::now() == before; }, 10s))
      << vr_test::HostState::now();

  connect();
  if (HasFatalFailure()) return;
  const auto leaked_at = std::chrono::steady_clock::now();
  EXPECT_EQ(vr_test::rig::sh("/sbin/ip route add default via " + far_->far_address() + " dev " + far_->near_link() +
                             " table 100 && /sbin/ip rule add priority 100 table 100"),
            0);
  const auto left = subscriber_->status_until([](const json& s) { return s["state"] != "connected"; }, 60s);
  const auto leak_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - leaked_at).count();
  ASSERT_FALSE(left.is_null()) << log();
  // A look judges the routing it reads over rtnetlink before any (slowed) command, and with the
  // tunnel's routes standing it ends the session before running one; the bound leaves room for
  // sanitizers on two busy cores.
  EXPECT_LT(leak_ms, 30000);
  // The status that left connected is most often the error itself.
  const auto ended = left["state"] == "error" ? left : subscriber_->state_becomes("error");
  EXPECT_EQ(ended["reason"], "tunnel_lost") << ended.dump();
  EXPECT_NE(log().find("tunnel went down: IPv4 leaves outside the tunnel"), std::string::npos) << log();
  EXPECT_EQ(vr_test::rig::sh("/sbin/ip rule del priority 100 && /sbin/ip route flush table 100"), 0);
  EXPECT_TRUE(vr_test::eventually([&] { return vr_test::HostState::now() == before; }, 20s))
      << vr_test::HostState::now();
  if (const char* figures = std::getenv("VR_FIGURES_FILE")) {
    std::ofstream(figures, std::ios::app) << "slow_ip_disconnect_ms=" << stop_ms << " slow_ip_leak_to_leaving_ms="
                                          << leak_ms << "\n";
  }
  capture_->stop();
  EXPECT_EQ(capture_->dropped(), 0u);
}

// By hand, on the release build (leak_timing.hpp: VR_TEST_RUNS runs, 10 by default; every `ip`
// VR_TEST_SLOW_IP seconds late when set), another program's rule to a table with a default by the
// host's link:
//   GTEST_ALSO_RUN_DISABLED_TESTS=1 vr_daemon_tests --gtest_filter='OpenvpnSafetyRealPeer.*LeakTiming*'
// The figures go to /tmp/vr-ovpn-leak-timing.txt; a disconnect that hit the stop's time limit is
// a failure.
TEST_F(OpenvpnSafetyRealPeer, DISABLED_LeakTiming) {
  if (!enter()) return;
  start_daemon();
  const auto before = vr_test::HostState::now();
  sign_in();
  vr_test::LeakTimings timings;
  vr_test::time_leaks(
      *app_, *subscriber_, [&] { connect(); }, {vr_test::outside_leaks(far_->far_address(), far_->near_link()).front()},
      [&] { return vr_test::eventually([&] { return vr_test::HostState::now() == before; }, 10s); }, timings);
  if (HasFatalFailure()) return;
  const auto timeouts = count(daemon_->process().err_so_far(), "did not stop");
  EXPECT_EQ(timeouts, 0u);
  vr_test::write_leak_timings("/tmp/vr-ovpn-leak-timing.txt", timings, timeouts);
}

// What the server pushes and what is done to the tunnel once it stands, judged by where the host's
// packets go: a tunnel that would leave IPv4 outside never shows connected (its attempt fails);
// IPv6 outside is blocked; a disturbance health cannot mend ends the session within one health
// interval. Counted on the outside link while the status says connected, from one health
// interval after the disturbance: not one plain frame of either family. After the disconnect
// the host's routing (its IPv6 default among it) is as before, byte for byte.
struct Pushed {
  const char* name;
  server::Redirect redirect;
  const char* extra;                // further server lines
  std::vector<std::string> ipv6;    // route-ipv6 pushes (with server-ipv6); none: no IPv6
  const char* command;              // after /sbin/ip once connected; none: nothing done
  enum Outcome { Fails, StaysConnected, Ends } outcome;
  bool tunnel_ipv6_works;           // at the end, IPv6 to the server's tunnel address
  bool outside6_by_the_tunnel = false;  // the pushed routes carry kOutside6 (else it is blocked)
  bool down_when_listed = false;        // vrovpn0 set down as the daemon first lists its routes
  const char* undo = nullptr;           // after /sbin/ip once the session has ended
};
const Pushed kPushedCases[] = {
    {"no redirect-gateway", server::Redirect::None, "", {}, nullptr, Pushed::Fails, false},
    {"a net_gateway route", server::Redirect::Def1, "push \"route 192.0.0.0 192.0.0.0 net_gateway\"\n", {}, nullptr,
     Pushed::Fails, false},
    {"route-ipv6 ::/0 beside the host's IPv6 default", server::Redirect::Def1, "", {"::/0"}, nullptr,
     Pushed::StaysConnected, true},
    {"bounced with ::/0 pushed", server::Redirect::Def1, "", {"::/0"},
     "link set vrovpn0 down && /sbin/ip link set vrovpn0 up", Pushed::StaysConnected, true},
    {"bounced with server-ipv6", server::Redirect::Def1, "", {"2000::/3"},
     "link set vrovpn0 down && /sbin/ip link set vrovpn0 up", Pushed::StaysConnected, true, true},
    {"vrovpn0 deleted", server::Redirect::Def1, "", {}, "link del vrovpn0", Pushed::Ends, false},
    // The jump passes over main, whose def1 routes hold the tunnel, to a table by the LAN.
    {"a goto past main to a table by the LAN", server::Redirect::Def1, "", {},
     "route add default via 10.99.0.1 dev vrtest0 table default && /sbin/ip rule add priority 100 goto 32767",
     Pushed::Ends, false, false, false,
     "rule del priority 100 && /sbin/ip route del default via 10.99.0.1 dev vrtest0 table default"},
    {"vrovpn0 set down as its routes are listed", server::Redirect::Def1, "", {}, nullptr, Pushed::Fails, false, false,
     true},
};

void record_figures(const char* scenario, std::size_t plain, const std::vector<std::string>& states) {
  if (const char* figures = std::getenv("VR_FIGURES_FILE")) {
    std::ofstream(figures, std::ios::app) << "scenario=\"" << scenario << "\" plain_while_connected_after=" << plain
                                          << " states=" << ::testing::PrintToString(states) << "\n";
  }
}

class OpenvpnPushedRealPeer : public OpenvpnSafetyRealPeer, public ::testing::WithParamInterface<Pushed> {};

TEST_P(OpenvpnPushedRealPeer, ConnectedMeansNothingLeavesInPlain) {
  const auto& c = GetParam();
  ipv6_routes_ = c.ipv6;
  server_extra_ = c.extra;
  if (!enter(DnsMode::File, Listens::FirstPort, c.redirect)) return;
  if (c.down_when_listed) {
    // At every attempt: the link goes down, taking openvpn's routes along, right before ip lists
    // them.
    vr_test::script_ip("-4 route show table main dev vrovpn0",
                       {.shell = std::string(vr_test::kRealIp) + " link set vrovpn0 down; exec " + vr_test::kRealIp +
                                 " \"$@\""});
  }
  start_daemon();
  const auto before = vr_test::HostState::now();
  sign_in();
  const auto log = [&] { return daemon_->process().err_so_far(); };
  std::atomic<bool> stop{false};
  std::thread knocking([&stop] {  // both families, all the while
    while (!stop) {
      for (const char* address : {leak::kOutside4, leak::kOutside6}) (void)leak::udp(address);
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto finish = [&] {
    stop = true;
    knocking.join();
  };
  EXPECT_EQ(app_->data({{"cmd", "connect"}, {"location_id", "sg-sin"}}), json::object());
  std::vector<std::string> states;
  const auto settled = subscriber_->status_until(
      [&](const json& s) {
        states.push_back(s["state"]);
        return s["state"] == "connected" || s["state"] == "error";
      },
      90s);
  if (c.outcome == Pushed::Fails) {
    finish();
    ASSERT_FALSE(settled.is_null()) << log();
    EXPECT_EQ(settled["state"], "error") << settled.dump() << log();
    EXPECT_EQ(std::count(states.begin(), states.end(), "connected"), 0) << ::testing::PrintToString(states);
    EXPECT_NE(log().find("IPv4 leaves outside the tunnel: "), std::string::npos) << log();
    EXPECT_TRUE(vr_test::eventually([&] { return vr_test::HostState::now() == before; }, 10s))
        << vr_test::HostState::now();
    record_figures(c.name, 0, states);
    return;
  }
  ASSERT_EQ(settled["state"], "connected") << settled.dump() << log() << server_->log();
  if (c.command) {
    EXPECT_EQ(vr_test::rig::sh(std::string("/sbin/ip ") + c.command), 0);
  }
  const auto disturbed = std::chrono::steady_clock::now();
  // One health interval and a margin: what health ends has been seen to by then; what it mends
  // also needs the look's own commands, which take over a second on a busy machine.
  std::this_thread::sleep_until(disturbed + (c.outcome == Pushed::Ends ? 2500ms : 4s));
  const auto mark = capture_->mark();
  json left;
  left = subscriber_->status_until([](const json& s) { return s["state"] != "connected"; },
                                   c.outcome == Pushed::Ends ? 500ms : 3s);
  const auto plain = capture_->plain_since(mark);
  finish();
  if (c.outcome == Pushed::Ends) {
    // Not connected any more one health interval after the change.
    EXPECT_FALSE(left.is_null()) << log();
    if (c.undo) {
      EXPECT_EQ(vr_test::rig::sh(std::string("/sbin/ip ") + c.undo), 0);
    }
  } else {
    EXPECT_TRUE(left.is_null()) << left.dump() << log();
    EXPECT_EQ(plain, 0u) << capture_->summary_since(mark);
    const auto since = capture_->mark();
    if (c.outside6_by_the_tunnel) {
      const auto tunnel_before = capture_->tunnel_frames();
      EXPECT_TRUE(leak::ping(leak::kOutside4));
      EXPECT_TRUE(leak::ping(leak::kOutside6));
      EXPECT_GT(capture_->tunnel_frames(), tunnel_before);
    } else {
      server::expect_no_plain_traffic(*capture_, true);
    }
    if (c.tunnel_ipv6_works) {
      const auto tunnel_before = capture_->tunnel_frames();
      EXPECT_TRUE(leak::ping("fd08::1")) << vr_test::rig::sh_out("/sbin/ip -6 addr show dev vrovpn0; /sbin/ip -6 route");
      EXPECT_GT(capture_->tunnel_frames(), tunnel_before);
    }
    EXPECT_EQ(capture_->plain_since(since), 0u) << capture_->summary_since(since);
    EXPECT_EQ(app_->data({{"cmd", "disconnect"}}), json::object());
    subscriber_->state_becomes("disconnected");
  }
  EXPECT_TRUE(vr_test::eventually([&] { return vr_test::HostState::now() == before; }, 10s))
      << vr_test::HostState::now();
  record_figures(c.name, plain, states);
  capture_->stop();
  EXPECT_EQ(capture_->dropped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, OpenvpnPushedRealPeer, ::testing::ValuesIn(kPushedCases),
                         [](const ::testing::TestParamInfo<Pushed>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

// openvpn makes its management socket open to every user; the daemon's runtime folder, made
// beforehand with mode 0755 as other software might, is what keeps them out: during an
// attempt, connected, and after the daemon crashed and left openvpn running. The probe is a
// process of uid 1001 that connects to a socket of the same kind in an open folder.
TEST_F(OpenvpnSafetyRealPeer, AnotherUserCanNeverReachTheManagementSocket) {
  if (!enter()) return;
  const auto open_folder = dir_ / "open";
  fs::create_directories(open_folder);
  fs::permissions(open_folder, fs::perms(0755));
  const auto control = open_folder / "control.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, control.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  fs::permissions(control, fs::perms(0777));
  ASSERT_EQ(connect_as_another_user(control), 0) << "the probe cannot connect even where it may";

  fs::create_directories(runtime());
  fs::permissions(runtime(), fs::perms(0755));
  start_daemon();
  sign_in();
  std::atomic<bool> connected{false};
  std::atomic<int> probes{0}, reached{0};
  std::thread probing([&] {
    for (; !connected; std::this_thread::sleep_for(5ms)) {
      if (!socket_stands(management_socket())) continue;
      ++probes;
      if (connect_as_another_user(management_socket()) != EACCES) ++reached;
    }
  });
  connect();
  connected = true;
  probing.join();
  if (HasFatalFailure()) return;
  EXPECT_GT(probes, 0) << "the socket never stood during the attempt";
  EXPECT_EQ(reached, 0);
  ASSERT_TRUE(socket_stands(management_socket()));
  EXPECT_EQ(connect_as_another_user(management_socket()), EACCES);
  struct stat folder {};
  ASSERT_EQ(::stat(runtime().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);

  kill_daemon(SIGKILL);
  ASSERT_EQ(openvpn_processes(runtime()).size(), 1u);
  ASSERT_TRUE(socket_stands(management_socket()));
  EXPECT_EQ(connect_as_another_user(management_socket()), EACCES);
  // The socket is alive all the same: root reaches it.
  const auto root = vr_test::Client::connect(management_socket());
  ::close(listener);
}

// An upgrade puts a new program file in place by a rename while the daemon runs: openvpn's up
// script must still be this daemon (its file name now reads "... (deleted)"), and the next
// connect comes up with the pushed DNS that the hook hands over. The daemon's folder has a blank
// in its name, which openvpn must read as part of the path.
TEST_F(OpenvpnSafetyRealPeer, ConnectsAfterItsProgramFileWasReplacedByRename) {
  if (!enter()) return;
  const auto folder = dir_ / "installed here";
  fs::create_directories(folder);
  const auto installed = folder / "verrinvpnd";
  fs::copy_file(vr_test::kDaemonProgram, installed);
  start_daemon(installed.string());
  sign_in();
  fs::copy_file(vr_test::kDaemonProgram, folder / "verrinvpnd.new");
  fs::rename(folder / "verrinvpnd.new", installed);
  connect();
  if (HasFatalFailure()) return;
  expect_dns_on_the_tunnel(DnsMode::File);
  server::expect_no_plain_traffic(*capture_, true);
  EXPECT_EQ(app_->data({{"cmd", "disconnect"}}), json::object());
  subscriber_->state_becomes("disconnected");
}

}  // namespace
