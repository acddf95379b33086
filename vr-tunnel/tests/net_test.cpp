// The ip runner and the link functions, against scripted `ip`s in the sandbox.
#include "linux/net.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "async/race.hpp"
#include "coro.hpp"
#include "log_capture.hpp"
#include "sandbox.hpp"
#include "scoped_env.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace net = vr_tunnel::linux::net;
using namespace std::chrono_literals;

// Flattens the result into one string, "ok: " plus the standard output or "error: " plus the whole
// error chain, so each case compares a single value.
std::string ip_outcome(std::vector<std::string> args) {
  const auto out = vr_test::run_coro(net::ip(std::move(args)));
  return out ? "ok: " + *out : "error: " + out.error().chain();
}

// A do-nothing shell script with mode 0755, so it would pass as a runnable `ip` if it were ever
// looked up.
void make_executable(const fs::path& path) {
  vr_test::write_file(path, "#!/bin/sh\n");
  fs::permissions(path, fs::perms(0755));
}

TEST(NetIp, ResultsOfScriptedCommands) {
  // Every test here returns at once outside the sandbox, so outside it they pass without checking
  // anything.
  if (!vr_test::in_sandbox()) return;
  // Answers are keyed by the arguments joined with spaces; "exit code" answers the call with
  // {"exit", "code"}, and ip_calls reports calls in that same joined form.
  vr_test::script_ip("exit code", {.exit_code = 2, .out = "dropped\n", .err = "Error: no such thing.\n"});
  vr_test::script_ip("silent", {.exit_code = 1});
  vr_test::script_ip("padded", {.exit_code = 1, .err = "\n\n  two words \n\n"});
  vr_test::script_ip("killed", {.err = "going\n", .signal = SIGKILL});
  vr_test::script_ip("lines", {.out = "one\ntwo\n", .err = "ignored\n"});
  vr_test::script_ip("bytes", {.out = "a\xff" "b"});
  struct Case {
    std::vector<std::string> args;
    std::string outcome;
  };
  // The errors read "ip " + arguments + ": " + standard error with blank lines and spaces trimmed;
  // the output of a failing call and the errors of a succeeding one are dropped, a kill by signal
  // still counts as failure, and the stray byte 0xff comes back as the UTF-8 replacement
  // character.
  const std::vector<Case> cases{
      {{"exit", "code"}, "error: ip exit code: Error: no such thing."},
      {{"silent"}, "error: ip silent: "},
      {{"padded"}, "error: ip padded: two words"},
      {{"killed"}, "error: ip killed: going"},
      {{"lines"}, "ok: one\ntwo\n"},
      {{"bytes"}, "ok: a\xef\xbf\xbd" "b"},
      {{"link", "show", "lo"}, ""},  // the real ip, through the wrapper
  };
  for (const auto& c : cases) {
    const auto outcome = ip_outcome(c.args);
    // An empty expectation marks the real ip, whose output depends on the namespace, so only the
    // loopback's first line is matched.
    if (c.outcome.empty()) {
      EXPECT_TRUE(outcome.starts_with("ok: 1: lo:")) << outcome;
    } else {
      EXPECT_EQ(outcome, c.outcome);
    }
  }
  // The real ip call goes through the recording wrapper as well, so all seven calls are listed in
  // the order they were made.
  EXPECT_EQ(vr_test::ip_calls(), (std::vector<std::string>{"exit code", "silent", "padded", "killed", "lines",
                                                           "bytes", "link show lo"}));
}

TEST(NetIp, AMegabyteOnBothPipes) {
  if (!vr_test::in_sandbox()) return;
  // A megabyte on each pipe is more than a pipe buffer holds, so the call only finishes if the
  // runner drains standard output and standard error together.
  vr_test::script_ip("big fail", {.exit_code = 1,
                                  .shell = "head -c 1048576 /dev/zero | tr '\\0' e >&2; "
                                           "head -c 1048576 /dev/zero | tr '\\0' o"});
  vr_test::script_ip("big", {.shell = "head -c 1048576 /dev/zero | tr '\\0' e >&2; "
                                      "head -c 1048576 /dev/zero | tr '\\0' o"});
  const auto good = vr_test::run_coro(net::ip({"big"}));
  ASSERT_TRUE(good) << good.error().chain();
  EXPECT_EQ(*good, std::string(1048576, 'o'));
  const auto bad = vr_test::run_coro(net::ip({"big", "fail"}));
  ASSERT_FALSE(bad);
  // The message keeps the whole megabyte of standard error, not a shortened copy.
  EXPECT_EQ(bad.error().message(), "ip big fail: " + std::string(1048576, 'e'));
}

TEST(NetIp, NoIpAnywhere) {
  if (!vr_test::in_sandbox()) return;
  vr_test::hide_ip();
  const auto out = vr_test::run_coro(net::ip({"link", "show"}));
  ASSERT_FALSE(out);
  // The outermost message names only the step, and the errno text appears only in the full chain.
  EXPECT_EQ(out.error().message(), "running ip");
  EXPECT_EQ(out.error().chain(), "running ip: No such file or directory");
}

TEST(NetIp, NeverRunsAnIpOfTheWorkingFolder) {
  if (!vr_test::in_sandbox()) return;
  vr_test::hide_ip();
  const auto home = vr_test::scratch() / "home";
  fs::create_directories(home);
  make_executable(home / "ip");
  const auto old = fs::current_path();
  fs::current_path(home);
  // Empty components, ".", a relative folder and "./" would each reach the working folder's ip
  // under the usual lookup; with ip hidden elsewhere, neither ip nor have_binary may find
  // anything.
  for (const char* path : {"", ":", ".", "bin:.", "./"}) {
    vr_test::ScopedEnv env("PATH", std::optional<std::string>(path));
    const auto out = vr_test::run_coro(net::ip({"link", "show"}));
    EXPECT_FALSE(out) << "PATH=" << path;
    EXPECT_EQ(net::have_binary("ip"), std::nullopt) << "PATH=" << path;
  }
  // EXPECT failures do not return early, so the working folder is always restored for later tests.
  fs::current_path(old);
}

// Which `ip` runs for a PATH: the first one that can be executed in an absolute folder, as the
// system's lookup would pick it (bar the working folder); `have_binary` still takes the first
// regular file, executable or not.
TEST(NetIp, RunsTheFirstExecutableIpOfTheAbsoluteFolders) {
  if (!vr_test::in_sandbox()) return;
  vr_test::hide_ip();
  const auto root = vr_test::scratch();
  const auto ip_saying = [&](const std::string& folder, mode_t mode) {
    fs::create_directories(root / folder);
    vr_test::write_file(root / folder / "ip", "#!/bin/sh\necho " + folder + "\n");
    fs::permissions(root / folder / "ip", fs::perms(mode));
  };
  // "plain" has no execute bit; "owner" and "others" each have one only for their class and still
  // run; "good" runs; "dir" holds a folder named ip; "linked" holds a symlink to good's script.
  ip_saying("rel", 0755);
  ip_saying("plain", 0644);
  ip_saying("owner", 0700);
  ip_saying("others", 0601);
  ip_saying("good", 0755);
  fs::create_directories(root / "dir" / "ip");
  fs::create_directories(root / "linked");
  fs::create_symlink(root / "good" / "ip", root / "linked" / "ip");
  const auto abs = [&](const char* folder) { return (root / folder).string(); };
  struct Case {
    std::string path;
    std::string outcome;                     // of `ip`
    std::optional<std::string> have_binary;  // of have_binary("ip")
  };
  // ip takes the first executable regular file in an absolute folder, so "plain" and "dir" are
  // passed over and "linked" runs good's script; have_binary stops at the first regular file in an
  // absolute folder, here plain's, even though it cannot run.
  const std::vector<Case> cases{
      {"rel:" + abs("good"), "ok: good\n", abs("good") + "/ip"},
      {"::" + abs("good") + ":", "ok: good\n", abs("good") + "/ip"},
      {abs("plain") + ":" + abs("good"), "ok: good\n", abs("plain") + "/ip"},
      {abs("dir") + ":" + abs("plain") + ":rel:" + abs("linked"), "ok: good\n", abs("plain") + "/ip"},
      {abs("owner") + ":" + abs("good"), "ok: owner\n", abs("owner") + "/ip"},
      {abs("others") + ":" + abs("good"), "ok: others\n", abs("others") + "/ip"},
      {abs("plain") + ":rel", "error: running ip: Permission denied", abs("plain") + "/ip"},
      {abs("dir") + ":rel", "error: running ip: No such file or directory", std::nullopt},
  };
  const auto old = fs::current_path();
  // From here the relative "rel" would resolve to root/rel/ip, which is executable, so each case
  // also shows that it is skipped.
  fs::current_path(root);  // where "rel" would be found
  for (const auto& c : cases) {
    vr_test::ScopedEnv env("PATH", std::optional<std::string>(c.path));
    EXPECT_EQ(ip_outcome({"link", "show"}), c.outcome) << "PATH=" << c.path;
    EXPECT_EQ(net::have_binary("ip"), c.have_binary) << "PATH=" << c.path;
  }
  fs::current_path(old);
}

TEST(NetIp, ChildSeesOnlyTheStandardDescriptors) {
  if (!vr_test::in_sandbox()) return;
  const auto listing = vr_test::scratch() / "fds";
  vr_test::script_ip("fds", {.shell = "ls -l /proc/$$/fd > '" + listing.string() + "'"});
  // Opened without O_CLOEXEC, so the child would inherit it unless the runner closes it; the check
  // that it is at least 3 keeps it from being one of the standard three.
  const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(leaked, 3);
  const auto out = vr_test::run_coro(net::ip({"fds"}));
  ::close(leaked);
  ASSERT_TRUE(out) << out.error().chain();
  // The wrapper's shell keeps its own descriptors (script files, saved output) at 10 and up;
  // below that only the three standard ones may be open, and nothing else may be /dev/null.
  std::istringstream lines(vr_test::read_file(listing));
  std::vector<std::string> low;
  int null_count = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // ls -l ends each line with "<fd> -> <target>", so the fd number is the word between the last
    // space before the arrow and the arrow; one digit means fd 0 to 9, below the wrapper's own
    // range.
    const auto blank = line.rfind(' ', arrow - 1);
    const auto fd = line.substr(blank + 1, arrow - blank - 1);
    if (fd.size() == 1) low.push_back(fd);
    null_count += line.ends_with("-> /dev/null");
  }
  EXPECT_EQ(low, (std::vector<std::string>{"0", "1", "2"})) << vr_test::read_file(listing);
  // Only standard input may be /dev/null; a second match would be the leaked descriptor.
  EXPECT_EQ(null_count, 1) << "only standard input, the test's /dev/null";
}

// An abandoned call (a health look ended by a tear-down) ends its command: nothing of it can
// land later. The wrapper would mark its end only after its pause.
TEST(NetIp, AnAbandonedCallEndsItsCommandAndLeavesNoZombie) {
  // `pids = true` gives the test its own pid namespace, so the finished command can only vanish if
  // the runner reaps it.
  if (!vr_test::in_sandbox({.pids = true})) return;
  const auto mark = vr_test::scratch() / "finished";
  const auto pid_file = vr_test::scratch() / "pid";
  // The script records its pid, sleeps far past the timeout, and only then creates the mark.
  vr_test::script_ip("slow", {.shell = "echo $$ > '" + pid_file.string() + "'; sleep 30; : > '" + mark.string() + "'"});
  // with_timeout gives up on the call after two seconds, which must end it long before the
  // thirty-second sleep is over.
  const auto done = vr_test::run_coro(vr_core::async::with_timeout(2s, net::ip({"slow"})));
  EXPECT_FALSE(done) << "the call was not abandoned";
  ASSERT_TRUE(fs::exists(pid_file)) << "the command had not started";
  const auto pid = vr_test::read_file(pid_file);
  // The pid namespace has no other parent that could reap it: only the runner can.
  EXPECT_TRUE(vr_test::eventually([&] { return !fs::exists("/proc/" + pid.substr(0, pid.size() - 1)); }, 10s))
      << "the command still runs";
  EXPECT_FALSE(fs::exists(mark)) << "the command ran to its end";
}

TEST(NetHaveBinary, SearchOrderAndWhatCounts) {
  if (!vr_test::in_sandbox()) return;
  const auto a = vr_test::scratch() / "a";
  const auto b = vr_test::scratch() / "b";
  // In `a`, vrdir is a folder and so is skipped; `b` has an executable of the same name further
  // along PATH.
  fs::create_directories(a / "vrdir");  // a folder of the name is skipped
  fs::create_directories(b);
  make_executable(b / "vrdir");
  vr_test::write_file(a / "vrplain", "");  // no executable bit: still accepted
  make_executable(b / "vrplain");
  fs::create_symlink(b / "vrplain", a / "vrlink");
  fs::create_symlink(a / "missing", a / "vrdangling");
  struct Case {
    std::optional<std::string> path;
    std::string name;
    std::optional<std::string> found;
  };
  // The earlier folder wins; "a/" joins as a + "/vrplain" with no doubled slash; a symlink is
  // returned by its own path, a dangling one is skipped; empty and relative components are passed
  // over; unset PATH still finds ip and sh, and ip is found at /usr/sbin/ip even with PATH set to
  // `a` alone.
  const std::vector<Case> cases{
      {a.string() + ":" + b.string(), "vrdir", (b / "vrdir").string()},
      {a.string() + ":" + b.string(), "vrplain", (a / "vrplain").string()},
      {a.string() + "/:" + b.string(), "vrplain", a.string() + "/vrplain"},
      {a.string(), "vrlink", (a / "vrlink").string()},
      {a.string(), "vrdangling", std::nullopt},
      {"::rel:" + b.string(), "vrplain", (b / "vrplain").string()},
      {std::nullopt, "ip", "/usr/sbin/ip"},
      {std::nullopt, "sh", "/usr/bin/sh"},
      {a.string(), "ip", "/usr/sbin/ip"},
      {a.string(), "vrnothing", std::nullopt},
  };
  const auto old = fs::current_path();
  // From `a`, the relative "rel" and the empty components would find a's files, so the "::rel:"
  // case proves that they are ignored.
  fs::current_path(a);  // relative components would find a's files
  for (const auto& c : cases) {
    vr_test::ScopedEnv env("PATH", c.path);
    EXPECT_EQ(net::have_binary(c.name), c.found) << c.path.value_or("(unset)") << " " << c.name;
  }
  fs::current_path(old);
}

TEST(NetLinks, IfindexAndLinkExistsReadSysfs) {
  if (!vr_test::in_sandbox()) return;
  // A tmpfs over /sys/class/net hides the real links, so only the files written below are read.
  ASSERT_EQ(::mount("tmpfs", "/sys/class/net", "tmpfs", 0, nullptr), 0);
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no ifindex file
    std::optional<std::uint32_t> index;
  };
  // Surrounding blanks and a leading plus are accepted, while empty text, a minus sign, trailing
  // junk and 2^32 are rejected; 4294967295, the largest 32-bit value, is accepted.
  const std::vector<Case> cases{
      {"seven", "7\n", 7},          {"plus", "+7", 7},        {"blank", " 7 \n", 7},
      {"empty", "", std::nullopt},  {"minus", "-7", std::nullopt}, {"junk", "7a", std::nullopt},
      {"huge", "4294967296", std::nullopt}, {"max", "4294967295", 4294967295u},
      {"nofile", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::create_directories("/sys/class/net/" + c.name);
    if (c.content) vr_test::write_file("/sys/class/net/" + c.name + "/ifindex", *c.content);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(net::ifindex(c.name), c.index) << c.name;
    // link_exists looks only for the folder, so it is true even where ifindex is missing or
    // unreadable.
    EXPECT_TRUE(net::link_exists(c.name)) << c.name;
  }
  EXPECT_EQ(net::ifindex("absent"), std::nullopt);
  EXPECT_FALSE(net::link_exists("absent"));
  ASSERT_EQ(::umount("/sys/class/net"), 0);
  // Once the tmpfs is unmounted the real loopback shows through again, with index 1.
  EXPECT_EQ(net::ifindex("lo"), 1u);
}

// The sandbox's network namespace has IPv6 settings of its own, so they may be switched here.
TEST(NetHostIpv6, OffOnlyWhenSwitchedOffForEveryLinkButTheLoopback) {
  if (!vr_test::in_sandbox()) return;
  // A tun link gives the namespace a link besides the loopback, so "every link but the loopback"
  // is not empty.
  vr_test::real_ip({"tuntap", "add", "vrt0", "mode", "tun"});
  const auto set = [](const std::string& conf, const char* value) {
    vr_test::write_file("/proc/sys/net/ipv6/conf/" + conf + "/disable_ipv6", value);
  };
  struct Case {
    std::vector<std::pair<std::string, const char*>> settings;  // in this order
    bool has_ipv6;
  };
  const std::vector<Case> cases{
      {{{"all", "0"}}, true},
      {{{"all", "1"}}, false},
      {{{"all", "1"}, {"lo", "0"}}, false},
      {{{"all", "1"}, {"vrt0", "0"}}, true},
      {{{"all", "0"}, {"vrt0", "1"}, {"lo", "1"}}, true},
  };
  // Settings are never reset between cases, so each case starts from whatever the previous cases
  // left.
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [conf, value] : c.settings) {
      set(conf, value);
      shown += conf + "=" + value + " ";
    }
    EXPECT_EQ(net::host_has_ipv6(), c.has_ipv6) << shown;
  }
  // Settings that cannot be read say nothing, so IPv6 counts as there.
  set("all", "1");
  // With the conf folder covered by an empty tmpfs nothing can be read, so IPv6 counts as there;
  // after the unmount the earlier all=1 is read again and IPv6 counts as off.
  ASSERT_EQ(::mount("tmpfs", "/proc/sys/net/ipv6/conf", "tmpfs", 0, nullptr), 0);
  EXPECT_TRUE(net::host_has_ipv6());
  ASSERT_EQ(::umount("/proc/sys/net/ipv6/conf"), 0);
  EXPECT_FALSE(net::host_has_ipv6());
}

TEST(NetLinks, DeleteLink) {
  if (!vr_test::in_sandbox()) return;
  struct Case {
    std::string name;
    bool exists;
    std::optional<vr_test::IpAnswer> answer;  // none: the real ip
    std::vector<std::string> logged;
  };
  // vrvanish's scripted answer deletes the link with the real ip and then fails; the log stays
  // empty, so a failure counts as harmless when the link has gone anyway, while vrstays's failure
  // is logged with the full chain.
  const std::vector<Case> cases{
      {"vrnone", false, std::nullopt, {}},
      {"vrgood", true, std::nullopt, {}},
      {"vrstays", true, vr_test::IpAnswer{.exit_code = 2, .err = "RTNETLINK answers: busy\n"},
       {"WARN cannot delete vrstays: ip link del dev vrstays: RTNETLINK answers: busy"}},
      {"vrvanish", true, vr_test::IpAnswer{.exit_code = 2, .err = "too late\n",
                                           .shell = "/sbin/ip link del dev vrvanish"}, {}},
  };
  for (const auto& c : cases) {
    // All links are created before any deletion, so each case sees the others' links still
    // present.
    if (c.exists) vr_test::real_ip({"tuntap", "add", c.name, "mode", "tun"});
    if (c.answer) vr_test::script_ip("link del dev " + c.name, *c.answer);
  }
  for (const auto& c : cases) {
    vr_test::clear_ip_calls();
    vr_test::LogCapture log;
    vr_test::run_coro(net::delete_link(c.name));
    EXPECT_EQ(log.lines(), c.logged) << c.name;
    // ip is called only for links that exist, so vrnone produces no call at all.
    EXPECT_EQ(vr_test::ip_calls(),
              c.exists ? std::vector<std::string>{"link del dev " + c.name} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(net::link_exists(c.name), c.name == "vrstays") << c.name;
  }
}

TEST(NetLinks, DeleteLinkWithoutIpWarnsWithTheOutermostMessage) {
  if (!vr_test::in_sandbox()) return;
  vr_test::real_ip({"tuntap", "add", "vrx", "mode", "tun"});
  vr_test::hide_ip();
  vr_test::LogCapture log;
  vr_test::run_coro(net::delete_link("vrx"));
  // The warning keeps only the outermost message, without the errno text of the chain.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARN cannot delete vrx: running ip"}));
}

TEST(NetLinks, CreateDummy) {
  if (!vr_test::in_sandbox()) return;
  // vrold already exists, so its case expects a delete before the add; the other names do not
  // exist, so no delete is expected for them.
  vr_test::real_ip({"tuntap", "add", "vrold", "mode", "tun"});  // a leftover goes first
  vr_test::script_ip("link add vrbad type dummy", {.exit_code = 2, .err = "Error: Unknown device type.\n"});
  // The named answers are registered before these wildcard ones, which answer every other name.
  vr_test::script_ip("link add * type dummy", {});
  vr_test::script_ip("link set dev vrdown up", {.exit_code = 1, .err = "no\n"});
  vr_test::script_ip("link set dev * up", {});
  struct Case {
    std::string name;
    std::string outcome;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases{
      {"vrold", "ok", {"link del dev vrold", "link add vrold type dummy", "link set dev vrold up"}},
      {"vrbad", "ip link add vrbad type dummy: Error: Unknown device type.", {"link add vrbad type dummy"}},
      {"vrdown", "ip link set dev vrdown up: no", {"link add vrdown type dummy", "link set dev vrdown up"}},
  };
  for (const auto& c : cases) {
    vr_test::clear_ip_calls();
    const auto made = vr_test::run_coro(net::create_dummy(c.name));
    EXPECT_EQ(made ? "ok" : made.error().chain(), c.outcome) << c.name;
    EXPECT_EQ(vr_test::ip_calls(), c.calls) << c.name;
  }
}

}  // namespace
