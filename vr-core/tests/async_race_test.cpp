/*
 * Checks race and with_timeout. The first branch to end wins, even by exception, and the loser is
 * cancelled and unwound before race returns. with_timeout yields the value or nothing. ManualClock
 * tests run the coroutine on another thread, wait until every branch is sleeping, then advance
 * time.
 */
#include "async/race.hpp"

#include "async_fixture.hpp"
#include "async/clock.hpp"
#include "async/mpsc.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vr_core::async {
namespace {

namespace asio = boost::asio;
using vr_test::AsyncTest;
using namespace std::chrono_literals;

class RaceTest : public AsyncTest {};

// Sleeps on the given clock, then yields value.
asio::awaitable<int> after(const Clock& clock, Clock::Duration d, int value) {
  co_await clock.sleep(d);
  co_return value;
}

// Sleeps, then throws, so the branch ends by exception.
asio::awaitable<int> fail_after(const Clock& clock, Clock::Duration d) {
  co_await clock.sleep(d);
  throw std::runtime_error("branch failed");
}

TEST_F(RaceTest, FirstToFinishWinsAndTheOtherIsCancelledAndAwaited) {
  ManualClock clock;
  bool loser_unwound = false;
  // run blocks, so it goes to another thread while this one drives the clock.
  auto r = std::async(std::launch::async, [&] {
    return run([](ManualClock& clock, bool& unwound) -> asio::awaitable<std::variant<int, std::monostate>> {
      co_return co_await race(after(clock, 1h, 7), [&]() -> asio::awaitable<void> {
        // The guard's destructor sets the flag, proving the loser's frame was destroyed.
        struct Guard { bool& flag; ~Guard() { flag = true; } } guard{unwound};
        co_await clock.sleep(2h);
      }());
    }(clock, loser_unwound));
  });
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(1h);
  auto v = r.get();
  ASSERT_EQ(v.index(), 0u);
  EXPECT_EQ(std::get<0>(v), 7);
  EXPECT_TRUE(loser_unwound);
  // Zero sleepers shows the loser's two-hour sleep was removed, not left pending.
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(RaceTest, BranchEndingByExceptionWinsAndRethrows) {
  ManualClock clock;
  auto r = std::async(std::launch::async, [&] {
    return run([](ManualClock& clock) -> asio::awaitable<std::string> {
      try {
        co_await race(fail_after(clock, 1s), after(clock, 6h, 1));
        co_return "no exception";
      } catch (const std::runtime_error& e) {
        co_return e.what();
      }
    }(clock));
  });
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(1s);
  EXPECT_EQ(r.get(), "branch failed");
}

TEST_F(RaceTest, WithTimeoutGivesTheValueOrNothing) {
  ManualClock clock;
  auto on_time = std::async(std::launch::async, [&] {
    // The timeout and the operation each register a sleeper, hence the wait for 2.
    return run(with_timeout(clock, 10s, after(clock, 9s, 1)));
  });
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(9s);
  EXPECT_EQ(on_time.get(), std::optional<int>(1));

  auto late = std::async(std::launch::async, [&] {
    return run(with_timeout(clock, 10s, after(clock, 11s, 1)));
  });
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  // At 10s the timeout fires, and the operation's 11s sleep never completes.
  clock.advance(10s);
  EXPECT_EQ(late.get(), std::nullopt);
}

TEST_F(RaceTest, WithTimeoutOnTheRealClockAndAVoidOperation) {
  auto [tx, rx] = Mpsc<int>::make();
  // A void operation gives a result usable as a bool. After 1ms the recv is cancelled without
  // consuming anything.
  auto got = run(with_timeout(1ms, [](Mpsc<int>::Receiver& rx) -> asio::awaitable<void> { co_await rx.recv(); }(rx)));
  EXPECT_FALSE(got);
  ASSERT_FALSE(tx.send(1));
  // The 1 sent after the timeout is still queued and received here.
  EXPECT_TRUE(run(with_timeout(10s, rx.recv())));
}

}  // namespace
}  // namespace vr_core::async
