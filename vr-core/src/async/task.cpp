/*
 * Runs each spawned coroutine on a strand of its own, paired with a shared TaskState that holds
 * the cancellation signal and a finished flag. The completion handler logs how the task ended,
 * then sets finished under `mu` and calls notify, which wakes every join parked on that flag.
 * abort posts to the task's strand and emits terminal cancellation there unless the task has
 * already finished. The state is shared by the handles, the completion handler and any posted
 * abort, so it lives as long as the longest of them.
 */
#include "async/task.hpp"

#include "async/park.hpp"
#include "log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace vr_core::async {
namespace {
constexpr std::string_view kLogTarget = "vr_core::async";
}

namespace asio = boost::asio;

namespace detail {

struct TaskState : Parking {
  TaskState(asio::strand<asio::any_io_executor> s, std::string n) : strand(std::move(s)), name(std::move(n)) {}
  asio::strand<asio::any_io_executor> strand;
  std::string name;
  asio::cancellation_signal signal;  // touched only on `strand`
  bool finished = false;             // under `mu`
};

}  // namespace detail

namespace {

// A null pointer means the task returned normally and is not logged; operation_aborted, the usual
// outcome of abort, goes to DEBUG and every other exception to ERROR.
void log_end(const std::string& name, std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      VR_DEBUG("task {} aborted", name);
    } else {
      VR_ERROR("task {} failed: {}", name, e.what());
    }
  } catch (const std::exception& e) {
    VR_ERROR("task {} failed: {}", name, e.what());
  } catch (...) {
    VR_ERROR("task {} failed with a non-standard exception", name);
  }
}

}  // namespace

TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
  auto state = std::make_shared<detail::TaskState>(asio::make_strand(ex), std::move(name));
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr failure) {
                   log_end(state->name, failure);
                   std::lock_guard lock(state->mu);
                   state->finished = true;
                   state->notify();
                 }));
  return TaskHandle(std::move(state));
}

void TaskHandle::abort() const {
  if (!state_) return;
  // Posted rather than emitted here because the signal may only be touched on the strand, while
  // abort may be called from any thread.
  asio::post(state_->strand, [state = state_] {
    {
      std::lock_guard lock(state->mu);
      // Once the handler has set finished, the task has ended, so emitting after that would do
      // nothing useful.
      if (state->finished) return;
    }
    state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->finished;
}

asio::awaitable<void> TaskHandle::join() const {
  if (!state_) co_return;
  // A copy kept in the coroutine frame, so the state, and the flag the condition refers to, stay
  // alive even if the handle is destroyed during the wait.
  auto state = state_;
  co_await state->park_until([&] { return state->finished; });
}

}  // namespace vr_core::async
