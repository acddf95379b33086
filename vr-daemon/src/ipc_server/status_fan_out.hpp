// The status events of every subscribed IPC connection. One task waits for the manager's
// published status; at each change it makes the event line once and queues that one text, by
// reference, to every subscriber's outgoing queue. So a change costs one wake-up and one
// conversion however many apps listen. The text goes on each subscriber's socket at once
// from this task, or through that connection's writer when the app is behind.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "async/task.hpp"
#include "async/watch.hpp"
#include "ipc/status.hpp"
#include "ipc_server/outbox.hpp"

namespace vr_daemon::ipc_server {

class StatusFanOut : public std::enable_shared_from_this<StatusFanOut> {
  struct Subscriber {
    Outbox::Sender out;
    std::shared_ptr<const std::string> last;  // the line it was given last
  };

 public:
  using StatusReceiver = vr_core::async::Watch<vr_core::ipc::Status>::Receiver;

  // A subscriber's place; dropping it ends its events (and releases its queue's sender).
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    // Ends the events this one held, then takes over `other`'s.
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

   private:
    friend class StatusFanOut;
    Subscription(std::shared_ptr<StatusFanOut> fan_out, std::uint64_t id)
        : fan_out_(std::move(fan_out)), id_(id) {}
    std::shared_ptr<StatusFanOut> fan_out_;
    std::uint64_t id_ = 0;
  };

  // Starts the waiting task on `ex`. It ends, and every subscriber's events with it, once the
  // manager's status channel is gone or the fan-out is dropped.
  static std::shared_ptr<StatusFanOut> start(const boost::asio::any_io_executor& ex,
                                             StatusReceiver status);
  ~StatusFanOut();

  // Queues the current status to `out` at once, then each later one (only the latest, when
  // several came while the task was busy) until the subscription is dropped, the queue refuses
  // a line or the status channel ends. A subscriber's queue sender is released when its events
  // end.
  Subscription subscribe(Outbox::Sender out);

  StatusFanOut(const StatusFanOut&) = delete;
  StatusFanOut& operator=(const StatusFanOut&) = delete;

 private:
  explicit StatusFanOut(StatusReceiver status) : status_(std::move(status)) {}

  static boost::asio::awaitable<void> run(std::weak_ptr<StatusFanOut> self, StatusReceiver status);
  // The current event line, made once per published status and shared by every receiver.
  static std::shared_ptr<const std::string> line_of(StatusReceiver& status);
  // Queues `line` to each subscriber that has not had it; drops those that refuse it.
  void deliver(const std::shared_ptr<const std::string>& line);
  void end();
  void remove(std::uint64_t id);

  std::mutex mu_;
  StatusReceiver status_;  // under mu_: where a new subscriber's first line comes from
  std::map<std::uint64_t, Subscriber> subscribers_;  // under mu_
  std::uint64_t next_id_ = 1;                         // under mu_
  bool ended_ = false;                                // under mu_: the status channel is gone
  vr_core::async::TaskHandle task_;
};

}  // namespace vr_daemon::ipc_server
