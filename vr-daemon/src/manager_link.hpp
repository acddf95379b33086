// What the daemon shell needs of the connection manager: pass it a request and wait for its
// answer, watch its published status, and ask it to stop. The manager's `ManagerHandle`
// implements it; tests put a stub in its place.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/watch.hpp"
#include "ipc/message.hpp"
#include "ipc/request.hpp"
#include "ipc/status.hpp"
#include "result.hpp"

namespace vr_daemon {

// The manager's answer to one request: the reply's data, or the error the app is shown.
using Answer = vr_core::Result<nlohmann::json, vr_core::ipc::IpcError>;

// Shared by the accept loop, every connection, request task and status push; every call may
// come from any thread at the same time.
class ManagerLink {
 public:
  virtual ~ManagerLink() = default;

  // Hands the request to the manager and waits, without a time limit, for its answer. Once
  // the manager has ended the answer is a "daemon_stopping" error; a request it dropped
  // unanswered gets "daemon_error".
  virtual boost::asio::awaitable<Answer> request(vr_core::ipc::Request request) = 0;

  // A new receiver of the published status, which has seen the current version. Its
  // `changed()` ends with false once the manager is gone.
  virtual vr_core::async::Watch<vr_core::ipc::Status>::Receiver status() = 0;

  // Sends the manager its shutdown message and waits for the acknowledgement; returns at once
  // when the manager has already ended. The caller bounds the wait.
  virtual boost::asio::awaitable<void> shutdown() = 0;
};

namespace manager {
class ManagerHandle;
}

// The link to a started manager.
std::shared_ptr<ManagerLink> link_to(manager::ManagerHandle handle);

}  // namespace vr_daemon
