#include "manager_link.hpp"

#include "manager.hpp"

namespace vr_daemon {
namespace {

// The shell's view of the real manager.
class HandleLink final : public ManagerLink {
 public:
  explicit HandleLink(manager::ManagerHandle handle) : handle_(std::move(handle)) {}

  boost::asio::awaitable<Answer> request(vr_core::ipc::Request request) override {
    auto reply = co_await handle_.request(std::move(request));
    if (reply.ok()) co_return Answer(boost::system::in_place_value, std::move(reply.data()));
    co_return Answer(boost::system::in_place_error, std::move(reply.error()));
  }

  vr_core::async::Watch<vr_core::ipc::Status>::Receiver status() override { return handle_.status(); }

  boost::asio::awaitable<void> shutdown() override { co_await handle_.shutdown(); }

 private:
  manager::ManagerHandle handle_;
};

}  // namespace

std::shared_ptr<ManagerLink> link_to(manager::ManagerHandle handle) {
  return std::make_shared<HandleLink>(std::move(handle));
}

}  // namespace vr_daemon
