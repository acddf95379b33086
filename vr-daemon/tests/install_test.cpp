#include "install.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "coro.hpp"
#include "e2e_fixture.hpp"
#include "linux/dns.hpp"
#include "sandbox.hpp"
#include "systemd_stand_ins.hpp"
#include "unix_listener.hpp"

namespace vr_daemon::install {
namespace {

namespace fs = std::filesystem;

// The unit text install must write, compared byte for byte; the uninstall tests also write it back
// to stand for an installed unit. Its Type=simple is why install has to wait for the daemon's
// socket, as a later test checks.
const std::string kUnit =
    "[Unit]\n"
    "Description=verrinVPN daemon\n"
    "Documentation=https://verrinvpn.example\n"
    "After=network-online.target strongswan.service\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=/usr/local/lib/verrinvpn/verrinvpnd run\n"
    "Restart=on-failure\n"
    "RestartSec=2\n"
    "KillMode=mixed\n"
    "TimeoutStopSec=15\n"
    "RuntimeDirectory=verrinvpn\n"
    "RuntimeDirectoryMode=0700\n"
    "StateDirectory=verrinvpn\n"
    "StateDirectoryMode=0700\n"
    "Environment=VR_LOG=info\n"
    "NoNewPrivileges=yes\n"
    "PrivateTmp=yes\n"
    "ProtectHome=read-only\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// The resolv hook install must write. With -a it appends stdin to the file under /run; with any
// other first argument it reads stdin and throws it away, and it exits 0 in both cases.
const std::string kHook = R"(#!/bin/sh
# verrinVPN: strongSwan resolve plugin hook (charon.plugins.resolve.resolvconf.path).
# charon runs "vr-resolvconf -a IFACE" with "nameserver ADDR" lines on stdin for each DNS server pushed by the
# IKEv2 server. We only record them; verrinvpnd applies them through systemd-resolved on the link vrike0 and
# deletes the file on disconnect. Nothing else on the system is touched.
F=/run/verrinvpn/ikev2-resolv.conf
case "$1" in
    -a) mkdir -p /run/verrinvpn && umask 077 && cat >> "$F" ;;
    *) cat >/dev/null ;;
esac
exit 0
)";

// The strongSwan drop-in, expected only when /etc/strongswan.d exists, which the Scene creates and
// the second test removes.
const std::string kStrongswan = R"(# Installed by verrinVPN (/etc/strongswan.d/verrinvpn.conf).
# IKEv2 of the verrinVPN app: the virtual IP goes on the dummy link vrike0 that the daemon creates, and the DNS
# servers pushed by the server are recorded in /run/verrinvpn/ikev2-resolv.conf for the daemon (instead of
# changing /etc/resolv.conf). The daemon points systemd-resolved at them through vrike0 and removes everything on
# disconnect.
# strongSwan 5.9.6 and later (Ubuntu 24.04) hand them to vr-resolvconf (resolvconf.path), which writes that file.
# strongSwan 5.9.5 (Ubuntu 22.04) does not know resolvconf.path and writes them straight to "file", which would
# otherwise be /etc/resolv.conf; pointing it at the same file keeps /etc/resolv.conf untouched there too.
charon {
    install_virtual_ip_on = vrike0
    plugins {
        resolve {
            file = /run/verrinvpn/ikev2-resolv.conf
            resolvconf {
                path = /usr/local/lib/verrinvpn/vr-resolvconf
                iface = vrike0
            }
        }
    }
}
)";

// The systemd-networkd drop-in expected under networkd.conf.d, a folder install creates with mode
// 0755 and uninstall leaves in place.
const std::string kNetworkd = R"(# Installed by verrinVPN (/etc/systemd/networkd.conf.d/verrinvpn.conf).
# Without this, systemd-networkd deletes the VPN's routing rules and routes whenever a network link is
# reconfigured (Wi-Fi change, cable re-plugged, DHCP renew), and traffic then leaves outside the VPN.
# Only matters on systems managed by systemd-networkd; NetworkManager does not remove them.
[Network]
ManageForeignRoutingPolicyRules=no
ManageForeignRoutes=no
)";

// Passwd fixture for the user checks: alice at uid 1000 is a valid target, "-bob" at 1001 is
// refused because of its leading dash, and "short" has too few fields.
const std::string kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "alice:x:1000:1000::/home/alice:/bin/sh\n"
    "-bob:x:1001:1001::/home/bob:/bin/sh\n"
    "short:x\n";

// Reads the mode with lstat, so a symlink reports its own mode rather than its target's.
mode_t mode_of(const fs::path& path) {
  // Zeroed first, so a path that lstat cannot find reads as mode 0 and fails the comparison.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, so 0755 compares
  // directly.
  return st.st_mode & 07777;
}

using vr_test::systemd::kJournal;
using vr_test::systemd::kShowUnit;
using vr_test::systemd::Outputs;
using vr_test::systemd::unit_shows;

// The unit's daemon up and answering: this process listens on the unit's socket and systemd
// names it the unit's main process.
struct AnsweringDaemon {
  // Listening for the object's whole life is what lets install's wait for an answer on the socket
  // succeed.
  vr_test::UnixListener socket{"/run/verrinvpn.sock"};
  // The systemctl show answer gives getpid() as the main process, so the listener above counts as
  // the unit's own daemon and not as a stranger.
  static Outputs outputs() { return {{kShowUnit, unit_shows("loaded", "active", "running", "success", ::getpid())}}; }
};

// The installer's world inside the namespace: writable /etc and /usr, stand-ins for the
// programs it runs, which record their calls, print what a test chose (a call's text, or for
// journalctl whatever its arguments) and end with the status a test chose.
class Scene {
 public:
  explicit Scene(const std::map<std::string, int>& statuses = {}, const Outputs& outputs = {}) {
    vr_test::overlay("/usr");
    bin_ = vr_test::scratch() / "bin";
    calls_ = vr_test::scratch() / "calls";
    fs::create_directories(bin_);
    answer(statuses, outputs);
    ::setenv("PATH", (bin_.string() + ":" + std::getenv("PATH")).c_str(), 1);
    ::unsetenv("SUDO_USER");
    ::unsetenv("PKEXEC_UID");
    // Every test starts from the fixture users, so usermod has alice as a real target.
    vr_test::write_file("/etc/passwd", kPasswd);
    // No verrinvpn group here, so install runs groupadd; a test that wants it skipped writes the
    // group itself.
    vr_test::write_file("/etc/group", "root:x:0:\nusers:x:100:alice\n");
    // Which backup tools are present decides whether install prints its hint about extra packages,
    // so each test starts with neither.
    for (const auto* folder : {"/usr/sbin", "/usr/bin"}) {
      fs::remove(fs::path(folder) / "openvpn");
      fs::remove(fs::path(folder) / "swanctl");
    }
    // Clears what an earlier test installed, so every test's file checks see only its own run.
    fs::remove_all("/usr/local/lib/verrinvpn");
    fs::remove_all("/etc/systemd/networkd.conf.d");
    // The folder exists but the drop-in does not, so by default install writes it.
    fs::create_directories("/etc/strongswan.d");
    fs::remove("/etc/strongswan.d/verrinvpn.conf");
    fs::remove("/etc/systemd/system/verrinvpnd.service");
  }

  // The calls so far, one a line; the journal's start time shows as "@T".
  std::string calls() const {
    // Replaces the journal's start time with @T, so the expected call lists do not depend on the
    // clock.
    return std::regex_replace(vr_test::read_file(calls_), std::regex("--since @[0-9]+"), "--since @T");
  }

  // The stand-ins answer so from now on.
  void answer(const std::map<std::string, int>& statuses, const Outputs& outputs = {}) {
    vr_test::systemd::write_stand_ins(bin_, calls_, statuses, outputs);
  }

 private:
  fs::path bin_;
  fs::path calls_;
};

// What a call printed on stdout and on stderr.
struct Printed {
  std::string out;
  std::string err;
};

// Both streams are captured before f runs and read back after. An ASSERT inside f returns only
// from f, so the captures are still collected and released.
template <class F>
Printed capture(F&& f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  Printed printed;
  printed.out = testing::internal::GetCapturedStdout();
  printed.err = testing::internal::GetCapturedStderr();
  return printed;
}

// The restart fails with status 1. Install still writes every file and makes the later strongSwan
// and networkd calls, then reports the failure.
TEST(Install, WritesEveryFileWithItsModeAndRunsTheServices) {
  if (!vr_test::in_sandbox()) return;
  Scene scene({{"systemctl restart verrinvpnd.service", 1}});
  // openvpn is present and swanctl is not, so the hint about the strongSwan packages is printed.
  vr_test::write_file("/usr/sbin/openvpn", "");
  ::setenv("SUDO_USER", "alice", 1);
  ::umask(077);  // the modes below must not depend on it

  vr_core::Result<void> outcome;
  const auto printed = capture([&] { outcome = install(); });
  // A run that wrongly succeeds prints what install wrote to stderr.
  ASSERT_FALSE(outcome) << printed.err;
  EXPECT_EQ(outcome.error().chain(), "the service did not start (systemctl restart verrinvpnd.service failed)");

  EXPECT_EQ(vr_test::read_file("/etc/systemd/system/verrinvpnd.service"), kUnit);
  EXPECT_EQ(vr_test::read_file("/usr/local/lib/verrinvpn/vr-resolvconf"), kHook);
  EXPECT_EQ(vr_test::read_file("/etc/strongswan.d/verrinvpn.conf"), kStrongswan);
  EXPECT_EQ(vr_test::read_file("/etc/systemd/networkd.conf.d/verrinvpn.conf"), kNetworkd);
  // The installed program is a copy of this running test binary, which is what install takes as
  // its own file.
  EXPECT_EQ(vr_test::read_file("/usr/local/lib/verrinvpn/verrinvpnd"),
            vr_test::read_file("/proc/self/exe"));
  const std::map<std::string, mode_t> modes = {
      {"/usr/local/lib/verrinvpn", 0755},
      {"/usr/local/lib/verrinvpn/verrinvpnd", 0755},
      {"/usr/local/lib/verrinvpn/vr-resolvconf", 0755},
      {"/etc/systemd/system/verrinvpnd.service", 0644},
      {"/etc/strongswan.d/verrinvpn.conf", 0644},
      {"/etc/systemd/networkd.conf.d", 0755},
      {"/etc/systemd/networkd.conf.d/verrinvpn.conf", 0644},
  };
  // The streamed path names whichever entry differs.
  for (const auto& [path, mode] : modes) EXPECT_EQ(mode_of(path), mode) << path;
  // Only the installed files: no temporary sibling is left behind.
  EXPECT_FALSE(fs::exists("/usr/local/lib/verrinvpn/verrinvpnd.new"));
  EXPECT_FALSE(fs::exists("/etc/systemd/system/verrinvpnd.tmp"));

  // The group is created and alice joins it before systemd reloads. The networkd restart follows
  // only because is-active, having no status set, succeeds.
  EXPECT_EQ(scene.calls(),
            "groupadd --system verrinvpn\n"
            "usermod -aG verrinvpn alice\n"
            "systemctl daemon-reload\n"
            "systemctl enable verrinvpnd.service\n"
            "systemctl restart verrinvpnd.service\n"
            "systemctl try-restart strongswan.service\n"
            "systemctl is-active --quiet systemd-networkd.service\n"
            "systemctl try-restart systemd-networkd.service\n");
  // A failed command is reported on stderr with its full command line and exit status, while its
  // error still reaches the caller.
  EXPECT_EQ(printed.err, "systemctl restart verrinvpnd.service: exit exit status: 1\n");
  EXPECT_EQ(printed.out,
            "verrinvpnd installed to /usr/local/lib/verrinvpn/verrinvpnd\n"
            "For the backup protocols also install: "
            "strongswan-swanctl charon-systemd libcharon-extra-plugins\n");
}

// Covers the steps install skips, an install run twice, and an uninstall that keeps the state
// folder.
TEST(Install, SkipsWhatIsThereOrNotNeededAndUninstallKeepsState) {
  if (!vr_test::in_sandbox()) return;
  // networkd is reported inactive with status 3, so no networkd restart follows.
  Scene scene({{"systemctl is-active --quiet systemd-networkd.service", 3}}, AnsweringDaemon::outputs());
  // Held in an optional so it can be destroyed before uninstall, as systemd would stop the daemon.
  std::optional<AnsweringDaemon> daemon(std::in_place);
  // Without strongswan.d, install must not create it (checked just below).
  fs::remove_all("/etc/strongswan.d");
  // The group already exists and alice is not the invoking user, so neither groupadd nor usermod
  // runs.
  vr_test::write_file("/etc/group", "verrinvpn:x:988:\n");
  vr_test::write_file("/usr/bin/openvpn", "");
  vr_test::write_file("/usr/sbin/swanctl", "");
  ::setenv("SUDO_USER", "root", 1);
  // A sibling that shares the folder's name as a prefix; uninstall must leave it alone.
  vr_test::write_file("/usr/local/lib/verrinvpn-placeholder", "");

  auto printed = capture([] { ASSERT_TRUE(install()); });
  EXPECT_FALSE(fs::exists("/etc/strongswan.d"));
  // The unit's show query comes last: restart succeeded and install then checks the unit's main
  // process.
  EXPECT_EQ(scene.calls(),
            "systemctl daemon-reload\n"
            "systemctl enable verrinvpnd.service\n"
            "systemctl restart verrinvpnd.service\n"
            "systemctl try-restart strongswan.service\n"
            "systemctl is-active --quiet systemd-networkd.service\n" +
                kShowUnit + "\n");
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(printed.out, "verrinvpnd installed to /usr/local/lib/verrinvpn/verrinvpnd\n");

  // Installing again rewrites everything in place.
  printed = capture([] { ASSERT_TRUE(install()); });
  EXPECT_EQ(vr_test::read_file("/etc/systemd/system/verrinvpnd.service"), kUnit);

  // Deleting the log makes the next comparison cover only the uninstall's calls.
  fs::remove(vr_test::scratch() / "calls");
  daemon.reset();  // stopped by systemd
  printed = capture([] { ASSERT_TRUE(uninstall()); });
  EXPECT_EQ(printed.out,
            "verrinvpnd removed (state in /var/lib/verrinvpn kept; delete it to forget the device)\n");
  EXPECT_FALSE(fs::exists("/usr/local/lib/verrinvpn"));
  EXPECT_FALSE(fs::exists("/etc/systemd/system/verrinvpnd.service"));
  EXPECT_FALSE(fs::exists("/etc/systemd/networkd.conf.d/verrinvpn.conf"));
  // The networkd folder stays even though its drop-in is removed.
  EXPECT_TRUE(fs::is_directory("/etc/systemd/networkd.conf.d"));
  EXPECT_TRUE(fs::exists("/usr/local/lib/verrinvpn-placeholder"));
  // disable --now succeeded, so no plain stop is tried. The journal is read from the start time,
  // then systemd reloads and strongSwan restarts.
  EXPECT_EQ(scene.calls(),
            "systemctl disable --now verrinvpnd.service\n"
            "journalctl -u verrinvpnd.service --since @T -o cat --no-pager -q\n"
            "systemctl daemon-reload\n"
            "systemctl try-restart strongswan.service\n");
}

// With the unit gone (a second uninstall, a unit file removed by hand or by a package tool) or
// on a host without systemd, nothing can run the program: what install wrote goes, and the
// removal says so. A failed `disable --now` (as when the unit file is gone) is followed by a
// plain `stop`, which systemd can still make of a unit it has loaded. Only a unit that may
// still run after both keeps everything, and its process is named.
TEST(Install, UninstallRefusesOnlyWhileTheServiceMayStillRun) {
  if (!vr_test::in_sandbox()) return;
  const std::string disable_failed = "systemctl disable --now verrinvpnd.service";
  const std::string stop_failed = "systemctl stop verrinvpnd.service";
  const std::string removed =
      "verrinvpnd removed (state in /var/lib/verrinvpn kept; delete it to forget the device)\n";
  // systemd no longer finds the unit file but still tracks its running process 4242.
  const std::string still_runs = unit_shows("not-found", "active", "running", "success", 4242);
  struct Case {
    const char* name;
    // Stands for whether /run/systemd/system exists.
    bool systemd_runs;
    std::optional<std::string> shown;  // what `systemctl show` prints; none: systemctl is missing
    bool stop_fails;
    std::string said;                  // before the removal line; empty: refused
    std::string refusal;               // the error, when refused
  };
  // The refusal when systemctl cannot report the unit at all.
  const std::string nothing = "the service could not be stopped (systemctl stop verrinvpnd.service failed)";
  const Case cases[] = {
      {"unit not found", true, unit_shows("not-found", "inactive", "dead", "success", 0), true,
       "verrinvpnd.service is not-found and inactive; nothing to stop\n", ""},
      {"unit loaded, stopped", true, unit_shows("loaded", "failed", "failed", "exit-code", 0), true,
       "verrinvpnd.service is loaded and failed; nothing to stop\n", ""},
      {"no systemd", false, std::string(), true, "systemd does not run here; nothing to stop\n", ""},
      {"no systemctl", false, std::nullopt, true, "systemd does not run here; nothing to stop\n", ""},
      {"unit file gone, still running, stopped", true, still_runs, false, "-", ""},
      {"unit active", true, unit_shows("loaded", "active", "running", "success", 4242), true, "",
       "the service could not be stopped (systemctl stop verrinvpnd.service failed; its process 4242 runs on)"},
      {"unit file gone, still running", true, still_runs, true, "",
       "the service could not be stopped (systemctl stop verrinvpnd.service failed; its process 4242 runs on)"},
      {"systemd cannot tell", true, std::nullopt, true, "", nothing},
  };
  Scene scene;
  // Saved so each case can restore PATH after a case that narrowed it.
  const std::string path = std::getenv("PATH");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("PATH", path.c_str(), 1);
    Outputs outputs;
    if (c.shown) outputs[kShowUnit] = *c.shown;
    // disable --now fails in every case, so every case reaches the fallback stop.
    std::map<std::string, int> statuses{{disable_failed, 1}};
    if (c.stop_fails) statuses[stop_failed] = 1;
    scene.answer(statuses, outputs);
    if (!c.shown) {
      ::setenv("PATH", (vr_test::scratch() / "bin").c_str(), 1);
      fs::remove(vr_test::scratch() / "bin" / "systemctl");  // not even there: a start failure
    }
    if (c.systemd_runs) {
      fs::create_directories("/run/systemd/system");
    } else {
      fs::remove_all("/run/systemd");
    }
    // An empty said means the case is refused.
    const bool refuses = c.said.empty();
    // Twice: a removal that went through leaves nothing that blocks the next one.
    for (int round = 0; round < (refuses ? 1 : 2); ++round) {
      // Puts the unit and program back before each round, since a removal that went through
      // deleted them.
      vr_test::write_file("/etc/systemd/system/verrinvpnd.service", kUnit);
      fs::create_directories("/usr/local/lib/verrinvpn");
      vr_test::write_file("/usr/local/lib/verrinvpn/verrinvpnd", "program");
      vr_core::Result<void> outcome;
      const auto printed = capture([&] { outcome = uninstall(); });
      if (refuses) {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().chain(), c.refusal + "; nothing removed");
        EXPECT_EQ(printed.out, "");
        EXPECT_TRUE(fs::exists("/etc/systemd/system/verrinvpnd.service"));
        EXPECT_TRUE(fs::exists("/usr/local/lib/verrinvpn/verrinvpnd"));
      } else {
        ASSERT_TRUE(outcome) << outcome.error().chain();
        // "-" stands for nothing printed before the removal line.
        EXPECT_EQ(printed.out, (c.said == "-" ? "" : c.said) + removed);
        EXPECT_FALSE(fs::exists("/etc/systemd/system/verrinvpnd.service"));
        EXPECT_FALSE(fs::exists("/usr/local/lib/verrinvpn"));
      }
      // Worked example: for "no systemctl" with systemd running, disable and stop are both
      // attempted and each prints "No such file or directory", giving two lines; without systemd
      // only disable is tried. With systemctl present, the stop line appears only when systemd
      // runs and the stop fails.
      std::string failures;
      if (!c.shown) {
        failures = c.systemd_runs ? "systemctl: No such file or directory\nsystemctl: No such file or directory\n"
                                  : "systemctl: No such file or directory\n";
      } else {
        failures = disable_failed + ": exit exit status: 1\n";
        if (c.systemd_runs && c.stop_fails) failures += stop_failed + ": exit exit status: 1\n";
      }
      EXPECT_EQ(printed.err, failures);
    }
  }
}

// A crashed daemon's tunnel state goes before the program that `cleanup` needs: what the
// clean-up cannot remove fails the uninstall, naming it, and keeps everything, so that the
// program is there to try again. The daemon's own stop named what it could not remove: that is
// passed on, and tried again.
TEST(Install, UninstallFirstRemovesWhatACrashedDaemonLeft) {
  if (!vr_test::in_sandbox()) return;
  // The unit is inactive, and its journal holds the daemon's own report that it could not remove
  // vrwg0, which uninstall passes on.
  Scene scene({}, {{kShowUnit, unit_shows("loaded", "inactive", "dead", "success", 0)},
                   {kJournal, "ERROR stopped, but could not remove: interface vrwg0\n"}});
  ::setenv("NO_COLOR", "1", 1);
  constexpr std::string_view kHostResolvConf = "nameserver 192.0.2.53\n";
  vr_test::write_file("/etc/resolv.conf", kHostResolvConf);
  // The host's rules before any leftover state is made, to compare against after clean-up.
  const auto host_rules = vr_test::run_program({vr_test::kRealIp, "-4", "rule", "show"}).out;
  vr_test::real_ip({"tuntap", "add", "vrwg0", "mode", "tun"});
  vr_test::real_ip({"-4", "rule", "add", "not", "fwmark", "51820", "table", "51820", "priority", "31801"});
  ASSERT_TRUE(vr_test::run_coro(
      vr_tunnel::linux::dns::set("vrwg0", {*vr_core::profile::IpAddr::parse("10.64.0.1")})));
  // The next "link del dev vrwg0" fails with status 2, so the clean-up cannot remove the
  // interface.
  vr_test::script_ip("link del dev vrwg0", {.exit_code = 2, .err = "RTNETLINK answers: Operation not permitted\n"});
  vr_test::write_file("/etc/systemd/system/verrinvpnd.service", kUnit);
  fs::create_directories("/usr/local/lib/verrinvpn");
  vr_test::write_file("/usr/local/lib/verrinvpn/verrinvpnd", "program");
  const std::string passed_on = "verrinvpnd.service stopped, but could not remove: interface vrwg0; trying again\n";

  vr_core::Result<void> outcome;
  auto printed = capture([&] { outcome = uninstall(); });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().chain(),
            "could not remove: interface vrwg0; nothing removed, so that /usr/local/lib/verrinvpn/verrinvpnd cleanup "
            "can try again");
  // starts_with, since the failed clean-up prints more after the passed-on line.
  EXPECT_TRUE(printed.err.starts_with(passed_on)) << printed.err;
  EXPECT_TRUE(fs::exists("/usr/local/lib/verrinvpn/verrinvpnd"));
  EXPECT_TRUE(fs::exists("/etc/systemd/system/verrinvpnd.service"));

  // Emptying the script folder drops the scripted failure, so the second attempt can remove the
  // link.
  fs::remove_all(vr_test::ip_script_dir());
  fs::create_directories(vr_test::ip_script_dir());
  printed = capture([&] { outcome = uninstall(); });
  ASSERT_TRUE(outcome) << outcome.error().chain();
  // The journal's report is passed on again, then the stale interface is removed.
  EXPECT_EQ(printed.err, passed_on + " INFO removed stale interface vrwg0\n");
  EXPECT_FALSE(fs::exists("/sys/class/net/vrwg0"));
  EXPECT_EQ(vr_test::run_program({vr_test::kRealIp, "-4", "rule", "show"}).out, host_rules);
  EXPECT_EQ(vr_test::read_file("/etc/resolv.conf"), kHostResolvConf);
  EXPECT_FALSE(fs::exists("/usr/local/lib/verrinvpn"));
  EXPECT_FALSE(fs::exists("/etc/systemd/system/verrinvpnd.service"));
}

// A daemon that answers on the service's socket outside the service (run by hand, or the
// service's own once systemd lost its unit) is stopped by its signal before its program goes:
// nothing runs on from a deleted file, and its own stop takes its tunnel down.
TEST(Install, UninstallStopsADaemonOutsideTheServiceBeforeItsProgramGoes) {
  if (!vr_test::in_sandbox()) return;
  // disable fails with 1 and stop with 5, and the unit is not found, so systemd cannot stop this
  // daemon.
  Scene scene({{"systemctl disable --now verrinvpnd.service", 1}, {"systemctl stop verrinvpnd.service", 5}},
              {{kShowUnit, unit_shows("not-found", "inactive", "dead", "success", 0)}});
  fs::create_directories("/run/systemd/system");
  fs::create_directories("/usr/local/lib/verrinvpn");
  // The real daemon binary copied to the install path, so the running process's program is the
  // file uninstall deletes.
  fs::copy_file(VR_VERRINVPND_PATH, "/usr/local/lib/verrinvpn/verrinvpnd");
  vr_test::write_file("/etc/systemd/system/verrinvpnd.service", kUnit);
  auto daemon = vr_test::start_program(
      {"/usr/local/lib/verrinvpn/verrinvpnd", "run", "--fake-tunnel", "--no-group", "--socket", "/run/verrinvpn.sock"},
      {{"VR_API_BASE_URL", "http://127.0.0.1:9"}});
  // Waits until the daemon answers and handles stop signals, so uninstall's signal starts its own
  // stop instead of the default action.
  ASSERT_TRUE(vr_test::eventually(
      [&] {
        return vr_test::DaemonProgram::answers("/run/verrinvpn.sock") && vr_test::catches_stop_signals(daemon.pid());
      },
      vr_test::DaemonProgram::kStartBound))
      << daemon.err_so_far();

  vr_core::Result<void> outcome;
  const auto printed = capture([&] { outcome = uninstall(); });
  ASSERT_TRUE(outcome) << outcome.error().chain();
  // Ended before uninstall returned: the process is a zombie waiting for this test.
  siginfo_t ended{};
  // WNOHANG returns at once and WNOWAIT leaves the zombie for daemon.wait() below; si_pid is set
  // only if the process had already exited.
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(daemon.pid()), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(ended.si_pid, daemon.pid());
  EXPECT_EQ(printed.out, "verrinvpnd.service is not-found and inactive; nothing to stop\n"
                         "stopped the daemon " + std::to_string(daemon.pid()) +
                             " on /run/verrinvpn.sock, which ran outside verrinvpnd.service\n"
                             "verrinvpnd removed (state in /var/lib/verrinvpn kept; delete it to forget the device)\n");
  // Exit status 0 and the " INFO stopped" line show a stop that went through the daemon's own
  // handler.
  const auto finished = daemon.wait();
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_NE(finished.err.find(" INFO stopped"), std::string::npos) << finished.err;
  EXPECT_FALSE(fs::exists("/usr/local/lib/verrinvpn"));
}

// With Type=simple, systemd's restart succeeds as soon as the process is forked: install waits
// until the unit's own process answers on the socket. A daemon already there answers, but is
// not the unit's; the new one fails at every start and systemd waits to restart it.
TEST(Install, SucceedsOnlyOnceTheUnitsDaemonAnswersOnItsSocket) {
  if (!vr_test::in_sandbox()) return;
  struct Case {
    const char* name;
    Outputs outputs;
    std::string error;  // empty: success
  };
  // The state of a unit whose process keeps exiting while systemd waits to start it again.
  const std::string failing = unit_shows("loaded", "activating", "auto-restart", "exit-code", 0);
  const Case cases[] = {
      {"the unit's daemon answers", AnsweringDaemon::outputs(), ""},
      {"the journal gives the reason",
       {{kShowUnit, failing},
        {kJournal, " INFO verrinvpnd 0.1.6 starting\nERROR cannot start: /run/verrinvpn.sock: another daemon is "
                   "listening\n"}},
       "the service did not start: cannot start: /run/verrinvpn.sock: another daemon is listening"},
      {"only the unit's state tells", {{kShowUnit, failing}},
       "the service did not start (verrinvpnd.service: activating (auto-restart), result exit-code)"},
      {"past the start limit",
       {{kShowUnit, unit_shows("loaded", "failed", "failed", "start-limit-hit", 0)}},
       "the service did not start (verrinvpnd.service: failed (failed), result start-limit-hit)"},
  };
  Scene scene;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the first case show names this process, so the listener counts as the unit's daemon; the
    // others report main process 0, so the same listener is another daemon.
    scene.answer({}, c.outputs);
    // Clears the log, so the journalctl check sees only this case's calls.
    fs::remove(vr_test::scratch() / "calls");
    // Both backup tools are present, so no hint is printed.
    vr_test::write_file("/usr/sbin/openvpn", "");
    vr_test::write_file("/usr/sbin/swanctl", "");
    // Another daemon on the socket, or, when the unit's daemon answers, that one.
    vr_test::UnixListener daemon("/run/verrinvpn.sock");
    vr_core::Result<void> outcome;
    const auto printed = capture([&] { outcome = install(); });
    // The same line in every case: the files are installed before the start is judged.
    EXPECT_EQ(printed.out, "verrinvpnd installed to /usr/local/lib/verrinvpn/verrinvpnd\n");
    if (c.error.empty()) {
      EXPECT_TRUE(outcome) << outcome.error().chain();
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().chain(), c.error);
      // On failure, install reads the journal from its start time to find a reason.
      EXPECT_NE(scene.calls().find("journalctl -u verrinvpnd.service --since @T"), std::string::npos) << scene.calls();
    }
    // Removes the socket path before the next case binds it again.
    fs::remove("/run/verrinvpn.sock");
  }
}

// The program's exit status and last line when systemctl fails under the installer: a service
// that did not start, or one that could not be stopped, whose program then stays in place.
TEST(Install, AFailingSystemctlGivesStatus1AndUninstallKeepsTheProgram) {
  if (!vr_test::in_sandbox()) return;
  // Restart, disable and stop all fail, so install fails and uninstall refuses.
  Scene scene({{"systemctl restart verrinvpnd.service", 1},
               {"systemctl disable --now verrinvpnd.service", 1},
               {"systemctl stop verrinvpnd.service", 1}});
  fs::create_directories("/run/systemd/system");  // a host that runs systemd, which cannot tell
  struct Case {
    const char* subcommand;
    std::string last_line;
  };
  const Case cases[] = {
      {"install", "verrinvpnd: the service did not start (systemctl restart verrinvpnd.service failed)\n"},
      {"uninstall",
       "verrinvpnd: the service could not be stopped (systemctl stop verrinvpnd.service failed); nothing removed\n"},
  };
  for (const auto& c : cases) {
    // Runs the built daemon program, so the exit status and last stderr line come from its own
    // entry point. install runs first and leaves the program and unit for the uninstall case.
    const auto finished = vr_test::run_program({VR_VERRINVPND_PATH, c.subcommand});
    EXPECT_EQ(finished.exit_code, 1) << c.subcommand << ": " << finished.out << finished.err;
    EXPECT_TRUE(finished.err.ends_with(c.last_line)) << c.subcommand << ": " << finished.err;
    // Same size as the built program: the refused uninstall kept it.
    EXPECT_EQ(fs::file_size("/usr/local/lib/verrinvpn/verrinvpnd"), fs::file_size(VR_VERRINVPND_PATH)) << c.subcommand;
    EXPECT_EQ(vr_test::read_file("/etc/systemd/system/verrinvpnd.service"), kUnit) << c.subcommand;
  }
  EXPECT_NE(scene.calls().find("systemctl disable --now verrinvpnd.service\n"), std::string::npos) << scene.calls();
}

TEST(Install, AnUnknownOwnPathFailsBeforeAnythingIsCreated) {
  if (!vr_test::in_sandbox()) return;
  Scene scene;
  // Without /proc the program cannot find its own file.
  ASSERT_EQ(::mount("tmpfs", "/proc", "tmpfs", 0, "mode=0555"), 0) << std::strerror(errno);
  vr_core::Result<void> outcome;
  capture([&] { outcome = install(); });
  ::umount2("/proc", MNT_DETACH);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().chain().starts_with("own path: ")) << outcome.error().chain();
  EXPECT_FALSE(fs::exists("/usr/local/lib/verrinvpn"));
  EXPECT_EQ(scene.calls(), "");
}

TEST(Install, RunReportsDeathBySignal) {
  // A child killed by a signal is reported with the signal's number and name, while one that exits
  // 0 prints nothing.
  const auto printed = capture([] { run("sh", {"-c", "kill -9 $$"}); });
  EXPECT_EQ(printed.err, "sh -c kill -9 $$: exit signal: 9 (SIGKILL)\n");
  EXPECT_EQ(capture([] { run("true", {}); }).err, "");
}

TEST(Install, InvokingUserComesFromSudoOrPkexecWhenItNamesARealUser) {
  if (!vr_test::in_sandbox()) return;
  vr_test::write_file("/etc/passwd", kPasswd);
  struct Case {
    std::optional<std::string> sudo_user;
    std::optional<std::string> pkexec_uid;
    std::optional<std::string> expected;
  };
  // A value counts only if it names a non-root user in /etc/passwd whose name does not start with
  // "-". For example, PKEXEC_UID "+1000" and "01000" both resolve to alice, "0" resolves to root
  // and falls back to SUDO_USER, and "4294967296" does not fit a uid.
  const Case cases[] = {
      {"alice", std::nullopt, "alice"},
      {"alice", "0", "alice"},
      {"root", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"ghost", std::nullopt, std::nullopt},      // not in /etc/passwd
      {"-bob", std::nullopt, std::nullopt},       // would read as an option of usermod
      {"ghost", "1000", "alice"},
      {"root", "+1000", "alice"},
      {std::nullopt, "1000", "alice"},
      {std::nullopt, "01000", "alice"},
      {std::nullopt, "-1000", std::nullopt},
      {std::nullopt, "10a0", std::nullopt},
      {std::nullopt, "4294967296", std::nullopt},
      {std::nullopt, "1001", std::nullopt},       // its name starts with "-"
      {std::nullopt, "4242", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.sudo_user) ::setenv("SUDO_USER", c.sudo_user->c_str(), 1); else ::unsetenv("SUDO_USER");
    if (c.pkexec_uid) ::setenv("PKEXEC_UID", c.pkexec_uid->c_str(), 1); else ::unsetenv("PKEXEC_UID");
    EXPECT_EQ(invoking_user(), c.expected)
        << "SUDO_USER=" << c.sudo_user.value_or("(unset)") << " PKEXEC_UID=" << c.pkexec_uid.value_or("(unset)");
  }
}

TEST(Install, SystemdAcceptsTheInstalledUnit) {
  if (!vr_test::in_sandbox()) return;
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is missing";
  // The answering daemon lets install succeed, so the unit on disk is the full one.
  Scene scene({}, AnsweringDaemon::outputs());
  AnsweringDaemon daemon;
  capture([] { ASSERT_TRUE(install()); });
  const auto verify = vr_test::run_program(
      {"/usr/bin/systemd-analyze", "verify", "/etc/systemd/system/verrinvpnd.service"});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  // Exit 0 alone is not enough: any diagnostic that names the unit also fails the test.
  EXPECT_EQ(verify.err.find("verrinvpnd.service:"), std::string::npos) << verify.err;
}

}  // namespace
}  // namespace vr_daemon::install
