/*
 * Checks the multi-producer queue from both ends: values sent from several threads arrive in
 * per-sender order, and the receive loop ends once every sender is gone and the queue is drained.
 * It also checks what happens when the receiver goes away. A send then hands its value back,
 * values still queued are destroyed, and a task aborted while waiting drops its receiver. A
 * receive that loses a race takes nothing from the queue.
 */
#include "async/mpsc.hpp"

#include "async_fixture.hpp"
#include "async/oneshot.hpp"
#include "async/race.hpp"
#include "async/task.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vr_core::async {
namespace {

namespace asio = boost::asio;
using vr_test::AsyncTest;
using namespace std::chrono_literals;

class MpscTest : public AsyncTest {};

TEST_F(MpscTest, DeliversInOrderFromManyThreadsThenEndsWhenSendersGone) {
  auto [tx, rx] = Mpsc<int>::make();
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([t, tx = tx] {
      // Each value records its producer. With kEach = 500, thread 2 sends 1000..1499, so 1003 /
      // 500 gives producer 2.
      for (int i = 0; i < kEach; ++i) EXPECT_FALSE(tx.send(t * kEach + i));
    });
  }
  { auto gone = std::move(tx); }
  // The receiver is moved into the coroutine. recv yields empty only after the moved-away tx and
  // every thread's copy are destroyed, which ends the loop.
  auto counts = run([](Mpsc<int>::Receiver rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> last(kThreads, -1);
    int total = 0;
    while (auto v = co_await rx.recv()) {
      int producer = *v / kEach;
      EXPECT_GT(*v, last[producer]) << "per-sender order kept";
      last[producer] = *v;
      ++total;
    }
    // Only the count is returned, wrapped as a one-element vector.
    co_return std::vector<int>{total};
  }(std::move(rx)));
  for (auto& p : producers) p.join();
  EXPECT_EQ(counts[0], kThreads * kEach);
}

TEST_F(MpscTest, SendAfterReceiverGoneHandsValueBack) {
  auto [tx, rx] = Mpsc<std::string>::make();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto back = tx.send("hello");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "hello");
}

TEST_F(MpscTest, DroppingReceiverDestroysQueuedValuesAndTheirOneShots) {
  auto [tx, rx] = Mpsc<OneShot<int>::Sender>::make();
  auto [reply_tx, reply_rx] = OneShot<int>::make();
  // An empty result from send means the value was queued, not handed back.
  ASSERT_FALSE(tx.send(std::move(reply_tx)));
  { auto gone = std::move(rx); }
  auto got = run(reply_rx.recv());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), OneShotError::SenderDropped);
}

TEST_F(MpscTest, CancelledReceiveLosesNothing) {
  auto [tx, rx] = Mpsc<int>::make();
  auto first = run([](Mpsc<int>::Receiver& rx) -> asio::awaitable<std::size_t> {
    // The second branch finishes at once, so it wins and the pending recv is cancelled.
    auto r = co_await race(rx.recv(), asio::awaitable<void>([]() -> asio::awaitable<void> { co_return; }()));
    co_return r.index();
  }(rx));
  EXPECT_EQ(first, 1u);
  ASSERT_FALSE(tx.send(7));
  auto got = run(rx.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
}

TEST_F(MpscTest, AbortEndsTaskWaitingOnQueue) {
  auto [tx, rx] = Mpsc<int>::make();
  auto handle = spawn(executor(), [](Mpsc<int>::Receiver rx) -> asio::awaitable<void> {
    // Only abort can end this loop, because tx stays alive for the whole test.
    while (co_await rx.recv()) {}
  }(std::move(rx)), "reader");
  EXPECT_FALSE(handle.finished());
  handle.abort();
  run(handle.join());
  EXPECT_TRUE(handle.finished());
  // The reader's receiver went with the task.
  EXPECT_TRUE(tx.is_closed());
}

}  // namespace
}  // namespace vr_core::async
