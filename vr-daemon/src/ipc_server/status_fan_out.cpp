#include "ipc_server/status_fan_out.hpp"

#include "ipc/message.hpp"

namespace vr_daemon::ipc_server {
namespace {

nlohmann::json status_value(const vr_core::ipc::Status& status) {
  try {
    return vr_core::ipc::to_value(status);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

StatusFanOut::Subscription& StatusFanOut::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    if (fan_out_) fan_out_->remove(id_);
    fan_out_ = std::move(other.fan_out_);
    id_ = other.id_;
  }
  return *this;
}

StatusFanOut::Subscription::~Subscription() {
  if (fan_out_) fan_out_->remove(id_);
}

std::shared_ptr<StatusFanOut> StatusFanOut::start(const boost::asio::any_io_executor& ex,
                                                  StatusReceiver status) {
  std::shared_ptr<StatusFanOut> fan_out(new StatusFanOut(status));
  // The task holds its own receiver (having seen the current version) and only a weak share of
  // the fan-out, so dropping the fan-out ends it.
  fan_out->task_ = vr_core::async::spawn(ex, run(fan_out, std::move(status)), "ipc status fan-out");
  return fan_out;
}

StatusFanOut::~StatusFanOut() { task_.abort(); }

std::shared_ptr<const std::string> StatusFanOut::line_of(StatusReceiver& status) {
  return status.latest_derived<std::string>([](const vr_core::ipc::Status& s) {
    return vr_core::ipc::Message::status_event(status_value(s)).text();
  });
}

boost::asio::awaitable<void> StatusFanOut::run(std::weak_ptr<StatusFanOut> self,
                                               StatusReceiver status) {
  while (co_await status.changed()) {
    const auto fan_out = self.lock();
    if (!fan_out) co_return;
    fan_out->deliver(line_of(status));
  }
  if (const auto fan_out = self.lock()) fan_out->end();
}

StatusFanOut::Subscription StatusFanOut::subscribe(Outbox::Sender out) {
  std::lock_guard lock(mu_);
  auto line = line_of(status_);
  // Once the manager is gone the last status is still given, and nothing follows it.
  if (!out.push(OutLine(line)) || ended_) return {};
  const auto id = next_id_++;
  subscribers_.emplace(id, Subscriber{std::move(out), std::move(line)});
  return Subscription(shared_from_this(), id);
}

void StatusFanOut::deliver(const std::shared_ptr<const std::string>& line) {
  std::lock_guard lock(mu_);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    // A subscriber that joined after this version was published has it already.
    if (it->second.last == line) {
      ++it;
    } else if (it->second.out.push(OutLine(line))) {
      it->second.last = line;
      ++it;
    } else {
      it = subscribers_.erase(it);
    }
  }
}

void StatusFanOut::end() {
  std::lock_guard lock(mu_);
  ended_ = true;
  subscribers_.clear();
}

void StatusFanOut::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  subscribers_.erase(id);
}

}  // namespace vr_daemon::ipc_server
