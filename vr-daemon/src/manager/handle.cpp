// The shell's handle on the manager: requests with their way back, lanes and their turns,
// shutdown.

#include "manager/manager_state.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <vector>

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
  Lane(std::uint32_t of_user, bool goes_first) : user(of_user), first(goes_first) {}

  const std::uint32_t user;
  const bool first;
  // Under the turns' lock:
  std::deque<Msg::Ipc> waiting;
  bool in_round = false;  // among its user's lanes in round
};

class ManagerHandle::Turns : public std::enable_shared_from_this<Turns> {
 public:
  explicit Turns(Inbox inbox) : inbox_(std::move(inbox)) {}

  void submit(const std::shared_ptr<Lane>& lane, Msg::Ipc request) {
    bool queued = false, post = false;
    {
      std::lock_guard lock(mu_);
      if (!ended_) {
        queued = true;
        lane->waiting.push_back(std::move(request));
        if (!lane->in_round) {
          lane->in_round = true;
          auto& lanes = waiting_[lane->user];
          if (lanes.empty()) (lane->first ? first_users_ : users_).push_back(lane->user);
          lanes.push_back(lane);
        }
        post = post_turn_locked();
      }
    }
    // The manager has ended: answered at once.
    if (!queued) std::move(request.reply).send(stopping());
    if (post) post_turn();
  }

  void drop_waiting(Lane& lane) {
    std::deque<Msg::Ipc> dropped;  // answered once the lock is released
    std::lock_guard lock(mu_);
    dropped.swap(lane.waiting);
    if (!lane.in_round) return;
    lane.in_round = false;
    auto& lanes = waiting_[lane.user];
    std::erase_if(lanes, [&](const auto& other) { return other.get() == &lane; });
    if (!lanes.empty()) return;
    waiting_.erase(lane.user);
    std::erase(lane.first ? first_users_ : users_, lane.user);
  }

  // The manager took the turn: the request whose turn it is, and the next turn in the inbox.
  std::optional<Msg::Ipc> take() {
    std::optional<Msg::Ipc> next;
    bool post = false;
    {
      std::lock_guard lock(mu_);
      turn_queued_ = false;
      auto& users = first_users_.empty() ? users_ : first_users_;
      if (!users.empty()) {
        const std::uint32_t user = users.front();
        users.pop_front();
        auto& lanes = waiting_[user];
        auto lane = std::move(lanes.front());
        lanes.pop_front();
        next.emplace(std::move(lane->waiting.front()));
        lane->waiting.pop_front();
        if (!lane->waiting.empty()) {
          lanes.push_back(std::move(lane));
        } else {
          lane->in_round = false;
        }
        if (!lanes.empty()) {
          users.push_back(user);
        } else {
          waiting_.erase(user);
        }
      }
      post = post_turn_locked();
    }
    if (post) post_turn();
    return next;
  }

 private:
  // Whether a turn is to be posted (and is then counted as queued). Requires mu_ held.
  bool post_turn_locked() {
    if (turn_queued_ || waiting_.empty()) return false;
    turn_queued_ = true;
    return true;
  }

  // A manager that has ended answers every waiting request at once, and every later one.
  void post_turn() {
    auto refused = inbox_.send(Msg{Msg::IpcTurn(shared_from_this())});
    if (!refused) return;
    std::get<Msg::IpcTurn>(refused->kind).forget();
    std::vector<Msg::Ipc> stopped;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      for (auto& [user, lanes] : waiting_) {
        for (auto& lane : lanes) {
          lane->in_round = false;
          for (auto& request : lane->waiting) stopped.push_back(std::move(request));
          lane->waiting.clear();
        }
      }
      waiting_.clear();
      first_users_.clear();
      users_.clear();
    }
    for (auto& request : stopped) std::move(request.reply).send(stopping());
  }

  Inbox inbox_;
  std::mutex mu_;
  // Under mu_:
  bool turn_queued_ = false;
  bool ended_ = false;  // the inbox refused a turn: the manager has ended
  // The users with requests waiting, in turn: those that go first, then the others.
  std::deque<std::uint32_t> first_users_, users_;
  // Each such user's lanes with requests waiting, in turn.
  std::map<std::uint32_t, std::deque<std::shared_ptr<Lane>>> waiting_;
};

Msg::IpcTurn::~IpcTurn() {
  if (turns_) (void)take();
}

std::optional<Msg::Ipc> Msg::IpcTurn::take() {
  const auto turns = std::move(turns_);
  if (!turns) return std::nullopt;
  return turns->take();
}

ManagerHandle::ManagerHandle(Inbox inbox, StatusReceiver status)
    : inbox_(std::move(inbox)), status_(std::move(status)), turns_(std::make_shared<Turns>(inbox_)) {}

asio::awaitable<Reply> ManagerHandle::request(vr_core::ipc::Request request) const {
  auto [tx, rx] = vr_core::async::OneShot<Reply>::make();
  if (inbox_.send(Msg{Msg::Ipc{std::move(request), std::move(tx)}})) co_return stopping();
  auto reply = co_await rx.recv();
  if (!reply) co_return dropped();
  co_return std::move(*reply);
}

std::shared_ptr<ManagerHandle::Lane> ManagerHandle::lane(std::uint32_t user, bool first) const {
  return std::make_shared<Lane>(user, first);
}

void ManagerHandle::submit(vr_core::ipc::Request request, ReplyTo reply, const std::shared_ptr<Lane>& lane) const {
  turns_->submit(lane, Msg::Ipc{std::move(request), std::move(reply)});
}

void ManagerHandle::drop_waiting(const std::shared_ptr<Lane>& lane) const { turns_->drop_waiting(*lane); }

asio::awaitable<void> ManagerHandle::shutdown() const {
  auto [tx, rx] = vr_core::async::OneShot<std::monostate>::make();
  if (inbox_.send(Msg{Msg::Shutdown{std::move(tx)}})) co_return;
  (void)co_await rx.recv();
}

}  // namespace vr_daemon::manager
