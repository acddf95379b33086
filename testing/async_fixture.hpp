// A multi-threaded io_context for tests of asynchronous code, with a way to run a coroutine to
// its end from the test thread.
#pragma once

#include "blocking_calls.hpp"
#include "lasting_io_context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace vr_test {

class AsyncTest : public ::testing::Test {
 protected:
  AsyncTest() : work_(io_.get_executor()) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~AsyncTest() override {
    wait_for_blocking_calls();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `op` on a strand of the context and waits (at most 20 s of real time) for its result.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto done = boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(op), boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    return done.get();
  }

  // Outlives the fixture: coroutines here may use the blocking pool (see lasting_io_context).
  boost::asio::io_context& io_ = lasting_io_context(4);

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace vr_test
