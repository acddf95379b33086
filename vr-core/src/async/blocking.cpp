#include "async/blocking.hpp"

#include <system_error>
#include <thread>

namespace vr_core::async {

BlockingPool& blocking_pool() {
  // Never destroyed: a call still running at exit keeps its thread and the pool it returns to.
  static BlockingPool& pool = *new BlockingPool();
  return pool;
}

std::size_t BlockingPool::in_flight() const {
  std::lock_guard lock(mu_);
  return jobs_.size() + (threads_ - idle_);
}

void BlockingPool::post_job(std::unique_ptr<Job> job) {
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  if (threads_ >= kBlockingThreads) return;  // taken by the next thread that is free
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: a running one takes the job later, or, with none, this one now.
    lock.lock();
    if (--threads_ > 0) return;
    auto mine = std::move(jobs_.back());
    jobs_.pop_back();
    lock.unlock();
    mine->run();
  }
}

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    const bool woken = wake_.wait_for(lock, kBlockingIdle, [&] { return !jobs_.empty(); });
    --idle_;
    if (!woken) {
      if (threads_ == 1) continue;  // the last one stays, so the next call starts at once
      --threads_;
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
  }
}

}  // namespace vr_core::async
