// A network manager's stand-in that keeps taking /etc/resolv.conf while a tunnel is connected,
// and the run every protocol's end-to-end test makes of it: lookups at an application's pace
// while it rewrites the file once a second, counted against the capture on the outside link and
// against what the status said at the time; then the file back, the disconnect, and the host
// left with the newcomer's last file and nothing of the daemon's.
//
//   vr_test::resolv_rewriter::Run run{app, capture, lan_resolver, {tunnel_resolver}, state_dir, name, look_up, log};
//   const auto counts = vr_test::resolv_rewriter::hold_back(run);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.hpp"
#include "leak_capture.hpp"
#include "resolver.hpp"
#include "sandbox.hpp"

namespace vr_test::resolv_rewriter {

// The plain DNS frames among the lines of a capture summary.
inline std::size_t dns_frames(const std::string& summary) {
  std::size_t n = 0;
  std::istringstream lines(summary);
  for (std::string line; std::getline(lines, line);)
    if (line.find(":53 ") != std::string::npos) ++n;
  return n;
}

// Puts its own /etc/resolv.conf in place (by a rename) once a second, each time with another
// comment, until it is stopped.
class Rewriter {
 public:
  explicit Rewriter(std::string nameserver) : nameserver_(std::move(nameserver)), thread_([this] { run(); }) {}
  ~Rewriter() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The last file it wrote.
  std::string last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  void run() {
    using namespace std::chrono_literals;
    auto next = std::chrono::steady_clock::now();
    for (int n = 1; !stop_; ++n) {
      const std::string text = "# the network manager's, " + std::to_string(n) + "\nnameserver " + nameserver_ + "\n";
      write_file("/etc/.resolv.conf.manager", text);
      std::filesystem::rename("/etc/.resolv.conf.manager", "/etc/resolv.conf");
      {
        std::lock_guard lock(mutex_);
        last_ = text;
      }
      next += 1s;
      while (!stop_ && std::chrono::steady_clock::now() < next) std::this_thread::sleep_for(10ms);
    }
  }

  std::string nameserver_;
  mutable std::mutex mutex_;
  std::string last_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Run {
  App& app;                              // connected, not subscribed
  leak::Capture& capture;                // on the outside link
  std::string host_resolver;             // what the rewriter names, reached in plain
  std::vector<std::string> tunnels;      // what the tunnel's resolv.conf names
  std::filesystem::path state_dir;       // the daemon's
  std::string name;                      // a name the tunnel's resolver answers
  std::function<void()> look_up;         // a lookup of `name`, checked to go through the tunnel
  std::function<std::string()> log;      // the daemon's so far
};

struct Counts {
  int lookups = 0;
  int plain = 0;             // lookups of which a DNS frame left in plain
  int plain_unreported = 0;  // of those, while the status said "dns_elsewhere" false
  int reported = 0;          // lookups while the status said "dns_elsewhere" true
};

// Each of the rewriter's files is replaced by the tunnel's as it appears, so that at most a few
// lookups in a hundred leave in plain while the status says nothing; from its third taking the
// status's "dns_elsewhere" says that another DNS configuration comes first, until the file has
// stayed the tunnel's. After the disconnect its last file is the host's, and nothing of the
// daemon's is left in the state folder.
inline Counts hold_back(Run run, std::chrono::seconds length = std::chrono::seconds(20)) {
  using namespace std::chrono_literals;
  const auto status = [&] { return run.app.data({{"cmd", "status"}}); };
  EXPECT_EQ(resolver::nameservers(read_file("/etc/resolv.conf")), run.tunnels);
  Counts counts;
  Rewriter rewriter(run.host_resolver);
  for (const auto end = std::chrono::steady_clock::now() + length; std::chrono::steady_clock::now() < end;) {
    const auto before = status();
    EXPECT_EQ(before["state"], "connected");
    if (before["state"] != "connected") break;
    const auto mark = run.capture.mark();
    (void)resolver::looked_up(run.name);
    const bool leaked = dns_frames(run.capture.summary_since(mark, std::size_t(-1))) > 0;
    ++counts.lookups;
    counts.plain += leaked;
    counts.reported += before["dns_elsewhere"] == true;
    counts.plain_unreported += leaked && before["dns_elsewhere"] == false;
    std::this_thread::sleep_for(100ms);  // the pace of an application's lookups
  }
  rewriter.stop();
  EXPECT_GT(counts.reported, 0) << "the fight was never reported";
  // A few in a hundred: the status learns of the fight at the manager's next DNS check, and on two
  // busy cores fewer lookups fit in the run, so a floor of three.
  EXPECT_LE(counts.plain_unreported, std::max(3, 3 * counts.lookups / 100))
      << counts.plain_unreported << " of " << counts.lookups;
  EXPECT_NE(run.log().find("another DNS configuration comes before the tunnel's"), std::string::npos) << run.log();

  EXPECT_TRUE(eventually([&] { return status()["dns_elsewhere"] == false; }, 60s));
  EXPECT_EQ(resolver::nameservers(read_file("/etc/resolv.conf")), run.tunnels);
  const auto mark = run.capture.mark();
  run.look_up();
  EXPECT_EQ(run.capture.plain_since(mark), 0u) << run.capture.summary_since(mark, std::size_t(-1));

  EXPECT_EQ(run.app.data({{"cmd", "disconnect"}}), nlohmann::json::object());
  EXPECT_TRUE(eventually([&] { return status()["state"] == "disconnected"; }));
  EXPECT_EQ(read_file("/etc/resolv.conf"), rewriter.last());
  EXPECT_FALSE(std::filesystem::exists(run.state_dir / "resolv.conf.backup"));
  EXPECT_FALSE(std::filesystem::exists(run.state_dir / "resolv.conf.newcomer"));
  return counts;
}

}  // namespace vr_test::resolv_rewriter
