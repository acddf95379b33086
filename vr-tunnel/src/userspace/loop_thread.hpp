// An event loop with a thread of its own: what is spawned on `executor()` before `start` runs
// on that thread. The thread runs until `join` (or the destructor) lets it end, once the loop
// is out of work (every task on it has ended), and waits for that; so nothing on the loop
// outlives the object, and a thread never ends unjoined while its owner still lives: a tunnel
// whose tasks ended with its link (taken by a forced stop's clean-up) keeps its threads until
// it is dropped, or until the process ends.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <thread>

namespace vr_tunnel::userspace {

class LoopThread {
 public:
  // `name`: the thread's name as the system shows it (15 bytes at most).
  explicit LoopThread(std::string name) : io_(1), work_(io_.get_executor()), name_(std::move(name)) {}
  ~LoopThread() { join(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  void start();
  // Lets the thread end once the loop is out of work and waits for that; at once when it was
  // never started or has been joined.
  void join();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::string name_;
  std::thread thread_;
};

}  // namespace vr_tunnel::userspace
