// What the daemon shell needs of the connection manager: pass it a request and wait for its
// answer, watch its published status, and ask it to stop. The manager's `ManagerHandle`
// implements it; tests put a stub in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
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
class ManagerLink : public std::enable_shared_from_this<ManagerLink> {
 public:
  // A successful answer's data already written as compact JSON text, shared by the answers
  // that carry the same (the published status).
  using WrittenData = std::shared_ptr<const std::string>;
  // Where one answer goes: called once, from any thread (the manager's own, so it must only
  // hand the answer on, never wait).
  using AnswerTo = std::function<void(std::variant<Answer, WrittenData>)>;

  // One client's way in: its requests are passed on without waiting, each answer goes to the
  // function given with its request.
  class Caller {
   public:
    virtual ~Caller() = default;
    virtual void submit(vr_core::ipc::Request request, AnswerTo done) = 0;
    // Drops the requests still waiting for the manager to take them (a client shed for what
    // it holds); they are answered "daemon_error". Thread-safe.
    virtual void drop_waiting() = 0;
  };

  virtual ~ManagerLink() = default;

  // A caller for one connection of `user`, whose requests go before other users' when `first`
  // (root, the daemon's own user). This one gives every request a task of its own on `ex` that
  // waits for `request`, and has none waiting of its own to drop; the real manager's link takes
  // its requests in turn with the other connections' (ManagerHandle::Lane) and answers straight
  // from the manager's task, without a task between.
  virtual std::unique_ptr<Caller> caller(const boost::asio::any_io_executor& ex, std::uint32_t user, bool first);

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
