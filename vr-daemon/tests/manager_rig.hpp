// A connection manager on a test bench: the scripted fake backend, the service stand-in on
// loopback, a manual clock and a private state folder. The test hands the manager one inbox
// message at a time, so timers of seconds to hours run without waiting.
#pragma once

#include "async/blocking.hpp"
#include "async/clock.hpp"
#include "async/mpsc.hpp"
#include "async/race.hpp"
#include "fake.hpp"
#include "logbuf.hpp"
#include "logging.hpp"
#include "manager/manager_state.hpp"
#include "standin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vr_daemon::manager::testing {

namespace asio = boost::asio;
namespace standin = vr_test::standin;
using namespace std::chrono_literals;

// Service answers a signed-in demo account gets.
inline constexpr std::string_view kCustomer =
    R"({"id":3,"name":"Ayu","email":"ayu@example.com","locale":"id"})";
inline std::string service_json(std::int64_t id, std::string_view status) {
  return std::string(R"({"id":)") + std::to_string(id) +
         R"(,"plan":{"id":1,"slug":"basic","name_id":"Dasar","name_en":"Basic","billing_cycle":"monthly"},"status":")" +
         std::string(status) + R"(","expires_at":null,"next_due_date":null,"vpn_username":"u1","wireguard_ready":true})";
}
inline std::string me_json(std::string services) {
  return std::string(R"({"customer":)") + std::string(kCustomer) +
         R"(,"device":{"id":5,"name":"laptop","platform":"linux"},"services":[)" + services + "]}";
}
inline constexpr std::string_view kLocations =
    R"({"locations":[{"id":"sg-sin","country_code":"SG","city":"Singapore","name_id":"Singapura",)"
    R"("name_en":"Singapore","country_name_id":"Singapura","country_name_en":"Singapore",)"
    R"("recommended":true,"online":true,"servers":[{"id":41,"host":"sg1.example.net",)"
    R"("ip":"203.0.113.7","label":"SG 1","online":true}]},{"id":"id-jkt","country_code":"ID",)"
    R"("city":"Jakarta","name_id":"Jakarta","name_en":"Jakarta","country_name_id":"Indonesia",)"
    R"("country_name_en":"Indonesia","recommended":false,"online":true,"servers":[]}]})";
inline constexpr std::string_view kServer =
    R"({"id":41,"host":"sg1.example.net","ip":"203.0.113.7","label":"SG 1","online":true,)"
    R"("location_id":"sg-sin","country_code":"SG"})";
// A valid WireGuard profile (32-byte keys).
inline std::string wireguard_answer(std::string_view extra = "") {
  return std::string(R"({"protocol":"wireguard","server":)") + std::string(kServer) +
         R"(,"profile":{"interface":{"private_key":"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",)"
         R"("address":["10.7.0.2/32"],"dns":["10.7.0.1"],"mtu":1420},"peer":{)"
         R"("public_key":"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=","endpoint":"203.0.113.7:51820",)"
         R"("allowed_ips":["0.0.0.0/0"],"persistent_keepalive":25}})" +
         std::string(extra) + "}";
}
inline std::string ikev2_answer() {
  return std::string(R"({"protocol":"ikev2","server":)") + std::string(kServer) +
         R"(,"profile":{"server_address":"ike.example.net","remote_id":"ike.example.net",)"
         R"("local_id":"u1","username":"u1","password":"p1"}})";
}
inline std::string openvpn_answer() {
  return std::string(R"({"protocol":"openvpn","server":)") + std::string(kServer) +
         R"(,"port":{"protocol":"udp","number":1194},"profile":{"ovpn":"client\nremote a 1194\n",)"
         R"("username":"u","password":"p","fallback":null}})";
}
inline constexpr std::string_view kVersion =
    R"({"platform":"linux","min_version":"0.1.0","latest_version":"0.1.6"})";

class ManagerRig {
 public:
  ManagerRig() : work_(io_.get_executor()), strand_(asio::make_strand(io_)) {
    // VR_TEST_LOG=1 shows the manager's log lines while a test runs.
    if (std::getenv("VR_TEST_LOG")) vr_daemon::init_logging(logs, true);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    char pattern[] = "/tmp/vr-manager-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    config_ = DaemonConfig::system();
    config_.state_dir = dir_ / "state";
    config_.update_dir = dir_ / "updates";
    config_.api_base_url = api.base_url();
    api.on("GET", "/app/version", standin::Reply::json(200, std::string(kVersion)));
  }

  ~ManagerRig() {
    inbox_.reset();
    if (manager_) run([](std::unique_ptr<Manager> m) -> asio::awaitable<void> { m.reset(); co_return; }(std::move(manager_)));
    // The worker ends once the manager is gone, and the forwarder after it: both finish on a
    // running thread rather than being torn down with the runtime.
    run(vr_core::async::with_timeout(std::chrono::seconds(5), forwarder_.join()));
    // A side task's service call still on the blocking pool (the start-up version check) must
    // not complete into a runtime that is gone.
    for (int i = 0; i < 500 && vr_core::async::blocking_pool().in_flight() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes a state file before start.
  void write_state(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(config_.state_dir);
    std::ofstream(config_.state_dir / name) << text;
  }
  void sign_in_on_disk(std::int64_t service_id = 7) {
    write_state("secrets.json", std::string(R"({"token":"tok-1","device_id":5,"customer":)") +
                                    std::string(kCustomer) + "}");
    write_state("settings.json", R"({"service_id":)" + std::to_string(service_id) +
                                     R"(,"last_location_id":"sg-sin"})");
  }
  // Scripts the answers a signed-in account with one active service needs.
  void script_account(std::int64_t service_id = 7) {
    api.on("GET", "/me", standin::Reply::json(200, me_json(service_json(service_id, "active"))));
    api.on("GET", "/locations", standin::Reply::json(200, std::string(kLocations)));
    api.on("POST", "/devices/5/heartbeat",
           standin::Reply::json(200, R"({"ok":true,"next_heartbeat_seconds":300})"));
    api.on("POST", "/connect/report", standin::Reply::json(200, R"({"ok":true})"));
    api.on("GET", "/geoip", standin::Reply::json(200, R"({"ip":"198.51.100.9"})"));
  }

  // Builds the manager (no ticker: the test sends ticks) and queues its start-up requests.
  void start() {
    auto [tx, rx] = Inbox::make();
    auto [events_tx, events_rx] = vr_core::async::Mpsc<worker::WorkerEvent>::make();
    std::shared_ptr<const vr_tunnel::BackendFactory> chosen = backends;
    if (!chosen) chosen = factory;
    ManagerParts parts{config_, chosen, logs, clock, strand_};
    auto created = Manager::create(std::move(parts), tx, std::move(events_tx));
    ASSERT_TRUE(created) << created.error().chain();
    manager_ = std::move(*created);
    inbox_tx_.emplace(tx);
    inbox_.emplace(std::move(rx));
    forwarder_ = vr_core::async::spawn(
        strand_,
        [](vr_core::async::Mpsc<worker::WorkerEvent>::Receiver events, Inbox::Sender inbox) -> asio::awaitable<void> {
          while (auto event = co_await events.recv()) {
            if (inbox.send(Msg{Msg::Worker{std::move(*event)}})) co_return;
          }
        }(std::move(events_rx), tx),
        "test worker event forwarder");
    run([](Manager& m) -> asio::awaitable<void> {
      m.post_startup_requests();
      co_return;
    }(*manager_));
  }

  // Runs `op` to the end on the manager's strand. T must be default-constructible.
  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(strand_, std::move(op), asio::use_future).get();
  }

  // Hands the manager one message and publishes, as the loop does.
  void handle(Msg msg) {
    run([](Manager& m, Msg msg) -> asio::awaitable<void> {
      (void)co_await m.handle(std::move(msg));
      m.publish();
    }(*manager_, std::move(msg)));
  }

  // As `handle`, without waiting: for messages whose handling waits on the manual clock.
  std::future<void> handle_later(Msg msg) {
    return asio::co_spawn(
        strand_,
        [](Manager& m, Msg msg) -> asio::awaitable<void> {
          (void)co_await m.handle(std::move(msg));
          m.publish();
        }(*manager_, std::move(msg)),
        asio::use_future);
  }

  // The next message in the inbox, waiting in real time; fails the test when none comes.
  std::optional<Msg> next(std::chrono::milliseconds limit = 10s) {
    return run([](Inbox::Receiver& inbox, std::chrono::milliseconds limit) -> asio::awaitable<std::optional<Msg>> {
      auto first = co_await vr_core::async::with_timeout(limit, inbox.recv());
      if (!first || !*first) co_return std::nullopt;
      co_return std::move(**first);
    }(*inbox_, limit));
  }

  // Handles inbox messages (ticks excluded from waiting) until `done()` holds.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      auto msg = next(200ms);
      if (msg) handle(std::move(*msg));
    }
    return true;
  }
  // Handles everything queued now, and what it causes, until the inbox stays quiet for `quiet`.
  void drain(std::chrono::milliseconds quiet = 150ms) {
    while (auto msg = next(quiet)) handle(std::move(*msg));
  }

  // Sends one request through the inbox and returns its reply.
  Reply request(vr_core::ipc::Request::Command command) {
    auto [tx, rx] = vr_core::async::OneShot<Reply>::make();
    handle(Msg{Msg::Ipc{vr_core::ipc::Request{std::move(command)}, std::move(tx)}});
    auto reply = run([](vr_core::async::OneShot<Reply>::Receiver& rx) -> asio::awaitable<std::optional<Reply>> {
      auto got = co_await rx.recv();
      if (!got) co_return std::nullopt;
      co_return std::move(*got);
    }(rx));
    if (!reply) {
      ADD_FAILURE() << "the manager dropped the request";
      return Reply(vr_core::ipc::IpcError{"dropped", "", "", std::nullopt, std::nullopt});
    }
    return std::move(*reply);
  }

  // The manager's handle, as `start` gives it to the shell.
  ManagerHandle manager_handle() const { return ManagerHandle(*inbox_tx_, manager_->status_receiver()); }
  // Sends one request the way the IPC server does, through `ManagerHandle::request`, handling
  // inbox messages until the reply is back.
  Reply request_through_handle(vr_core::ipc::Request::Command command, std::chrono::milliseconds limit = 10s) {
    auto reply = asio::co_spawn(
        strand_,
        [](ManagerHandle handle, vr_core::ipc::Request request) -> asio::awaitable<std::optional<Reply>> {
          co_return co_await handle.request(std::move(request));
        }(manager_handle(), vr_core::ipc::Request{std::move(command)}),
        asio::use_future);
    const bool answered = pump_until([&] { return reply.wait_for(0s) == std::future_status::ready; }, limit);
    if (!answered) {
      ADD_FAILURE() << "no reply through the manager handle";
      return Reply(vr_core::ipc::IpcError{"no_reply", "", "", std::nullopt, std::nullopt});
    }
    return std::move(*reply.get());
  }

  void tick() { handle(Msg{Msg::Tick{}}); }
  // Moves the clock and gives the manager a tick.
  void advance(std::chrono::milliseconds d) {
    clock->advance(d);
    tick();
  }

  vr_core::state::State::Kind state() const { return manager_->state().kind(); }
  vr_core::ipc::Status published() { return manager_->status_receiver().latest(); }
  Manager& manager() { return *manager_; }
  std::vector<standin::Logged> requests_to(std::string_view method, std::string_view target) const {
    std::vector<standin::Logged> out;
    for (auto& r : api.requests()) {
      if (r.method == method && r.target == target) out.push_back(r);
    }
    return out;
  }
  const std::filesystem::path& state_dir() const { return config_.state_dir; }
  DaemonConfig& config() { return config_; }

  standin::Server api;
  std::shared_ptr<vr_core::async::ManualClock> clock = std::make_shared<vr_core::async::ManualClock>();
  std::shared_ptr<vr_tunnel::fake::FakeFactory> factory = std::make_shared<vr_tunnel::fake::FakeFactory>(clock);
  vr_tunnel::fake::FakeControl fake = factory->control();
  // A factory of the test's own in place of `factory`, set before start.
  std::shared_ptr<const vr_tunnel::BackendFactory> backends;
  vr_daemon::logbuf::LogBuffer logs;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::vector<std::thread> threads_;
  std::filesystem::path dir_;
  DaemonConfig config_;
  std::unique_ptr<Manager> manager_;
  std::optional<Inbox::Sender> inbox_tx_;
  std::optional<Inbox::Receiver> inbox_;
  vr_core::async::TaskHandle forwarder_;
};

}  // namespace vr_daemon::manager::testing
