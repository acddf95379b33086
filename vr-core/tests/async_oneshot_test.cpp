/*
 * Checks the single-value channel. A value sent from another thread arrives. A dropped sender
 * reads as SenderDropped. With no receiver, the value comes back to the sender. A wait that loses
 * a race reads as Cancelled, while the value sent later is still delivered. Aborting a waiting
 * task closes the channel. The last test repeatedly ends an io_context on a value sent from
 * another thread and destroys it before joining the sender.
 */
#include "async/oneshot.hpp"

#include "async_fixture.hpp"
#include "async/race.hpp"
#include "async/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <thread>
#include <vector>

namespace vr_core::async {
namespace {

namespace asio = boost::asio;
using vr_test::AsyncTest;

class OneShotTest : public AsyncTest {};

TEST_F(OneShotTest, ValueSentFromAnotherThreadArrives) {
  auto [tx, rx] = OneShot<std::string>::make();
  // send consumes the sender and returns an empty optional when the value was delivered.
  std::thread sender([tx = std::move(tx)]() mutable { EXPECT_FALSE(std::move(tx).send("reply")); });
  auto got = run(rx.recv());
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "reply");
}

TEST_F(OneShotTest, SenderDroppedIsToldApart) {
  auto [tx, rx] = OneShot<int>::make();
  // The thread only destroys its captured sender, so the receiver sees a drop with no value.
  std::thread dropper([tx = std::move(tx)] {});
  dropper.join();
  auto got = run(rx.recv());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), OneShotError::SenderDropped);
}

TEST_F(OneShotTest, ReceiverGoneHandsValueBack) {
  auto [tx, rx] = OneShot<int>::make();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(std::move(tx).send(5), std::optional<int>(5));
}

TEST_F(OneShotTest, CancelledWaitIsToldApartAndTheValueStillComes) {
  auto [tx, rx] = OneShot<int>::make();
  auto first = run([](OneShot<int>::Receiver& rx) -> asio::awaitable<bool> {
    // seen starts as SenderDropped, so the final check passes only if recv wrote Cancelled into
    // it.
    Result<int, OneShotError> seen = OneShotError::SenderDropped;
    auto r = co_await race(
        [&]() -> asio::awaitable<void> { seen = co_await rx.recv(); }(),
        []() -> asio::awaitable<void> { co_return; }());
    EXPECT_EQ(r.index(), 1u);
    co_return !seen && seen.error() == OneShotError::Cancelled;
  }(rx));
  EXPECT_TRUE(first);
  // rx is still open after the cancelled wait, so the send succeeds.
  EXPECT_FALSE(std::move(tx).send(9));
  auto got = run(rx.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 9);
}

TEST_F(OneShotTest, AbortedWaiterTaskEnds) {
  auto [tx, rx] = OneShot<int>::make();
  auto task = spawn(executor(), [](OneShot<int>::Receiver rx) -> asio::awaitable<void> {
    auto got = co_await rx.recv();
    EXPECT_FALSE(got);
  }(std::move(rx)), "waiter");
  task.abort();
  run(task.join());
  EXPECT_TRUE(tx.is_closed());
}

// A loop whose last work is a waiter woken from another thread ends as soon as the waiter has
// run, and its owner then destroys it: the sender must be done with the loop by that time.
// ThreadSanitizer reports a send still signalling the loop's wake-up as it is destroyed.
TEST(OneShotLoopEnd, ALoopEndingOnAValueFromAnotherThreadIsDestroyedAfterTheSender) {
  // The ending order is timing-dependent, so it is tried 100 times to make a bad interleaving
  // likely.
  for (int round = 0; round < 100; ++round) {
    auto [tx, rx] = OneShot<int>::make();
    std::thread sender;
    {
      asio::io_context io;
      auto got = asio::co_spawn(io, rx.recv(), asio::use_future);
      std::vector<std::thread> threads;
      // Each run returns once the spawned recv has finished and no work is left.
      for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
      // The sender starts after both loop threads so that its send can land while they are still
      // running.
      sender = std::thread([tx = std::move(tx), round]() mutable { EXPECT_FALSE(std::move(tx).send(round)); });
      for (auto& t : threads) t.join();
      // Each round sends its own number, so a stale value from an earlier round would fail here.
      EXPECT_EQ(got.get().value(), round);
    }
    sender.join();
  }
}

}  // namespace
}  // namespace vr_core::async
