// The connection manager's task state. One task owns a `Manager` and takes no locks: every
// input arrives as one `Msg` in its inbox and is handled to the end before the next.
#pragma once

#include "api.hpp"
#include "async/clock.hpp"
#include "async/mpsc.hpp"
#include "async/oneshot.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"
#include "ipc/message.hpp"
#include "ipc/request.hpp"
#include "ipc/status.hpp"
#include "logbuf.hpp"
#include "manager.hpp"
#include "models/account.hpp"
#include "models/app_version.hpp"
#include "models/connect.hpp"
#include "models/locations.hpp"
#include "settings.hpp"
#include "state.hpp"
#include "tunnel.hpp"
#include "update.hpp"
#include "worker.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vr_daemon::manager {

using Instant = vr_core::async::Clock::TimePoint;
using vr_core::api::ApiClient;
using vr_core::api::ApiError;

// One inbox message.
struct Msg {
  struct Ipc {
    vr_core::ipc::Request request;
    ReplyTo reply;
  };
  // The IPC clients' turn (ManagerHandle::Turns): taken, it gives the request whose turn it is
  // and puts the next turn in the inbox while requests wait. Dropped untaken (the manager ended
  // with it queued), the request it would have given is dropped, answered "daemon_error".
  class IpcTurn {
   public:
    explicit IpcTurn(std::shared_ptr<ManagerHandle::Turns> turns) : turns_(std::move(turns)) {}
    IpcTurn(IpcTurn&&) noexcept = default;
    IpcTurn& operator=(IpcTurn&& other) noexcept {
      if (this != &other) {
        IpcTurn replaced(std::move(*this));
        turns_ = std::move(other.turns_);
      }
      return *this;
    }
    ~IpcTurn();

    // The request; none when its lane dropped what waited. Once only.
    std::optional<Ipc> take();
    // For a turn that never reached the inbox: it gives and drops nothing.
    void forget() { turns_.reset(); }

   private:
    std::shared_ptr<ManagerHandle::Turns> turns_;
  };
  struct ConnectReply {
    vr_core::Result<std::unique_ptr<vr_core::models::ConnectResponse>, ApiError> result;
    std::uint64_t seq = 0;
  };
  struct Worker {
    worker::WorkerEvent event;
  };
  struct TunnelChecked {
    std::uint64_t seq = 0;
    bool ok = false;
    std::optional<std::string> public_ip;
  };
  struct PublicIp {
    std::uint64_t seq = 0;
    std::optional<std::string> ip;
  };
  // The worker's scheduled health look at the tunnel of attempt `seq`.
  struct Health {
    std::uint64_t seq = 0;
    vr_tunnel::Health health;
  };
  struct ApiReachable {
    std::uint64_t seq = 0;
    bool reachable = false;
  };
  struct DnsLeak {
    bool elsewhere = false;
  };
  // Results of calls made with the device token carry the credentials they were made with, so
  // that an answer for an earlier sign-in is recognised and dropped.
  struct Heartbeat {
    std::optional<std::int64_t> service_id;
    std::uint64_t credentials = 0;
    vr_core::Result<vr_core::models::HeartbeatResponse, ApiError> result;
  };
  struct Me {
    std::uint64_t credentials = 0;
    vr_core::Result<vr_core::models::Me, ApiError> result;
  };
  struct ApiFailed {
    std::uint64_t credentials = 0;
    ApiError error;
  };
  struct Version {
    vr_core::Result<vr_core::models::AppVersion, ApiError> result;
  };
  struct DownloadProgress {
    std::optional<std::uint64_t> total;
    std::uint64_t id = 0;
    std::uint64_t received = 0;
  };
  struct DownloadDone {
    std::uint64_t id = 0;
    vr_core::Result<std::filesystem::path, vr_core::update::UpdateError> result;
  };
  struct Tick {};
  struct Shutdown {
    vr_core::async::OneShot<std::monostate>::Sender ack;
  };

  std::variant<Ipc, IpcTurn, ConnectReply, Worker, TunnelChecked, PublicIp, Health, ApiReachable, DnsLeak,
               Heartbeat, Me, ApiFailed, Version, DownloadProgress, DownloadDone, Tick, Shutdown>
      kind;
};

using Inbox = vr_core::async::Mpsc<Msg>;

// The inbox message a worker event becomes: a health look its own, the rest as they are.
Msg inbox_message(worker::WorkerEvent event);

// A report of how one attempt ended.
struct ReportRecord {
  std::optional<double> seconds;
  std::optional<std::int64_t> service_id;
  std::int64_t server_id = 0;
  vr_core::models::Protocol protocol = vr_core::models::Protocol::Wireguard;
  vr_core::models::Outcome outcome = vr_core::models::Outcome::Ok;
};

// An action postponed until the tunnel stop in progress is reported.
struct Deferred {
  struct Connect {};
  struct Report {
    ReportRecord record;
  };
  std::variant<Connect, Report> kind;
};

struct Attempt {
  std::uint64_t seq = 0;
  std::int64_t service_id = 0;
  Instant started;
  std::unique_ptr<vr_core::models::ConnectResponse> answer;
};

// The tunnel heartbeats are about.
struct HeartbeatSession {
  std::int64_t server_id = 0;
  std::int64_t service_id = 0;
  vr_core::models::Protocol protocol = vr_core::models::Protocol::Wireguard;
};

// Everything the manager task needs from outside, so tests can build one directly.
struct ManagerParts {
  DaemonConfig config;
  std::shared_ptr<const vr_tunnel::BackendFactory> factory;
  vr_daemon::logbuf::LogBuffer logs;
  std::shared_ptr<const vr_core::async::Clock> clock;
  boost::asio::any_io_executor executor;
};

class Manager {
 public:
  // Loads the state files, builds the client, starts the worker (its events go to `inbox`),
  // and publishes the first status. Spawns nothing else: `start` adds the ticker, the
  // forwarder and the task running `run`; tests drive `handle` themselves.
  static vr_core::Result<std::unique_ptr<Manager>> create(ManagerParts parts, Inbox::Sender inbox,
                                                          worker::EventSender worker_events);

  // The inbox loop: one message at a time, each that may change the state followed by a
  // publish; ends after shutdown.
  boost::asio::awaitable<void> run(Inbox::Receiver inbox);

  // Handles one message completely (no publish). Returns false for the shutdown message,
  // after the shutdown is done.
  boost::asio::awaitable<bool> handle(Msg msg);
  // A "status" request whose answer may be the published status's text is answered with it,
  // and true returned; anything else is left for `handle`.
  bool answered_from_published(Msg& msg);
  // An IPC turn becomes the request it gives; false when it gives none.
  static bool take_turn(Msg& msg);

  // Derives the status values and publishes the status when it changed.
  void publish();

  // The start-up work after the first publish: the version check and, for a signed-in device,
  // the account, locations and connect-on-start requests, posted to the inbox.
  void post_startup_requests();

  vr_core::async::Watch<vr_core::ipc::Status>::Receiver status_receiver() const {
    return status_tx_.subscribe();
  }
  // Where the ticker sends the worker its ticks (worker.hpp).
  const worker::OpSender& worker_ops() const { return ops_; }
  const vr_core::state::State& state() const { return state_; }
  const vr_core::ipc::Status& working_status() const { return status_; }

 private:
  Manager(ManagerParts parts, Inbox::Sender inbox, ApiClient api, worker::OpSender ops);

  // --- state machine execution
  void fire(vr_core::state::Event event);
  void run_effect(vr_core::state::Effect effect, const vr_core::state::Event& event);
  void enter_state(const vr_core::state::State& old, bool had_stop_tunnel);
  void start_tunnel();
  void stop_tunnel();
  // Forgets the heartbeat session and its schedule; the service is told the connection ended
  // when there was a session.
  void end_session();
  ReportRecord report_record(vr_core::models::Outcome outcome) const;
  void report_after_stop(vr_core::models::Outcome outcome);
  void on_failed_while_warming_up();
  bool warmup_window_open() const;
  void clear_warmup_retry();

  // --- connect attempts
  // Why a connect cannot be made now (signed out, update required, no service), if it cannot.
  std::optional<vr_core::ipc::IpcError> connect_refusal() const;
  std::optional<vr_core::ipc::IpcError> begin_connect(std::optional<std::string> location,
                                                      bool automatic);
  void request_connect();
  void on_connect_reply(Msg::ConnectReply reply);
  void on_api_failure(const ApiError& error);
  void unauthorized();
  void forget_warmup();

  // --- monitoring
  void on_worker(worker::WorkerEvent event);
  void on_tunnel_up(vr_tunnel::UpInfo info, const std::string& backend);
  void on_health(Msg::Health msg);
  void on_tunnel_checked(Msg::TunnelChecked msg);
  void on_api_reachable(Msg::ApiReachable msg);
  void on_dns_leak(Msg::DnsLeak msg);
  void start_dns_check(Instant now);

  // --- heartbeats, reports, disconnect
  void heartbeat(vr_core::models::HeartbeatBody body);
  void send_report(const ReportRecord& record);
  void on_heartbeat(Msg::Heartbeat msg);
  void on_service_ended(std::optional<std::int64_t> service_id, const ApiError& error);
  boost::asio::awaitable<void> disconnect_now();

  // --- timers
  void on_tick();

  // --- IPC requests
  boost::asio::awaitable<Reply> ipc(vr_core::ipc::Request request);
  boost::asio::awaitable<Reply> ipc_verify(vr_core::ipc::Request::Verify request);
  boost::asio::awaitable<Reply> ipc_logout();
  boost::asio::awaitable<Reply> ipc_select_service(std::int64_t id);
  Reply ipc_connect(std::optional<std::string> location_id);
  nlohmann::json account_reply() const;

  // --- account and locations
  boost::asio::awaitable<std::optional<vr_core::ipc::IpcError>> load_account();
  void check_account();
  void apply_me(vr_core::models::Me me);
  void refresh_selected_service();
  boost::asio::awaitable<std::optional<vr_core::ipc::IpcError>> load_locations();
  void load_locations_cache();

  // --- settings and sign-out
  vr_core::ipc::UiSettings ui_settings() const;
  // Applies the patch once it is saved; false when the save failed, and then nothing changed.
  bool apply_settings(vr_core::ipc::SettingsPatch patch);
  // Write the file of the current values, or of the values given; a failure is logged and false
  // returned.
  bool save_settings() const { return save_settings(settings_); }
  bool save_settings(const vr_core::settings::DaemonSettings& settings) const;
  bool save_secrets() const { return save_secrets(secrets_); }
  bool save_secrets(const vr_core::settings::DaemonSecrets& secrets) const;
  void clear_token();
  vr_core::models::Locale locale() const;
  bool signed_in() const;

  // --- version check and update download
  void check_version();
  void on_version(Msg::Version msg);
  // The start-up connect, once the first version answer (or its failure) is in.
  void connect_on_start();
  void apply_version(const vr_core::models::AppVersion& version);
  Reply start_download(std::optional<std::string> label);
  void on_download_progress(const Msg::DownloadProgress& msg);
  void on_download_done(Msg::DownloadDone msg);
  void abandon_download();

  // --- helpers
  Instant now() const { return clock_->now(); }
  std::int64_t unix_now() const;
  void send_op(worker::Op op) { (void)ops_.send(std::move(op)); }
  // The "status" reply's data: the published status as compact JSON text.
  std::shared_ptr<const std::string> status_text();
  void post(Msg msg) const { (void)inbox_.send(std::move(msg)); }
  // Starts a side task on the manager's executor.
  void spawn(boost::asio::awaitable<void> task, std::string name) const;

  DaemonConfig config_;
  std::shared_ptr<const vr_tunnel::BackendFactory> factory_;
  std::shared_ptr<const vr_core::async::Clock> clock_;
  boost::asio::any_io_executor executor_;
  ApiClient api_;
  vr_core::settings::DaemonSecrets secrets_;
  vr_core::settings::DaemonSettings settings_;
  // Raised whenever the device credentials change, so late answers for old ones are dropped.
  std::uint64_t credentials_ = 1;

  vr_core::ipc::Status status_;
  vr_core::async::Watch<vr_core::ipc::Status>::Sender status_tx_;
  std::shared_ptr<const std::string> status_text_;  // the published status as JSON text, once made
  Inbox::Sender inbox_;
  worker::OpSender ops_;
  std::optional<worker::CancelFlag::Sender> cancel_;
  vr_daemon::logbuf::LogBuffer logs_;

  std::vector<vr_core::models::Location> locations_;
  std::optional<std::string> locations_etag_;
  std::vector<vr_core::models::Service> services_;
  std::optional<vr_core::models::Service> selected_service_;

  // connection
  vr_core::state::State state_ = vr_core::state::State::disconnected();
  std::optional<Attempt> attempt_;
  std::uint64_t attempt_seq_ = 0;
  std::uint32_t attempt_count_ = 0;
  vr_core::models::ProtocolSet excluded_;
  vr_core::models::ProtocolSet excluded_forever_;
  std::optional<std::string> target_location_;
  std::optional<std::string> queued_connect_;
  // A queued connect refused when its turn came, shown in the status until the app acts again.
  std::optional<vr_core::ipc::IpcError> refused_connect_;
  // The start-up connect's location, held until the first version answer is in.
  std::optional<std::string> startup_connect_;
  std::optional<ApiError> connect_error_;
  std::vector<Deferred> deferred_;
  std::optional<HeartbeatSession> session_;
  bool stop_pending_ = false;

  // deadlines
  std::optional<Instant> next_heartbeat_;
  std::optional<Instant> stop_deadline_;
  std::optional<std::string> warmup_announced_;
  std::optional<Instant> warmup_window_end_;
  std::optional<std::int64_t> warmup_deadline_unix_;
  bool warming_up_ = false;
  std::optional<Instant> warmup_retry_at_;
  std::optional<Instant> last_dns_check_;
  bool dns_check_in_flight_ = false;
  Instant last_account_check_;

  // versions and updates
  std::string app_version_text_;
  std::optional<vr_core::models::AppVersion> app_version_;
  bool version_check_in_flight_ = false;
  Instant next_version_check_;
  std::optional<Instant> last_version_answer_;
  std::uint64_t download_id_ = 0;
  vr_core::async::TaskHandle download_task_;
  bool download_running_ = false;
};

}  // namespace vr_daemon::manager
