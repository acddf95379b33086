#include "worker.hpp"

#include "async/clock.hpp"
#include "async/task.hpp"
#include "log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <vector>

namespace vr_daemon::worker {
namespace {

constexpr std::string_view kLogTarget = "vr_daemon::worker";

namespace asio = boost::asio;
using vr_tunnel::TunnelBackend;
using vr_tunnel::UpError;

// Finishes when the flag is true or its sender is dropped; a change back to false keeps it
// waiting. The flag starts false, so a true value is a cancel, also one made before this wait
// began.
asio::awaitable<void> cancelled(CancelFlag::Receiver flag) {
  bool open = true;
  while (open && !flag.latest()) open = co_await flag.changed();
}

// The up's result, or Cancelled when the flag wins. Both waits run as tasks of their own. A
// losing up is aborted and joined before this returns, so nothing outlives the backend; the
// cancel wait holds only its flag and ends by itself once the manager sets or drops it.
asio::awaitable<vr_tunnel::UpResult> up_unless_cancelled(const asio::any_io_executor& ex,
                                                         TunnelBackend& backend,
                                                         const vr_tunnel::TunnelConfig& config,
                                                         vr_tunnel::ProgressSender progress,
                                                         CancelFlag::Receiver flag) {
  using Outcome = std::optional<vr_tunnel::UpResult>;  // none: cancelled
  auto [tx, rx] = vr_core::async::Mpsc<Outcome>::make();
  auto up = vr_core::async::spawn(
      ex,
      [](TunnelBackend& b, const vr_tunnel::TunnelConfig& c, vr_tunnel::ProgressSender p,
         vr_core::async::Mpsc<Outcome>::Sender out) -> asio::awaitable<void> {
        auto result = co_await b.up(c, std::move(p));
        (void)out.send(Outcome(std::move(result)));
      }(backend, config, std::move(progress), tx),
      "tunnel up");
  vr_core::async::spawn(
      ex,
      [](CancelFlag::Receiver f, vr_core::async::Mpsc<Outcome>::Sender out) -> asio::awaitable<void> {
        co_await cancelled(std::move(f));
        (void)out.send(Outcome());
      }(std::move(flag), std::move(tx)),
      "tunnel cancel wait");
  auto first = co_await rx.recv();
  up.abort();
  co_await up.join();
  if (first && *first) co_return std::move(**first);
  co_return UpError::cancelled();
}

// One health look and the questions that wait for its answer; they are dropped unanswered with
// it when it is ended early.
struct LookState {
  std::mutex mu;
  bool answered = false;                                              // under mu
  std::vector<vr_core::async::OneShot<vr_tunnel::Health>::Sender> waiting;  // under mu

  bool running() {
    std::lock_guard lock(mu);
    return !answered;
  }
};

// One look at `backend`: its answer goes to the manager as an event and to every question that
// waits for it. The caller keeps the backend alive until the look has ended. Answered, the look
// counts as over: what is left of it no longer touches the backend.
asio::awaitable<void> look(TunnelBackend& backend, std::uint64_t seq, std::shared_ptr<LookState> state,
                           EventSender events) {
  auto health = co_await backend.health();
  std::vector<vr_core::async::OneShot<vr_tunnel::Health>::Sender> waiting;
  {
    std::lock_guard lock(state->mu);
    state->answered = true;
    waiting = std::move(state->waiting);
  }
  events.send(WorkerEvent{WorkerEvent::Health{seq, health}});
  for (auto& reply : waiting) (void)std::move(reply).send(health);
}

class Worker {
 public:
  Worker(std::shared_ptr<const vr_tunnel::BackendFactory> factory, EventSender events,
         std::shared_ptr<const vr_core::async::Clock> clock)
      : factory_(std::move(factory)), events_(std::move(events)), clock_(std::move(clock)) {}

  asio::awaitable<void> run(vr_core::async::Mpsc<Op>::Receiver ops) {
    while (auto op = co_await ops.recv()) {
      co_await std::visit([this](auto& kind) { return handle(kind); }, op->kind);
    }
    co_await end_look();
    co_await drop_backend();
  }

 private:
  asio::awaitable<void> handle(Op::Up& op) {
    co_await end_look();
    co_await drop_backend();
    const auto started = clock_->now();
    auto fail_before_backend = [&](UpError error) {
      events_.send(WorkerEvent{WorkerEvent::Up{std::move(error), started, "none", op.seq}});
    };
    if (op.cancel.get()) {
      fail_before_backend(UpError::cancelled());
      co_return;
    }
    auto created = factory_->create(op.protocol);
    if (!created) {
      fail_before_backend(UpError::setup(created.error().message()));
      co_return;
    }
    std::unique_ptr<TunnelBackend> backend = std::move(*created);
    std::string name(backend->name());
    VR_INFO("tunnel: starting {}", name);

    auto [progress_tx, progress_rx] = vr_core::async::Mpsc<vr_tunnel::Progress>::make();
    auto ex = co_await asio::this_coro::executor;
    auto forwarder = vr_core::async::spawn(ex, forward_progress(std::move(progress_rx), op.seq),
                                           "tunnel progress forwarder");
    auto result = co_await up_unless_cancelled(ex, *backend, *op.config, std::move(progress_tx),
                                               std::move(op.cancel));
    // Awaited, so that no progress of this attempt can follow its up event.
    forwarder.abort();
    co_await forwarder.join();

    if (result) {
      backend_ = std::move(backend);
      backend_seq_ = op.seq;
      next_look_ = clock_->now() + kHealthInterval;
    } else {
      VR_WARN("tunnel: {} failed: {}", name, result.error().display());
      (void)co_await backend->down();
    }
    events_.send(WorkerEvent{WorkerEvent::Up{std::move(result), started, name, op.seq}});
  }

  asio::awaitable<void> handle(Op::Down&) {
    co_await end_look();
    if (backend_) {
      auto backend = std::move(backend_);
      VR_INFO("tunnel: stopping {}", backend->name());
      auto down = co_await backend->down();
      if (!down) VR_WARN("tunnel: down: {}", down.error().message());
    }
    events_.send(WorkerEvent{WorkerEvent::Stopped{}});
  }

  // Answered by the look that runs, or by one started for it; dropped unanswered when an up, a
  // down or the end ends that look.
  asio::awaitable<void> handle(Op::Health& op) {
    if (!backend_) {
      (void)std::move(op.reply).send(vr_tunnel::Health::down("no tunnel"));
      co_return;
    }
    if (look_state_) {
      std::lock_guard lock(look_state_->mu);
      if (!look_state_->answered) {
        look_state_->waiting.push_back(std::move(op.reply));
        co_return;
      }
    }
    start_look(co_await asio::this_coro::executor, std::move(op.reply));
  }

  // A tick while a look runs makes none: looks never queue behind each other.
  asio::awaitable<void> handle(Op::Tick&) {
    const auto now = clock_->now();
    if (!backend_ || now < next_look_ || looking()) co_return;
    // Kept to its own beat, so that the late tick that made this look does not put the next
    // one later than the interval; after a long operation, the next is an interval on.
    next_look_ += kHealthInterval;
    if (next_look_ <= now) next_look_ = now + kHealthInterval;
    start_look(co_await asio::this_coro::executor);
  }

  asio::awaitable<void> handle(Op::Stats& op) {
    std::optional<vr_tunnel::Stats> stats;
    if (backend_) stats = co_await backend_->stats();
    (void)std::move(op.reply).send(stats);
  }

  asio::awaitable<void> handle(Op::DnsElsewhere& op) {
    bool elsewhere = false;
    if (backend_) elsewhere = co_await factory_->dns_elsewhere();
    (void)std::move(op.reply).send(elsewhere);
  }

  // Looks run beside the operations, so that an up, a down or the end never waits behind one.
  // On the worker's own strand (nested), so that a look interleaves with the operations only
  // where either waits.
  // The question that asked for the look waits on it before the look starts: a look can run
  // to its answer inside `spawn`, and one joining later would never be answered.
  void start_look(const asio::any_io_executor& ex,
                  std::optional<vr_core::async::OneShot<vr_tunnel::Health>::Sender> question = std::nullopt) {
    look_state_ = std::make_shared<LookState>();
    if (question) look_state_->waiting.push_back(std::move(*question));
    look_ = vr_core::async::spawn(ex, look(*backend_, backend_seq_, look_state_, events_), "health look");
  }
  bool looking() const { return look_state_ && look_state_->running(); }

  // Ends a running look at its current wait and waits until it has unwound: no answer of it is
  // sent, the commands it was running are ended, and nothing of it touches the host or the
  // backend afterwards. Its waiting questions are dropped.
  asio::awaitable<void> end_look() {
    look_.abort();
    co_await look_.join();
    look_ = {};
    look_state_.reset();
  }

  // Brings the current backend down silently: before the next up and at the end.
  asio::awaitable<void> drop_backend() {
    if (!backend_) co_return;
    auto backend = std::move(backend_);
    (void)co_await backend->down();
  }

  asio::awaitable<void> forward_progress(vr_core::async::Mpsc<vr_tunnel::Progress>::Receiver rx,
                                         std::uint64_t seq) {
    while (auto progress = co_await rx.recv()) {
      events_.send(WorkerEvent{WorkerEvent::Progress{seq, *progress}});
    }
  }

  std::shared_ptr<const vr_tunnel::BackendFactory> factory_;
  EventSender events_;
  std::shared_ptr<const vr_core::async::Clock> clock_;
  std::unique_ptr<TunnelBackend> backend_;
  std::uint64_t backend_seq_ = 0;  // the attempt that brought `backend_` up
  vr_core::async::Clock::TimePoint next_look_;  // when `backend_`'s health is looked at next
  vr_core::async::TaskHandle look_;               // the look at `backend_`, running or ended
  std::shared_ptr<LookState> look_state_;        // `look_`'s answer and the questions waiting for it
};

}  // namespace

OpSender spawn(const asio::any_io_executor& ex,
               std::shared_ptr<const vr_tunnel::BackendFactory> factory, EventSender events,
               std::shared_ptr<const vr_core::async::Clock> clock) {
  auto [tx, rx] = vr_core::async::Mpsc<Op>::make();
  auto worker = std::make_shared<Worker>(std::move(factory), std::move(events), std::move(clock));
  vr_core::async::spawn(
      ex,
      [](std::shared_ptr<Worker> w, vr_core::async::Mpsc<Op>::Receiver ops) -> asio::awaitable<void> {
        co_await w->run(std::move(ops));
      }(worker, std::move(rx)),
      "tunnel worker");
  return tx;
}

}  // namespace vr_daemon::worker
