// An event loop on its own threads for tests whose coroutines wait on real peers, made inside a
// test once its sandbox is set up; `run` waits on the test's thread for one coroutine.
#pragma once

#include "blocking_calls.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace vr_test {

class EventLoop {
 public:
  explicit EventLoop(int threads = 2) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  // Waits for the blocking calls in flight, then lets aborted tasks unwind: the loop ends by
  // itself once no work is left, and is stopped after `kUnwind` when a task still waits.
  ~EventLoop() {
    wait_for_blocking_calls();
    work_.reset();
    const auto deadline = std::chrono::steady_clock::now() + kUnwind;
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  boost::asio::io_context& io() { return io_; }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future).get();
  }

 private:
  static constexpr std::chrono::seconds kUnwind{2};
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
};

}  // namespace vr_test
