// The OpenVPN backend against vr-fake-openvpn (tools/fake-openvpn), which plays openvpn's management side by a
// script and records what it was given. The fake makes no tun device and pushes no DNS, but a
// tunnel without IPv6 gets the IPv6 block, so each test runs in the sandbox.
#include "linux/openvpn.hpp"

#include "async/mpsc.hpp"
#include "async/task.hpp"
#include "blocking_calls.hpp"
#include "log_capture.hpp"
#include "child_process.hpp"
#include "sandbox.hpp"
#include "settings.hpp"
#include "scoped_env.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace vr_tunnel::linux {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vr_core::models::Transport;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool process_gone_now(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A killed child is reaped by the child module's reaper thread a moment later.
bool process_gone(pid_t pid) { return vr_test::eventually([pid] { return process_gone_now(pid); }, 20s); }

const LinuxOpenvpn::Limits kShort{.attempt = 5s, .socket = 3s, .stop = 3s};

class OpenvpnFakeRealPeer : public ::testing::Test {
 protected:
  OpenvpnFakeRealPeer()
      : scratch_(make_scratch()),
        record_env_("VR_FAKE_OPENVPN_RECORD", (scratch_ / "record").string()),
        script_env_(std::in_place, "VR_FAKE_OPENVPN", nullptr),
        work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~OpenvpnFakeRealPeer() override {
    vr_test::wait_for_blocking_calls();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    for (const auto pid : pids()) EXPECT_TRUE(process_gone(pid)) << "vr-fake-openvpn " << pid << " left";
    fs::remove_all(scratch_);
  }

  // Inside the sandbox, with a way out to the fake's server, as a host connected to it has:
  // without one, health reads the network as lost.
  static bool enter() {
    if (!vr_test::in_sandbox()) return false;
    vr_test::real_ip({"route", "add", "10.99.0.0/16", "dev", "lo"});
    return true;
  }

  static fs::path make_scratch() {
    char name[] = "/tmp/vr-ovpn-fake-XXXXXX";
    return ::mkdtemp(name);
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(asio::make_strand(io_), std::move(op), asio::use_future).get();
  }

  UpResult up(LinuxOpenvpn& backend, const OpenvpnSettings& settings,
              std::vector<Progress>* progress = nullptr) {
    auto [tx, rx] = vr_core::async::Mpsc<Progress>::make();
    TunnelConfig config = settings;
    auto result = run(backend.up(config, std::move(tx)));
    while (auto p = rx.try_recv()) {
      if (progress) progress->push_back(*p);
    }
    return result;
  }

  static OpenvpnSettings settings(std::string profile = "client\nremote 10.99.0.1 1194 udp\n") {
    return {.ovpn = std::move(profile), .username = "al\"ice\\", .password = "pa\"ss\\word"};
  }

  LinuxOpenvpn backend(LinuxOpenvpn::Limits limits = kShort) const {
    return LinuxOpenvpn(VR_FAKE_OPENVPN_PATH, limits);
  }

  // What the fake recorded under `kind` ("mgmt", "arg", "env", "conf", "pid"), in order.
  std::vector<std::string> recorded(std::string_view kind) const {
    std::vector<std::string> out;
    std::istringstream lines(read_text(scratch_ / "record"));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(std::string(kind) + " ")) out.push_back(line.substr(kind.size() + 1));
    }
    return out;
  }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    for (const auto& p : recorded("pid")) out.push_back(std::stoi(p));
    return out;
  }
  // The backend's runtime folder (the sandbox sets its own).
  fs::path runtime() const { return vr_core::settings::daemon_runtime_dir(); }
  std::vector<std::string> runtime_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(runtime(), ec)) out.push_back(entry.path().filename());
    return out;
  }
  void script(const std::string& words) { script_env_.emplace("VR_FAKE_OPENVPN", words); }

  fs::path scratch_;
  vr_test::ScopedEnv record_env_;
  std::optional<vr_test::ScopedEnv> script_env_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

TEST_F(OpenvpnFakeRealPeer, ConnectsWithTheCredentialsOnlyOnTheManagementSocket) {
  if (!enter()) return;
  vr_test::LogCapture log;
  auto vpn = backend();
  const auto result = up(vpn, settings());
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, (UpInfo{.interface = "vrovpn0", .port = 1194, .transport = Transport::Udp}));
  EXPECT_EQ(run(vpn.health()), Health::up());
  EXPECT_EQ(recorded("arg"),
            (std::vector<std::string>{VR_FAKE_OPENVPN_PATH, "--config", (runtime() / "openvpn.conf").string()}));
  EXPECT_EQ(fs::status(runtime() / "openvpn.conf").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(runtime()).permissions(), fs::perms::owner_all);
  // openvpn runs in a folder of its own, empty, where a relative name finds nothing of the host.
  EXPECT_EQ(recorded("cwd"), std::vector<std::string>{(runtime() / "openvpn-wd").string()});
  EXPECT_TRUE(fs::is_empty(runtime() / "openvpn-wd"));
  EXPECT_EQ(fs::status(runtime() / "openvpn-wd").permissions(), fs::perms::owner_all);
  // The hold is released by the attempt and again on openvpn's hold notice, whichever comes first.
  auto mgmt = recorded("mgmt");
  std::sort(mgmt.begin(), mgmt.end());
  EXPECT_EQ(mgmt, (std::vector<std::string>{"hold release", "hold release", R"(password "Auth" "pa\"ss\\word")",
                                            "state on", R"(username "Auth" "al\"ice\\")"}));
  // The password appears nowhere but on the management socket.
  for (const auto* kind : {"arg", "env", "conf"}) {
    for (const auto& line : recorded(kind)) EXPECT_EQ(line.find("ss\\word"), std::string::npos) << line;
  }
  EXPECT_EQ(read_text(runtime() / "openvpn.conf").find("ss\\word"), std::string::npos);

  ASSERT_TRUE(run(vpn.down()));
  EXPECT_EQ(recorded("mgmt").back(), "signal SIGTERM");
  EXPECT_TRUE(runtime_files().empty()) << ::testing::PrintToString(runtime_files());
  EXPECT_EQ(run(vpn.health()), Health::down("not running"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("ss\\word"), std::string::npos) << line;
}

struct FailureCase {
  std::string script;
  UpError want;
};

TEST_F(OpenvpnFakeRealPeer, FailedAttemptsSayWhyAndLeaveNoProcess) {
  if (!enter()) return;
  const std::vector<FailureCase> cases = {
      {"exit", UpError::setup("openvpn exited early (exit status: 1)")},
      {"signal", UpError::setup("openvpn exited early (signal: 9 (SIGKILL))")},
      {"no-socket", UpError::setup("management socket: No such file or directory")},
      {"auth-failed", UpError::handshake("authentication failed")},
      {"fatal", UpError::setup("openvpn: Cannot open TUN/TAP dev /dev/net/tun: No such file or directory (errno=2)")},
      {"close-mgmt", UpError::setup("openvpn stopped")},
      {"silent", UpError::timeout("no connection within 1s")},
  };
  // Only the case a limit is about has a short one; every other limit lies ten times above
  // the bound on the time taken, so that waiting it out (an early exit seen only at the socket's
  // limit, a stop that waits for an openvpn it should signal) fails the bound, and busy cores
  // do not.
  constexpr auto kFar = 200s;
  constexpr auto kBound = 20s;
  for (const auto& c : cases) {
    script(c.script);
    auto vpn = backend({.attempt = c.script == "silent" ? 1s : kFar,
                        .socket = c.script == "no-socket" ? 1s : kFar,
                        .stop = kFar});
    const auto started = std::chrono::steady_clock::now();
    const auto result = up(vpn, settings());
    ASSERT_FALSE(result) << c.script;
    EXPECT_EQ(result.error(), c.want) << c.script << ": " << result.error().display();
    // up stops what it started; an early exit is seen at once, not after the socket's limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kBound) << c.script;
    for (const auto pid : pids()) EXPECT_TRUE(process_gone(pid)) << c.script;
    run(vpn.down());
    EXPECT_TRUE(runtime_files().empty()) << c.script << ::testing::PrintToString(runtime_files());
  }
}

TEST_F(OpenvpnFakeRealPeer, ProfileProblemsAreSetupFailures) {
  if (!enter()) return;
  auto vpn = backend();
  EXPECT_EQ(up(vpn, settings("client\n")).error(), UpError::setup("invalid ovpn: no remote"));
  auto [tx, rx] = vr_core::async::Mpsc<Progress>::make();
  TunnelConfig wireguard = WireguardSettings{};
  EXPECT_EQ(run(vpn.up(wireguard, tx)).error(), UpError::setup("not an OpenVPN profile"));
  EXPECT_TRUE(recorded("pid").empty());
}

TEST_F(OpenvpnFakeRealPeer, AStaleSocketIsRemovedFirst) {
  if (!enter()) return;
  fs::create_directories(runtime());
  fs::permissions(runtime(), fs::perms::owner_all);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{.sun_family = AF_UNIX};
  const auto path = (runtime() / "openvpn-mgmt.sock").string();
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto vpn = backend();
  const auto result = up(vpn, settings());
  EXPECT_TRUE(result) << result.error().display();
  run(vpn.down());
}

// openvpn binds its management socket open to every local user; only the folder keeps others
// out, so before openvpn starts it is root's, a folder and of mode 0700, whoever made it.
TEST_F(OpenvpnFakeRealPeer, TheRuntimeFolderIsTheDaemonsAlone) {
  if (!enter()) return;
  struct Case {
    std::string name;
    std::function<void()> make;
    std::optional<std::string> refused;  // the Setup text, with {} for the folder
  };
  const auto folder = [&](fs::perms mode) {
    return [this, mode] {
      fs::create_directories(runtime());
      fs::permissions(runtime(), mode);
    };
  };
  const std::vector<Case> cases = {
      {"0755", folder(fs::perms(0755)), std::nullopt},
      {"0777", folder(fs::perms::all), std::nullopt},
      {"1700", folder(fs::perms(01700)), std::nullopt},
      {"0500", folder(fs::perms(0500)), std::nullopt},
      {"a link", [this] {
         fs::create_directories(runtime().string() + ".real");
         fs::create_directory_symlink(runtime().string() + ".real", runtime());
       }, "runtime folder {} is a symbolic link"},
      {"another user's", [this] {
         fs::create_directories(runtime());
         ASSERT_EQ(::chown(runtime().c_str(), 1001, 1001), 0);
       }, "runtime folder {} belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "another user's" && ::geteuid() != 0) continue;  // chown needs root
    fs::remove_all(runtime());
    fs::remove_all(runtime().string() + ".real");
    c.make();
    auto vpn = backend();
    const auto started = recorded("pid").size();
    const auto result = up(vpn, settings());
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), UpError::setup(fmt::format(fmt::runtime(*c.refused), runtime().string())));
      EXPECT_EQ(recorded("pid").size(), started);  // openvpn never started
    } else {
      EXPECT_TRUE(result) << result.error().display();
      struct stat st {};
      ASSERT_EQ(::lstat(runtime().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    run(vpn.down());
  }
}

struct PortCase {
  std::string profile;
  std::uint16_t port;
  Transport transport;
};

TEST_F(OpenvpnFakeRealPeer, FirstPortAndTransportComeFromTheProfile) {
  if (!enter()) return;
  const std::vector<PortCase> cases = {
      {"client\nremote 10.99.0.1\n", 1194, Transport::Udp},
      {"client\nremote 10.99.0.1 443 tcp\n", 443, Transport::Tcp},
      // Every protocol openvpn reads as TCP, on the remote or on a global line.
      {"client\nremote 10.99.0.1 443 tcp-client\n", 443, Transport::Tcp},
      {"client\nremote 10.99.0.1 443 tcp4\n", 443, Transport::Tcp},
      {"client\nremote 10.99.0.1 443 tcp6\n", 443, Transport::Tcp},
      {"client\nremote 10.99.0.1 443 tcp4-client\n", 443, Transport::Tcp},
      {"client\nremote 10.99.0.1 443 tcp6-client\n", 443, Transport::Tcp},
      {"client\nremote 10.99.0.1 1194 udp4\n", 1194, Transport::Udp},
      {"proto tcp\nremote 10.99.0.1\n", 1194, Transport::Tcp},
      {"client\nremote 10.99.0.1 1195\nproto tcp-client\n", 1195, Transport::Tcp},
      {"client\nproto tcp6-client\nremote 10.99.0.1 1195\n", 1195, Transport::Tcp},
      {"client\nproto tcp\nproto udp\nremote 10.99.0.1 1195\n", 1195, Transport::Udp},
      {"client\nproto tcp\nremote 10.99.0.1 1196 udp\n", 1196, Transport::Udp},
  };
  for (const auto& c : cases) {
    auto vpn = backend();
    const auto result = up(vpn, settings(c.profile));
    ASSERT_TRUE(result) << c.profile << result.error().display();
    EXPECT_EQ(result->port, c.port) << c.profile;
    EXPECT_EQ(result->transport, c.transport) << c.profile;
    run(vpn.down());
  }
}

// openvpn tells which server it tries (">REMOTE:", answered "remote ACCEPT"), and CONNECTED names
// its port: that connection is the one the result names, whatever the profile's first remote.
TEST_F(OpenvpnFakeRealPeer, PortAndTransportAreThoseOpenvpnConnectedWith) {
  if (!enter()) return;
  const std::pair<std::string, UpInfo> cases[] = {
      {"10.99.0.7,443,tcp-client", {.interface = "vrovpn0", .port = 443, .transport = Transport::Tcp}},
      {"10.99.0.7,1195,udp4", {.interface = "vrovpn0", .port = 1195, .transport = Transport::Udp}},
  };
  for (const auto& [remote, want] : cases) {
    vr_test::ScopedEnv asked("VR_FAKE_OPENVPN_REMOTE", remote);
    auto vpn = backend();
    const auto result = up(vpn, settings("client\nremote 10.99.0.1 1194 udp\n"));
    ASSERT_TRUE(result) << remote << result.error().display();
    EXPECT_EQ(*result, want) << remote;
    run(vpn.down());
  }
  const auto lines = recorded("mgmt");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "remote ACCEPT"), 2);
}

TEST_F(OpenvpnFakeRealPeer, FallbackOnlyAfterATimeout) {
  if (!enter()) return;
  vr_test::ScopedEnv first("VR_FAKE_OPENVPN_1194", "silent");
  auto with_fallback = settings();
  with_fallback.fallback = vr_core::models::OpenvpnFallback{
      .port = {.protocol = Transport::Tcp, .number = 443},
      .ovpn = "client\nremote 10.99.0.1 443 tcp\n"};
  {
    vr_test::LogCapture log;
    auto vpn = backend({.attempt = 1s, .socket = 3s, .stop = 3s});
    std::vector<Progress> progress;
    const auto result = up(vpn, with_fallback, &progress);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, (UpInfo{.interface = "vrovpn0", .port = 443, .transport = Transport::Tcp}));
    EXPECT_EQ(progress, (std::vector<Progress>{{443, Transport::Tcp}}));
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO openvpn: first port timed out, trying fallback Tcp 443"),
              lines.end());
    run(vpn.down());
  }
  {
    vr_test::ScopedEnv second("VR_FAKE_OPENVPN_443", "silent");
    auto vpn = backend({.attempt = 1s, .socket = 3s, .stop = 3s});
    EXPECT_EQ(up(vpn, with_fallback).error(), UpError::timeout("no connection within 1s"));
    run(vpn.down());
  }
  {
    vr_test::ScopedEnv refused("VR_FAKE_OPENVPN_1194", "auth-failed");
    auto vpn = backend();
    std::vector<Progress> progress;
    EXPECT_EQ(up(vpn, with_fallback, &progress).error(), UpError::handshake("authentication failed"));
    EXPECT_TRUE(progress.empty());
    run(vpn.down());
  }
}

struct HealthCase {
  std::string later;
  std::vector<Health> want;  // after each SIGUSR1
};

TEST_F(OpenvpnFakeRealPeer, HealthFollowsTheManagementState) {
  if (!enter()) return;
  const std::vector<HealthCase> cases = {
      {"RECONNECTING,CONNECTED,EXITING,close",
       {Health::network_lost(), Health::up(), Health::down("exiting"), Health::down("exiting")}},
      {"close", {Health::down("management closed")}},
  };
  for (const auto& c : cases) {
    vr_test::ScopedEnv later("VR_FAKE_OPENVPN_LATER", c.later);
    // A stop limit ten times the bound on down below, which a wait for the process would reach.
    auto vpn = backend({.attempt = 60s, .socket = 60s, .stop = 300s});
    ASSERT_TRUE(up(vpn, settings()));
    const auto pid = pids().back();
    for (const auto& want : c.want) {
      ::kill(pid, SIGUSR1);
      EXPECT_TRUE(vr_test::eventually([&] { return run(vpn.health()) == want; }, 30s))
          << c.later << ": " << run(vpn.health()).reason();
    }
    const auto started = std::chrono::steady_clock::now();
    run(vpn.down());
    // Without a management connection the backend signals openvpn itself instead of waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.later;
  }
}

TEST_F(OpenvpnFakeRealPeer, HealthOfAKilledProcessNamesTheSignal) {
  if (!enter()) return;
  auto vpn = backend();
  ASSERT_TRUE(up(vpn, settings()));
  ::kill(pids().back(), SIGKILL);
  // The end of the management connection may be seen a moment before the exit.
  const auto killed = Health::down("openvpn exited (signal: 9 (SIGKILL))");
  EXPECT_TRUE(vr_test::eventually([&] { return run(vpn.health()) == killed; }, 3s)) << run(vpn.health()).reason();
  // It stays so until down.
  EXPECT_EQ(run(vpn.health()), killed);
  run(vpn.down());
}

TEST_F(OpenvpnFakeRealPeer, AnOpenvpnThatIgnoresSigtermIsKilled) {
  if (!enter()) return;
  script("ignore-term");
  auto vpn = backend({.attempt = 5s, .socket = 3s, .stop = 1s});
  ASSERT_TRUE(up(vpn, settings()));
  const auto started = std::chrono::steady_clock::now();
  run(vpn.down());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(process_gone(pids().back()));
}

TEST_F(OpenvpnFakeRealPeer, AnAbandonedAttemptLeavesNoProcess) {
  if (!enter()) return;
  script("no-socket");
  auto vpn = backend({.attempt = 30s, .socket = 30s, .stop = 3s});
  auto [tx, rx] = vr_core::async::Mpsc<Progress>::make();
  TunnelConfig config = settings();
  auto task = vr_core::async::spawn(
      io_.get_executor(),
      [](LinuxOpenvpn& b, const TunnelConfig& c, ProgressSender p) -> asio::awaitable<void> {
        (void)co_await b.up(c, std::move(p));
      }(vpn, config, tx),
      "abandoned up");
  ASSERT_TRUE(vr_test::eventually([&] { return !pids().empty(); }));
  task.abort();
  run(task.join());
  EXPECT_TRUE(process_gone(pids().back()));
}

TEST_F(OpenvpnFakeRealPeer, OutputIsReadToTheEndAndRedacted) {
  if (!enter()) return;
  for (const bool debug : {false, true}) {
    script("flood,auth-token");
    vr_test::LogCapture log(debug ? vr_core::log::Level::Debug : vr_core::log::Level::Info);
    // An openvpn blocked on a full pipe never connects: any limit finds that, so the limits lie
    // far above the 8 MB flood's read on busy cores.
    auto vpn = backend({.attempt = 120s, .socket = 60s, .stop = 60s});
    const auto result = up(vpn, settings());
    ASSERT_TRUE(result) << result.error().display();
    run(vpn.down());
    std::size_t long_lines = 0;
    bool redacted = false;
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.find("s3cr3t"), std::string::npos);
      if (line.size() > 20000) ++long_lines;
      if (line.find("auth-token [redacted],peer-id 0") != std::string::npos) redacted = true;
    }
    EXPECT_EQ(redacted, debug);
    EXPECT_EQ(long_lines, debug ? 400u : 0u);
  }
}

TEST_F(OpenvpnFakeRealPeer, StopWithNothingRunningStillRemovesTheFiles) {
  if (!enter()) return;
  fs::create_directories(runtime());
  for (const auto* name : {"openvpn-mgmt.sock", "openvpn.pid"}) std::ofstream(runtime() / name) << "x";
  auto vpn = backend();
  ASSERT_TRUE(run(vpn.down()));
  EXPECT_TRUE(runtime_files().empty());
  EXPECT_EQ(run(vpn.stats()), std::nullopt);
}

}  // namespace
}  // namespace vr_tunnel::linux
