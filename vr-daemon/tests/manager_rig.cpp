/*
 * Runs a connection manager on a strand of a shared io_context and lets the test thread drive it
 * one step at a time. `run` spawns each coroutine on that strand and blocks on its future, so
 * manager code never runs at the same time as other manager code or the test. Messages take one
 * path: the inbox, then `next`, then `handle`, which calls `Manager::handle` and then `publish`.
 * Worker events are forwarded into the same inbox by a task made in `start`. Calls go in order:
 * the constructor, optional `write_state` and `script_account`, `start`, then the pumping and
 * request helpers.
 */
#include "manager_rig.hpp"

#include "blocking_calls.hpp"
#include "http.hpp"

#include <unistd.h>

#include <system_error>

namespace vr_daemon::manager::testing {

// Explicit instantiation that pairs with the header's `extern template`, so `run<void>` is
// compiled only here.
template void ManagerRig::run<void>(asio::awaitable<void>);

// The work guard keeps `io_.run()` from returning while the loop is idle, until the destructor
// resets it.
ManagerRig::ManagerRig() : work_(io_.get_executor()), strand_(asio::make_strand(io_)) {
  // VR_TEST_LOG=1 shows the manager's log lines while a test runs.
  if (std::getenv("VR_TEST_LOG")) vr_daemon::init_logging(logs, true);
  // Two loop threads, so only the strand keeps the manager's work in sequence.
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  char pattern[] = "/tmp/vr-manager-XXXXXX";
  dir_ = ::mkdtemp(pattern);
  config_ = DaemonConfig::system();
  config_.state_dir = dir_ / "state";
  config_.update_dir = dir_ / "updates";
  config_.api_base_url = api.base_url();
  // Scripted before `start` because the manager's start-up version check asks for this target.
  api.on("GET", "/app/version", standin::Reply::json(200, std::string(kVersion)));
  // As the daemon does before the manager starts: loading the HTTP library can take longer than
  // the quiet that `drain` waits for, and would otherwise happen inside the first request.
  if (auto curl = vr_core::http::global_init(); !curl) ADD_FAILURE() << curl.error().message();
}

ManagerRig::~ManagerRig() {
  // The inbox receiver goes first, so later sends to the manager find it closed instead of
  // queueing.
  inbox_.reset();
  // The manager is destroyed inside a coroutine on its strand, so its teardown runs on a loop
  // thread.
  if (manager_) run([](std::unique_ptr<Manager> m) -> asio::awaitable<void> { m.reset(); co_return; }(std::move(manager_)));
  // The worker ends once the manager is gone, and the forwarder after it: both finish on a
  // running thread rather than being torn down with the runtime.
  run(vr_core::async::with_timeout(std::chrono::seconds(5), forwarder_.join()));
  // A side task's service call still on the blocking pool (the start-up version check).
  vr_test::wait_for_blocking_calls();
  // The work guard is dropped before `stop` and `join`, otherwise `run()` would not return and
  // `join` would block forever.
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  // Uses the error-code overload, so a failed cleanup never throws from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ManagerRig::write_state(const std::string& name, const std::string& text) {
  std::filesystem::create_directories(config_.state_dir);
  std::ofstream(config_.state_dir / name) << text;
}

void ManagerRig::sign_in_on_disk(std::int64_t service_id) {
  // Device id 5 matches the heartbeat target that `script_account` scripts; the service id
  // defaults to 7 in both.
  write_state("secrets.json", std::string(R"({"token":"tok-1","device_id":5,"customer":)") +
                                  std::string(kCustomer) + "}");
  write_state("settings.json", R"({"service_id":)" + std::to_string(service_id) +
                                   R"(,"last_location_id":"sg-sin"})");
}

void ManagerRig::script_account(std::int64_t service_id) {
  api.on("GET", "/me", standin::Reply::json(200, me_json(service_json(service_id, "active"))));
  api.on("GET", "/locations", standin::Reply::json(200, std::string(kLocations)));
  api.on("POST", "/devices/5/heartbeat",
         standin::Reply::json(200, R"({"ok":true,"next_heartbeat_seconds":300})"));
  api.on("POST", "/connect/report", standin::Reply::json(200, R"({"ok":true})"));
  api.on("GET", "/geoip", standin::Reply::json(200, R"({"ip":"198.51.100.9"})"));
}

void ManagerRig::start() {
  auto [tx, rx] = Inbox::make();
  auto [events_tx, events_rx] = vr_core::async::Mpsc<worker::WorkerEvent>::make();
  // A factory set in `backends` takes precedence; if none is set, the rig's fake factory is used.
  std::shared_ptr<const vr_tunnel::BackendFactory> chosen = backends;
  if (!chosen) chosen = factory;
  ManagerParts parts{config_, chosen, logs, clock, strand_};
  auto created = Manager::create(std::move(parts), tx, std::move(events_tx));
  ASSERT_TRUE(created) << created.error().chain();
  manager_ = std::move(*created);
  // A copy of the sender is kept so `manager_handle` can build handles after start.
  inbox_tx_.emplace(tx);
  inbox_.emplace(std::move(rx));
  forwarder_ = vr_core::async::spawn(
      strand_,
      [](vr_core::async::Mpsc<worker::WorkerEvent>::Receiver events, Inbox::Sender inbox) -> asio::awaitable<void> {
        // Ends when the event stream ends, or when `send` returns a truthy result.
        while (auto event = co_await events.recv()) {
          if (inbox.send(inbox_message(std::move(*event)))) co_return;
        }
      }(std::move(events_rx), tx),
      "test worker event forwarder");
  run([](Manager& m) -> asio::awaitable<void> {
    // Only queues the start-up requests; nothing handles them until the test pumps the inbox.
    m.post_startup_requests();
    co_return;
  }(*manager_));
}

void ManagerRig::handle(Msg msg) {
  run([](Manager& m, Msg msg) -> asio::awaitable<void> {
    (void)co_await m.handle(std::move(msg));
    m.publish();
  }(*manager_, std::move(msg)));
}

// Returns at once, so the test can move the manual clock while the handling is suspended.
std::future<void> ManagerRig::handle_later(Msg msg) {
  return asio::co_spawn(
      strand_,
      [](Manager& m, Msg msg) -> asio::awaitable<void> {
        (void)co_await m.handle(std::move(msg));
        m.publish();
      }(*manager_, std::move(msg)),
      asio::use_future);
}

std::optional<Msg> ManagerRig::next(std::chrono::milliseconds limit) {
  return run([](Inbox::Receiver& inbox, std::chrono::milliseconds limit) -> asio::awaitable<std::optional<Msg>> {
    auto first = co_await vr_core::async::with_timeout(limit, inbox.recv());
    // The outer optional is empty on timeout and the inner one is empty when the inbox is closed;
    // both cases give nullopt.
    if (!first || !*first) co_return std::nullopt;
    co_return std::move(**first);
  }(*inbox_, limit));
}

// Waits at most 200ms per message, so the deadline can be overshot by about that much plus the
// handling time.
bool ManagerRig::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    auto msg = next(200ms);
    if (msg) handle(std::move(*msg));
  }
  return true;
}

// Stops at the first wait of `quiet` in which no message arrives.
void ManagerRig::drain(std::chrono::milliseconds quiet) {
  while (auto msg = next(quiet)) handle(std::move(*msg));
}

Reply ManagerRig::request(vr_core::ipc::Request::Command command) {
  auto [tx, rx] = vr_core::async::OneShot<Reply>::make();
  handle(Msg{Msg::Ipc{vr_core::ipc::Request{std::move(command)}, std::move(tx)}});
  auto reply = run([](vr_core::async::OneShot<Reply>::Receiver& rx) -> asio::awaitable<std::optional<Reply>> {
    auto got = co_await rx.recv();
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  }(rx));
  // An empty reply means the reply sender was dropped without an answer.
  if (!reply) {
    ADD_FAILURE() << "the manager dropped the request";
    return Reply(vr_core::ipc::IpcError{"dropped", "", "", std::nullopt, std::nullopt});
  }
  return std::move(*reply);
}

ManagerHandle ManagerRig::manager_handle() const { return ManagerHandle(*inbox_tx_, manager_->status_receiver()); }

Reply ManagerRig::request_through_handle(vr_core::ipc::Request::Command command, std::chrono::milliseconds limit) {
  auto reply = asio::co_spawn(
      strand_,
      [](ManagerHandle handle, vr_core::ipc::Request request) -> asio::awaitable<std::optional<Reply>> {
        co_return co_await handle.request(std::move(request));
      }(manager_handle(), vr_core::ipc::Request{std::move(command)}),
      asio::use_future);
  // The handle's request lands in the inbox and only moves when it is pumped, so the test thread
  // handles messages until the future is ready.
  const bool answered = pump_until([&] { return reply.wait_for(0s) == std::future_status::ready; }, limit);
  if (!answered) {
    ADD_FAILURE() << "no reply through the manager handle";
    return Reply(vr_core::ipc::IpcError{"no_reply", "", "", std::nullopt, std::nullopt});
  }
  return std::move(*reply.get());
}

void ManagerRig::tick() {
  handle(Msg{Msg::Tick{}});
  (void)manager_->worker_ops().send(worker::Op{worker::Op::Tick{}});
}

// For example, `advance(30s)` moves the clock 30 seconds and then gives exactly one tick, not one
// per elapsed interval.
void ManagerRig::advance(std::chrono::milliseconds d) {
  clock->advance(d);
  tick();
}

vr_core::state::State::Kind ManagerRig::state() const { return manager_->state().kind(); }

vr_core::ipc::Status ManagerRig::published() { return manager_->status_receiver().latest(); }

// Returns copies of the logged requests whose method and target match exactly.
std::vector<standin::Logged> ManagerRig::requests_to(std::string_view method, std::string_view target) const {
  std::vector<standin::Logged> out;
  for (auto& r : api.requests()) {
    if (r.method == method && r.target == target) out.push_back(r);
  }
  return out;
}

}  // namespace vr_daemon::manager::testing
