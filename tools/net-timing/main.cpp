// net-timing VERRINVPND [RUNS]: wall time of a clean `verrinvpnd cleanup` and of
// `policy_routes_up` of a dual-stack tunnel on "vrwg0" followed by `policy_routes_down()`, each
// RUNS times (20 by default), in new mount and network namespaces of its own (root only): sysfs
// and /run are private, /etc is overlaid, and the state and runtime folders are empty scratch
// folders, so nothing reaches the host. Prints the median, the fastest and the slowest run of each.
#include "linux/net.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "net-timing: %s: %s\n", what, std::strerror(errno));
  return ok;
}

int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool enter_sandbox(const fs::path& scratch) {
  if (!check(::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0, "unshare")) return false;
  if (!check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private mounts")) return false;
  if (!check(::mount("tmpfs", scratch.c_str(), "tmpfs", 0, nullptr) == 0, "scratch tmpfs")) return false;
  if (!check(::mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0, "sysfs")) return false;
  if (!check(::mount("tmpfs", "/run", "tmpfs", 0, nullptr) == 0, "/run")) return false;
  for (const char* dir : {"upper", "work", "state", "runtime"}) fs::create_directories(scratch / dir);
  const std::string layers = "lowerdir=/etc,upperdir=" + (scratch / "upper").string() +
                             ",workdir=" + (scratch / "work").string();
  if (!check(::mount("overlay", "/etc", "overlay", 0, layers.c_str()) == 0, "/etc overlay")) return false;
  ::setenv("VR_STATE_DIR", (scratch / "state").c_str(), 1);
  ::setenv("VR_RUNTIME_DIR", (scratch / "runtime").c_str(), 1);
  ::setenv("NO_COLOR", "1", 1);
  return run({"/sbin/ip", "link", "set", "lo", "up"}) == 0;
}

// The WireGuard backend's link as it stands before its routes: there and up.
bool add_tunnel_link() {
  return run({"/sbin/ip", "tuntap", "add", "vrwg0", "mode", "tun"}) == 0 &&
         run({"/sbin/ip", "link", "set", "vrwg0", "up"}) == 0;
}

template <class F>
void report(const char* what, int runs, F once) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    once();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-45s median %8.2f ms   min %8.2f ms   max %8.2f ms   (%d runs)\n", what, ms[ms.size() / 2],
              ms.front(), ms.back(), runs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: net-timing VERRINVPND [RUNS]\n");
    return 2;
  }
  const std::string daemon = fs::absolute(argv[1]).string();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  char scratch_template[] = "/tmp/vr-timing-XXXXXX";
  const fs::path scratch = ::mkdtemp(scratch_template);
  if (!enter_sandbox(scratch)) return 1;

  report("verrinvpnd cleanup (clean host)", runs, [&] { run({daemon, "cleanup"}); });
  if (!add_tunnel_link()) return 1;
  report("policy_routes_up(dual-stack \"vrwg0\") + down", runs, [] {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(
        io,
        []() -> boost::asio::awaitable<void> {
          namespace net = vr_tunnel::linux::net;
          if (auto up = co_await net::policy_routes_up({"vrwg0", net::Ipv6Route::Tunnel}); !up) {
            std::fprintf(stderr, "net-timing: %s\n", up.error().chain().c_str());
          }
          co_await net::policy_routes_down();
        }(),
        boost::asio::use_future);
    io.run();
    done.get();
  });
  ::umount2(scratch.c_str(), MNT_DETACH);
  std::error_code ignored;
  fs::remove(scratch, ignored);
  return 0;
}
