// A connection manager on a test bench: the scripted fake backend, the service stand-in on
// loopback, a manual clock and a private state folder. The test hands the manager one inbox
// message at a time, so timers of seconds to hours run without waiting. The rig's members are
// compiled once, in manager_rig.cpp: the coroutines and Asio machinery behind them are the bulk
// of a test file's compile time otherwise.
#pragma once

#include "async/blocking.hpp"
#include "async/clock.hpp"
#include "async/mpsc.hpp"
#include "async/race.hpp"
#include "fake.hpp"
#include "logbuf.hpp"
#include "logging.hpp"
#include "manager/manager_state.hpp"
#include "lasting_io_context.hpp"
#include "scoped_logger.hpp"
#include "standin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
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
  // Declared first: tests install the daemon logger into `logs`, and it is put back only after
  // the loop threads below have stopped.
  vr_test::ScopedLogger logger_scope_;

 public:
  ManagerRig();
  ~ManagerRig();

  // Writes a state file before start.
  void write_state(const std::string& name, const std::string& text);
  void sign_in_on_disk(std::int64_t service_id = 7);
  // Scripts the answers a signed-in account with one active service needs.
  void script_account(std::int64_t service_id = 7);

  // Builds the manager (no ticker: the test sends ticks) and queues its start-up requests.
  void start();

  // Runs `op` to the end on the manager's strand. T must be default-constructible.
  template <class T>
  T run(asio::awaitable<T> op);

  // Hands the manager one message and publishes, as the loop does.
  void handle(Msg msg);
  // As `handle`, without waiting: for messages whose handling waits on the manual clock.
  std::future<void> handle_later(Msg msg);
  // The next message in the inbox, waiting in real time; fails the test when none comes.
  std::optional<Msg> next(std::chrono::milliseconds limit = 10s);
  // Handles inbox messages (ticks excluded from waiting) until `done()` holds.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);
  // Handles everything queued now, and what it causes, until the inbox stays quiet for `quiet`.
  void drain(std::chrono::milliseconds quiet = 150ms);

  // Sends one request through the inbox and returns its reply.
  Reply request(vr_core::ipc::Request::Command command);
  // The manager's handle, as `start` gives it to the shell.
  ManagerHandle manager_handle() const;
  // Sends one request the way the IPC server does, through `ManagerHandle::request`, handling
  // inbox messages until the reply is back.
  Reply request_through_handle(vr_core::ipc::Request::Command command, std::chrono::milliseconds limit = 10s);

  // Gives the manager a tick and the worker its own, as the daemon's ticker does.
  void tick();
  // Moves the clock and ticks.
  void advance(std::chrono::milliseconds d);

  vr_core::state::State::Kind state() const;
  vr_core::ipc::Status published();
  Manager& manager() { return *manager_; }
  std::vector<standin::Logged> requests_to(std::string_view method, std::string_view target) const;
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
  // Outlives the rig: the manager's HTTP calls use the blocking pool (see lasting_io_context).
  asio::io_context& io_ = vr_test::lasting_io_context(BOOST_ASIO_CONCURRENCY_HINT_DEFAULT);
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

template <class T>
T ManagerRig::run(asio::awaitable<T> op) {
  return asio::co_spawn(strand_, std::move(op), asio::use_future).get();
}

// Compiled once, in manager_rig.cpp, rather than in every test file.
extern template void ManagerRig::run<void>(asio::awaitable<void>);

// Whether a line, or how many lines, of the rig's recent log contain `text`.
inline bool logged(const ManagerRig& rig, std::string_view text) {
  const auto lines = rig.logs.tail(2000);
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}
inline std::size_t count_logged(const ManagerRig& rig, std::string_view text) {
  const auto lines = rig.logs.tail(2000);
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

}  // namespace vr_daemon::manager::testing
