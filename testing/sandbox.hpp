// The sandbox for tests that change the host: routes, rules, links, DNS, system files,
// processes. The test binary runs the one test again under `unshare` with new mount and network
// namespaces (and, on request, a pid namespace with its own /proc, for tests that send
// signals); the copy inside sets the namespaces up and carries on with the test. Nothing it does
// reaches the host.
//
//   TEST(Routing, Something) {
//     if (!vr_test::in_sandbox()) return;        // the parent: the copy's result is reported
//     vr_test::script_ip("link add *", {.exit_code = 2, .err = "Unknown device type.\n"});
//     ... the code under test ...
//     EXPECT_EQ(vr_test::ip_calls(), (std::vector<std::string>{"link add x type dummy"}));
//   }
//
// Inside, before the test goes on:
// - sysfs is mounted afresh on /sys (so /sys/class/net shows this namespace's links), a tmpfs
//   lies on /run, and /etc is overlaid whole (writable; a rename in it is an ordinary rename,
//   not the mount-point case that a bind-mounted single file would give);
// - `lo` is up; nothing else exists in the network namespace;
// - VR_STATE_DIR and VR_RUNTIME_DIR name empty folders in `scratch()` (an empty tmpfs of the
//   copy's own, also for the test's fixtures);
// - first on PATH lies an `ip` that appends its arguments, joined by blanks, as one line to a
//   log (`ip_calls`) and then runs /sbin/ip, unless a script of `script_ip` matches; `ip`
//   commands of the helpers here (lo, `FarEnd`) run /sbin/ip directly and are not logged.
// Further folders can be made writable with `overlay` ("/usr" for an installer).
// A far end: `FarEnd` makes a second network namespace joined by a veth pair; processes run
// there through `FarEnd::command` (`ip netns exec`). A test may equally make its own with
// `unshare` or `ip netns add`: the sandbox's /run holds the namespace files.
// The parent skips the test with a reason when it is not root or `unshare` is missing.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace vr_test {

inline constexpr const char* kSandboxMarker = "VR_TEST_SANDBOX";
inline constexpr const char* kScratchVar = "VR_TEST_SCRATCH";
inline constexpr const char* kRealIp = "/sbin/ip";

struct SandboxOptions {
  bool pids = false;  // a pid namespace too: the test is pid 1 there, /proc shows only its own
};

// Marks the current test skipped; the caller returns.
inline void skip(const std::string& why) { GTEST_SKIP() << why; }

inline std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Inside: an empty tmpfs of the copy's own, for layers, fixtures and the `ip` wrapper.
inline std::filesystem::path scratch() {
  static const std::filesystem::path dir = [] {
    const std::filesystem::path path = std::getenv(kScratchVar);
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      ADD_FAILURE() << "tmpfs on " << path << ": " << std::strerror(errno);
    }
    return path;
  }();
  return dir;
}

// Inside: `folder` becomes writable, its changes kept in the scratch tmpfs.
inline void overlay(const std::filesystem::path& folder) {
  static int layers = 0;
  const auto base = scratch() / ("layer" + std::to_string(++layers));
  std::filesystem::create_directories(base / "upper");
  std::filesystem::create_directories(base / "work");
  const std::string options = "lowerdir=" + folder.string() + ",upperdir=" + (base / "upper").string() +
                              ",workdir=" + (base / "work").string();
  if (::mount("overlay", folder.c_str(), "overlay", 0, options.c_str()) != 0) {
    ADD_FAILURE() << "overlay on " << folder << ": " << std::strerror(errno);
  }
}

inline std::filesystem::path ip_log_path() { return scratch() / "ip.log"; }
inline std::filesystem::path ip_script_dir() { return scratch() / "ip-script"; }
inline std::filesystem::path state_dir() { return scratch() / "state"; }
inline std::filesystem::path runtime_dir() { return scratch() / "runtime"; }

// Runs /sbin/ip (not the wrapper) and fails the test when it fails.
inline void real_ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kRealIp};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto finished = run_program(argv);
  if (finished.exit_code != 0) {
    std::string line;
    for (const auto& arg : args) line += " " + arg;
    ADD_FAILURE() << "ip" << line << ": " << finished.err;
  }
}

// Inside: no `ip` anywhere the runner looks (PATH and /usr/sbin, and so /sbin): /usr/sbin
// becomes an overlay without it and PATH an empty folder. For the rest of the test.
inline void hide_ip() {
  overlay("/usr/sbin");
  std::filesystem::remove("/usr/sbin/ip");
  const auto empty = scratch() / "empty";
  std::filesystem::create_directories(empty);
  ::setenv("PATH", empty.c_str(), 1);
}

namespace detail {

// Single-quoted for sh.
inline std::string sh_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

inline void write_ip_wrapper() {
  const auto bin = scratch() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(ip_script_dir());
  write_file(ip_log_path(), "");
  const std::string script =
      "#!/bin/sh\n"
      "printf '%s\\n' \"$*\" >> " + sh_quoted(ip_log_path()) + "\n"
      "for vr_script in " + sh_quoted(ip_script_dir()) + "/*.sh; do\n"
      "  [ -e \"$vr_script\" ] && . \"$vr_script\"\n"
      "done\n"
      "exec " + kRealIp + " \"$@\"\n";
  write_file(bin / "ip", script);
  std::filesystem::permissions(bin / "ip", std::filesystem::perms(0755));
  ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
}

inline void set_up_inside() {
  scratch();
  if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
    ADD_FAILURE() << "sysfs on /sys: " << std::strerror(errno);
  }
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
    ADD_FAILURE() << "tmpfs on /run: " << std::strerror(errno);
  }
  overlay("/etc");
  std::filesystem::create_directories(state_dir());
  std::filesystem::create_directories(runtime_dir());
  ::setenv("VR_STATE_DIR", state_dir().c_str(), 1);
  ::setenv("VR_RUNTIME_DIR", runtime_dir().c_str(), 1);
  write_ip_wrapper();
  real_ip({"link", "set", "lo", "up"});
}

}  // namespace detail

// True in the copy that runs inside the sandbox, once it is set up. In the parent: skips when
// the machine cannot make one, otherwise runs the copy, reports its failures and returns false.
inline bool in_sandbox(SandboxOptions options = {}) {
  const std::string name = current_test_name();
  if (const char* marker = std::getenv(kSandboxMarker); marker && name == marker) {
    detail::set_up_inside();
    return true;
  }
  if (::geteuid() != 0) {
    skip("needs root for private mount and network namespaces");
    return false;
  }
  if (!std::filesystem::exists("/usr/bin/unshare")) {
    skip("unshare (util-linux) is missing");
    return false;
  }
  char scratch_template[] = "/tmp/vr-ns-XXXXXX";
  const std::string scratch_path = ::mkdtemp(scratch_template);
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv{"unshare", "--mount", "--propagation", "private", "--net"};
  if (options.pids) argv.insert(argv.end(), {"--pid", "--fork", "--mount-proc"});
  argv.insert(argv.end(), {self, "--gtest_filter=" + name});
  const auto finished = run_program(argv, {{kSandboxMarker, name}, {kScratchVar, scratch_path}});
  std::filesystem::remove_all(scratch_path);
  if (finished.out.find("[  SKIPPED ]") != std::string::npos &&
      finished.out.find("[  PASSED  ] 0 tests") == std::string::npos) {
    skip("skipped inside the sandbox:\n" + finished.out);
    return false;
  }
  EXPECT_EQ(finished.exit_code, 0) << finished.out << finished.err;
  return false;
}

// What the `ip` wrapper does for a scripted command instead of running /sbin/ip.
struct IpAnswer {
  int exit_code = 0;
  std::string out;   // written to standard output first
  std::string err;   // then to standard error
  int signal = 0;    // then, when set, the wrapper kills itself with it
  double delay = 0;  // seconds to wait before answering
  std::string shell; // shell commands run before answering (`$$` is the wrapper)
};

// Inside: commands whose arguments, joined by blanks, match the shell pattern `pattern`
// ("link add *", "-6 rule del priority 31800") get `answer`. Scripts are tried in the order
// they were added; the first match answers. The call is logged all the same.
inline void script_ip(std::string pattern, const IpAnswer& answer) {
  static int scripts = 0;
  char number[16];
  std::snprintf(number, sizeof number, "%04d", ++scripts);
  const auto base = ip_script_dir() / number;
  write_file(base.string() + ".out", answer.out);
  write_file(base.string() + ".err", answer.err);
  std::string escaped;
  for (char c : pattern) {
    if (c == ' ') escaped += '\\';
    escaped += c;
  }
  std::ostringstream script;
  script << "case \"$*\" in\n  " << escaped << ")\n";
  if (answer.delay > 0) script << "    sleep " << answer.delay << "\n";
  if (!answer.shell.empty()) script << "    " << answer.shell << "\n";
  script << "    cat " << detail::sh_quoted(base.string() + ".out") << "\n"
         << "    cat " << detail::sh_quoted(base.string() + ".err") << " >&2\n";
  if (answer.signal != 0) script << "    kill -s " << sigabbrev_np(answer.signal) << " $$\n";
  script << "    exit " << answer.exit_code << " ;;\nesac\n";
  write_file(base.string() + ".sh", script.str());
}

// Inside: every `ip` command that no script added before matches waits `seconds` before it
// runs, as on a slow or busy host. Scripts added later never match.
inline void slow_every_ip(double seconds) {
  script_ip("*", {.delay = seconds, .shell = std::string("exec ") + kRealIp + " \"$@\""});
}

// Inside: `ip link add NAME type dummy` makes a TUN device NAME instead, as this kernel has no
// dummy links; the call is logged as it was made. Scripting it again changes nothing.
inline void script_dummy_as_tuntap() {
  static bool scripted = false;
  if (scripted) return;
  scripted = true;
  script_ip("link add * type dummy", {.shell = std::string("exec ") + kRealIp + " tuntap add \"$3\" mode tun"});
}

// Inside: every `ip` call so far, one entry per call, arguments joined by blanks.
inline std::vector<std::string> ip_calls() {
  std::vector<std::string> lines;
  std::istringstream in(read_file(ip_log_path()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline void clear_ip_calls() { write_file(ip_log_path(), ""); }

// Bytes a link has received and sent, from its statistics in sysfs.
struct LinkCounters {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

// Inside: a second network namespace `name` joined by a veth pair, `near` here with
// `near_cidr` and `far` there with `far_cidr`, both up, `lo` up there too.
class FarEnd {
 public:
  FarEnd(std::string name, const std::string& near, const std::string& near_cidr, const std::string& far,
         const std::string& far_cidr)
      : name_(std::move(name)), near_(near), far_(far), far_address_(far_cidr.substr(0, far_cidr.find('/'))) {
    real_ip({"netns", "add", name_});
    real_ip({"link", "add", near, "type", "veth", "peer", "name", far, "netns", name_});
    real_ip({"addr", "add", near_cidr, "dev", near});
    real_ip({"link", "set", near, "up"});
    real_ip({"-n", name_, "addr", "add", far_cidr, "dev", far});
    real_ip({"-n", name_, "link", "set", far, "up"});
    real_ip({"-n", name_, "link", "set", "lo", "up"});
  }

  const std::string& name() const { return name_; }
  const std::string& near_link() const { return near_; }   // the veth's end here
  const std::string& far_link() const { return far_; }     // its end in the far end
  const std::string& far_address() const { return far_address_; }  // the far end's IPv4 address on it

  // The counters of the far end's link `link` (its tunnel device, say); zero when it is missing.
  LinkCounters counters(const std::string& link) const {
    const auto read = [&](const char* name) -> std::uint64_t {
      const auto done = run_program(command({"cat", "/sys/class/net/" + link + "/statistics/" + name}));
      return done.exit_code == 0 ? std::strtoull(done.out.c_str(), nullptr, 10) : 0;
    };
    return {read("rx_bytes"), read("tx_bytes")};
  }

  // `argv` to be run inside the far end (for run_program or start_program).
  std::vector<std::string> command(const std::vector<std::string>& argv) const {
    std::vector<std::string> out{kRealIp, "netns", "exec", name_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

 private:
  std::string name_, near_, far_, far_address_;
};

}  // namespace vr_test
