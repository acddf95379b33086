#include "linux/host_steps.hpp"

#include <algorithm>
#include <utility>

namespace vr_tunnel::linux {

void HostSteps::start(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task, std::string name) {
  keep(vr_core::async::spawn(ex, std::move(task), std::move(name)), started_);
}

void HostSteps::abort() {
  for (const auto& task : take(started_)) task.abort();
}

boost::asio::awaitable<void> HostSteps::settle() {
  // The started tasks first: one may start a step until it has ended.
  const auto started = take(started_);
  for (const auto& task : started) task.abort();
  for (const auto& task : started) co_await task.join();
  for (const auto& step : take(steps_)) co_await step.join();
}

void HostSteps::keep(vr_core::async::TaskHandle task, std::vector<vr_core::async::TaskHandle>& where) {
  const std::lock_guard lock(mutex_);
  // Ended ones go, so that a long tunnel does not pile up handles.
  std::erase_if(where, [](const vr_core::async::TaskHandle& t) { return t.finished(); });
  where.push_back(std::move(task));
}

std::vector<vr_core::async::TaskHandle> HostSteps::take(std::vector<vr_core::async::TaskHandle>& where) {
  const std::lock_guard lock(mutex_);
  return std::exchange(where, {});
}

}  // namespace vr_tunnel::linux
