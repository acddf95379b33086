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

#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <variant>

namespace vr_core::async {

// The blocking pool, made on first use.
boost::asio::thread_pool& blocking_pool();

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
        asio::post(blocking_pool(), [&fn, stop, handler = std::move(handler)]() mutable {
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
