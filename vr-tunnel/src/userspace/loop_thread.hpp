// An event loop with a thread of its own: what is spawned on `executor()` before `start` runs
// on that thread. The thread ends when the loop runs out of work (every task on it has ended)
// and is joined by `join` or the destructor, so nothing on the loop outlives the object.
#pragma once

#include <boost/asio/io_context.hpp>

#include <string>
#include <thread>

namespace vr_tunnel::userspace {

class LoopThread {
 public:
  // `name`: the thread's name as the system shows it (15 bytes at most).
  explicit LoopThread(std::string name) : io_(1), name_(std::move(name)) {}
  ~LoopThread() { join(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  void start();
  // Waits for the thread to end; at once when it was never started or has been joined.
  void join();

 private:
  boost::asio::io_context io_;
  std::string name_;
  std::thread thread_;
};

}  // namespace vr_tunnel::userspace
