// Waits for the blocking pool's calls in flight, for a test's event loop about to stop.
//
// A call on the pool (async::run_blocking) ends by posting its coroutine's completion to the
// coroutine's executor from the pool's thread, and drops its copy of that executor after. An
// event loop stopped and destroyed meanwhile is posted into after its end. Every test loop that
// runs coroutines therefore calls this while its threads still run, before it stops; the
// coroutines resumed by those last completions then end on them as well.
#pragma once

#include "async/blocking.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vr_test {

inline void wait_for_blocking_calls(std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (vr_core::async::blocking_pool().in_flight() > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "a blocking call still runs after " << limit.count() << " s";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace vr_test
