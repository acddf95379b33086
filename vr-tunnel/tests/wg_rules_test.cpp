// The WireGuard backend's rules in time on a manual clock: the handshake wait's pokes and its
// 12 s bound, and the stale-traffic rule of health.
#include "linux/wg_rules.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <thread>

namespace vr_tunnel::linux::wg {
namespace {

namespace asio = boost::asio;
using vr_core::async::ManualClock;
using Ms = std::chrono::milliseconds;

class HandshakeWait : public ::testing::Test {
 protected:
  HandshakeWait() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~HandshakeWait() override {
    work_.reset();
    thread_.join();
  }

  // Runs the wait, moving the clock on by 200 ms whenever the wait sleeps. The handshake
  // appears at `handshake_at` since the start, if ever.
  std::optional<Ms> wait(std::optional<Ms> handshake_at) {
    const auto start = clock_.now();
    auto poke = [this, start]() -> asio::awaitable<void> {
      std::lock_guard lock(mu_);
      pokes_.push_back(std::chrono::duration_cast<Ms>(clock_.now() - start));
      co_return;
    };
    auto stats = [this, start, handshake_at]() -> asio::awaitable<std::optional<Stats>> {
      Stats s;
      s.handshake = handshake_at && clock_.now() - start >= *handshake_at;
      co_return s;
    };
    auto done = asio::co_spawn(io_, wait_for_handshake(clock_, poke, stats), asio::use_future);
    while (done.wait_for(Ms(0)) != std::future_status::ready) {
      if (clock_.wait_for_sleepers(1, Ms(50))) clock_.advance(kHandshakePoll);
    }
    const auto waited = done.get();
    if (!waited) return std::nullopt;
    return std::chrono::duration_cast<Ms>(*waited);
  }

  ManualClock clock_;
  std::mutex mu_;
  std::vector<Ms> pokes_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

TEST_F(HandshakeWait, AHandshakeAtTheFirstReadNeedsOnePokeAndNoSleep) {
  EXPECT_EQ(wait(Ms(0)), Ms(0));
  EXPECT_EQ(pokes_, std::vector<Ms>{Ms(0)});
}

TEST_F(HandshakeWait, PokesEveryTwoSecondsUntilTheHandshake) {
  EXPECT_EQ(wait(Ms(3000)), Ms(3000));
  EXPECT_EQ(pokes_, (std::vector<Ms>{Ms(0), Ms(2000)}));
}

TEST_F(HandshakeWait, GivesUpAtTheFirstPassAfterTwelveSeconds) {
  const auto start = clock_.now();
  EXPECT_EQ(wait(std::nullopt), std::nullopt);
  EXPECT_EQ(clock_.now() - start, Ms(12200));
  EXPECT_EQ(pokes_, (std::vector<Ms>{Ms(0), Ms(2000), Ms(4000), Ms(6000), Ms(8000), Ms(10000), Ms(12000)}));
}

// Each pass reads the counters before it checks the limit: the pass at 12.2 s is the last.
TEST_F(HandshakeWait, TheLastPassReadsBeforeGivingUp) {
  EXPECT_EQ(wait(Ms(12000)), Ms(12000));
  EXPECT_EQ(wait(Ms(12200)), Ms(12200));
  EXPECT_EQ(wait(Ms(12400)), std::nullopt);
}

TEST(StaleTraffic, TheRuleOnItsWindow) {
  ManualClock clock;
  std::optional<TrafficSample> sample;
  struct Step {
    Ms after;  // since the previous step
    std::uint64_t rx, tx;
    Health::Kind expected;
    bool new_sample;
  };
  using K = Health::Kind;
  const Step steps[] = {
      {Ms(0), 1000, 1000, K::Up, true},        // the first call records
      {Ms(10000), 1300, 2000, K::Stale, true},  // exactly 300 in and 1000 out over 10 s
      {Ms(10000), 1601, 3000, K::Up, true},     // 301 in: traffic, a new window
      {Ms(10000), 1601, 3999, K::Up, true},     // 999 out is not enough
      {Ms(4000), 1601, 9000, K::Up, false},     // too young to judge: kept
      {Ms(4000), 1601, 9000, K::Up, false},
      {Ms(4000), 1601, 9000, K::Stale, true},   // 12 s after the sample
      {Ms(9999), 10, 20000, K::Up, false},      // falling counter: no growth; 9.999 s is 9 whole seconds
      {Ms(1), 10, 20000, K::Stale, true},
      {Ms(10000), 0, 0, K::Up, true},           // both counters fell
  };
  int i = 0;
  for (const auto& s : steps) {
    clock.advance(s.after);
    const auto before = sample;
    EXPECT_EQ(judge_traffic(sample, clock.now(), s.rx, s.tx).kind(), s.expected) << "step " << i;
    ASSERT_TRUE(sample);
    if (s.new_sample) {
      EXPECT_EQ(sample->at, clock.now()) << "step " << i;
      EXPECT_EQ(sample->rx_bytes, s.rx) << "step " << i;
    } else {
      EXPECT_EQ(sample->at, before->at) << "step " << i;
    }
    ++i;
  }
}

}  // namespace
}  // namespace vr_tunnel::linux::wg
