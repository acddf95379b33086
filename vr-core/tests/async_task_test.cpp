/*
 * Checks spawned tasks and run_blocking, with log output captured through the fixture. An
 * exception escaping a task is logged at ERROR with the task name. An abort stops a sleeping task
 * and logs only at DEBUG. A join that loses a race leaves the task running. An empty handle joins
 * at once. run_blocking returns or rethrows from another thread. Aborting a task in run_blocking
 * requests a stop through the stop_token and waits for the callable to return. The last test
 * checks ManualClock's separate wall and monotonic times.
 */
#include "async/task.hpp"

#include "async_fixture.hpp"
#include "async/blocking.hpp"
#include "async/clock.hpp"
#include "async/race.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vr_core::async {
namespace {

namespace asio = boost::asio;
using vr_test::AsyncTest;
using namespace std::chrono_literals;

class TaskTest : public AsyncTest {
 protected:
  // Returns the log lines captured since the fixture was built.
  std::vector<std::string> lines() { return log_.lines(); }
  vr_test::LogCapture log_;
};

TEST_F(TaskTest, EscapedExceptionIsLoggedWithTheTaskName) {
  auto task = spawn(executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // The co_return makes the lambda a coroutine, so the throw happens inside the task.
    co_return;
  }(), "forwarder");
  run(task.join());
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(lines(), std::vector<std::string>{"ERROR task forwarder failed: boom"});
}

TEST_F(TaskTest, AbortStopsASleepingTaskAndIsLoggedOnlyAtDebug) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  auto task = spawn(executor(), [](ManualClock& clock, std::atomic<bool>& woke) -> asio::awaitable<void> {
    co_await clock.sleep(6h);
    woke = true;
  }(clock, woke), "ticker");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  task.abort();
  run(task.join());
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.sleepers(), 0u);
  // The abort produces only this DEBUG line, with no ERROR.
  EXPECT_EQ(lines(), std::vector<std::string>{"DEBUG task ticker aborted"});
  // A second abort on a finished task must do nothing.
  task.abort();  // after the end: nothing happens
}

TEST_F(TaskTest, ACancelledJoinLeavesTheTaskRunning) {
  ManualClock clock;
  auto task = spawn(executor(), [](ManualClock& clock) -> asio::awaitable<void> { co_await clock.sleep(1h); }(clock),
                    "sleeper");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The handle is copied into the coroutine, and the immediate branch wins, cancelling only that
  // join.
  auto first = run([](TaskHandle task) -> asio::awaitable<std::size_t> {
    auto r = co_await race(task.join(), []() -> asio::awaitable<void> { co_return; }());
    co_return r.index();
  }(task));
  EXPECT_EQ(first, 1u);
  EXPECT_FALSE(task.finished());
  clock.advance(1h);
  // A fresh join after the sleep ends must still complete.
  run(task.join());
  EXPECT_TRUE(task.finished());
  // A task that ends normally logs nothing.
  EXPECT_TRUE(lines().empty());
}

TEST_F(TaskTest, JoinOfAnEmptyHandleReturnsAtOnce) {
  // A default-constructed handle counts as finished without ever running.
  TaskHandle none;
  run(none.join());
  EXPECT_TRUE(none.finished());
}

TEST_F(TaskTest, RunBlockingReturnsResultsAndRethrows) {
  auto id = run([]() -> asio::awaitable<std::thread::id> {
    // The thread id shows the callable ran off the calling thread.
    co_return co_await run_blocking([] { return std::this_thread::get_id(); });
  }());
  EXPECT_NE(id, std::this_thread::get_id());
  auto message = run([]() -> asio::awaitable<std::string> {
    try {
      co_await run_blocking([] { throw std::runtime_error("disk"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(message, "disk");
}

TEST_F(TaskTest, AbortRequestsAStopOfTheBlockingCallAndWaitsForIt) {
  std::atomic<bool> stopped{false};
  std::atomic<bool> started{false};
  auto task = spawn(executor(), [](std::atomic<bool>& started, std::atomic<bool>& stopped) -> asio::awaitable<void> {
    // Taking a std::stop_token lets the callable see abort's stop request. The loop exits only
    // when a stop is requested.
    co_await run_blocking([&](std::stop_token stop) {
      started = true;
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      stopped = true;
    });
  }(started, stopped), "transfer");
  while (!started) std::this_thread::sleep_for(1ms);
  task.abort();
  run(task.join());
  // stopped is already true after join, so join waited for the blocking callable to return.
  EXPECT_TRUE(stopped);
}

TEST_F(TaskTest, ManualClockKeepsWallAndMonotonicTime) {
  // Wall time starts at Unix second 1000.
  ManualClock clock(Clock::UnixTime(std::chrono::seconds(1'000)));
  auto start = clock.now();
  clock.advance(90s);
  EXPECT_EQ(clock.now() - start, 90s);
  EXPECT_EQ(clock.unix_seconds(), 1'090);
  // Setting wall time leaves the monotonic clock untouched, so now() still shows 90s elapsed.
  clock.set_unix_now(Clock::UnixTime(std::chrono::seconds(5)));
  EXPECT_EQ(clock.unix_seconds(), 5);
  EXPECT_EQ(clock.now() - start, 90s);
}

}  // namespace
}  // namespace vr_core::async
