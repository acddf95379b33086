// Host DNS through systemd-resolved on a private system bus in the sandbox: the real resolver
// (unpacked from its Debian package, never installed) takes the link's servers and gives them
// back; a recording stand-in shows each call, its connection and its arguments and refuses the
// methods a case names; and the mode choice never touches the bus when no resolver paths exist.
#include "child_process.hpp"
#include "coro.hpp"
#include "dns_support.hpp"
#include "log_capture.hpp"
#include "linux/system_bus.hpp"
#include "sandbox.hpp"
#include "scoped_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>

namespace vr_tunnel::linux::dns {
namespace {

using namespace vr_test::dns;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Both `PrivateBus` and `BusTrap` bind this path, so a test uses at most one of them at a time.
// Each removes the socket file when it goes away so the next case can bind it again.
const fs::path kBusSocket = "/run/dbus/system_bus_socket";
const fs::path kResolvConf = "/etc/resolv.conf";
// The host's own file: `enter` writes it, and every mode is expected to leave it, or put it back,
// with mode 0644.
constexpr std::string_view kHostResolv = "nameserver 192.0.2.53\n";

// Splits on '\n' with `getline`, so "a\nb\n" gives {"a", "b"}: no empty last element. An
// unterminated last line is kept, and empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Gives false both when no bus can be opened and when the owner query fails. It therefore serves
// to wait for a resolver to claim the name and, negated, to wait for it to leave.
bool resolve1_owned() {
  auto bus = system_bus::SystemBus::open();
  if (!bus) return false;
  auto owned = bus->name_has_owner("org.freedesktop.resolve1");
  return owned && *owned;
}

// A dbus-daemon of the sandbox's own at the standard system-bus path, letting everyone do
// everything.
class PrivateBus {
 public:
  // The policy lets any user own any name, so both the unpacked resolver and the recording program
  // can claim org.freedesktop.resolve1. `--nofork` keeps the daemon as the process that `Running`
  // holds, and the constructor waits until the socket file appears.
  PrivateBus() {
    const fs::path config = vr_test::scratch() / "system-bus.conf";
    vr_test::write_file(config, R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)");
    fs::create_directories(kBusSocket.parent_path());
    daemon_.emplace(vr_test::start_program(
        {"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()}));
    EXPECT_TRUE(vr_test::eventually([] { return fs::exists(kBusSocket); }))
        << daemon_->err_so_far();
  }
  // `daemon_` is reset before the socket file is removed, so the path is free for a later bus or
  // trap in the same test.
  ~PrivateBus() {
    daemon_.reset();
    fs::remove(kBusSocket);
  }

 private:
  // Optional so the process is created only after the config file has been written.
  std::optional<vr_test::Running> daemon_;
};

// The paths by which the mode choice recognises a running systemd-resolved.
void make_resolver_paths(bool socket, bool stub) {
  // Writes empty files. The tests here change only which of the two files exist, never their
  // content.
  fs::create_directories("/run/systemd/resolve");
  if (socket) vr_test::write_file("/run/systemd/resolve/io.systemd.Resolve", "");
  if (stub) vr_test::write_file("/run/systemd/resolve/stub-resolv.conf", "");
}

// A TUN link (the sandbox has no dummy links) and its index, read here rather than through the
// code under test.
std::int32_t make_link(const std::string& name) {
  // The index is read from sysfs so that the expected call arguments do not depend on the code
  // under test.
  const auto made = vr_test::run_program({"ip", "tuntap", "add", name, "mode", "tun"});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return std::stoi(vr_test::read_file("/sys/class/net/" + name + "/ifindex"));
}

class DnsResolved : public ::testing::Test {
 protected:
  // Returns false outside the sandbox so the test ends quietly, and skips when the TUN device is
  // not usable. VR_STATE_DIR points at a folder that is not created here, which is what lets
  // `expect_file_untouched` prove that no backup was made.
  bool enter() {
    if (!vr_test::in_sandbox()) return false;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
      vr_test::skip("no /dev/net/tun for the test's link");
      return false;
    }
    state_ = vr_test::scratch() / "dns-state";
    env_.emplace("VR_STATE_DIR", state_.string());
    put_file(kResolvConf, kHostResolv);
    return true;
  }
  // Where file mode keeps the host's file while a tunnel's file stands.
  fs::path backup() const { return state_ / "resolv.conf.backup"; }
  // The host's file untouched and no backup: systemd-resolved mode.
  void expect_file_untouched() {
    // `look` and `file` compare content and permission bits together.
    EXPECT_EQ(look(kResolvConf), file(std::string(kHostResolv), 0644));
    EXPECT_FALSE(fs::exists(state_));
  }

  fs::path state_;
  // Optional so the variable is set only once the sandbox checks have passed.
  std::optional<vr_test::ScopedEnv> env_;
};

// ---- the real resolver

struct Resolved {
  fs::path root;  // the unpacked package
  std::optional<vr_test::Running> process;
  fs::path resolvectl() const { return root / "usr/bin/resolvectl"; }
  // Stderr first, then stdout. `bus_requests` scans both, so it does not matter which stream a
  // debug line went to.
  std::string log() const { return process->err_so_far() + process->out_so_far(); }
};

// VR_TEST_DEB_DIR overrides the default folder. The error_code overload turns a missing folder
// into no entries instead of an exception, which gives nullopt. The first matching entry in
// directory order wins.
std::optional<fs::path> resolved_package() {
  const char* dir = std::getenv("VR_TEST_DEB_DIR");
  const fs::path folder = dir ? dir : "/var/cache/vr-test-debs";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().starts_with("systemd-resolved_")) return entry.path();
  }
  return std::nullopt;
}

// Unpacks and starts systemd-resolved with debug logging; empty when the package is missing.
std::optional<Resolved> start_resolved() {
  const auto package = resolved_package();
  if (!package) return std::nullopt;
  Resolved r{vr_test::scratch() / "resolved", std::nullopt};
  const auto unpacked = vr_test::run_program({"dpkg-deb", "-x", package->string(), r.root.string()});
  EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
  // The resolver's user and group are appended only when absent, so restarting it in a loop does
  // not add duplicates.
  if (vr_test::read_file("/etc/passwd").find("\nsystemd-resolve:") == std::string::npos) {
    std::ofstream("/etc/passwd", std::ios::app)
        << "systemd-resolve:x:991:991:systemd Resolver:/:/usr/sbin/nologin\n";
    std::ofstream("/etc/group", std::ios::app) << "systemd-resolve:x:991:\n";
  }
  fs::create_directories("/run/systemd");
  // Debug logging makes the resolver print each bus request, which is what `bus_requests` parses.
  r.process.emplace(vr_test::start_program({(r.root / "lib/systemd/systemd-resolved").string()},
                                           {{"SYSTEMD_LOG_LEVEL", "debug"}}));
  // Returns only after the resolver owns its bus name, so the next call to it finds it ready.
  EXPECT_TRUE(vr_test::eventually(resolve1_owned)) << r.log();
  return r;
}

// resolved's debug lines on what bus clients asked of it, in their order: the link settings
// ("Bus client set ..." of `link`) and the manager's requests ("D-Bus ... request", without
// the client's pid).
std::vector<std::string> bus_requests(const std::string& log, const std::string& link) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(log)) {
    if (line.starts_with(link + ": Bus client")) out.push_back(line.substr(link.size() + 2));
    if (line.starts_with("D-Bus ")) out.push_back(line.substr(0, line.find(" from client")));
  }
  return out;
}

TEST_F(DnsResolved, RealResolverTakesTheLinkAndGivesItBack) {
  if (!enter()) return;
  PrivateBus bus;
  auto resolved = start_resolved();
  if (!resolved) GTEST_SKIP() << "no systemd-resolved package: run scripts/setup.sh";
  make_link("vrwg0");
  vr_test::LogCapture log;
  // `resolved_available` must report the resolver before `set` is expected to use it. `log`
  // captures only from here on.
  ASSERT_TRUE(vr_test::run_coro(resolved_available()));

  const auto done = vr_test::run_coro(set("vrwg0", servers({"10.0.0.1", "2001:db8::53"})));
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_THAT(log.lines(),
              ElementsAre("INFO DNS for vrwg0 set through systemd-resolved (2 servers)"));
  const auto status = vr_test::run_program({resolved->resolvectl().string(), "status", "vrwg0"});
  EXPECT_THAT(status.out, HasSubstr("DNS Servers: 10.0.0.1 2001:db8::53"));
  EXPECT_THAT(status.out, HasSubstr("DNS Domain: ~."));
  EXPECT_THAT(status.out, HasSubstr("+DefaultRoute"));
  EXPECT_THAT(status.out, HasSubstr("DNSSEC=no"));
  // The resolver logs asynchronously, so the test waits for the 9 entries it expects next. Four
  // settings each log a request and a confirmation, and the cache flush adds one.
  EXPECT_TRUE(
      vr_test::eventually([&] { return bus_requests(resolved->log(), "vrwg0").size() >= 9; }));
  EXPECT_THAT(bus_requests(resolved->log(), "vrwg0"),
              ElementsAre("D-Bus DNS server change request",
                          "Bus client set DNS server list to: 10.0.0.1, 2001:db8::53",
                          "D-Bus dns domains change request",
                          "Bus client set search domain list to: ~.",
                          "D-Bus dns default route change request",
                          "Bus client set default route setting: yes",
                          "D-Bus DNSSEC change request", "Bus client set DNSSEC setting: no",
                          "D-Bus cache flush request"));
  expect_file_untouched();

  // The offset lets the revert's requests be counted apart from the set's.
  const auto set_log = resolved->log().size();
  // In resolved mode there is no backup, so revert is expected to log nothing at all.
  const vr_test::LogCapture quiet;
  vr_test::run_coro(revert("vrwg0"));
  // resolved logs the last request after answering it.
  EXPECT_TRUE(vr_test::eventually(
      [&] { return bus_requests(resolved->log().substr(set_log), "vrwg0").size() >= 2; }));
  EXPECT_THAT(bus_requests(resolved->log().substr(set_log), "vrwg0"),
              ElementsAre("D-Bus revert request", "D-Bus cache flush request"));
  const auto reverted = vr_test::run_program({resolved->resolvectl().string(), "status", "vrwg0"});
  EXPECT_THAT(reverted.out, Not(HasSubstr("DNS Servers")));
  EXPECT_THAT(reverted.out, Not(HasSubstr("~.")));
  EXPECT_THAT(quiet.lines(), IsEmpty());
  expect_file_untouched();
}

// Another configuration that takes lookups as the tunnel's link does comes first: servers with the
// routing domain "~." (which ties with the tunnel's for every name) of another link or global.
// A link with servers and no routing domain, and a global server without one, lose to the
// tunnel's "~." (resolved asks only the tunnel's servers then), and "~." without servers takes
// nothing.
TEST_F(DnsResolved, AnotherLinksOrTheGlobalRootDomainComesFirst) {
  if (!enter()) return;
  PrivateBus bus;
  if (!resolved_package()) GTEST_SKIP() << "no systemd-resolved package: run scripts/setup.sh";
  make_link("vrwg0");
  make_link("lan0");
  // `elsewhere` is what `elsewhere()` should answer once the tunnel's link has its servers.
  const struct {
    const char* what;
    std::string global;                          // resolved.conf's [Resolve] lines
    std::vector<std::vector<std::string>> lan;   // resolvectl commands for lan0
    bool elsewhere;
  } cases[] = {
      {"nothing else", "", {}, false},
      {"a link with servers", "", {{"dns", "lan0", "192.0.2.1"}}, false},
      {"a link with servers and ~.", "", {{"dns", "lan0", "192.0.2.1"}, {"domain", "lan0", "~."}}, true},
      {"a link with ~. and no servers", "", {{"domain", "lan0", "~."}}, false},
      {"a global server", "DNS=192.0.2.9\n", {}, false},
      {"a global server with ~.", "DNS=192.0.2.9\nDomains=~.\n", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories("/etc/systemd");
    // The file is rewritten before each start because the resolver reads it when it starts.
    vr_test::write_file("/etc/systemd/resolved.conf", "[Resolve]\n" + c.global);
    // The previous case's resolver was reset at the end of its iteration, but the bus may still
    // hold its name.
    EXPECT_TRUE(vr_test::eventually([] { return !resolve1_owned(); }));
    auto resolved = start_resolved();
    ASSERT_TRUE(resolved);
    // This is expected in every case, the global "~." included, so only a configured tunnel link
    // makes `elsewhere()` true.
    EXPECT_FALSE(vr_test::run_coro(elsewhere())) << "no tunnel DNS yet";
    const auto done = vr_test::run_coro(set("vrwg0", servers({"10.0.0.1"})));
    ASSERT_TRUE(done) << done.error().chain();
    // `lan0` is configured after the tunnel's link. `command` is a copy, so inserting the
    // resolvectl path does not change `cases`.
    for (auto command : c.lan) {
      command.insert(command.begin(), resolved->resolvectl().string());
      const auto ran = vr_test::run_program(command);
      EXPECT_EQ(ran.exit_code, 0) << ran.err;
    }
    EXPECT_EQ(vr_test::run_coro(elsewhere()), c.elsewhere);
    // resolved keeps a link's settings across its restarts.
    EXPECT_EQ(vr_test::run_program({resolved->resolvectl().string(), "revert", "lan0"}).exit_code, 0);
    vr_test::run_coro(revert("vrwg0"));
    EXPECT_FALSE(vr_test::run_coro(elsewhere())) << "the tunnel's DNS is gone";
    // Ends this case's resolver. The next iteration waits for its name to be released before
    // starting a new one.
    resolved->process.reset();
  }
}

// ---- the recording stand-in

struct FakeResolve1 {
  // One line per call, "SENDER METHOD ARGS", written by the program started in `start_fake`.
  fs::path log_path;
  std::optional<vr_test::Running> process;

  // Each call as {sender, "METHOD ARGS"}.
  std::vector<std::pair<std::string, std::string>> calls() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& line : lines_of(vr_test::read_file(log_path))) {
      const auto blank = line.find(' ');
      out.emplace_back(line.substr(0, blank), line.substr(blank + 1));
    }
    return out;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& [sender, call] : calls()) out.push_back(call);
    return out;
  }
};

// The old log is removed so `calls()` sees only this case. Refused method names follow the log
// path as arguments. Only the socket path is made, and that is enough for the mode choice to pick
// the resolver, as the cases below expect.
FakeResolve1 start_fake(const std::vector<std::string>& refused) {
  FakeResolve1 fake{vr_test::scratch() / "resolve1-calls.log", std::nullopt};
  fs::remove(fake.log_path);
  // The previous case's stand-in is gone, but the bus may not have released its name yet.
  EXPECT_TRUE(vr_test::eventually([] { return !resolve1_owned(); }));
  std::vector<std::string> argv = {VR_FAKE_RESOLVE1_PATH, fake.log_path.string()};
  argv.insert(argv.end(), refused.begin(), refused.end());
  fake.process.emplace(vr_test::start_program(argv));
  EXPECT_TRUE(vr_test::eventually(resolve1_owned)) << fake.process->err_so_far();
  make_resolver_paths(true, false);
  return fake;
}

struct SetCase {
  const char* what;
  std::vector<std::string> refused;
  // A missing link is expected to fail before any bus call.
  std::string link;  // "vrwg0" exists, any other name does not
  Servers servers;
  // Compared with the whole error chain.
  std::string error;  // empty: success
  std::vector<std::string> calls;  // with IDX for the link's index
};

// Replaces only the first "IDX". Each template here holds at most one. Example: "RevertLink IDX"
// with index 7 becomes "RevertLink 7".
std::string with_index(std::string call, std::int32_t index) {
  if (const auto at = call.find("IDX"); at != std::string::npos) {
    call.replace(at, 3, std::to_string(index));
  }
  return call;
}

TEST_F(DnsResolved, CallsInOrderEachOnItsOwnConnection) {
  if (!enter()) return;
  PrivateBus bus;
  const std::int32_t index = make_link("vrwg0");
  // In the refused cases the expected calls are a prefix of this list that ends with the refused
  // call. For example, refusing SetLinkDomains gives the first two entries: the refused call is
  // still recorded, and `set` goes no further.
  const std::vector<std::string> all = {
      "SetLinkDNS IDX [(2,0a000001),(10,20010db8000000000000000000000053)]",
      "SetLinkDomains IDX [(.,true)]", "SetLinkDefaultRoute IDX true", "SetLinkDNSSEC IDX no",
      "FlushCaches"};
  // With SetLinkDNSSEC and FlushCaches refused, all five calls are still expected, and `set` still
  // succeeds.
  const std::vector<std::string> one = {"SetLinkDNS IDX [(2,0a000009)]",
                                        "SetLinkDomains IDX [(.,true)]",
                                        "SetLinkDefaultRoute IDX true", "SetLinkDNSSEC IDX no",
                                        "FlushCaches"};
  const std::vector<SetCase> cases = {
      {"all accepted", {}, "vrwg0", servers({"10.0.0.1", "2001:db8::53"}), "", all},
      {"DNSSEC and flush refused do not matter",
       {"SetLinkDNSSEC", "FlushCaches"}, "vrwg0", servers({"10.0.0.9"}), "", one},
      {"default route refused", {"SetLinkDefaultRoute"}, "vrwg0",
       servers({"10.0.0.1", "2001:db8::53"}),
       "resolve1.SetLinkDefaultRoute: refused by the test", {all.begin(), all.begin() + 3}},
      {"domains refused", {"SetLinkDomains"}, "vrwg0", servers({"10.0.0.1", "2001:db8::53"}),
       "resolve1.SetLinkDomains: refused by the test", {all.begin(), all.begin() + 2}},
      {"servers refused", {"SetLinkDNS"}, "vrwg0", servers({"10.0.0.1", "2001:db8::53"}),
       "resolve1.SetLinkDNS: refused by the test", {all.front()}},
      {"link without index", {}, "vrwg9", servers({"10.0.0.1"}), "no ifindex for vrwg9", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fake = start_fake(c.refused);
    vr_test::LogCapture log;
    const auto done = vr_test::run_coro(set(c.link, c.servers));
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error().chain();
      EXPECT_THAT(log.lines(), ElementsAre(fmt::format(
                                  "INFO DNS for {} set through systemd-resolved ({} servers)",
                                  c.link, c.servers.size())));
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().chain(), c.error);
      EXPECT_THAT(log.lines(), IsEmpty());
    }
    std::vector<std::string> expected;
    for (const auto& call : c.calls) expected.push_back(with_index(call, index));
    EXPECT_THAT(fake.methods(), ElementsAreArray(expected));
    // Counting distinct senders checks that each call came over a fresh bus connection. With no
    // calls both counts are 0.
    std::set<std::string> senders;
    for (const auto& [sender, call] : fake.calls()) senders.insert(sender);
    EXPECT_EQ(senders.size(), c.calls.size()) << "one connection per call";
    // Failures included, resolved mode is not expected to fall back to writing the file or to
    // create the state folder.
    expect_file_untouched();
  }
}

TEST_F(DnsResolved, RevertDropsFailuresAndAlwaysRestoresTheBackup) {
  if (!enter()) return;
  PrivateBus bus;
  const std::int32_t index = make_link("vrwg0");
  struct Case {
    const char* what;
    std::vector<std::string> refused;
    std::string link;
    std::vector<std::string> calls;
  };
  // Whether the resolver accepts, refuses, or the link is gone, the backup is always restored.
  // Only the recorded calls differ.
  const std::vector<Case> cases = {
      {"link present", {}, "vrwg0", {"RevertLink IDX", "FlushCaches"}},
      {"revert refused", {"RevertLink", "FlushCaches"}, "vrwg0", {"RevertLink IDX", "FlushCaches"}},
      {"link gone", {}, "vrwg9", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fake = start_fake(c.refused);
    // `enter` leaves the state folder absent, so it is made here for the backup.
    fs::create_directories(state_);
    // Left by an earlier tunnel in file mode, whose file still stands.
    put_file(kResolvConf, generated({"10.0.0.1"}));
    // The backup is 0600 as file mode leaves it, and the restored file is expected back at 0644.
    put_file(backup(), "nameserver 198.51.100.1\n", 0600);
    vr_test::LogCapture log;
    vr_test::run_coro(revert(c.link));
    std::vector<std::string> expected;
    for (const auto& call : c.calls) expected.push_back(with_index(call, index));
    EXPECT_THAT(fake.methods(), ElementsAreArray(expected));
    EXPECT_THAT(log.lines(), ElementsAre("INFO restored /etc/resolv.conf"));
    EXPECT_EQ(look(kResolvConf), file("nameserver 198.51.100.1\n", 0644));
    // Puts the host's file back and removes the state folder so the next case starts as `enter`
    // left things.
    put_file(kResolvConf, kHostResolv);
    fs::remove_all(state_);
  }
}

// ---- the mode choice

// A socket at the system bus's path that accepts connections and never answers: any use of
// the bus shows up as a waiting connection.
class BusTrap {
 public:
  BusTrap() {
    fs::create_directories(kBusSocket.parent_path());
    // Non-blocking so that `touched` can poll without waiting. The backlog of 16 holds connection
    // attempts that are never accepted.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most sizeof - 1 bytes into the zeroed struct keeps `sun_path` NUL-terminated.
    std::strncpy(addr.sun_path, kBusSocket.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~BusTrap() {
    ::close(fd_);
    fs::remove(kBusSocket);
  }
  // Accepts at most one queued connection per call. On the non-blocking socket `accept4` returns
  // -1 when none is queued, so false means no client has connected since the last check.
  bool touched() const {
    const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer >= 0) ::close(peer);
    return peer >= 0;
  }

 private:
  int fd_ = -1;
};

TEST_F(DnsResolved, WithoutResolverPathsTheBusIsNeverAsked) {
  if (!enter()) return;
  BusTrap trap;
  make_link("vrwg0");
  EXPECT_FALSE(vr_test::run_coro(resolved_available()));
  // With no resolver paths, `set` is expected to take file mode and write the generated file.
  ASSERT_TRUE(vr_test::run_coro(set("vrwg0", servers({"10.0.0.1"}))));
  EXPECT_EQ(look(kResolvConf), file(generated({"10.0.0.1"}), 0644));
  vr_test::run_coro(revert("vrwg0"));
  EXPECT_EQ(look(kResolvConf), file(std::string(kHostResolv), 0644));
  EXPECT_FALSE(trap.touched());

  // With the paths, still nothing for an empty list or a link that is gone.
  make_resolver_paths(true, true);
  // An empty server list still succeeds, yet neither this call nor the revert of a missing link
  // should reach the bus.
  ASSERT_TRUE(vr_test::run_coro(set("vrwg0", {})));
  vr_test::run_coro(revert("vrwg9"));
  EXPECT_FALSE(trap.touched());
}

TEST_F(DnsResolved, FileModeUnlessTheResolverIsReachable) {
  if (!enter()) return;
  make_link("vrwg0");
  struct Case {
    const char* what;
    bool socket_path, stub_path, bus;
  };
  // The stub file alone, with a bus but no owner of the name, and both paths with no bus at all:
  // the tests expect file mode in both.
  const std::vector<Case> cases = {
      {"only the stub file, nobody owns the name", false, true, true},
      {"the paths but no system bus", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's files so only this case's paths exist.
    fs::remove_all("/run/systemd");
    make_resolver_paths(c.socket_path, c.stub_path);
    // Optional so a bus exists only in the case that asks for one. It is destroyed at the end of
    // the iteration, which frees the socket path.
    std::optional<PrivateBus> bus;
    if (c.bus) bus.emplace();
    EXPECT_FALSE(vr_test::run_coro(resolved_available()));
    ASSERT_TRUE(vr_test::run_coro(set("vrwg0", servers({"10.0.0.1"}))));
    EXPECT_EQ(look(kResolvConf), file(generated({"10.0.0.1"}), 0644));
    // File mode is expected to save the host's file as a 0600 backup in the state folder and to
    // remove it on revert.
    EXPECT_EQ(look(backup()), file(std::string(kHostResolv), 0600));
    vr_test::run_coro(revert("vrwg0"));
    EXPECT_EQ(look(kResolvConf), file(std::string(kHostResolv), 0644));
    EXPECT_FALSE(fs::exists(backup()));
  }
}

TEST_F(DnsResolved, NoSystemBusIsNamedInTheError) {
  if (!enter()) return;
  // No bus was started, so the socket path does not exist and opening the bus fails with ENOENT.
  // The expected chain is the "system D-Bus" context followed by the system error text.
  const auto failed = vr_test::run_coro(resolve1("FlushCaches", {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "system D-Bus: No such file or directory");
}

}  // namespace
}  // namespace vr_tunnel::linux::dns
