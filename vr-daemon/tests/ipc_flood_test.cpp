// A local client that floods the daemon and never reads: the real daemon's memory stays where
// it was, and another client's requests are still answered at once.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.hpp"
#include "scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the daemon may keep after the flood. AddressSanitizer's allocator keeps freed memory
// and pads every block, so there the bound only tells a bounded queue from an unbounded one.
// ThreadSanitizer keeps the shadow of every heap page once touched: there resident size grew by
// 42 MiB with the queue bounded and by 66 MiB with the bound taken out, too close to tell one
// from the other, so it is not checked.
#if defined(__SANITIZE_THREAD__)
constexpr bool kResidentFollowsHeap = false;
#else
constexpr bool kResidentFollowsHeap = true;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr long kGrowthKib = 24 * 1024;
#else
constexpr long kGrowthKib = 4 * 1024;
#endif

// The daemon's resident memory in KiB.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Sends `count` "status" requests on a new connection without ever reading, as far as the
// daemon takes them: a send that makes no progress for a second ends the flood.
void flood(const std::string& socket, int count, std::atomic<bool>& done) {
  auto client = vr_test::Client::connect(socket);
  const timeval patience{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  std::string burst;
  for (int i = 1; i <= count; ++i) burst += R"({"id":)" + std::to_string(i) + R"(,"cmd":"status"})" "\n";
  client.send(burst);
  done = true;
}

TEST(IpcFlood, ANonReaderStaysSmallAndOthersAreStillAnsweredAtOnce) {
  char dir_template[] = "/tmp/vr-flood-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_template);
  // Under AddressSanitizer freed memory is held back in quarantine: without it the resident
  // size shows what the daemon really keeps.
  const char* asan = std::getenv("ASAN_OPTIONS");
  vr_test::ScopedEnv quarantine("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0");
  vr_test::Standin standin(dir);
  vr_test::DaemonProgram daemon(dir, standin.base_url());
  ASSERT_TRUE(daemon.ready()) << daemon.process().err_so_far();
  vr_test::App app(daemon.connect());
  for (int i = 0; i < 200; ++i) app.data({{"cmd", "status"}});  // warm: the heap at its working size
  const long before = resident_kib(daemon.process().pid());

  std::atomic<bool> done = false;
  std::thread flooder([&] { flood(daemon.socket(), 10000, done); });
  std::vector<double> trips_ms;
  while (!done || trips_ms.size() < 20) {
    const auto sent = Clock::now();
    app.data({{"cmd", "status"}});
    trips_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  flooder.join();
  const long during = resident_kib(daemon.process().pid());
  // The flooder is gone; what it held goes back.
  app.data({{"cmd", "status"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long after = resident_kib(daemon.process().pid());

  // The fault this guards against held the other client for seconds; a few milliseconds more
  // on two busy cores under the sanitizers is noise, so the bounds sit well above it.
  std::sort(trips_ms.begin(), trips_ms.end());
  const double p90 = trips_ms[trips_ms.size() * 9 / 10];
  const std::string seen = std::to_string(trips_ms.size()) + " round trips, median " +
                           std::to_string(trips_ms[trips_ms.size() / 2]) + " ms, p90 " + std::to_string(p90) +
                           " ms, max " + std::to_string(trips_ms.back()) + " ms";
  EXPECT_LT(p90, 100.0) << seen;
  EXPECT_LT(trips_ms.back(), 1000.0) << seen;
  if (kResidentFollowsHeap) {
    EXPECT_LT(after - before, kGrowthKib) << "KiB before " << before << ", during " << during << ", after " << after;
  }
  fs::remove_all(dir);
}

}  // namespace
