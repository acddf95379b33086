// Lanes: each connection's requests reach the manager's inbox in turn with the others'.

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

  // Takes the inbox's messages the way the manager does, each taken before the next is looked
  // at, and answers them; the names in the order taken.
  std::vector<std::string> take_all() {
    std::vector<std::string> taken;
    while (auto msg = inbox_->try_recv()) {
      auto& ipc = std::get<Msg::Ipc>(msg->kind);
      ipc.turn.pass();
      taken.push_back(std::get<Request::Hello>(ipc.request.command).client);
      std::move(ipc.reply).send(Reply(nlohmann::json::object()));
    }
    return taken;
  }

  decltype(vr_core::async::Watch<vr_core::ipc::Status>::make({})) status =
      vr_core::async::Watch<vr_core::ipc::Status>::make({});
  std::optional<Inbox::Receiver> inbox_;
  std::optional<vr_core::async::Watch<vr_core::ipc::Status>::Sender> status_tx_;
  std::optional<ManagerHandle> handle_;
  std::vector<std::string> replies_;
};

TEST_F(Lanes, ABurstOnOneLaneDoesNotPutTheOthersBehindAllOfIt) {
  const auto burst = handle_->lane();
  const auto other = handle_->lane();
  const auto third = handle_->lane();
  for (int i = 1; i <= 5; ++i) submit(burst, "a" + std::to_string(i));
  submit(other, "b1");
  submit(other, "b2");
  submit(third, "c1");
  EXPECT_EQ(take_all(), (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3", "a4", "a5"}));
  EXPECT_EQ(replies_, std::vector<std::string>(8, "ok"));
}

TEST_F(Lanes, AManagerThatEndedAnswersStoppingOrDropped) {
  const auto lane = handle_->lane();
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
