/*
 * Adapts the manager's handle to the ManagerLink interface and supplies the callers through which
 * connections submit requests. Manager replies become Answers through to_answer. A lane caller
 * delivers them directly through an AnswerSink, while the base class's default caller spawns one
 * task per request that awaits request(). HandleLink forwards request, status and shutdown to the
 * handle and hands out lane callers. link_to builds it inside a shared_ptr, which the default
 * caller's shared_from_this needs.
 */
#include "manager_link.hpp"

#include "async/task.hpp"
#include "manager.hpp"

namespace vr_daemon {
namespace {

// A successful reply's data becomes the value and any other reply's error becomes the error; both
// are moved out of the reply, which is taken by value.
Answer to_answer(manager::Reply reply) {
  if (reply.ok()) return Answer(boost::system::in_place_value, std::move(reply.data()));
  return Answer(boost::system::in_place_error, std::move(reply.error()));
}

// Each request in a task of its own that waits for its answer.
class TaskCaller final : public ManagerLink::Caller {
 public:
  TaskCaller(std::shared_ptr<ManagerLink> link, boost::asio::any_io_executor ex)
      : link_(std::move(link)), ex_(std::move(ex)) {}

  void submit(vr_core::ipc::Request request, ManagerLink::AnswerTo done) override {
    // The coroutine lambda captures nothing and takes the link, request and callback as
    // parameters, so they live in its frame after the temporary lambda is gone; the link's share
    // keeps it alive until done runs.
    vr_core::async::spawn(
        ex_,
        [](std::shared_ptr<ManagerLink> link, vr_core::ipc::Request request,
           ManagerLink::AnswerTo done) -> boost::asio::awaitable<void> {
          done(co_await link->request(std::move(request)));
        }(link_, std::move(request), std::move(done)),
        "ipc request");
  }

  void drop_waiting() override {}

 private:
  std::shared_ptr<ManagerLink> link_;
  boost::asio::any_io_executor ex_;
};

// The answer handed on from the manager's task.
class AnswerSink final : public manager::ReplySink {
 public:
  explicit AnswerSink(ManagerLink::AnswerTo done) : done_(std::move(done)) {}
  void take(manager::Reply reply) override { done_(to_answer(std::move(reply))); }
  // Pre-written text is passed on as WrittenData without being parsed into an Answer.
  void take_written(std::shared_ptr<const std::string> data) override { done_(std::move(data)); }

 private:
  ManagerLink::AnswerTo done_;
};

// A connection's lane to the real manager.
class LaneCaller final : public ManagerLink::Caller {
 public:
  // lane_ is initialised from handle_, so handle_ must stay declared before it.
  LaneCaller(manager::ManagerHandle handle, std::uint32_t user, bool first)
      : handle_(std::move(handle)), lane_(handle_.lane(user, first)) {}

  void submit(vr_core::ipc::Request request, ManagerLink::AnswerTo done) override {
    handle_.submit(std::move(request), manager::ReplyTo(std::make_unique<AnswerSink>(std::move(done))), lane_);
  }

  void drop_waiting() override { handle_.drop_waiting(lane_); }

 private:
  manager::ManagerHandle handle_;
  std::shared_ptr<manager::ManagerHandle::Lane> lane_;
};

// The shell's view of the real manager.
class HandleLink final : public ManagerLink {
 public:
  explicit HandleLink(manager::ManagerHandle handle) : handle_(std::move(handle)) {}

  // The executor is unused: answers come straight from the manager's task through an AnswerSink.
  std::unique_ptr<Caller> caller(const boost::asio::any_io_executor&, std::uint32_t user, bool first) override {
    return std::make_unique<LaneCaller>(handle_, user, first);
  }

  boost::asio::awaitable<Answer> request(vr_core::ipc::Request request) override {
    co_return to_answer(co_await handle_.request(std::move(request)));
  }

  vr_core::async::Watch<vr_core::ipc::Status>::Receiver status() override { return handle_.status(); }

  boost::asio::awaitable<void> shutdown() override { co_await handle_.shutdown(); }

 private:
  manager::ManagerHandle handle_;
};

}  // namespace

std::unique_ptr<ManagerLink::Caller> ManagerLink::caller(const boost::asio::any_io_executor& ex, std::uint32_t,
                                                         bool) {
  // The link outlives the caller's tasks: each holds a share of it.
  return std::make_unique<TaskCaller>(std::shared_ptr<ManagerLink>(shared_from_this()), ex);
}

std::shared_ptr<ManagerLink> link_to(manager::ManagerHandle handle) {
  return std::make_shared<HandleLink>(std::move(handle));
}

}  // namespace vr_daemon
