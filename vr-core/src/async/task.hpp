// Spawning tasks and aborting them.
//
//   TaskHandle h = async::spawn(ex, run_ticker(...), "ticker");
//   h.abort();                 // terminal cancellation, delivered on the task's strand
//   co_await h.join();         // until it has ended, however it ended
//
// Every task gets a strand of its own. An exception escaping a task is logged at ERROR with the
// task's name (an abort's operation_aborted only at DEBUG); nothing is dropped silently.
// Dropping a handle leaves the task running.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace vr_core::async {

namespace detail {
struct TaskState;
}

class TaskHandle {
 public:
  TaskHandle() = default;  // refers to no task: abort does nothing, join returns at once

  // Asks the task to stop: its current and later waits throw operation_aborted. The signal is
  // emitted on the task's own strand; after the task ended this does nothing. Any thread.
  void abort() const;
  // True once the task has ended.
  bool finished() const;
  // Waits until the task has ended. Cancellation throws operation_aborted.
  boost::asio::awaitable<void> join() const;

 private:
  friend TaskHandle spawn(const boost::asio::any_io_executor&, boost::asio::awaitable<void>, std::string);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on a new strand of `ex`. `name` appears in the log when the task fails.
TaskHandle spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task, std::string name);

}  // namespace vr_core::async
