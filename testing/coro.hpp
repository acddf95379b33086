// Runs a coroutine to its end for a test, on a fresh event loop on the calling thread.
#pragma once

#include "blocking_calls.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vr_test {

template <class T>
T run_coro(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  // The loop ends with the coroutine; a blocking call's hand-over may still be on its way in.
  wait_for_blocking_calls();
  return done.get();
}

}  // namespace vr_test
