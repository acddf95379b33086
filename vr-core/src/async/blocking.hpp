// run_blocking: runs a blocking call (file I/O, a libcurl transfer) on the process's blocking
// pool and resumes the coroutine on its own executor with the result.
//
//   auto bytes = co_await async::run_blocking([&] { return read_file(path); });
//   auto reply = co_await async::run_blocking([&](std::stop_token stop) { return transfer(stop); });
//
// `fn` may take a std::stop_token: cancelling the awaiting coroutine requests a stop, and `fn`
// decides how soon it returns. The coroutine always waits for `fn` to return, so references
// into its frame stay valid. An exception thrown by `fn` is rethrown in the coroutine.
#pragma once

#include "async/park.hpp"


#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <variant>

namespace vr_core::async {

// The blocking pool: a thread for each blocking call at once, up to kBlockingThreads; threads
// are started when a call finds none idle and all but one end after kBlockingIdle without work,
// so an idle daemon keeps one. Made on first use; any thread may post.
inline constexpr std::size_t kBlockingThreads = 16;
inline constexpr std::chrono::seconds kBlockingIdle{10};

class BlockingPool {
 public:
  // One call to run on a pool thread.
  class Job {
   public:
    virtual ~Job() = default;
    virtual void run() = 0;
  };

  // Calls queued or running now.
  std::size_t in_flight() const;

  template <class F>
  void post(F f) {
    struct Of final : Job {
      explicit Of(F g) : f(std::move(g)) {}
      void run() override { f(); }
      F f;
    };
    post_job(std::make_unique<Of>(std::move(f)));
  }

 private:
  void post_job(std::unique_ptr<Job> job);
  void work();

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> jobs_;  // under mu_
  std::size_t threads_ = 0;                // under mu_
  std::size_t idle_ = 0;                   // under mu_
};

BlockingPool& blocking_pool();

namespace detail {

template <class F>
auto call_with_stop(F& fn, std::stop_token stop) {
  if constexpr (std::is_invocable_v<F&, std::stop_token>) {
    return fn(std::move(stop));
  } else {
    return fn();
  }
}

template <class F>
using BlockingResult = decltype(call_with_stop(std::declval<F&>(), std::stop_token{}));

}  // namespace detail

template <class F>
boost::asio::awaitable<detail::BlockingResult<F>> run_blocking(F fn) {
  namespace asio = boost::asio;
  using R = detail::BlockingResult<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto out = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::optional<Stored>)>(
      [&fn](auto handler) {
        auto stop = std::make_shared<std::stop_source>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([stop](asio::cancellation_type) { stop->request_stop(); });
        }
        blocking_pool().post([&fn, stop, handler = std::move(handler)]() mutable {
          std::exception_ptr failure;
          std::optional<Stored> result;
          try {
            if constexpr (std::is_void_v<R>) {
              detail::call_with_stop(fn, stop->get_token());
              result.emplace();
            } else {
              result.emplace(detail::call_with_stop(fn, stop->get_token()));
            }
          } catch (...) {
            failure = std::current_exception();
          }
          detail::complete_later(std::move(handler), failure, std::move(result));
        });
      },
      asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace vr_core::async
