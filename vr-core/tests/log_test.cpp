#include "log.hpp"

#include "scoped_logger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace vr_core::log {
namespace {

constexpr std::string_view kLogTarget = "vr_core::log_test";

struct Counting : Logger {
  bool enabled(Level, std::string_view) const override { return true; }
  void write(Level, std::string_view, std::string_view) override { ++events; }
  std::atomic<int> events = 0;
};

// A test swaps the process logger while other threads still log: every event goes to one of
// the loggers, once. ThreadSanitizer checks the swaps against the reads.
TEST(LogFacade, ALoggerSwappedWhileThreadsLogGetsEveryEventOnce) {
  constexpr int kThreads = 2;
  constexpr int kEach = 2000;
  auto first = std::make_shared<Counting>();
  auto second = std::make_shared<Counting>();
  vr_test::ScopedLogger scope(first);
  std::atomic<int> finished = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&finished] {
      for (int i = 0; i < kEach; ++i) VR_INFO("event {}", i);
      ++finished;
    });
  }
  for (int swap = 0; finished < kThreads; ++swap) install(swap % 2 == 0 ? second : first);
  for (auto& t : threads) t.join();
  EXPECT_EQ(first->events + second->events, kThreads * kEach);
}

}  // namespace
}  // namespace vr_core::log
