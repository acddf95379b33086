// Internal to the runtime kit: coroutines parked on a shared state until a condition holds.
// Every primitive of the kit (queue, one-shot, watch, manual clock, task join) is a mutex-guarded
// state plus one of these; a waiter is completed on its own executor, never inline.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <iterator>
#include <list>
#include <type_traits>
#include <utility>

namespace vr_core::async::detail {

namespace asio = boost::asio;

// Queues the completion on the handler's associated executor. The handler's cancellation slot
// is cleared there, on the executor that also emits into it (a task's strand), so clearing never
// races with a cancellation being delivered.
//
// Deferred, not posted: sent from a runtime thread, the waiter runs on that same thread once the
// sender's handler returns, instead of waking another thread for every hop (a request goes
// reader -> manager, and on to the writer when the app is behind; each wake-up costs far more
// than the work). Idle threads still take queued work when there is more than one thread's
// worth.
//
// The sender counts as work of the executor's loop until it returns: one on another thread
// (the blocking pool, the child reaper) still signals the loop's wake-up after the completion
// is queued, and a loop that ran out of work meanwhile would end and be destroyed under it.
// The tracked executor is the only copy held here, and it releases the strand state it refers
// to before the work count, so nothing of the loop is touched once the count is down.
//
// A task's strand is deferred to as itself, not through the type-erased executor around it:
// that one would make (and allocate) a new type-erased executor for the deferral's properties
// at every hand-over.
template <class Handler, class... Args>
void complete_later(Handler handler, Args... args) {
  auto ex = asio::get_associated_executor(handler);
  auto resume = [handler = std::move(handler), ... args = std::move(args)]() mutable {
    asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(std::move(args)...);
  };
  if constexpr (std::is_same_v<decltype(ex), asio::any_io_executor>) {
    if (const auto* strand = ex.template target<asio::strand<asio::any_io_executor>>()) {
      const auto working = asio::prefer(*strand, asio::execution::outstanding_work.tracked);
      asio::defer(working, std::move(resume));
      return;
    }
  }
  const auto working = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  asio::defer(working, std::move(resume));
}

using Resume = asio::any_completion_handler<void(boost::system::error_code)>;

// A coroutine parked on a shared state.
struct Waiter {
  std::uint64_t id;
  Resume resume;  // posts the coroutine's completion (see complete_later)
  std::function<bool()> ready;
  boost::system::error_code result;  // what it is resumed with, once due
};

// The lock of a shared state. Waiters that became due while it was held are resumed as it is
// released, never under it: a runtime that is shutting down destroys a posted completion at
// once, and the task destroyed with it may release channel ends that take this lock again.
class ParkingMutex {
 public:
  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() {
    std::list<Waiter> due;
    due.splice(due.end(), due_);
    mutex_.unlock();
    for (auto& waiter : due) std::move(waiter.resume)(waiter.result);
  }

 private:
  friend class Parking;
  std::mutex mutex_;
  // A list: Asio 1.81's any_completion_handler cannot be move-assigned (it recurses), so
  // waiters are only ever spliced between lists, never moved.
  std::list<Waiter> due_;
};

// A shared state that coroutines wait on. Derived states keep their fields under `mu`; every
// change that may satisfy a waiter is followed by `notify()` with `mu` still held.
class Parking : public std::enable_shared_from_this<Parking> {
 public:
  virtual ~Parking() = default;

  // Suspends the calling coroutine until `ready()` holds. `ready` is evaluated with `mu` held,
  // now and after each `notify()`, and must stay valid while the coroutine waits (a lambda
  // over the coroutine's own frame is fine). Cancellation of the wait throws
  // boost::system::system_error(operation_aborted), as every Asio operation does.
  template <class Ready>
  asio::awaitable<void> park_until(Ready ready) {
    {
      std::lock_guard lock(mu);
      if (ready()) co_return;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [this, &ready](auto handler) { park(std::move(handler), std::function<bool()>(std::ref(ready))); },
        asio::use_awaitable);
  }

  // Makes every parked waiter whose condition now holds due: it is resumed when `mu` is
  // released. Requires `mu` held.
  void notify() {
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      const auto next = std::next(it);
      if (it->ready()) mu.due_.splice(mu.due_.end(), waiters_, it);
      it = next;
    }
  }

  mutable ParkingMutex mu;

 private:
  template <class H>
  void park(H handler, std::function<bool()> ready) {
    std::lock_guard lock(mu);
    const std::uint64_t id = next_id_++;
    const bool already = ready();
    if (!already) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        slot.assign([self = shared_from_this(), id](asio::cancellation_type) { self->cancel(id); });
      }
    }
    Resume resume([handler = std::move(handler)](boost::system::error_code ec) mutable {
      complete_later(std::move(handler), ec);
    });
    auto& list = already ? mu.due_ : waiters_;
    list.push_back(Waiter{id, std::move(resume), std::move(ready), {}});
  }

  void cancel(std::uint64_t id) {
    std::lock_guard lock(mu);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        it->result = asio::error::operation_aborted;
        mu.due_.splice(mu.due_.end(), waiters_, it);
        return;
      }
    }
  }

  std::list<Waiter> waiters_;
  std::uint64_t next_id_ = 0;
};

}  // namespace vr_core::async::detail
