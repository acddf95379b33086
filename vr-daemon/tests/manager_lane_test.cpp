// Lanes: each connection's requests are taken by the manager in turn by user, root's first.

#include "manager/manager_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vr_daemon::manager {
namespace {

using vr_core::ipc::Request;

// A reply sink that records what it was given.
class Recorder final : public ReplySink {
 public:
  explicit Recorder(std::vector<std::string>& seen) : seen_(seen) {}
  void take(Reply reply) override { seen_.push_back(reply.ok() ? "ok" : reply.error().code); }
  void take_written(std::shared_ptr<const std::string>) override { seen_.push_back("ok"); }

 private:
  std::vector<std::string>& seen_;
};

class Lanes : public ::testing::Test {
 protected:
  Lanes() {
    auto [tx, rx] = Inbox::make();
    inbox_.emplace(std::move(rx));
    status_tx_.emplace(std::move(status.first));
    handle_.emplace(std::move(tx), std::move(status.second));
  }

  // A request that names its lane and number in its "client" field.
  void submit(const std::shared_ptr<ManagerHandle::Lane>& lane, const std::string& name) {
    handle_->submit(Request{Request::Hello{.client = name, .version = "1"}},
                    ReplyTo(std::make_unique<Recorder>(replies_)), lane);
  }

  // Takes up to `n` of the inbox's messages the way the manager does, each taken before the
  // next is looked at, and answers them; the names in the order taken.
  std::vector<std::string> take(std::size_t n = 1000) {
    std::vector<std::string> taken;
    while (taken.size() < n) {
      auto msg = inbox_->try_recv();
      if (!msg) break;
      if (auto name = answer(*msg)) taken.push_back(std::move(*name));
    }
    return taken;
  }

  // Answers the request that a turn gives; its name, none when it gives none.
  std::optional<std::string> answer(Msg& msg) {
    auto ipc = std::get<Msg::IpcTurn>(msg.kind).take();
    if (!ipc) return std::nullopt;
    std::move(ipc->reply).send(Reply(nlohmann::json::object()));
    return std::get<Request::Hello>(ipc->request.command).client;
  }

  decltype(vr_core::async::Watch<vr_core::ipc::Status>::make({})) status =
      vr_core::async::Watch<vr_core::ipc::Status>::make({});
  std::optional<Inbox::Receiver> inbox_;
  std::optional<vr_core::async::Watch<vr_core::ipc::Status>::Sender> status_tx_;
  std::optional<ManagerHandle> handle_;
  std::vector<std::string> replies_;
};

TEST_F(Lanes, RequestsAreTakenInTurnByUserAndRootsFirst) {
  const auto x = handle_->lane(1000, false), y = handle_->lane(1000, false);
  const auto z = handle_->lane(1001, false);
  const auto r = handle_->lane(0, true);
  for (const char* name : {"x1", "x2", "x3"}) submit(x, name);
  submit(y, "y1");
  submit(y, "y2");
  submit(z, "z1");
  submit(z, "z2");
  submit(r, "r1");
  submit(r, "r2");
  EXPECT_EQ(take(), (std::vector<std::string>{"r1", "r2", "x1", "z1", "y1", "z2", "x2", "y2", "x3"}));
  EXPECT_EQ(replies_, std::vector<std::string>(9, "ok"));
}

// However much one user has waiting, another user's request is taken after at most one of it,
// and root's next.
TEST_F(Lanes, ABacklogDelaysAnotherUserByOneRequestAtMost) {
  std::vector<std::shared_ptr<ManagerHandle::Lane>> flood;
  for (int lane = 0; lane < 8; ++lane) {
    flood.push_back(handle_->lane(1000, false));
    for (int i = 0; i < 16; ++i) submit(flood.back(), "flood");
  }
  auto turn = inbox_->try_recv();
  ASSERT_TRUE(turn);
  EXPECT_FALSE(inbox_->try_recv()) << "one turn in the inbox, not one for each request";
  EXPECT_EQ(answer(*turn), "flood");
  submit(handle_->lane(1001, false), "member");
  submit(handle_->lane(0, true), "root");
  EXPECT_EQ(take(3), (std::vector<std::string>{"root", "flood", "member"}));
  EXPECT_EQ(take().size(), 8u * 16 - 2);
}

// A lane's dropped requests are answered "daemon_error" and leave the turns to the others; a
// turn that finds nothing left gives nothing.
TEST_F(Lanes, DroppedRequestsLeaveTheirTurns) {
  const auto shed = handle_->lane(1000, false), kept = handle_->lane(1000, false);
  for (const char* name : {"s1", "s2", "s3"}) submit(shed, name);
  submit(kept, "k1");
  handle_->drop_waiting(shed);
  EXPECT_EQ(replies_, std::vector<std::string>(3, "daemon_error"));
  EXPECT_EQ(take(), std::vector<std::string>{"k1"});
  submit(shed, "s4");
  handle_->drop_waiting(shed);
  EXPECT_EQ(take(), std::vector<std::string>{});
  submit(shed, "s5");
  EXPECT_EQ(take(), std::vector<std::string>{"s5"});
}

TEST_F(Lanes, AManagerThatEndedAnswersStoppingOrDropped) {
  const auto lane = handle_->lane(1000, false);
  submit(lane, "queued in the inbox");
  submit(lane, "waiting in the lane");
  inbox_.reset();  // the manager ends with one request queued
  std::sort(replies_.begin(), replies_.end());
  EXPECT_EQ(replies_, (std::vector<std::string>{"daemon_error", "daemon_stopping"}));
  submit(lane, "after the end");
  EXPECT_EQ(replies_.back(), "daemon_stopping");
}

}  // namespace
}  // namespace vr_daemon::manager
