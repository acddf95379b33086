// race and with_timeout: wait for the first of two operations.
//
//   auto first = co_await async::race(rx.recv(), clock.sleep(5s));
//   if (first.index() == 0) ...               // the other one was cancelled and has finished
//   auto got = co_await async::with_timeout(*clock, 10s, api.me());   // nullopt: timed out
//
// Both branches run on the caller's executor (its strand). The first to finish wins, whether it
// returned or threw; the loser is cancelled and awaited before race returns. A winner's
// exception is rethrown. When both are ready at once either may win. A void operation's value is
// std::monostate.
#pragma once

#include "async/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vr_core::async {

template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// Boxes the result so that it need not be default-constructible inside the parallel group.
template <class T>
boost::asio::awaitable<std::optional<ValueOf<T>>> boxed(boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}

}  // namespace detail

template <class A, class B>
boost::asio::awaitable<std::variant<ValueOf<A>, ValueOf<B>>> race(boost::asio::awaitable<A> a,
                                                                   boost::asio::awaitable<B> b) {
  namespace asio = boost::asio;
  using Out = std::variant<ValueOf<A>, ValueOf<B>>;
  auto ex = co_await asio::this_coro::executor;
  auto [order, a_failure, a_value, b_failure, b_value] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::boxed(std::move(a)), asio::deferred),
          asio::co_spawn(ex, detail::boxed(std::move(b)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (a_failure) std::rethrow_exception(a_failure);
    co_return Out(std::in_place_index<0>, std::move(*a_value));
  }
  if (b_failure) std::rethrow_exception(b_failure);
  co_return Out(std::in_place_index<1>, std::move(*b_value));
}

// The operation's value, or nullopt when `limit` by `clock` passed first (the operation is then
// cancelled and finished).
template <class T>
boost::asio::awaitable<std::optional<ValueOf<T>>> with_timeout(const Clock& clock, Clock::Duration limit,
                                                               boost::asio::awaitable<T> op) {
  auto first = co_await race(std::move(op), clock.sleep(limit));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// The same on the process's real clock.
template <class T>
boost::asio::awaitable<std::optional<ValueOf<T>>> with_timeout(Clock::Duration limit, boost::asio::awaitable<T> op) {
  co_return co_await with_timeout(*real_clock(), limit, std::move(op));
}

}  // namespace vr_core::async
