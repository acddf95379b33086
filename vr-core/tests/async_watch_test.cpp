/*
 * Checks the latest-value channel. Receivers see only the newest value and track which version
 * they have seen. has_changed and changed report unseen versions. send_if_modified wakes receivers
 * only when its callback reports a change. New and copied receivers start at the current version.
 * changed still reports an unseen value after every sender is gone, then ends false.
 */
#include "async/watch.hpp"

#include "async_fixture.hpp"
#include "async/race.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vr_core::async {
namespace {

namespace asio = boost::asio;
using vr_test::AsyncTest;

class WatchTest : public AsyncTest {};

TEST_F(WatchTest, SlowReaderSeesOnlyTheLatestOfManySends) {
  auto [tx, rx] = Watch<int>::make(0);
  // Each send replaces the value, so a reader that waits sees only the 100.
  for (int i = 1; i <= 100; ++i) tx.send(i);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_EQ(rx.latest(), 100);
  // changed marks the version as seen.
  EXPECT_FALSE(rx.has_changed());
}

TEST_F(WatchTest, UnmodifiedUpdateWakesNobody) {
  auto [tx, rx] = Watch<int>::make(3);
  // The callback returns whether it modified the value. False leaves the version unchanged.
  EXPECT_FALSE(tx.send_if_modified([](int& v) { return v == 3 ? false : (v = 3, true); }));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send_if_modified([](int& v) { return v == 4 ? false : (v = 4, true); }));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.latest(), 4);
}

TEST_F(WatchTest, NewAndCopiedReceiversHaveSeenTheCurrentVersion) {
  auto [tx, rx] = Watch<int>::make(0);
  tx.send(1);
  auto sub = tx.subscribe();
  auto copy = rx;
  // rx was made at the initial version, so send(1) is still unseen. sub and copy start at the
  // current version.
  EXPECT_TRUE(rx.has_changed());
  EXPECT_FALSE(sub.has_changed());
  EXPECT_FALSE(copy.has_changed());
  tx.send(2);
  EXPECT_TRUE(sub.has_changed());
  EXPECT_TRUE(copy.has_changed());
}

TEST_F(WatchTest, ChangedEndsFalseWhenEverySenderIsGoneButReportsAnUnseenValueFirst) {
  auto [tx, rx] = Watch<int>::make(0);
  auto tx2 = tx;
  tx.send(1);
  { auto gone = std::move(tx); }
  // The last sender is destroyed on another thread.
  std::thread last([tx2 = std::move(tx2)] {});
  last.join();
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_EQ(rx.latest(), 1);
  EXPECT_FALSE(run(rx.changed()));
}

TEST_F(WatchTest, ManyReadersWakeOnASendFromAnotherThread) {
  auto [tx, rx] = Watch<int>::make(0);
  std::vector<std::future<bool>> readers;
  for (int i = 0; i < 8; ++i) {
    // Each reader runs on its own strand, so the eight can be woken in parallel. Subscribing
    // before the send makes 5 unseen.
    readers.push_back(asio::co_spawn(asio::make_strand(io_), [](Watch<int>::Receiver rx) -> asio::awaitable<bool> {
      co_return co_await rx.changed() && rx.latest() == 5;
    }(tx.subscribe()), asio::use_future));
  }
  std::thread([tx = tx] { tx.send(5); }).join();
  for (auto& r : readers) EXPECT_TRUE(r.get());
}

TEST_F(WatchTest, CancelledChangedKeepsTheChangeUnseen) {
  auto [tx, rx] = Watch<int>::make(0);
  auto r = run([](Watch<int>::Receiver& rx) -> asio::awaitable<std::size_t> {
    // Losing the race cancels changed without marking anything seen, so the later send still wakes
    // the reader.
    auto first = co_await race(rx.changed(), []() -> asio::awaitable<void> { co_return; }());
    co_return first.index();
  }(rx));
  EXPECT_EQ(r, 1u);
  tx.send(1);
  EXPECT_TRUE(run(rx.changed()));
}

}  // namespace
}  // namespace vr_core::async
