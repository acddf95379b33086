// The leak-timing harness of the end-to-end tests, run by hand for figures (never a timed test):
// from another program's change that sends everything out by the host's link, which no restore
// can undo, to the status leaving connected; and from a disconnect to disconnected.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.hpp"
#include "sandbox.hpp"
#include "wg_rig.hpp"

namespace vr_test {

// A change of another program's and its undoing, as shell commands.
struct OutsideLeak {
  std::string make, undo;
};

// A rule to table 100, whose default goes by `link` to `gateway`; and a goto past the tunnel's
// rules to the main table, whose default goes there too.
inline std::vector<OutsideLeak> outside_leaks(const std::string& gateway, const std::string& link) {
  return {{"/sbin/ip route add default via " + gateway + " dev " + link +
               " table 100 && /sbin/ip rule add priority 100 table 100",
           "/sbin/ip rule del priority 100 && /sbin/ip route flush table 100"},
          {"/sbin/ip -4 rule add priority 31000 goto 32766", "/sbin/ip -4 rule del priority 31000"}};
}

struct LeakTimings {
  std::vector<long> leak_ms, stop_ms;
};

// Inside the sandbox, signed in: VR_TEST_RUNS rounds (10 by default), every `ip` VR_TEST_SLOW_IP
// seconds late when set. Each round `connect()`s, waits for a moment of the looks' 2 s beat that
// differs from round to round, makes the next of `leaks` and times it until `subscriber`'s status
// leaves connected; undoes it and disconnects; then connects again, waits as long, and times a
// disconnect. `host_back()` must hold after each round.
inline void time_leaks(App& app, App& subscriber, const std::function<void()>& connect,
                       const std::vector<OutsideLeak>& leaks, const std::function<bool()>& host_back,
                       LeakTimings& out) {
  using namespace std::chrono_literals;
  const char* runs_text = std::getenv("VR_TEST_RUNS");
  const int runs = runs_text ? std::atoi(runs_text) : 10;
  if (const char* slow = std::getenv("VR_TEST_SLOW_IP")) slow_every_ip(std::atof(slow));
  const auto ms_since = [](std::chrono::steady_clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
  };
  for (int i = 0; i < runs; ++i) {
    const auto phase = std::chrono::milliseconds(1000 + 2000 * i / runs);
    connect();
    std::this_thread::sleep_for(phase);
    const auto& leak = leaks[i % leaks.size()];
    const auto leaked_at = std::chrono::steady_clock::now();
    ASSERT_EQ(rig::sh(leak.make), 0);
    const auto left = subscriber.status_until([](const nlohmann::json& s) { return s["state"] != "connected"; }, 60s);
    ASSERT_FALSE(left.is_null());
    out.leak_ms.push_back(ms_since(leaked_at));
    if (left["state"] != "error") subscriber.state_becomes("error");
    ASSERT_EQ(rig::sh(leak.undo), 0);
    app.data({{"cmd", "disconnect"}});
    subscriber.state_becomes("disconnected");

    connect();
    std::this_thread::sleep_for(phase);
    const auto asked = std::chrono::steady_clock::now();
    app.data({{"cmd", "disconnect"}});
    subscriber.state_becomes("disconnected");
    out.stop_ms.push_back(ms_since(asked));
    ASSERT_TRUE(host_back());
  }
}

// The figures, and how many stops hit the stop's time limit, to `path`.
inline void write_leak_timings(const std::string& path, const LeakTimings& timings, std::size_t timeouts) {
  std::ofstream out(path);
  out << "leak to leaving connected, ms:";
  for (const auto ms : timings.leak_ms) out << " " << ms;
  out << "\ndisconnect to disconnected, ms:";
  for (const auto ms : timings.stop_ms) out << " " << ms;
  out << "\nstop time limit hit: " << timeouts << "\n";
}

}  // namespace vr_test
