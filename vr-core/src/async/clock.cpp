/*
 * Implements the process's clock over steady and system time with Asio timers, and the test clock
 * whose shared State holds both times plus a multiset of pending sleep deadlines. Sleeps register
 * a deadline, then park until advance moves monotonic time past it. Test threads block on
 * sleepers_changed until enough sleeps have registered.
 */
#include "async/clock.hpp"

#include "async/park.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <condition_variable>
#include <iterator>
#include <set>

namespace vr_core::async {

namespace asio = boost::asio;

std::int64_t Clock::unix_seconds() const {
  // Floor rather than truncation, so a time before 1970 such as -1.5 s gives -2, not -1.
  return std::chrono::floor<std::chrono::seconds>(unix_now().time_since_epoch()).count();
}

asio::awaitable<void> Clock::sleep(Duration d) const { co_await sleep_until(now() + d); }

namespace {

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  UnixTime unix_now() const override { return std::chrono::system_clock::now(); }
  asio::awaitable<void> sleep_until(TimePoint deadline) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<const Clock> real_clock() {
  // One instance for the whole process, built on the first call and shared by every caller.
  static const auto clock = std::make_shared<const RealClock>();
  return clock;
}

struct ManualClock::State : detail::Parking {
  TimePoint now{std::chrono::hours(1)};
  UnixTime unix_now;
  // A multiset, because several sleeps may share a deadline; each sleep erases only its own entry
  // through the saved iterator.
  std::multiset<TimePoint> deadlines;  // of the sleeps in progress
  mutable std::condition_variable_any sleepers_changed;

  // Requires `mu` held.
  std::size_t waiting() const {
    // Counts only deadlines strictly later than now. With now at 1 h and deadlines {1 h, 1 h 5 s},
    // only the second counts.
    return static_cast<std::size_t>(std::distance(deadlines.upper_bound(now), deadlines.end()));
  }
};

ManualClock::ManualClock(UnixTime unix_start) : state_(std::make_shared<State>()) {
  state_->unix_now = unix_start;
}

ManualClock::~ManualClock() = default;

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

Clock::UnixTime ManualClock::unix_now() const {
  std::lock_guard lock(state_->mu);
  return state_->unix_now;
}

asio::awaitable<void> ManualClock::sleep_until(TimePoint deadline) const {
  auto state = state_;
  std::multiset<TimePoint>::iterator entry;
  {
    std::lock_guard lock(state->mu);
    entry = state->deadlines.insert(deadline);
    // Lets a test blocked in wait_for_sleepers see the new sleep as soon as it registers.
    state->sleepers_changed.notify_all();
  }
  // Removes the deadline however the coroutine ends, whether it completes, is cancelled or its
  // frame is destroyed, so a finished sleep is no longer counted.
  struct Leave {
    State& state;
    std::multiset<TimePoint>::iterator entry;
    ~Leave() {
      std::lock_guard lock(state.mu);
      state.deadlines.erase(entry);
    }
  } leave{*state, entry};
  co_await state->park_until([&] { return state->now >= deadline; });
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(state_->mu);
  state_->now += d;
  state_->unix_now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  // Wakes parked sleeps so each rechecks its deadline against the new time.
  state_->notify();
}

void ManualClock::set_unix_now(UnixTime t) {
  std::lock_guard lock(state_->mu);
  // Nothing is woken, because sleeps wait on monotonic time only.
  state_->unix_now = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(state_->mu);
  return state_->sleepers_changed.wait_for(lock, real_limit, [&] { return state_->waiting() >= n; });
}

}  // namespace vr_core::async
