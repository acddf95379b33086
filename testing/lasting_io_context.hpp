// An io_context for a test's event loop that is stopped at the end but never destroyed.
//
// The blocking pool (async::run_blocking) resumes a coroutine by posting to the coroutine's
// strand and drops its own copy of that strand a moment later, on the pool's thread. A strand
// must not outlive its context, so a context whose coroutines use the pool has to outlive the
// pool's last hand-over: the daemon keeps its stopped runtime for the same reason. The contexts
// stay reachable until the test process exits.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace vr_test {

inline boost::asio::io_context& lasting_io_context(int concurrency_hint) {
  static std::mutex mutex;
  static auto& kept = *new std::vector<std::unique_ptr<boost::asio::io_context>>();
  std::lock_guard lock(mutex);
  kept.push_back(std::make_unique<boost::asio::io_context>(concurrency_hint));
  return *kept.back();
}

}  // namespace vr_test
