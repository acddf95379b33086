// The shell's handle on the manager: requests with their way back, lanes, shutdown.

#include "manager/manager_state.hpp"

#include <deque>
#include <mutex>

namespace vr_daemon::manager {
namespace {

namespace asio = boost::asio;

vr_core::ipc::IpcError stopping() {
  return ipc_err("daemon_stopping", "Layanan latar sedang berhenti.", "The background service is stopping.");
}

vr_core::ipc::IpcError dropped() { return ipc_err("daemon_error", "Kesalahan internal.", "Internal error."); }

}  // namespace

ReplyTo::~ReplyTo() {
  // A channel's receiver learns of the drop by itself; a sink is told.
  if (auto* sink = std::get_if<std::unique_ptr<ReplySink>>(&to_); sink && *sink) (*sink)->take(dropped());
}

void ReplyTo::send(Reply reply) && {
  if (auto* channel = std::get_if<vr_core::async::OneShot<Reply>::Sender>(&to_)) {
    (void)std::move(*channel).send(std::move(reply));
    return;
  }
  auto sink = std::move(std::get<std::unique_ptr<ReplySink>>(to_));
  if (sink) sink->take(std::move(reply));
}

bool ReplyTo::takes_written() const {
  const auto* sink = std::get_if<std::unique_ptr<ReplySink>>(&to_);
  return sink && *sink;
}

void ReplyTo::send_written(std::shared_ptr<const std::string> data) && {
  auto sink = std::move(std::get<std::unique_ptr<ReplySink>>(to_));
  sink->take_written(std::move(data));
}

class ManagerHandle::Lane {
 public:
  explicit Lane(Inbox inbox) : inbox_(std::move(inbox)) {}

  // Queues the request behind the lane's waiting ones, or posts it when none is in the inbox.
  void submit(Msg::Ipc request, const std::shared_ptr<Lane>& self) {
    {
      std::lock_guard lock(mu_);
      if (in_inbox_) {
        waiting_.push_back(std::move(request));
        return;
      }
      in_inbox_ = true;
    }
    request.turn = LaneTurn(self);
    post(std::move(request));
  }

  // The lane's request in the inbox was taken or dropped: the next one goes in.
  void pass(const std::shared_ptr<Lane>& self) {
    std::optional<Msg::Ipc> next;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        in_inbox_ = false;
        return;
      }
      next.emplace(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    next->turn = LaneTurn(self);
    post(std::move(*next));
  }

 private:
  // A manager that has ended answers at once; what it dropped passes the turn on by itself.
  void post(Msg::Ipc request) {
    if (auto back = inbox_.send(Msg{std::move(request)})) {
      auto& refused = std::get<Msg::Ipc>(back->kind);
      std::move(refused.reply).send(stopping());
    }
  }

  Inbox inbox_;
  std::mutex mu_;
  bool in_inbox_ = false;           // under mu_
  std::deque<Msg::Ipc> waiting_;    // under mu_
};

void LaneTurn::pass() {
  if (auto lane = std::move(lane_)) lane->pass(lane);
}

ManagerHandle::ManagerHandle(Inbox inbox, StatusReceiver status)
    : inbox_(std::move(inbox)), status_(std::move(status)) {}

asio::awaitable<Reply> ManagerHandle::request(vr_core::ipc::Request request) const {
  auto [tx, rx] = vr_core::async::OneShot<Reply>::make();
  if (inbox_.send(Msg{Msg::Ipc{std::move(request), std::move(tx)}})) co_return stopping();
  auto reply = co_await rx.recv();
  if (!reply) co_return dropped();
  co_return std::move(*reply);
}

std::shared_ptr<ManagerHandle::Lane> ManagerHandle::lane() const { return std::make_shared<Lane>(inbox_); }

void ManagerHandle::submit(vr_core::ipc::Request request, ReplyTo reply, const std::shared_ptr<Lane>& lane) const {
  lane->submit(Msg::Ipc{std::move(request), std::move(reply)}, lane);
}

asio::awaitable<void> ManagerHandle::shutdown() const {
  auto [tx, rx] = vr_core::async::OneShot<std::monostate>::make();
  if (inbox_.send(Msg{Msg::Shutdown{std::move(tx)}})) co_return;
  (void)co_await rx.recv();
}

}  // namespace vr_daemon::manager
