#include "worker.hpp"

#include "async/clock.hpp"
#include "async/task.hpp"
#include "log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

class Worker {
 public:
  Worker(std::shared_ptr<const vr_tunnel::BackendFactory> factory, EventSender events,
         std::shared_ptr<const vr_core::async::Clock> clock)
      : factory_(std::move(factory)), events_(std::move(events)), clock_(std::move(clock)) {}

  asio::awaitable<void> run(vr_core::async::Mpsc<Op>::Receiver ops) {
    while (auto op = co_await ops.recv()) {
      co_await std::visit([this](auto& kind) { return handle(kind); }, op->kind);
    }
    co_await drop_backend();
  }

 private:
  asio::awaitable<void> handle(Op::Up& op) {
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
    if (backend_) {
      auto backend = std::move(backend_);
      VR_INFO("tunnel: stopping {}", backend->name());
      auto down = co_await backend->down();
      if (!down) VR_WARN("tunnel: down: {}", down.error().message());
    }
    events_.send(WorkerEvent{WorkerEvent::Stopped{}});
  }

  asio::awaitable<void> handle(Op::Health& op) {
    auto health = vr_tunnel::Health::down("no tunnel");
    if (backend_) health = co_await backend_->health();
    (void)std::move(op.reply).send(std::move(health));
  }

  asio::awaitable<void> handle(Op::Tick&) {
    const auto now = clock_->now();
    if (!backend_ || now < next_look_) co_return;
    // Kept to its own beat, so that the late tick that made this look does not put the next
    // one later than the interval; after a long operation, the next is an interval on.
    next_look_ += kHealthInterval;
    if (next_look_ <= now) next_look_ = now + kHealthInterval;
    auto health = co_await backend_->health();
    events_.send(WorkerEvent{WorkerEvent::Health{backend_seq_, std::move(health)}});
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
