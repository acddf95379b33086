// The host changes one tunnel has under way, so that its tear-down can wait for them. A step
// goes on to its end even when its caller is abandoned (unlike a lone `ip` command, net::ip), so a
// cancelled bring-up can still add a rule after the tear-down removed the rules; and a background
// task (the IPv6 probe) can change the routing table at any moment. A tear-down that first calls
// `settle` removes what they added, and nothing of them can land later.
//
//   auto routes = co_await steps.run(net::policy_routes_up(plan));  // survives an abandoned caller
//   steps.start(ex, probe(...), "IPv6 probe");                      // ended by settle
//   co_await steps.settle();                                        // then remove
#pragma once

#include "async/task.hpp"
#include "result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vr_tunnel::linux {

class HostSteps {
 public:
  // Runs `step` as a task of its own that no cancellation reaches and returns its result. A
  // caller abandoned meanwhile leaves the step running for `settle` to await. Any thread.
  template <class T>
  boost::asio::awaitable<vr_core::Result<T>> run(boost::asio::awaitable<vr_core::Result<T>> step) {
    using Out = std::shared_ptr<std::optional<vr_core::Result<T>>>;
    auto out = std::make_shared<std::optional<vr_core::Result<T>>>();
    auto task = vr_core::async::spawn(
        co_await boost::asio::this_coro::executor,
        [](boost::asio::awaitable<vr_core::Result<T>> s, Out o) -> boost::asio::awaitable<void> {
          o->emplace(co_await std::move(s));
        }(std::move(step), out),
        "host step");
    keep(task, steps_);
    co_await task.join();
    if (!*out) co_return vr_core::Error("host step failed");
    co_return std::move(**out);
  }

  // Starts `task`, which `settle` aborts (its waits throw operation_aborted; the steps it
  // started through `run` go on to their end). Any thread.
  void start(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task, std::string name);

  // Aborts the started tasks without waiting for them. A started task that holds these steps
  // keeps them alive, so their owner calls this when it is dropped without a `settle`.
  void abort();

  // Aborts the started tasks and waits until they and every step have ended. Afterwards none of
  // them can touch the host; new ones may be started.
  boost::asio::awaitable<void> settle();

 private:
  void keep(vr_core::async::TaskHandle task, std::vector<vr_core::async::TaskHandle>& where);
  std::vector<vr_core::async::TaskHandle> take(std::vector<vr_core::async::TaskHandle>& where);

  std::mutex mutex_;
  std::vector<vr_core::async::TaskHandle> steps_;    // under mutex_
  std::vector<vr_core::async::TaskHandle> started_;  // under mutex_
};

}  // namespace vr_tunnel::linux
