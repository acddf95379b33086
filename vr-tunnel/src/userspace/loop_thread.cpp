/*
 * Runs the loop on a named thread; join drops the work guard so run returns once idle, then waits.
 */
#include "userspace/loop_thread.hpp"

#include <pthread.h>

namespace vr_tunnel::userspace {

void LoopThread::start() {
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), name_.c_str());
    io_.run();
  });
}

void LoopThread::join() {
  work_.reset();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vr_tunnel::userspace
