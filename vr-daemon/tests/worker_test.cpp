// The tunnel worker on its own: operations against the scripted fake backend (through a
// tracing factory), timed by a manual clock on a multi-threaded context.

#include "worker.hpp"

#include "async/clock.hpp"
#include "async/race.hpp"
#include "blocking_calls.hpp"
#include "fake.hpp"
#include "logbuf.hpp"
#include "logging.hpp"
#include "scoped_logger.hpp"
#include "tracing_backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vr_daemon::worker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vr_core::async::OneShot;
using vr_tunnel::Health;
using vr_tunnel::Protocol;
using vr_tunnel::UpError;
using vr_tunnel::fake::Outcome;
using vr_daemon::testing::TracingFactory;

class WorkerTest : public ::testing::Test {
  // Declared first: put back after the loop threads have stopped.
  vr_test::ScopedLogger logger_scope_;

 protected:
  WorkerTest() : work_(io_.get_executor()) {
    vr_daemon::init_logging(logs_, false);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto [tx, rx] = vr_core::async::Mpsc<WorkerEvent>::make();
    events_.emplace(std::move(rx));
    ops_.emplace(spawn(asio::make_strand(io_), factory_, std::move(tx), clock_));
  }

  ~WorkerTest() override {
    // The worker brings any tunnel down and ends; advancing finishes any fake wait it is in.
    ops_.reset();
    flags_.clear();
    for (int i = 0; i < 100 && !ended(); ++i) clock_->advance(24h);
    vr_test::wait_for_blocking_calls();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> op) {
    return asio::co_spawn(asio::make_strand(io_), std::move(op), asio::use_future);
  }

  void send(Op op) { ASSERT_FALSE(ops_->send(std::move(op))) << "the worker is gone"; }

  static Op up(std::uint64_t seq, Protocol protocol, CancelFlag::Receiver cancel) {
    auto config = [&]() -> vr_tunnel::TunnelConfig {
      switch (protocol) {
        case Protocol::Wireguard: return vr_tunnel::WireguardSettings{};
        case Protocol::Ikev2: return vr_tunnel::Ikev2Settings{"ike.example", "ike.example", "u1", "u1", "p1"};
        case Protocol::Openvpn: break;
      }
      return vr_tunnel::OpenvpnSettings{"client\nremote a 1194\n", "u", "p", std::nullopt};
    }();
    return Op{Op::Up{protocol, seq, std::make_unique<vr_tunnel::TunnelConfig>(std::move(config)),
                     std::move(cancel)}};
  }
  // An up whose cancel flag nobody touches until the test ends.
  Op up(std::uint64_t seq, Protocol protocol = Protocol::Wireguard) {
    auto [tx, rx] = CancelFlag::make(false);
    flags_.push_back(std::move(tx));
    return up(seq, protocol, std::move(rx));
  }

  // Sends a question and returns its answer's future.
  template <class Question, class Answer>
  std::future<std::optional<Answer>> ask() {
    auto [tx, rx] = OneShot<Answer>::make();
    send(Op{Question{std::move(tx)}});
    return start([](typename OneShot<Answer>::Receiver rx) -> asio::awaitable<std::optional<Answer>> {
      auto got = co_await rx.recv();
      if (!got) co_return std::nullopt;
      co_return std::move(*got);
    }(std::move(rx)));
  }
  auto ask_health() { return ask<Op::Health, Health>(); }
  auto ask_stats() { return ask<Op::Stats, std::optional<vr_tunnel::Stats>>(); }
  auto ask_dns() { return ask<Op::DnsElsewhere, bool>(); }

  // The next event, waiting in real time; none when the worker has ended or nothing came.
  std::optional<WorkerEvent> next_event(std::chrono::milliseconds limit = 10s) {
    return start([](vr_core::async::Mpsc<WorkerEvent>::Receiver& rx,
                    std::chrono::milliseconds limit) -> asio::awaitable<std::optional<WorkerEvent>> {
             auto got = co_await vr_core::async::with_timeout(limit, rx.recv());
             if (!got || !*got) co_return std::nullopt;
             co_return std::move(**got);
           }(*events_, limit))
        .get();
  }
  // True once the worker's event queue is closed; events still in it are dropped.
  bool ended() {
    return start([](vr_core::async::Mpsc<WorkerEvent>::Receiver& rx) -> asio::awaitable<bool> {
             auto got = co_await vr_core::async::with_timeout(100ms, rx.recv());
             co_return got && !*got;
           }(*events_))
        .get();
  }
  WorkerEvent::Up next_up() {
    auto event = next_event();
    if (!event || !std::holds_alternative<WorkerEvent::Up>(event->kind)) {
      ADD_FAILURE() << "expected an up event";
      return WorkerEvent::Up{UpError::setup("no event"), {}, "", 0};
    }
    return std::get<WorkerEvent::Up>(std::move(event->kind));
  }
  void expect_stopped() {
    auto event = next_event();
    ASSERT_TRUE(event);
    EXPECT_TRUE(std::holds_alternative<WorkerEvent::Stopped>(event->kind));
  }
  // An event already sent, without waiting.
  std::optional<WorkerEvent> queued() { return events_->try_recv(); }

  std::size_t logged(std::string_view level, std::string_view text) const {
    const auto lines = logs_.tail(2000);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(level) != std::string::npos && l.find(text) != std::string::npos;
    }));
  }

  std::shared_ptr<vr_core::async::ManualClock> clock_ = std::make_shared<vr_core::async::ManualClock>();
  std::shared_ptr<vr_tunnel::fake::FakeFactory> fake_ = std::make_shared<vr_tunnel::fake::FakeFactory>(clock_);
  vr_tunnel::fake::FakeControl control_ = fake_->control();
  std::shared_ptr<TracingFactory> factory_ = std::make_shared<TracingFactory>(fake_);
  std::optional<OpSender> ops_;

 private:
  vr_daemon::logbuf::LogBuffer logs_;
  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::optional<vr_core::async::Mpsc<WorkerEvent>::Receiver> events_;
  std::vector<CancelFlag::Sender> flags_;
};

TEST_F(WorkerTest, QuestionsQueuedBehindAnUpAreAnsweredAfterItsResult) {
  control_.script(Protocol::Wireguard, {{Outcome::Succeed, 30s}});
  control_.with_state([](vr_tunnel::fake::FakeState& s) { s.dns_elsewhere = true; });
  const auto began = clock_->now();
  send(up(1));
  auto health = ask_health();
  auto stats = ask_stats();
  auto dns = ask_dns();

  // The up waits on the clock; nothing behind it may run meanwhile.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(health.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(stats.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(dns.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(queued());

  clock_->advance(30s);
  EXPECT_EQ(health.get(), Health::up());
  // The up's event was sent before the question behind it was answered.
  auto first = queued();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<WorkerEvent::Up>(first->kind));
  const auto& event = std::get<WorkerEvent::Up>(first->kind);
  ASSERT_TRUE(event.result);
  EXPECT_EQ(*event.result, (vr_tunnel::UpInfo{"fake0", 1194, std::nullopt}));
  EXPECT_EQ(event.backend, "wireguard-fake");
  EXPECT_EQ(event.seq, 1u);
  EXPECT_EQ(event.started, began);

  EXPECT_EQ(stats.get(), std::optional<std::optional<vr_tunnel::Stats>>(vr_tunnel::Stats{true, 1, 1000, 1000}));
  EXPECT_EQ(dns.get(), std::optional(true));
  // The look that answered the health question is an event too.
  auto look = next_event();
  ASSERT_TRUE(look);
  EXPECT_TRUE(std::holds_alternative<WorkerEvent::Health>(look->kind));
  send(Op{Op::Down{}});
  expect_stopped();
  // The look runs beside the stats and DNS questions, in either order.
  auto calls = factory_->calls();
  ASSERT_EQ(calls.size(), 7u) << ::testing::PrintToString(calls);
  std::sort(calls.begin() + 2, calls.begin() + 5);
  EXPECT_EQ(calls, (std::vector<std::string>{"create wireguard", "up wireguard-fake", "dns_elsewhere",
                                             "health wireguard-fake", "stats wireguard-fake", "down wireguard-fake",
                                             "release wireguard-fake"}));
  EXPECT_EQ(logged("INFO", "tunnel: starting wireguard-fake"), 1u);
  EXPECT_EQ(logged("INFO", "tunnel: stopping wireguard-fake"), 1u);
}

TEST_F(WorkerTest, ANewUpStopsTheOldTunnelSilentlyFirst) {
  send(up(1));
  ASSERT_TRUE(next_up().result);
  control_.with_state([](vr_tunnel::fake::FakeState& s) { s.down_delay = 5s; });
  send(up(2, Protocol::Ikev2));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  const auto stopped_at = clock_->now() + 5s;
  clock_->advance(5s);

  // No Stopped event for the old tunnel: the next event is the new attempt's, which began
  // only after the old backend was down.
  const auto second = next_up();
  ASSERT_TRUE(second.result);
  EXPECT_EQ(second.seq, 2u);
  EXPECT_EQ(second.backend, "ikev2-fake");
  EXPECT_EQ(second.started, stopped_at);
  EXPECT_EQ(factory_->calls(),
            (std::vector<std::string>{"create wireguard", "up wireguard-fake", "down wireguard-fake",
                                      "release wireguard-fake", "create ikev2", "up ikev2-fake"}));
  EXPECT_EQ(logged("INFO", "tunnel: stopping wireguard-fake"), 0u);
  EXPECT_EQ(control_.log(), (std::vector<std::string>{"up wireguard", "down wireguard", "up ikev2"}));
}

// How the cancel flag is touched, and whether the worker was already waiting on the up.
enum class Touch { SetTrue, DropSender, SetFalse };
struct CancelCase {
  const char* name;
  Touch touch;
  bool while_waiting;  // else before the worker reached the operation
  std::optional<UpError::Kind> error;  // none: the up succeeds
  const char* backend;
};

class WorkerCancel : public WorkerTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(WorkerCancel, EndsTheUpAsCancelled) {
  const auto& c = GetParam();
  control_.script(Protocol::Wireguard, {{Outcome::Succeed, 30s}});
  auto [tx, rx] = CancelFlag::make(false);
  std::optional<CancelFlag::Sender> flag(std::move(tx));
  auto touch = [&] {
    switch (c.touch) {
      case Touch::SetTrue: flag->send(true); break;
      case Touch::DropSender: flag.reset(); break;
      case Touch::SetFalse: flag->send(false); break;
    }
  };
  if (!c.while_waiting) touch();
  send(up(4, Protocol::Wireguard, std::move(rx)));
  if (c.while_waiting) {
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    touch();
  }
  if (!c.error) {
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    clock_->advance(30s);
  }

  const auto event = next_up();
  EXPECT_EQ(event.seq, 4u);
  EXPECT_EQ(event.backend, c.backend);
  if (!c.error) {
    EXPECT_TRUE(event.result);
    return;
  }
  ASSERT_FALSE(event.result);
  EXPECT_EQ(event.result.error().kind(), *c.error);
  EXPECT_EQ(clock_->sleepers(), 0u) << "the abandoned up still waits";

  // No backend is current afterwards.
  EXPECT_EQ(ask_health().get(), std::optional(Health::down("no tunnel")));
  if (std::string_view(c.backend) == "none") {
    EXPECT_TRUE(factory_->calls().empty());
    EXPECT_EQ(logged("INFO", "tunnel: starting wireguard-fake"), 0u);
  } else {
    EXPECT_EQ(factory_->calls(), (std::vector<std::string>{"create wireguard", "up wireguard-fake",
                                                           "down wireguard-fake", "release wireguard-fake"}));
    EXPECT_EQ(logged("WARN", "tunnel: wireguard-fake failed: cancelled"), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Worker, WorkerCancel,
    ::testing::Values(
        CancelCase{"SetBeforeTheWorkerReachedIt", Touch::SetTrue, false, UpError::Kind::Cancelled, "none"},
        CancelCase{"SetWhileTheUpWaits", Touch::SetTrue, true, UpError::Kind::Cancelled, "wireguard-fake"},
        CancelCase{"DroppedWhileTheUpWaits", Touch::DropSender, true, UpError::Kind::Cancelled, "wireguard-fake"},
        // A dropped sender is no value: the backend is made, and its wait ends at once.
        CancelCase{"DroppedBeforeTheWorkerReachedIt", Touch::DropSender, false, UpError::Kind::Cancelled,
                   "wireguard-fake"},
        CancelCase{"SetToFalseKeepsWaiting", Touch::SetFalse, true, std::nullopt, "wireguard-fake"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, FailedUpIsBroughtDownAndLeavesNoTunnel) {
  control_.script(Protocol::Openvpn, {{Outcome::Timeout}});
  send(up(3, Protocol::Openvpn));
  const auto event = next_up();
  ASSERT_FALSE(event.result);
  EXPECT_EQ(event.result.error(), UpError::timeout("scripted"));
  EXPECT_EQ(event.backend, "openvpn-fake");
  EXPECT_EQ(logged("WARN", "tunnel: openvpn-fake failed: timed out: scripted"), 1u);
  EXPECT_EQ(ask_health().get(), std::optional(Health::down("no tunnel")));
  EXPECT_EQ(factory_->calls(), (std::vector<std::string>{"create openvpn", "up openvpn-fake",
                                                         "down openvpn-fake", "release openvpn-fake"}));
}

TEST_F(WorkerTest, BackendThatCannotBeMadeIsASetupErrorWithItsTopLevelMessage) {
  factory_->set({.create_error = vr_core::Error("module not loaded").context("no WireGuard on this host")});
  send(up(5));
  const auto event = next_up();
  ASSERT_FALSE(event.result);
  EXPECT_EQ(event.result.error().display(), "setup failed: no WireGuard on this host");
  EXPECT_EQ(event.backend, "none");
  EXPECT_EQ(event.seq, 5u);
  EXPECT_EQ(ask_health().get(), std::optional(Health::down("no tunnel")));
}

TEST_F(WorkerTest, ProgressIsForwardedWithTheAttemptsSequenceBeforeItsUp) {
  factory_->set({.progress = vr_tunnel::Progress{443, vr_core::models::Transport::Tcp}});
  control_.script(Protocol::Openvpn, {{Outcome::Succeed, 20s}, {Outcome::Succeed}});
  send(up(9, Protocol::Openvpn));
  // Forwarded while the up still runs.
  auto first = next_event();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<WorkerEvent::Progress>(first->kind));
  const auto& progress = std::get<WorkerEvent::Progress>(first->kind);
  EXPECT_EQ(progress.seq, 9u);
  EXPECT_EQ(progress.progress, (vr_tunnel::Progress{443, vr_core::models::Transport::Tcp}));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(20s);
  const auto up_event = next_up();
  ASSERT_TRUE(up_event.result);
  EXPECT_EQ(up_event.result->transport, vr_core::models::Transport::Udp);

  // A progress sent just before the up returns may be lost, but never follows the up's event.
  send(up(10, Protocol::Openvpn));
  send(Op{Op::Down{}});
  std::vector<std::size_t> kinds;
  for (auto event = next_event(); event; event = next_event()) {
    kinds.push_back(event->kind.index());
    if (std::holds_alternative<WorkerEvent::Stopped>(event->kind)) break;
  }
  const std::size_t kUp = 0, kProgress = 1, kStopped = 2;
  const bool with_progress = kinds == std::vector<std::size_t>{kProgress, kUp, kStopped};
  EXPECT_TRUE(with_progress || kinds == (std::vector<std::size_t>{kUp, kStopped}))
      << "event order " << ::testing::PrintToString(kinds);
}

struct DownCase {
  const char* name;
  bool tunnel_up;
  bool down_fails;
  std::vector<std::string> calls;  // after the up's own calls
};

class WorkerDown : public WorkerTest, public ::testing::WithParamInterface<DownCase> {};

TEST_P(WorkerDown, AlwaysReportsStopped) {
  const auto& c = GetParam();
  if (c.tunnel_up) {
    send(up(1));
    ASSERT_TRUE(next_up().result);
  }
  if (c.down_fails) {
    factory_->set({.down_error = vr_core::Error("file exists").context("delete route")});
  }
  const auto before = factory_->calls().size();
  send(Op{Op::Down{}});
  expect_stopped();
  const auto calls = factory_->calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.calls);
  EXPECT_EQ(logged("INFO", "tunnel: stopping wireguard-fake"), c.tunnel_up ? 1u : 0u);
  EXPECT_EQ(logged("WARN", "tunnel: down:"), c.down_fails ? 1u : 0u);
  if (c.down_fails) {
    EXPECT_EQ(logged("WARN", "tunnel: down: delete route"), 1u);
  }
  EXPECT_EQ(ask_health().get(), std::optional(Health::down("no tunnel")));
}

INSTANTIATE_TEST_SUITE_P(
    Worker, WorkerDown,
    ::testing::Values(
        DownCase{"WithoutATunnelAtOnceAndSilently", false, false, {}},
        DownCase{"OfAWorkingTunnel", true, false, {"down wireguard-fake", "release wireguard-fake"}},
        DownCase{"ThatFailsIsLoggedAndTheBackendStillReleased", true, true,
                 {"down wireguard-fake", "release wireguard-fake"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, QuestionsWithoutATunnelGetFixedAnswers) {
  control_.with_state([](vr_tunnel::fake::FakeState& s) { s.dns_elsewhere = true; });
  EXPECT_EQ(ask_health().get(), std::optional(Health::down("no tunnel")));
  EXPECT_EQ(ask_stats().get(), std::optional<std::optional<vr_tunnel::Stats>>(std::in_place));
  EXPECT_EQ(ask_dns().get(), std::optional(false));
  EXPECT_TRUE(factory_->calls().empty()) << "the factory was asked";
}

// The tunnel's health on the worker's own beat: ticks make a look once an interval from the up
// has passed, each answer an event with the attempt's sequence; without a tunnel, ticks do
// nothing. Looks run beside the questions, so their events are awaited; a look too many shows
// as an event where none or another was due, and in the count of health calls at the end.
TEST_F(WorkerTest, TicksLookAtTheTunnelsHealthEveryIntervalFromItsUp) {
  const auto looks_after_ticks = [&](std::chrono::milliseconds each, int ticks, std::size_t due) {
    std::vector<Health> looks;
    for (int i = 0; i < ticks; ++i) {
      clock_->advance(each);
      send(Op{Op::Tick{}});
    }
    (void)ask_stats().get();  // every tick was taken
    while (looks.size() < due) {
      auto event = next_event();
      if (!event) {
        ADD_FAILURE() << "a look sent no event";
        break;
      }
      const auto* look = std::get_if<WorkerEvent::Health>(&event->kind);
      if (!look) {
        ADD_FAILURE() << "an event other than a health look";
        continue;
      }
      EXPECT_EQ(look->seq, 7u);
      looks.push_back(look->health);
    }
    return looks;
  };
  EXPECT_EQ(looks_after_ticks(2s, 1, 0), std::vector<Health>{});
  send(up(7));
  ASSERT_TRUE(next_up().result);
  control_.with_state([](vr_tunnel::fake::FakeState& s) {
    s.health_script = {Health::network_lost(), Health::up(), Health::stale(), Health::up(), Health::taken_over()};
  });
  EXPECT_EQ(looks_after_ticks(500ms, 3, 0), std::vector<Health>{});
  EXPECT_EQ(looks_after_ticks(500ms, 1, 1), std::vector<Health>{Health::network_lost()});
  // A late tick keeps the beat: the look due at 4 s, made at 4.1 s, is followed by one at 6 s.
  EXPECT_EQ(looks_after_ticks(700ms, 3, 1), std::vector<Health>{Health::up()});
  EXPECT_EQ(looks_after_ticks(1900ms, 1, 1), std::vector<Health>{Health::stale()}) << "at 6 s";
  // After a long pause, one look, and the next an interval on.
  EXPECT_EQ(looks_after_ticks(60s, 1, 1), std::vector<Health>{Health::up()});
  EXPECT_EQ(looks_after_ticks(1900ms, 1, 0), std::vector<Health>{});
  EXPECT_EQ(looks_after_ticks(100ms, 1, 1), std::vector<Health>{Health::taken_over()});

  send(Op{Op::Down{}});
  expect_stopped();
  EXPECT_EQ(looks_after_ticks(2s, 3, 0), std::vector<Health>{});
  EXPECT_EQ(factory_->count("health wireguard-fake"), 5u) << "a look too many, or one after the tunnel went down";
  EXPECT_FALSE(queued());
}

// A look that waits (a slow host): every tick while it runs is dropped, not queued, and the
// first tick after it, once due, makes the next. A health question while it runs is answered
// by it.
TEST_F(WorkerTest, ATickWhileALookRunsMakesNone) {
  send(up(3));
  ASSERT_TRUE(next_up().result);
  control_.with_state([](vr_tunnel::fake::FakeState& s) { s.health_delay = 5s; });
  clock_->advance(kHealthInterval);
  send(Op{Op::Tick{}});
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  for (int i = 0; i < 8; ++i) {
    clock_->advance(500ms);
    send(Op{Op::Tick{}});
  }
  auto answer = ask_health();
  (void)ask_stats().get();  // every tick and the question were taken
  EXPECT_EQ(factory_->count("health wireguard-fake"), 1u);
  EXPECT_FALSE(queued());
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);

  clock_->advance(1s);  // the look's 5 s are up
  auto first = next_event();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<WorkerEvent::Health>(first->kind));
  EXPECT_EQ(answer.get(), std::optional(Health::up()));
  EXPECT_EQ(factory_->count("health wireguard-fake"), 1u) << "the question made a look of its own";

  // The look took longer than the interval: the next tick makes the next one at once.
  control_.with_state([](vr_tunnel::fake::FakeState& s) { s.health_delay = {}; });
  send(Op{Op::Tick{}});
  auto second = next_event(2s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<WorkerEvent::Health>(second->kind));
  EXPECT_EQ(factory_->count("health wireguard-fake"), 2u);
}

// An up, a down or the worker's end (the manager gone) while a look waits, and would never end
// on its own: the operation goes ahead at once, the look is ended where it waits, so it sends
// nothing and does nothing afterwards (the tracing factory counts a health that returned, where
// a backend would have put something back), and its question is dropped.
enum class Behind { Down, Up, End };
struct SlowLookCase {
  const char* name;
  Behind op;
};

class WorkerSlowLook : public WorkerTest, public ::testing::WithParamInterface<SlowLookCase> {};

TEST_P(WorkerSlowLook, NeverHoldsAnOperationBack) {
  send(up(1));
  ASSERT_TRUE(next_up().result);
  control_.with_state([](vr_tunnel::fake::FakeState& s) { s.health_delay = 24h; });
  clock_->advance(kHealthInterval);
  send(Op{Op::Tick{}});
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  auto answer = ask_health();

  switch (GetParam().op) {
    case Behind::Down:
      send(Op{Op::Down{}});
      expect_stopped();
      break;
    case Behind::Up: {
      send(up(2, Protocol::Ikev2));
      const auto event = next_up();
      EXPECT_TRUE(event.result);
      EXPECT_EQ(event.seq, 2u);
      break;
    }
    case Behind::End:
      ops_.reset();
      EXPECT_FALSE(next_event()) << "the worker still runs, or sent an event";
      break;
  }
  EXPECT_EQ(answer.get(), std::nullopt) << "the ended look's question was answered";
  EXPECT_EQ(factory_->healths_returned(), 0u);
  const auto calls = factory_->calls();
  ASSERT_GE(calls.size(), 5u) << ::testing::PrintToString(calls);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.begin() + 5),
            (std::vector<std::string>{"health wireguard-fake", "down wireguard-fake", "release wireguard-fake"}));
  // The ended look's wait is gone with it: nothing of it can go on when its time would be up.
  EXPECT_EQ(clock_->sleepers(), 0u);
  clock_->advance(24h);
  EXPECT_EQ(factory_->healths_returned(), 0u);
  EXPECT_FALSE(queued());
}

INSTANTIATE_TEST_SUITE_P(Worker, WorkerSlowLook,
                         ::testing::Values(SlowLookCase{"Down", Behind::Down}, SlowLookCase{"Up", Behind::Up},
                                           SlowLookCase{"End", Behind::End}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, EndsOnceTheManagerIsGoneBringingTheTunnelDown) {
  send(up(1));
  ASSERT_TRUE(next_up().result);
  ops_.reset();
  EXPECT_FALSE(next_event()) << "the worker still runs, or sent a Stopped event";
  EXPECT_EQ(factory_->calls(), (std::vector<std::string>{"create wireguard", "up wireguard-fake",
                                                         "down wireguard-fake", "release wireguard-fake"}));
  EXPECT_EQ(control_.log(), (std::vector<std::string>{"up wireguard", "down wireguard"}));
}

}  // namespace
}  // namespace vr_daemon::worker
