// Clock: the time source every timer of the daemon goes through, so that tests can run waits of
// seconds to hours instantly.
//
// `now()` is monotonic (deadlines, time-outs); `unix_now()` is wall time (values shown to users,
// service deadlines). `real_clock()` is the process's clock; `ManualClock` stands still until a
// test advances it, and its sleeps complete only then.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vr_core::async {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using UnixTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;
  virtual UnixTime unix_now() const = 0;
  // Whole seconds since 1970-01-01 UTC, rounded down.
  std::int64_t unix_seconds() const;

  // Completes at or after `deadline` by this clock; at once when it has passed. Cancellation
  // throws operation_aborted. The clock must outlive the wait.
  virtual boost::asio::awaitable<void> sleep_until(TimePoint deadline) const = 0;
  boost::asio::awaitable<void> sleep(Duration d) const;
};

// The process's clock: steady_clock, system_clock and Asio timers.
std::shared_ptr<const Clock> real_clock();

// A clock for tests. Time moves only by `advance`, which completes every sleep that is due.
// Thread-safe.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary monotonic point and at `unix_start` wall time.
  explicit ManualClock(UnixTime unix_start = UnixTime(std::chrono::seconds(1'800'000'000)));
  ~ManualClock() override;

  TimePoint now() const override;
  UnixTime unix_now() const override;
  boost::asio::awaitable<void> sleep_until(TimePoint deadline) const override;

  // Moves both clocks forward by `d` and wakes the sleeps that are due then.
  void advance(Duration d);
  // Moves wall time alone (a clock step), without waking anything.
  void set_unix_now(UnixTime t);

  // Sleeps in progress whose deadline has not come yet.
  std::size_t sleepers() const;
  // Blocks the calling (test) thread until at least `n` sleeps wait for a future deadline, or `real_limit` of real time
  // has passed; tells which. Lets a test advance only once a task has reached its timer.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vr_core::async
