/*
 * Tests the fake tunnel backends and their factory, the `UpError` texts, and the Linux factory's
 * environment flag and host listing. `FakeTest` runs each coroutine on its own strand of a
 * two-thread `io_context` and hands the result back as a future. A test either runs an operation
 * to its end with `run`, or starts it with `start` and then moves the `ManualClock` forward:
 * `wait_for_sleepers` first, then `advance`. `control_` comes from the same factory as the
 * backends, and the tests expect each backend to see changes made through it, even a backend
 * created before the change.
 */
#include "fake.hpp"
#include "linux/factory.hpp"
#include "linux/net.hpp"

#include "async/clock.hpp"
#include "async/race.hpp"
#include "blocking_calls.hpp"
#include "async/watch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace vr_tunnel::fake {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vr_core::async::ManualClock;

// The fake on a multi-threaded context, timed by a manual clock.
class FakeTest : public ::testing::Test {
 protected:
  // Two threads run `io_`. The work guard keeps `run()` from returning while no work is queued.
  FakeTest() : work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters: blocking calls finish first, then the guard is dropped and the context
  // stopped. Joining before `stop` would wait forever, because the guard keeps `run()` going.
  ~FakeTest() override {
    vr_test::wait_for_blocking_calls();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> op) {
    // Each operation gets its own strand, and `use_future` turns the result, or an exception, into
    // the future.
    return asio::co_spawn(asio::make_strand(io_), std::move(op), asio::use_future);
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    auto done = start(std::move(op));
    // The 20 s limit is wall-clock time, not the manual clock. Aborting avoids returning while the
    // coroutine may still use the fixture.
    if (done.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    return done.get();
  }

  std::unique_ptr<TunnelBackend> backend(Protocol protocol) {
    auto made = factory_.create(protocol);
    EXPECT_TRUE(made);
    return std::move(*made);
  }

  // Brings `b` up with a config of its protocol (or of `other`); the progress channel's
  // receiver is dropped.
  UpResult up(TunnelBackend& b) { return run(up_op(b)); }
  // `other` sends a config of a different protocol, which the backend must reject as a setup
  // failure.
  asio::awaitable<UpResult> up_op(TunnelBackend& b, std::optional<Protocol> other = {}) {
    const auto config = config_for(other.value_or(b.protocol()));
    auto [tx, rx] = vr_core::async::Mpsc<Progress>::make();
    co_return co_await b.up(config, std::move(tx));
  }

  // The index of the winner: 0 the up, 1 the cancel signal.
  asio::awaitable<std::size_t> up_or_cancel(TunnelBackend& b,
                                            vr_core::async::Watch<bool>::Receiver cancel) {
    // `race` ends when either side finishes. Its result's index says which one did.
    auto winner = co_await vr_core::async::race(up_op(b), cancel.changed());
    co_return winner.index();
  }

  // What the progress receiver gets after a successful up has returned.
  asio::awaitable<std::optional<Progress>> progress_after_up(TunnelBackend& b) {
    const auto config = config_for(b.protocol());
    auto [tx, rx] = vr_core::async::Mpsc<Progress>::make();
    // `rx` stays alive across the up, so `recv` afterwards shows whether anything was sent. It
    // gives nullopt once the channel closes empty.
    auto info = co_await b.up(config, std::move(tx));
    EXPECT_TRUE(info);
    co_return co_await rx.recv();
  }

  // The trailing return covers values outside the three enumerators.
  static TunnelConfig config_for(Protocol protocol) {
    switch (protocol) {
      case Protocol::Wireguard:
        return WireguardSettings{};
      case Protocol::Ikev2:
        return Ikev2Settings{"vpn.example", "vpn.example", "me", "user", "pass"};
      case Protocol::Openvpn:
        return OpenvpnSettings{"remote srv1 1194 udp\n", "user", "pass", std::nullopt};
    }
    return WireguardSettings{};
  }

  // Shared with the factory, which is expected to time every fake delay through this clock.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  FakeFactory factory_{clock_};
  // Declared after `factory_`, so it is initialised from an already-built factory.
  FakeControl control_ = factory_.control();
  // The concurrency hint of 2 matches the two threads. `io_` is declared before `work_`, so it
  // exists when the guard is built from it.
  asio::io_context io_{2};

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

TEST_F(FakeTest, UpSucceedsAtOnceByDefault) {
  for (auto protocol : {Protocol::Wireguard, Protocol::Ikev2, Protocol::Openvpn}) {
    auto b = backend(protocol);
    auto got = up(*b);
    ASSERT_TRUE(got) << got.error().display();
    const auto transport =
        protocol == Protocol::Openvpn ? std::optional(Transport::Udp) : std::nullopt;
    // Every protocol is expected to report interface "fake0" and port 1194. Only OpenVPN also
    // reports a UDP transport.
    EXPECT_EQ(*got, (UpInfo{"fake0", 1194, transport}));
    EXPECT_EQ(run(b->health()), Health::up());
    EXPECT_TRUE(run(b->down()));
  }
  EXPECT_EQ(control_.log(), (std::vector<std::string>{"up wireguard", "down wireguard", "up ikev2",
                                                      "down ikev2", "up openvpn", "down openvpn"}));
}

TEST_F(FakeTest, ScriptedOutcomesInOrderThenSuccess) {
  // The queue is per protocol and shared by every backend of that protocol. Each up takes the next
  // entry, so three fresh backends get the three failures in order.
  control_.script(Protocol::Wireguard,
                  {{Outcome::Handshake}, {Outcome::Timeout}, {Outcome::NoData}});
  const std::vector<std::string> want{"handshake failed: scripted", "timed out: scripted",
                                      "no data after handshake"};
  for (const auto& text : want) {
    auto b = backend(Protocol::Wireguard);
    auto got = up(*b);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), text);
    EXPECT_EQ(run(b->health()), Health::down("not up"));
  }
  // Another protocol's queue is untouched by these; an empty queue succeeds again.
  EXPECT_TRUE(up(*backend(Protocol::Wireguard)));
  EXPECT_TRUE(up(*backend(Protocol::Ikev2)));
}

TEST_F(FakeTest, DownOfABackendNeverUpLogsNothing) {
  auto b = backend(Protocol::Openvpn);
  EXPECT_TRUE(run(b->down()));
  EXPECT_TRUE(control_.log().empty());
}

TEST_F(FakeTest, DownFileFailsUpsAfterTwoSecondsWhileItExists) {
  char dir_template[] = "/tmp/vr-fake-XXXXXX";
  // A temporary folder holds the file, so removing the folder later stands for the file
  // disappearing.
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  const auto file = dir / "down";
  std::ofstream(file).put('x');
  control_.set_down_file(file);
  control_.script(Protocol::Ikev2, {{Outcome::Handshake}});

  auto b = backend(Protocol::Ikev2);
  auto pending = start(up_op(*b));
  // Waits until the up is asleep on the clock. Advancing earlier could move time before the sleep
  // started.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(1999ms);
  // At 1999 ms the up is expected still pending. The 50 ms wait is real time, only to show it has
  // not finished.
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  clock_->advance(1ms);
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), UpError::timeout("servers do not answer (fake down file)"));
  EXPECT_EQ(run(b->health()), Health::down("not up"));
  EXPECT_EQ(control_.log(), std::vector<std::string>{"up ikev2"});

  // Gone: the next up takes the scripted outcome it did not use up before, at once.
  std::filesystem::remove_all(dir);
  // The scripted Handshake failure was not used up by the down-file failure, so it comes now,
  // followed by plain success.
  auto again = up(*backend(Protocol::Ikev2));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), UpError::Kind::Handshake);
  EXPECT_TRUE(up(*backend(Protocol::Ikev2)));
}

TEST_F(FakeTest, DelayedUpIsAbandonedWhenCancelled) {
  control_.with_state([](FakeState& s) { s.up_delay = 30s; });
  control_.script(Protocol::Wireguard, {{Outcome::Succeed, 5s}});
  auto b = backend(Protocol::Wireguard);

  // The per-attempt delay wins over up_delay: the up completes after 5 s.
  auto first = start(up_op(*b));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(5s);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(run(b->down()));

  // An up waiting out up_delay is dropped when a cancel signal wins the race.
  auto second = backend(Protocol::Wireguard);
  auto [cancel_tx, cancel_rx] = vr_core::async::Watch<bool>::make(false);
  auto raced = start(up_or_cancel(*second, cancel_rx));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  cancel_tx.send(true);
  EXPECT_EQ(raced.get(), 1u);
  // No sleeper is left, so the cancelled up's 30 s wait is expected to be gone.
  EXPECT_EQ(clock_->sleepers(), 0u);
  EXPECT_EQ(run(second->health()), Health::down("not up"));
  EXPECT_TRUE(run(second->down()));
  // The cancelled attempt still logs "up wireguard". Its `down` adds nothing because it never came
  // up.
  EXPECT_EQ(control_.log(),
            (std::vector<std::string>{"up wireguard", "down wireguard", "up wireguard"}));
}

TEST_F(FakeTest, DownWaitsItsDelay) {
  control_.with_state([](FakeState& s) { s.down_delay = 3s; });
  auto b = backend(Protocol::Openvpn);
  ASSERT_TRUE(up(*b));
  auto pending = start(b->down());
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // While `down` sleeps, only the up is in the log, so the down entry is written after the delay.
  EXPECT_TRUE(control_.log().size() == 1);
  clock_->advance(3s);
  EXPECT_TRUE(pending.get());
  EXPECT_EQ(control_.log(), (std::vector<std::string>{"up openvpn", "down openvpn"}));
}

TEST_F(FakeTest, HealthFollowsTheStateAndItsSequence) {
  auto b = backend(Protocol::Wireguard);
  ASSERT_TRUE(up(*b));
  // `health_script` entries are answered first, in order. After that, `health` is answered on
  // every call.
  control_.with_state([](FakeState& s) {
    s.health = Health::stale();
    s.health_script = {Health::network_lost(), Health::taken_over()};
  });
  EXPECT_EQ(run(b->health()), Health::network_lost());
  EXPECT_EQ(run(b->health()), Health::taken_over());
  EXPECT_EQ(run(b->health()), Health::stale());
  EXPECT_EQ(run(b->health()), Health::stale());
}

TEST_F(FakeTest, StatsCountPerBackendUnlessScripted) {
  auto b = backend(Protocol::Wireguard);
  // Each call adds 1000 to both counters of this backend, and a new backend starts again at 1000.
  EXPECT_EQ(run(b->stats()), (Stats{true, 1, 1000, 1000}));
  EXPECT_EQ(run(b->stats()), (Stats{true, 1, 2000, 2000}));
  EXPECT_EQ(run(backend(Protocol::Wireguard)->stats()), (Stats{true, 1, 1000, 1000}));

  control_.with_state([](FakeState& s) {
    // Scripted answers do not advance the counter, so the next counted call after them gives 3000,
    // not 5000.
    s.stats_script = {Stats{true, 0, 5, 7}, std::nullopt};
  });
  EXPECT_EQ(run(b->stats()), (Stats{true, 0, 5, 7}));
  EXPECT_EQ(run(b->stats()), std::nullopt);
  EXPECT_EQ(run(b->stats()), (Stats{true, 1, 3000, 3000}));
}

TEST_F(FakeTest, FactoryAnswers) {
  EXPECT_EQ(factory_.available(),
            (std::vector<std::string>{"wireguard-fake", "ikev2-fake", "openvpn-fake"}));
  // False until the shared state says otherwise.
  EXPECT_FALSE(run(factory_.dns_elsewhere()));
  control_.with_state([](FakeState& s) { s.dns_elsewhere = true; });
  EXPECT_TRUE(run(factory_.dns_elsewhere()));
  run(factory_.cleanup_stale());
  EXPECT_EQ(backend(Protocol::Ikev2)->name(), "ikev2-fake");
  EXPECT_EQ(backend(Protocol::Openvpn)->protocol(), Protocol::Openvpn);
}

TEST_F(FakeTest, ProgressChannelClosesWithoutMessages) {
  auto b = backend(Protocol::Openvpn);
  auto got = run(progress_after_up(*b));
  EXPECT_EQ(got, std::nullopt);
}

TEST_F(FakeTest, ConfigOfAnotherProtocolIsASetupFailure) {
  auto b = backend(Protocol::Wireguard);
  auto got = run(up_op(*b, Protocol::Ikev2));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), UpError::Kind::Setup);
}

}  // namespace
}  // namespace vr_tunnel::fake

namespace vr_tunnel {
namespace {

TEST(UpError, DisplayTexts) {
  EXPECT_EQ(UpError::handshake("auth").display(), "handshake failed: auth");
  EXPECT_EQ(UpError::timeout("no answer").display(), "timed out: no answer");
  EXPECT_EQ(UpError::no_data().display(), "no data after handshake");
  EXPECT_EQ(UpError::setup("ip link").display(), "setup failed: ip link");
  EXPECT_EQ(UpError::cancelled().display(), "cancelled");
}

TEST(LinuxFactory, UserspaceFlagOnlyForExactlyOne) {
  // Only the exact string "1" forces userspace. A trailing space, "true", "0", empty, a non-text
  // byte and an unset variable all give false.
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"", false}, {"0", false}, {"1 ", false}, {"true", false},
      {"\xff", false},  {"1", true}};
  for (const auto& [value, want] : cases) {
    if (value) {
      setenv("VR_WG_USERSPACE", value, 1);
    } else {
      unsetenv("VR_WG_USERSPACE");
    }
    EXPECT_EQ(linux::LinuxFactory::from_environment().userspace_forced(), want)
        << (value ? value : "unset");
  }
  // Unset afterwards so later tests see the default.
  unsetenv("VR_WG_USERSPACE");
}

// What this host offers decides the list; each protocol it lacks is refused with its reason.
TEST(LinuxFactory, OffersWireguardThenIkev2ThenOpenvpnAndSaysPlainlyWhatItLacks) {
  using vr_core::models::Protocol;
  auto factory = platform_factory();
  const bool charon = linux::ikev2::vici_socket().has_value();
  const bool openvpn = linux::net::have_binary("openvpn").has_value();
  const auto available = factory->available();
  // Each bool adds 0 or 1. WireGuard is always offered and always comes first, IKEv2 comes second
  // when present, and OpenVPN comes last.
  ASSERT_EQ(available.size(), 1u + charon + openvpn);
  EXPECT_TRUE(available[0].starts_with("wireguard-")) << available[0];
  if (charon) {
    EXPECT_EQ(available[1], "ikev2-strongswan");
  }
  if (openvpn) {
    EXPECT_EQ(available.back(), "openvpn");
  }

  auto wireguard = factory->create(Protocol::Wireguard);
  ASSERT_TRUE(wireguard);
  EXPECT_EQ((*wireguard)->name(), available[0]);

  const struct {
    Protocol protocol;
    bool present;
    const char* name;
    const char* refusal;
  } others[] = {
      {Protocol::Ikev2, charon, "ikev2-strongswan",
       "strongSwan (charon) is not running: install strongswan-swanctl and charon-systemd"},
      {Protocol::Openvpn, openvpn, "openvpn", "openvpn is not installed"},
  };
  for (const auto& other : others) {
    auto made = factory->create(other.protocol);
    if (other.present) {
      ASSERT_TRUE(made) << made.error().chain();
      EXPECT_EQ((*made)->name(), other.name);
      EXPECT_EQ((*made)->protocol(), other.protocol);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().chain(), other.refusal);
    }
  }
  // The worker shows only the top-level message of a failed create.
  auto chained = vr_core::Error("no such device").context("openvpn is not installed");
  EXPECT_EQ(UpError::setup(chained.message()).display(), "setup failed: openvpn is not installed");
}

}  // namespace
}  // namespace vr_tunnel
