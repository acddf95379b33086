// The connection manager as the daemon shell sees it: its configuration, the handle through
// which requests reach it and its status is watched, and the builders of reply errors.
#pragma once

#include "async/mpsc.hpp"
#include "async/oneshot.hpp"
#include "async/watch.hpp"
#include "ipc/message.hpp"
#include "ipc/request.hpp"
#include "ipc/status.hpp"
#include "logbuf.hpp"
#include "result.hpp"
#include "update.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <variant>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vr_core::api {
class ApiError;
}
namespace vr_core::async {
class Clock;
}
namespace vr_tunnel {
class BackendFactory;
}

namespace vr_daemon::manager {

using Seconds = std::chrono::seconds;
using Millis = std::chrono::milliseconds;

// The daemon's configuration: built from the environment by `system()`, then changed by the
// shell's command-line options before it is moved into `start`.
struct DaemonConfig {
  std::filesystem::path state_dir;
  std::filesystem::path socket_path;
  std::optional<std::string> api_base_url;
  std::optional<std::string> socket_group;
  std::filesystem::path update_dir;
  Millis tick{500};
  Seconds version_check_interval{21600};
  Seconds heartbeat_min{30};
  Seconds warmup_retry_delay{45};
  Seconds warmup_max{600};
  Seconds dns_check_interval{10};
  bool allow_http = false;

  // VR_STATE_DIR, VR_SOCKET, VR_UPDATE_DIR and VR_API_BASE_URL over the built-in defaults.
  static DaemonConfig system();
};

// What a request gives the app: the reply's data, or its error.
class Reply {
 public:
  // Only a JSON value itself is data: nothing else converts into a reply by accident.
  template <class J>
    requires std::same_as<std::remove_cvref_t<J>, nlohmann::json>
  Reply(J&& data) : value_(std::in_place_index<0>, std::forward<J>(data)) {}
  Reply(vr_core::ipc::IpcError error) : value_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return value_.index() == 0; }
  const nlohmann::json& data() const { return std::get<0>(value_); }
  const vr_core::ipc::IpcError& error() const { return std::get<1>(value_); }
  nlohmann::json& data() { return std::get<0>(value_); }
  vr_core::ipc::IpcError& error() { return std::get<1>(value_); }

 private:
  std::variant<nlohmann::json, vr_core::ipc::IpcError> value_;
};

struct Msg;

// Takes the reply to a request that no task waits for. Called once, on the manager's own task,
// so it only hands the reply on (queues it); it never waits.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void take(Reply reply) = 0;
  // A successful reply whose data is already compact JSON text, shared with other replies.
  virtual void take_written(std::shared_ptr<const std::string> data) = 0;
};

// Where the reply to one request goes: a one-shot channel that a waiting task reads, or a sink.
// Dropped without a reply (the manager ended with the request still queued), it answers
// "daemon_error" either way.
class ReplyTo {
 public:
  ReplyTo(vr_core::async::OneShot<Reply>::Sender channel) : to_(std::move(channel)) {}
  explicit ReplyTo(std::unique_ptr<ReplySink> sink) : to_(std::move(sink)) {}
  ReplyTo(ReplyTo&&) noexcept = default;
  ReplyTo& operator=(ReplyTo&&) noexcept = default;
  ~ReplyTo();

  // Delivers the reply; a channel whose receiver is gone drops it.
  void send(Reply reply) &&;
  // True for a sink, which also takes data already written as JSON text (`send_written`).
  bool takes_written() const;
  void send_written(std::shared_ptr<const std::string> data) &&;

 private:
  std::variant<vr_core::async::OneShot<Reply>::Sender, std::unique_ptr<ReplySink>> to_;
};

// The shell's way to the manager: cheap to copy; every copy reaches the same manager.
class ManagerHandle {
 public:
  using Inbox = vr_core::async::Mpsc<Msg>::Sender;
  using StatusReceiver = vr_core::async::Watch<vr_core::ipc::Status>::Receiver;

  // One client's requests (an IPC connection's). The manager takes the waiting requests of all
  // lanes in turn by user: those of the users marked first (root, the daemon's own user) before
  // any other's, then one of each other user with requests waiting in round, and within a user
  // one of each of its lanes in round. Only one turn waits in the inbox at a time and the request
  // it gives is chosen when the manager takes it, so a request of a user with nothing else
  // waiting is taken after at most one request of every other user (a first user's, after the
  // one being handled), however many requests the others have waiting. Thread-safe.
  class Lane;
  // The lanes' waiting requests and their turns in the inbox.
  class Turns;

  ManagerHandle(Inbox inbox, StatusReceiver status);

  // Passes one request to the manager and waits for its reply, without a time limit. A
  // stopped manager answers "daemon_stopping"; one that drops the request, "daemon_error".
  boost::asio::awaitable<Reply> request(vr_core::ipc::Request request) const;

  // A new lane for one client of `user`, whose requests go first when `first`.
  std::shared_ptr<Lane> lane(std::uint32_t user, bool first) const;
  // Passes one request to the manager through `lane` without waiting; the reply goes to
  // `reply`, "daemon_stopping" at once when the manager has ended.
  void submit(vr_core::ipc::Request request, ReplyTo reply, const std::shared_ptr<Lane>& lane) const;
  // Drops the lane's requests that the manager has not taken yet; they are answered
  // "daemon_error". For a client shed for what it holds.
  void drop_waiting(const std::shared_ptr<Lane>& lane) const;

  // Asks the manager to stop (tunnel down, last heartbeat) and waits until it has; returns at
  // once when it has already ended. The shell bounds this wait itself.
  boost::asio::awaitable<void> shutdown() const;

  // A receiver of the published status that has seen the current version.
  StatusReceiver status() const { return status_; }

 private:
  Inbox inbox_;
  StatusReceiver status_;
  std::shared_ptr<Turns> turns_;
};

// Starts the manager and its tasks on `ex`: loads the state files, builds the API client,
// starts the tunnel worker, the ticker and the manager task. Must run inside the runtime.
// Fails when the state folder cannot be made or the API client cannot be built.
vr_core::Result<ManagerHandle> start(DaemonConfig config,
                                     std::shared_ptr<const vr_tunnel::BackendFactory> factory,
                                     vr_daemon::logbuf::LogBuffer logs,
                                     const boost::asio::any_io_executor& ex,
                                     std::shared_ptr<const vr_core::async::Clock> clock = nullptr);

// The builders of reply errors.
vr_core::ipc::IpcError ipc_err(std::string_view code, std::string_view message_id,
                               std::string_view message_en);
// Both texts of a translation key.
vr_core::ipc::IpcError i18n_err(std::string_view code, std::string_view key);
// A failed service call: "upstream" for a transport failure, else the service's own error.
vr_core::ipc::IpcError api_ipc_err(const vr_core::api::ApiError& error);
// A failed update download or a package that cannot be downloaded.
vr_core::ipc::IpcError update_ipc_err(vr_core::update::UpdateError::Kind kind);

// The device record sent at sign-in: the machine's product name (first 64 characters), and
// the host name ("Komputer" when there is none).
std::optional<std::string> device_model();
std::string hostname();

}  // namespace vr_daemon::manager
