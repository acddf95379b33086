// `verrinvpnd cleanup` in the sandbox: what a crashed daemon leaves, removed in its order, and
// nothing touched while a daemon answers on the socket.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "coro.hpp"
#include "linux/dns.hpp"
#include "linux/openvpn.hpp"
#include "linux/openvpn_routes.hpp"
#include "sandbox.hpp"
#include "scoped_env.hpp"
#include "unix_listener.hpp"

namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

const Calls kRoutingDown{
    "-4 rule del priority 31801", "-4 rule del priority 31800", "-4 route flush table 51820",
    "-6 rule del priority 31801", "-6 rule del priority 31800", "-6 route flush table 51820",
};

// After the clean-up, the look at what is still there that decides the exit status.
const Calls kLeftoverCheck{"-4 rule show", "-4 route show table 51820", "-6 rule show", "-6 route show table 51820"};

Calls then(Calls head, const Calls& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

vr_test::Finished cleanup() { return vr_test::run_program({VR_VERRINVPND_PATH, "cleanup"}, {{"NO_COLOR", "1"}}); }

fs::path runtime_file(const std::string& name) { return vr_test::runtime_dir() / name; }

const std::vector<std::string> kOpenvpnFiles{"openvpn.conf", "openvpn-mgmt.sock", "openvpn.pid",
                                             "openvpn-up.json"};

void write_openvpn_files() {
  for (const auto& name : kOpenvpnFiles) vr_test::write_file(runtime_file(name), "left\n");
}

bool any_openvpn_file() {
  for (const auto& name : kOpenvpnFiles) {
    if (fs::exists(fs::symlink_status(runtime_file(name)))) return true;
  }
  return false;
}

// A real openvpn held on its management socket, as an attempt leaves it before "hold release":
// it writes its pid file itself and runs with the command line the backend gives it.
vr_test::Running held_openvpn(const fs::path& config, const fs::path& socket, const fs::path& pid_file) {
  vr_test::write_file(config, "dev null\nmanagement " + socket.string() + " unix\nmanagement-hold\nwritepid " +
                                  pid_file.string() + "\n");
  auto running = vr_test::start_program({"/usr/sbin/openvpn", "--config", config.string()});
  EXPECT_TRUE(vr_test::eventually([&] { return fs::exists(socket) && fs::exists(pid_file); }))
      << running.err_so_far();
  return running;
}

bool alive(pid_t pid) {
  const auto stat = vr_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

constexpr std::string_view kHostResolvConf = "nameserver 192.0.2.53\n";

// /etc/resolv.conf as a crashed tunnel leaves it: rewritten, the host's original in the backup.
void rewrite_resolv_conf() {
  vr_test::write_file("/etc/resolv.conf", kHostResolvConf);
  const auto set = vr_test::run_coro(
      vr_tunnel::linux::dns::set("vrwg0", {*vr_core::profile::IpAddr::parse("10.64.0.1")}));
  ASSERT_TRUE(set) << set.error().chain();
  ASSERT_NE(vr_test::read_file("/etc/resolv.conf"), kHostResolvConf);
  ASSERT_TRUE(fs::exists(vr_tunnel::linux::dns::backup_path()));
}

bool openvpn_missing() { return !fs::exists("/usr/sbin/openvpn"); }

TEST(Cleanup, CleanHostRunsOnlyTheRoutingRemovalAndSaysNothing) {
  if (!vr_test::in_sandbox()) return;
  const auto finished = cleanup();
  EXPECT_EQ(finished.exit_code, 0);
  EXPECT_EQ(finished.err, "");
  EXPECT_EQ(finished.out, "");
  EXPECT_EQ(vr_test::ip_calls(), then(kRoutingDown, kLeftoverCheck));
}

TEST(Cleanup, EveryLeftoverGoesInOrder) {
  if (!vr_test::in_sandbox({.pids = true})) return;
  if (openvpn_missing()) GTEST_SKIP() << "openvpn is missing";
  auto openvpn = held_openvpn(runtime_file("openvpn.conf"), runtime_file("openvpn-mgmt.sock"),
                              runtime_file("openvpn.pid"));
  vr_test::write_file(runtime_file("openvpn-up.json"), "{}");
  vr_test::write_file(runtime_file("ikev2-resolv.conf"), "nameserver 10.0.0.1\n");
  for (const char* link : {"vrwg0", "vrike0", "vrovpn0"}) {
    vr_test::real_ip({"tuntap", "add", link, "mode", "tun"});
    vr_test::real_ip({"link", "set", link, "up"});
  }
  for (const char* family : {"-4", "-6"}) {
    vr_test::real_ip({family, "rule", "add", "not", "fwmark", "51820", "table", "51820", "priority", "31801"});
    vr_test::real_ip({family, "rule", "add", "table", "main", "suppress_prefixlength", "0", "priority", "31800"});
  }
  vr_test::real_ip({"-4", "route", "add", "default", "dev", "vrwg0", "table", "51820"});
  vr_test::real_ip({"-6", "route", "add", "unreachable", "default", "table", "51820"});
  rewrite_resolv_conf();

  const auto finished = cleanup();
  EXPECT_EQ(finished.exit_code, 0);
  EXPECT_EQ(finished.err, " INFO stopped stale openvpn (pid " + std::to_string(openvpn.pid()) +
                              ")\n"
                              " INFO restored /etc/resolv.conf\n"  // the revert of vrwg0's DNS
                              " INFO removed stale interface vrwg0\n"
                              " INFO removed stale interface vrovpn0\n");
  Calls expected{"link del dev vrike0", "link del dev vrwg0", "link del dev vrovpn0"};
  for (const std::string family : {"-4", "-6"}) {
    for (const std::string priority : {"31801", "31800"}) {
      expected.insert(expected.end(), 2, family + " rule del priority " + priority);
    }
    expected.push_back(family + " route flush table 51820");
  }
  EXPECT_EQ(vr_test::ip_calls(), then(expected, kLeftoverCheck));

  const auto ended = openvpn.wait();
  EXPECT_EQ(ended.exit_code, 0) << "openvpn ends by its SIGTERM: " << ended.err;
  EXPECT_FALSE(any_openvpn_file());
  EXPECT_FALSE(fs::exists(runtime_file("ikev2-resolv.conf")));
  EXPECT_EQ(vr_test::read_file("/etc/resolv.conf"), kHostResolvConf);
  EXPECT_FALSE(fs::exists(vr_tunnel::linux::dns::backup_path()));
  for (const char* link : {"vrwg0", "vrike0", "vrovpn0"}) {
    EXPECT_FALSE(fs::exists(fs::path("/sys/class/net") / link)) << link;
  }
  for (const char* family : {"-4", "-6"}) {
    const auto rules = vr_test::run_program({vr_test::kRealIp, family, "rule", "show"}).out;
    EXPECT_EQ(rules.find("3180"), std::string::npos) << rules;
    EXPECT_EQ(vr_test::run_program({vr_test::kRealIp, family, "route", "show", "table", "51820"}).out, "");
  }
}

TEST(Cleanup, ABackupWithoutLinksIsRestoredLast) {
  if (!vr_test::in_sandbox()) return;
  rewrite_resolv_conf();
  const auto finished = cleanup();
  EXPECT_EQ(finished.exit_code, 0);
  EXPECT_EQ(finished.err, " INFO restored /etc/resolv.conf\n");
  EXPECT_EQ(vr_test::ip_calls(), then(kRoutingDown, kLeftoverCheck));
  EXPECT_EQ(vr_test::read_file("/etc/resolv.conf"), kHostResolvConf);
  EXPECT_FALSE(fs::exists(vr_tunnel::linux::dns::backup_path()));
}

// A read-only /etc whose resolv.conf can be written (a bind-mounted file, a link into a tmpfs):
// what a crashed tunnel wrote there is put back in place, and a link stays a link.
TEST(Cleanup, ALeftoverOnAReadOnlyEtcIsRestoredInPlace) {
  if (!vr_test::in_sandbox()) return;
  const fs::path mounted = vr_test::scratch() / "mounted-resolv.conf";
  const fs::path behind = "/run/resolvconf/resolv.conf";
  fs::create_directories(behind.parent_path());
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "link into a tmpfs" : "bind-mounted file");
    const fs::path written = link ? behind : mounted;
    vr_test::write_file(written, kHostResolvConf);
    fs::remove("/etc/resolv.conf");
    if (link) {
      fs::create_symlink(behind, "/etc/resolv.conf");
    } else {
      vr_test::write_file("/etc/resolv.conf", "");
    }
    ASSERT_EQ(::mount("/etc", "/etc", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    if (!link) {
      ASSERT_EQ(::mount(mounted.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    }
    const auto set = vr_test::run_coro(
        vr_tunnel::linux::dns::set("vrwg0", {*vr_core::profile::IpAddr::parse("10.64.0.1")}));
    ASSERT_TRUE(set) << set.error().chain();
    ASSERT_NE(vr_test::read_file(written), kHostResolvConf);

    const auto finished = cleanup();
    EXPECT_EQ(finished.exit_code, 0);
    EXPECT_EQ(finished.err, " INFO restored /etc/resolv.conf\n");
    EXPECT_EQ(vr_test::read_file(written), kHostResolvConf);
    EXPECT_EQ(fs::is_symlink(fs::symlink_status("/etc/resolv.conf")), link);
    EXPECT_FALSE(fs::exists(fs::symlink_status(vr_tunnel::linux::dns::backup_path())));
    ASSERT_EQ(::umount2("/etc", MNT_DETACH), 0);
  }
}

// A restore of /etc/resolv.conf that failed (a read-only /etc) is owed, and tried again at the
// next tear-down of a tunnel and by `cleanup`: by either, the backup goes back only over the
// tunnel's own file; a file the administrator wrote once /etc could take one is kept.
TEST(Cleanup, AnOwedDnsRestoreKeepsANewerResolvConf) {
  if (!vr_test::in_sandbox()) return;
  constexpr std::string_view kNewer = "# the administrator's\nnameserver 192.168.1.1\n";
  const struct {
    const char* name;
    bool by_cleanup;  // otherwise by the next tear-down, of another protocol's tunnel
    bool newer;       // the administrator wrote /etc/resolv.conf meanwhile
  } rows[] = {{"tear-down, still the tunnel's", false, false},
              {"tear-down, newer file", false, true},
              {"cleanup, still the tunnel's", true, false},
              {"cleanup, newer file", true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rewrite_resolv_conf();
    ASSERT_EQ(::mount("/etc", "/etc", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    EXPECT_FALSE(vr_test::run_coro(vr_tunnel::linux::dns::revert("vrwg0")));
    ASSERT_EQ(::umount2("/etc", MNT_DETACH), 0);
    ASSERT_TRUE(vr_tunnel::linux::dns::restore_owed());
    if (row.newer) vr_test::write_file("/etc/resolv.conf", std::string(kNewer));
    if (row.by_cleanup) {
      const auto finished = cleanup();
      EXPECT_EQ(finished.exit_code, 0) << finished.err;
      const std::string kept = " WARN /etc/resolv.conf was written by another program since the tunnel's DNS; "
                               "keeping it, not the backup\n";
      EXPECT_NE(finished.err.find(row.newer ? kept : " INFO restored /etc/resolv.conf\n"), std::string::npos)
          << finished.err;
    } else {
      vr_tunnel::linux::LinuxOpenvpn openvpn("/usr/sbin/openvpn");
      EXPECT_TRUE(vr_test::run_coro(openvpn.down()));
    }
    EXPECT_EQ(vr_test::read_file("/etc/resolv.conf"), row.newer ? kNewer : kHostResolvConf);
    EXPECT_FALSE(fs::exists(fs::symlink_status(vr_tunnel::linux::dns::backup_path())));
  }
}

// What another program did to the tunnel's /etc/resolv.conf decides what the restore leaves, at a
// tear-down as at `cleanup` after a crash: the tunnel's file, edited (a line appended, a comment
// put first), is still the tunnel's and the host's file goes back; another program's file stays;
// on a read-only /etc nothing goes back and the backup stays, for `cleanup` once /etc takes
// changes again. A backup stands only where a restore is still owed.
TEST(Cleanup, TheTunnelsFileEditedIsRestoredAndAnotherProgramsIsKept) {
  if (!vr_test::in_sandbox()) return;
  constexpr std::string_view kOthers = "# the network manager's\nnameserver 192.168.1.1\n";
  constexpr std::string_view kEdited =
      " WARN /etc/resolv.conf, the tunnel's, was edited by another program; restoring the backup without the lines "
      "added: ";
  const auto tunnels = [] { return vr_test::read_file("/etc/resolv.conf"); };
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> edit;  // the tunnel's file to what stands then
    bool read_only;
    std::string after;
    std::string said;  // by `cleanup`
  } rows[] = {
      {"a line appended", [](const std::string& t) { return t + "search corp.example\n"; }, false,
       std::string(kHostResolvConf), std::string(kEdited) + "search corp.example\n"},
      {"a comment put first", [](const std::string& t) { return "# a hook was here\n" + t; }, false,
       std::string(kHostResolvConf), std::string(kEdited) + "# a hook was here\n"},
      {"another program's file", [&](const std::string&) { return std::string(kOthers); }, false,
       std::string(kOthers), " WARN /etc/resolv.conf was written by another program since the tunnel's DNS; "
                             "keeping it, not the backup\n"},
      {"read-only /etc", [](const std::string& t) { return t; }, true, "",
       " WARN cannot restore /etc/resolv.conf: "},
  };
  for (const bool by_cleanup : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (by_cleanup ? ", cleanup" : ", tear-down"));
      rewrite_resolv_conf();
      const std::string edited = row.edit(tunnels());
      vr_test::write_file("/etc/resolv.conf", edited);
      if (row.read_only) {
        ASSERT_EQ(::mount("/etc", "/etc", nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(::mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
      }
      if (by_cleanup) {
        const auto finished = cleanup();
        EXPECT_EQ(finished.exit_code, row.read_only ? 1 : 0) << finished.err;
        EXPECT_NE(finished.err.find(row.said), std::string::npos) << finished.err;
      } else {
        EXPECT_EQ(vr_test::run_coro(vr_tunnel::linux::dns::revert("vrwg0")), !row.read_only);
      }
      EXPECT_EQ(vr_test::read_file("/etc/resolv.conf"), row.read_only ? edited : row.after);
      EXPECT_EQ(vr_tunnel::linux::dns::restore_owed(), row.read_only);
      if (row.read_only) {
        ASSERT_EQ(::umount2("/etc", MNT_DETACH), 0);
        const auto finished = cleanup();
        EXPECT_EQ(finished.exit_code, 0) << finished.err;
        EXPECT_EQ(vr_test::read_file("/etc/resolv.conf"), kHostResolvConf);
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(vr_tunnel::linux::dns::backup_path())));
    }
  }
}

TEST(Cleanup, PidFilesThatNameNoOpenvpnOfOursSignalNothing) {
  if (!vr_test::in_sandbox({.pids = true})) return;
  if (openvpn_missing()) GTEST_SKIP() << "openvpn is missing";
  const auto config = runtime_file("openvpn.conf");
  // Another VPN's openvpn, with a configuration of its own.
  const auto elsewhere = vr_test::scratch() / "other";
  fs::create_directories(elsewhere);
  auto other = held_openvpn(elsewhere / "openvpn.conf", elsewhere / "mgmt.sock", elsewhere / "openvpn.pid");
  // A process whose command line mentions openvpn and even our configuration.
  auto mentions = vr_test::start_program({"/bin/sh", "-c", "sleep 600; exit 0", "openvpn", "--config", config.string()});
  struct Case {
    std::string content;
    std::optional<pid_t> survivor;
  };
  const std::vector<Case> cases{
      {"", std::nullopt},           {"junk\n", std::nullopt}, {"0\n", std::nullopt},
      {"-1\n", std::nullopt},       {"-5", std::nullopt},     {"2147483648", std::nullopt},
      {"999999\n", std::nullopt},   {"1\n", 1},               {std::to_string(other.pid()) + "\n", other.pid()},
      {" +" + std::to_string(mentions.pid()) + " \n", mentions.pid()},
  };
  for (const auto& c : cases) {
    write_openvpn_files();
    vr_test::write_file(runtime_file("openvpn.pid"), c.content);
    const auto finished = cleanup();
    EXPECT_EQ(finished.exit_code, 0) << c.content;
    EXPECT_EQ(finished.err, "") << c.content;
    EXPECT_FALSE(any_openvpn_file()) << c.content;
    if (c.survivor) {
      EXPECT_TRUE(alive(*c.survivor)) << c.content;
    }
  }
  EXPECT_TRUE(alive(other.pid()));
  EXPECT_TRUE(alive(mentions.pid()));
  EXPECT_TRUE(fs::exists(elsewhere / "openvpn.pid")) << "another openvpn's files are not ours";
}

std::string main_routes(const char* family) {
  return vr_test::run_program({vr_test::kRealIp, family, "route", "show", "table", "main"}).out;
}

// Under the unit, a killed daemon's openvpn is killed with it and systemd empties the runtime
// folder: what openvpn changed beside its device (a host route to its server, the host's default
// route it replaced) comes back from the record in the state folder alone.
TEST(Cleanup, OpenvpnsRouteChangesAreUndoneAfterTheRuntimeFolderWent) {
  if (!vr_test::in_sandbox()) return;
  vr_test::real_ip({"tuntap", "add", "vrtest0", "mode", "tun"});
  vr_test::real_ip({"addr", "add", "10.99.0.2/24", "dev", "vrtest0"});
  vr_test::real_ip({"link", "set", "vrtest0", "up"});
  namespace routes = vr_tunnel::linux::openvpn_routes;
  const routes::Route server{"-4", "198.51.100.7", "10.99.0.1", "vrtest0", ""};
  const routes::Route host_default{"-4", "default", "10.99.0.1", "vrtest0", ""};
  // As openvpn left the host: its host route stands, the host's default route is gone.
  vr_test::real_ip(server.add_args());
  vr_test::run_coro(routes::record({server, host_default}));
  write_openvpn_files();
  fs::remove_all(vr_test::runtime_dir());
  const auto before = main_routes("-4");
  ASSERT_EQ(before.find("default"), std::string::npos) << before;

  const auto finished = cleanup();
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_EQ(finished.err,
            " INFO removed openvpn's route to 198.51.100.7 via 10.99.0.1\n"
            " INFO put back the default route via 10.99.0.1 dev vrtest0 that openvpn replaced\n");
  const auto after = main_routes("-4");
  EXPECT_NE(after.find("default via 10.99.0.1 dev vrtest0"), std::string::npos) << after;
  EXPECT_EQ(after.find("198.51.100.7"), std::string::npos) << after;
  EXPECT_FALSE(fs::exists(routes::record_path()));
}

// Without root nothing can be removed: said at once, status 1, and nothing is tried.
TEST(Cleanup, NeedsRoot) {
  if (!vr_test::in_sandbox()) return;
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is missing";
  vr_test::real_ip({"tuntap", "add", "vrwg0", "mode", "tun"});
  const auto finished = vr_test::run_program(
      {"setpriv", "--reuid", "4001", "--regid", "4001", "--clear-groups", VR_VERRINVPND_PATH, "cleanup"},
      {{"NO_COLOR", "1"}});
  EXPECT_EQ(finished.exit_code, 1);
  EXPECT_EQ(finished.err,
            "ERROR cannot clean up: only root can remove routing rules, links and DNS settings (run it with sudo)\n");
  EXPECT_EQ(vr_test::ip_calls(), Calls{});
  EXPECT_TRUE(fs::exists("/sys/class/net/vrwg0"));
}

// What the clean-up could not remove is named, and the status says it failed.
TEST(Cleanup, WhatCouldNotBeRemovedIsReportedWithStatus1) {
  if (!vr_test::in_sandbox()) return;
  vr_test::real_ip({"tuntap", "add", "vrwg0", "mode", "tun"});
  vr_test::real_ip({"-4", "rule", "add", "table", "main", "suppress_prefixlength", "0", "priority", "31800"});
  vr_test::script_ip("link del dev vrwg0", {.exit_code = 2, .err = "RTNETLINK answers: Operation not permitted\n"});
  vr_test::script_ip("-4 rule del priority 31800", {.exit_code = 2, .err = "RTNETLINK answers: Operation not permitted\n"});
  rewrite_resolv_conf();
  fs::remove("/etc/resolv.conf");
  fs::create_directory("/etc/resolv.conf");  // where the restore cannot put a file
  const auto finished = cleanup();
  EXPECT_EQ(finished.exit_code, 1);
  EXPECT_NE(finished.err.find("ERROR could not remove: interface vrwg0, IPv4 policy routing (rules 31800, 31801, "
                              "table 51820), /etc/resolv.conf not restored from its backup\n"),
            std::string::npos)
      << finished.err;
  EXPECT_TRUE(fs::exists(vr_tunnel::linux::dns::backup_path()));
}

TEST(Cleanup, RefusesWhileADaemonAnswers) {
  if (!vr_test::in_sandbox()) return;
  struct Case {
    std::optional<std::string> variable;  // VR_SOCKET; none: the default
    std::string socket;
  };
  const auto custom = (vr_test::scratch() / "daemon.sock").string();
  const std::vector<Case> cases{{custom, custom}, {std::nullopt, "/run/verrinvpn.sock"}};
  vr_test::real_ip({"tuntap", "add", "vrwg0", "mode", "tun"});
  for (const auto& c : cases) {
    vr_test::ScopedEnv variable("VR_SOCKET", c.variable);
    vr_test::UnixListener daemon(c.socket);
    write_openvpn_files();
    const auto finished = cleanup();
    EXPECT_EQ(finished.exit_code, 1) << c.socket;
    EXPECT_EQ(finished.err, "ERROR cannot clean up: " + c.socket + ": another daemon is listening\n");
    EXPECT_EQ(vr_test::ip_calls(), Calls{}) << c.socket;
    EXPECT_TRUE(fs::exists(runtime_file("openvpn.pid"))) << c.socket;
    EXPECT_TRUE(fs::exists("/sys/class/net/vrwg0")) << c.socket;
    fs::remove(c.socket);
  }
  // A socket nobody listens on any more is a crashed daemon's: clean-up goes ahead.
  vr_test::ScopedEnv variable("VR_SOCKET", custom);
  { vr_test::UnixListener gone(custom); }
  const auto finished = cleanup();
  EXPECT_EQ(finished.exit_code, 0);
  EXPECT_EQ(finished.err, " INFO removed stale interface vrwg0\n");
}

}  // namespace
