// The OpenVPN backend against Debian's openvpn as its server, inside the test sandbox. This
// binary is openvpn's up script here (see main.cpp), as verrinvpnd is in a real run.
#include "linux/net.hpp"
#include "linux/openvpn.hpp"

#include "async/mpsc.hpp"
#include "blocking_calls.hpp"
#include "log_capture.hpp"
#include "openvpn_profiles.hpp"
#include "openvpn_server.hpp"
#include "settings.hpp"
#include "wg_rig.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

namespace vr_tunnel::linux {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace server = vr_test::openvpn_server;
using namespace std::chrono_literals;
using vr_core::models::Transport;

// A real server answers within a second here, but this may run on two busy cores.
const OpenvpnLimits kLimits{.attempt = 30s, .socket = 10s, .stop = 5s};

// openvpn processes whose command line names this test's configuration.
std::vector<pid_t> client_processes() {
  std::vector<pid_t> out;
  const auto config = LinuxOpenvpn::paths().config.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    auto cmdline = server::read_text(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(config) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

class OpenvpnServerRealPeer : public ::testing::Test {
 protected:
  // False in the parent, which checks the sandboxed copy; true inside, with the far end ready.
  bool enter() {
    if (!vr_test::in_sandbox({.pids = true})) return false;
    if (!net::have_binary("openvpn") || !net::have_binary("openssl")) {
      vr_test::skip("openvpn or openssl is missing");
      return false;
    }
    dir_ = vr_test::scratch() / "peer";
    fs::create_directories(dir_);
    far_.emplace(server::far_end());
    server::prepare(dir_);
    resolv_before_ = server::read_text("/etc/resolv.conf");
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    return !HasFatalFailure();
  }
  ~OpenvpnServerRealPeer() override {
    vr_test::wait_for_blocking_calls();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(asio::make_strand(io_), std::move(op), asio::use_future).get();
  }

  OpenvpnSettings settings(const std::string& proto = "udp", int port = 1194) const {
    return {.ovpn = server::client_profile(dir_, proto, port), .username = server::kUser,
            .password = server::kPassword};
  }

  UpResult up(LinuxOpenvpn& backend, const OpenvpnSettings& s, std::vector<Progress>* progress = nullptr) {
    auto [tx, rx] = vr_core::async::Mpsc<Progress>::make();
    TunnelConfig config = s;
    auto result = run(backend.up(config, std::move(tx)));
    while (auto p = rx.try_recv()) {
      if (progress) progress->push_back(*p);
    }
    return result;
  }

  // down leaves nothing: no openvpn, no link, an empty runtime folder, resolv.conf as before.
  void expect_clean(LinuxOpenvpn& backend) {
    ASSERT_TRUE(run(backend.down()));
    EXPECT_TRUE(client_processes().empty());
    EXPECT_FALSE(net::link_exists("vrovpn0"));
    const auto dir = vr_core::settings::daemon_runtime_dir();
    EXPECT_TRUE(fs::is_empty(dir)) << dir;
    EXPECT_EQ(server::read_text("/etc/resolv.conf"), resolv_before_);
    // The IPv6 block is lifted.
    EXPECT_EQ(vr_test::run_program({"/sbin/ip", "-6", "rule", "show", "priority", "31801"}).out, "");
  }

  fs::path dir_;
  std::optional<vr_test::FarEnd> far_;
  std::string resolv_before_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

TEST_F(OpenvpnServerRealPeer, ConnectsCarriesTrafficAndAppliesThePushedDns) {
  if (!enter()) return;
  server::Server main_server(*far_, dir_, "main", "udp", 1194);
  LinuxOpenvpn vpn("/usr/sbin/openvpn", kLimits);
  EXPECT_EQ(run(vpn.stats()), std::nullopt);
  const auto result = up(vpn, settings());
  ASSERT_TRUE(result) << result.error().display() << "\n" << main_server.log();
  EXPECT_EQ(*result, (UpInfo{.interface = "vrovpn0", .port = 1194, .transport = Transport::Udp}));
  // The up hook found the runtime folder through the configuration, not through openvpn's
  // environment, which it does not pass on.
  EXPECT_NE(vr_core::settings::daemon_runtime_dir(), "/run/verrinvpn");
  EXPECT_EQ(server::read_text(vr_core::settings::daemon_runtime_dir() / "openvpn-up.json"),
            R"({"dev":"vrovpn0","dns":["10.8.0.1","10.8.0.53"],"domains":["vpn.test"]})");
  const auto resolv = server::read_text("/etc/resolv.conf");
  EXPECT_NE(resolv.find("nameserver 10.8.0.1\n"), std::string::npos) << resolv;
  EXPECT_NE(resolv.find("nameserver 10.8.0.53\n"), std::string::npos) << resolv;
  EXPECT_EQ(run(vpn.health()), Health::up());

  const auto before = run(vpn.stats());
  ASSERT_TRUE(before);
  EXPECT_TRUE(server::run({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.8.0.1"}, dir_ / "ping.log"))
      << server::read_text(dir_ / "ping.log");
  const auto after = run(vpn.stats());
  ASSERT_TRUE(after);
  EXPECT_GE(after->rx_bytes, before->rx_bytes + 3 * 84);
  EXPECT_GE(after->tx_bytes, before->tx_bytes + 3 * 84);
  EXPECT_FALSE(after->handshake);
  expect_clean(vpn);
}

TEST_F(OpenvpnServerRealPeer, AWrongPasswordFailsTheHandshakeWithinSeconds) {
  if (!enter()) return;
  server::Server main_server(*far_, dir_, "main", "udp", 1194);
  LinuxOpenvpn vpn("/usr/sbin/openvpn", {.attempt = 30s, .socket = 5s, .stop = 5s});
  auto wrong = settings();
  wrong.password = "wrong";
  const auto started = std::chrono::steady_clock::now();
  const auto result = up(vpn, wrong);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), UpError::handshake("authentication failed"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  expect_clean(vpn);
}

// Also on the fallback's port nothing but the tunnel leaves, IPv6 included.
TEST_F(OpenvpnServerRealPeer, FallsBackToTcp443WhenTheFirstPortTimesOut) {
  if (!enter()) return;
  server::Server tcp_server(*far_, dir_, "tcp", "tcp-server", 443);
  vr_test::leak::Outside outside(*far_);
  auto flows = server::tunnel_flows("udp", 1194);
  for (const auto& flow : server::tunnel_flows("tcp-server", 443)) flows.push_back(flow);
  vr_test::leak::Capture capture(far_->near_link(), flows);
  LinuxOpenvpn vpn("/usr/sbin/openvpn", {.attempt = 10s, .socket = 10s, .stop = 5s});
  auto with_fallback = settings("udp", 1194);
  with_fallback.fallback = vr_core::models::OpenvpnFallback{
      .port = {.protocol = Transport::Tcp, .number = 443}, .ovpn = server::client_profile(dir_, "tcp", 443)};
  vr_test::LogCapture log(vr_core::log::Level::Info);
  std::vector<Progress> progress;
  const auto result = up(vpn, with_fallback, &progress);
  ASSERT_TRUE(result) << result.error().display() << "\n" << tcp_server.log();
  EXPECT_EQ(*result, (UpInfo{.interface = "vrovpn0", .port = 443, .transport = Transport::Tcp}));
  EXPECT_EQ(progress, (std::vector<Progress>{{443, Transport::Tcp}}));
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO openvpn: first port timed out, trying fallback Tcp 443"),
            lines.end());
  EXPECT_EQ(run(vpn.health()), Health::up());
  server::expect_no_plain_traffic(capture, true);
  expect_clean(vpn);
}

// openvpn connects over TCP for every protocol that starts with "tcp", written on the remote or,
// when the remote names none, on a global line, or in a <connection> block that it takes over a
// global UDP remote; the server listens on TCP alone, so each connect shows it did, and the
// status says TCP.
TEST_F(OpenvpnServerRealPeer, EveryTcpProtocolIsReportedAsTcp) {
  if (!enter()) return;
  server::Server tcp_server(*far_, dir_, "tcp", "tcp-server", 443);
  LinuxOpenvpn vpn("/usr/sbin/openvpn", kLimits);
  for (const auto& profile : {server::client_profile(dir_, "tcp-client", 443),
                              "proto tcp4-client\n" + server::client_profile(dir_, "", 443),
                              server::client_profile(dir_, "udp", 1194) +
                                  "<connection>\nremote 10.99.0.1 443 tcp-client\n</connection>\n"}) {
    OpenvpnSettings s{.ovpn = profile, .username = server::kUser, .password = server::kPassword};
    const auto result = up(vpn, s);
    ASSERT_TRUE(result) << profile << result.error().display() << "\n" << tcp_server.log();
    EXPECT_EQ(*result, (UpInfo{.interface = "vrovpn0", .port = 443, .transport = Transport::Tcp})) << profile;
    expect_clean(vpn);
  }
}

// A resolv.conf that cannot be written: the attempt is a set-up failure that leaves nothing,
// not a tunnel whose every lookup goes in plain to the host's resolver.
TEST_F(OpenvpnServerRealPeer, ADnsSetUpThatFailsFailsTheAttempt) {
  if (!enter()) return;
  server::Server main_server(*far_, dir_, "main", "udp", 1194);
  ASSERT_EQ(::mount("/etc", "/etc", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  LinuxOpenvpn vpn("/usr/sbin/openvpn", kLimits);
  const auto result = up(vpn, settings());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), UpError::Kind::Setup) << result.error().display();
  EXPECT_TRUE(result.error().text().starts_with("dns: ")) << result.error().display();
  // Nothing is left by the failed up itself.
  EXPECT_TRUE(client_processes().empty());
  EXPECT_FALSE(net::link_exists("vrovpn0"));
  expect_clean(vpn);
}

std::string main_routes() {
  return vr_test::run_program({"/sbin/ip", "-4", "route", "show", "table", "main"}).out +
         vr_test::run_program({"/sbin/ip", "-6", "route", "show", "table", "main"}).out;
}

// With a default route out, openvpn's redirect-gateway adds a host route to its server by the
// host's gateway; a killed openvpn cannot take it back, so down does.
TEST_F(OpenvpnServerRealPeer, HealthSeesALostServerAndAKilledProcess) {
  if (!enter()) return;
  server::Server main_server(*far_, dir_, "main", "udp", 1194);
  vr_test::leak::Outside outside(*far_);
  const auto routes_before = main_routes();
  LinuxOpenvpn vpn("/usr/sbin/openvpn", kLimits);
  ASSERT_TRUE(up(vpn, settings()));
  EXPECT_NE(main_routes().find("10.99.0.1 via 10.99.0.1 dev vrtest0"), std::string::npos) << main_routes();
  EXPECT_EQ(server::read_text(vr_core::settings::daemon_state_dir() / "openvpn-routes"),
            "boot " + openvpn_routes::this_boot() + "\n-4 10.99.0.1 via 10.99.0.1 dev vrtest0\n") << ::testing::PrintToString(vr_test::ip_calls());
  main_server.stop();
  // The server pushed "ping-restart 3": openvpn reconnects after three silent seconds.
  EXPECT_TRUE(vr_test::eventually([&] { return run(vpn.health()) == Health::network_lost(); }, 10s));
  const auto clients = client_processes();
  ASSERT_EQ(clients.size(), 1u);
  ::kill(clients.front(), SIGKILL);
  // The end of the management connection may be seen a moment before the exit.
  const auto killed = Health::down("openvpn exited (signal: 9 (SIGKILL))");
  EXPECT_TRUE(vr_test::eventually([&] { return run(vpn.health()) == killed; }, 5s)) << run(vpn.health()).reason();
  expect_clean(vpn);
  EXPECT_EQ(main_routes(), routes_before);
}

// A restart that persist-tun does not cover (SIGHUP: openvpn closes the device and opens a new
// one) leaves DNS on a link that is gone; health, once connected again, sets it on the new one.
TEST_F(OpenvpnServerRealPeer, ARecreatedLinkGetsItsDnsAgain) {
  if (auto why = vr_test::rig::SystemdResolved::missing()) {
    vr_test::skip(*why);
    return;
  }
  if (!enter()) return;
  vr_test::rig::SystemdResolved resolved;
  const auto resolvectl = (vr_test::scratch() / "resolved/usr/bin/resolvectl").string();
  const auto link_dns = [&] { return vr_test::run_program({resolvectl, "dns", "vrovpn0"}).out; };
  server::Server main_server(*far_, dir_, "main", "udp", 1194);
  LinuxOpenvpn vpn("/usr/sbin/openvpn", kLimits);
  ASSERT_TRUE(up(vpn, settings()));
  EXPECT_NE(link_dns().find("10.8.0.1 10.8.0.53"), std::string::npos) << link_dns();
  const auto first = net::ifindex("vrovpn0");
  ASSERT_TRUE(first);
  const auto clients = client_processes();
  ASSERT_EQ(clients.size(), 1u);
  vr_test::LogCapture log(vr_core::log::Level::Info);
  ::kill(clients.front(), SIGHUP);
  EXPECT_TRUE(vr_test::eventually(
      [&] {
        const auto now = net::ifindex("vrovpn0");
        return now && now != first && run(vpn.health()) == Health::up() &&
               link_dns().find("10.8.0.1 10.8.0.53") != std::string::npos;
      },
      30s))
      << link_dns() << main_server.log();
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("vrovpn0 was re-created") != std::string::npos; }),
            1)
      << ::testing::PrintToString(lines);
  expect_clean(vpn);
}

// Compressed packets' sizes tell an on-path observer about their content. The daemon's block
// allows no compression, so a server that pushes "compress lz4-v2" to a profile that asks for it
// is refused by openvpn ("server pushed compression settings that are not allowed"), and it
// restarts rather than connect: the attempt fails and no data leaves compressed.
TEST_F(OpenvpnServerRealPeer, APushedCompressionIsRefused) {
  if (!enter()) return;
  server::Server main_server(*far_, dir_, "main", "udp", 1194, server::Redirect::Def1,
                             "compress lz4-v2\npush \"compress lz4-v2\"\n");
  LinuxOpenvpn vpn("/usr/sbin/openvpn", {.attempt = 10s, .socket = 10s, .stop = 5s});
  auto compressing = settings();
  compressing.ovpn += "allow-compression yes\ncompress lz4-v2\n";
  const auto result = up(vpn, compressing);
  EXPECT_FALSE(result) << main_server.log();
  // openvpn got the pushed options, refused them and started again, more than once.
  const auto log = main_server.log();
  const std::regex reply("PUSH_REPLY,[^']*compress lz4-v2");
  EXPECT_GE(std::distance(std::sregex_iterator(log.begin(), log.end(), reply), std::sregex_iterator()), 2) << log;
  expect_clean(vpn);
}

// A profile's "remap-usr1 SIGHUP" would turn each ping-restart into a full restart that deletes
// the device, and while the server is unreachable everything would leave by the host's routes.
// The filter drops it: with the server frozen for 20 s, openvpn's own ping-restarts (the server
// pushed "ping-restart 3") keep the device, and not one plain frame leaves meanwhile.
TEST_F(OpenvpnServerRealPeer, AFrozenServerLeaksNothingWhenTheProfileRemapsRestarts) {
  if (!enter()) return;
  server::Server main_server(*far_, dir_, "main", "udp", 1194);
  vr_test::leak::Outside outside(*far_);
  vr_test::leak::Capture capture(far_->near_link(), server::tunnel_flows("udp", 1194));
  LinuxOpenvpn vpn("/usr/sbin/openvpn", kLimits);
  auto remapping = settings();
  remapping.ovpn += "remap-usr1 SIGHUP\n";
  ASSERT_TRUE(up(vpn, remapping)) << main_server.log();
  const auto device = net::ifindex("vrovpn0");
  ASSERT_TRUE(device);
  const auto mark = capture.mark();
  main_server.freeze(true);
  bool lost = false;
  for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    EXPECT_FALSE(vr_test::leak::udp(vr_test::leak::kOutside4));
    EXPECT_FALSE(vr_test::leak::tcp(vr_test::leak::kOutside4));
    EXPECT_FALSE(vr_test::leak::lookup(vr_test::leak::kOutside4));
    lost = lost || run(vpn.health()) == Health::network_lost();
  }
  main_server.freeze(false);
  EXPECT_EQ(capture.plain_since(mark), 0u) << capture.summary_since(mark);
  EXPECT_EQ(capture.dropped(), 0u);
  EXPECT_TRUE(lost) << "openvpn never restarted on the silence";
  EXPECT_EQ(net::ifindex("vrovpn0"), device) << "the device was re-created";
  expect_clean(vpn);
}

// Two of the providers' shapes through the backend to the real server: the tls-auth one, its
// key by "tls-auth [inline] 1" against the server's direction 0, and the one with CRLF line
// ends, a byte-order mark and the lines written for other systems' openvpn.
TEST_F(OpenvpnServerRealPeer, ProvidersProfilesConnect) {
  if (!enter()) return;
  vr_test::openvpn_profiles::prepare_keys(dir_);
  if (HasFatalFailure()) return;
  const auto profiles = vr_test::openvpn_profiles::realistic(dir_);
  const std::pair<std::string, std::string> cases[] = {
      {"tls-auth inline with direction", "tls-auth " + vr_test::openvpn_profiles::tls_auth_key(dir_).string() + " 0\n"},
      {"CRLF and a mark, lines for other systems", ""},
  };
  for (const auto& [name, server_lines] : cases) {
    SCOPED_TRACE(name);
    const auto profile = std::find_if(profiles.begin(), profiles.end(), [&](const auto& p) { return p.name == name; });
    ASSERT_NE(profile, profiles.end());
    server::Server main_server(*far_, dir_, "main", "udp", 1194, server::Redirect::Def1, server_lines);
    LinuxOpenvpn vpn("/usr/sbin/openvpn", kLimits);
    const auto result = up(vpn, {.ovpn = profile->text, .username = server::kUser, .password = server::kPassword});
    ASSERT_TRUE(result) << result.error().display() << "\n" << main_server.log();
    EXPECT_TRUE(server::run({"ping", "-c", "2", "-i", "0.2", "-W", "2", "10.8.0.1"}, dir_ / "ping.log"))
        << server::read_text(dir_ / "ping.log");
    expect_clean(vpn);
  }
}

// A profile that would leave the data channel in clear or unauthenticated never comes up: the
// attempt ends as a set-up failure that names the line, and no openvpn runs.
TEST_F(OpenvpnServerRealPeer, AnUnprotectedDataChannelIsASetUpFailure) {
  if (!enter()) return;
  server::Server main_server(*far_, dir_, "main", "udp", 1194);
  const auto profile = settings();
  const auto line = std::count(profile.ovpn.begin(), profile.ovpn.end(), '\n') + 1;
  const std::pair<std::string, std::string> cases[] = {
      {"cipher none", "in clear"},
      {"data-ciphers none", "in clear"},
      {"data-ciphers-fallback none", "in clear"},
      {"auth none", "unauthenticated"},
  };
  for (const auto& [directive, leaves] : cases) {
    SCOPED_TRACE(directive);
    LinuxOpenvpn vpn("/usr/sbin/openvpn", kLimits);
    auto unprotected = profile;
    unprotected.ovpn += directive + "\n";
    const auto result = up(vpn, unprotected);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), UpError::setup(fmt::format("invalid ovpn: \"{}\" in line {} leaves the data channel {}",
                                                         directive, line, leaves)));
    EXPECT_TRUE(client_processes().empty());
    expect_clean(vpn);
  }
}

}  // namespace
}  // namespace vr_tunnel::linux
