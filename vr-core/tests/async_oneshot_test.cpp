#include "async/oneshot.hpp"

#include "async_fixture.hpp"
#include "async/race.hpp"
#include "async/task.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vr_core::async {
namespace {

namespace asio = boost::asio;
using vr_test::AsyncTest;

class OneShotTest : public AsyncTest {};

TEST_F(OneShotTest, ValueSentFromAnotherThreadArrives) {
  auto [tx, rx] = OneShot<std::string>::make();
  std::thread sender([tx = std::move(tx)]() mutable { EXPECT_FALSE(std::move(tx).send("reply")); });
  auto got = run(rx.recv());
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "reply");
}

TEST_F(OneShotTest, SenderDroppedIsToldApart) {
  auto [tx, rx] = OneShot<int>::make();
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
    Result<int, OneShotError> seen = OneShotError::SenderDropped;
    auto r = co_await race(
        [&]() -> asio::awaitable<void> { seen = co_await rx.recv(); }(),
        []() -> asio::awaitable<void> { co_return; }());
    EXPECT_EQ(r.index(), 1u);
    co_return !seen && seen.error() == OneShotError::Cancelled;
  }(rx));
  EXPECT_TRUE(first);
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

}  // namespace
}  // namespace vr_core::async
