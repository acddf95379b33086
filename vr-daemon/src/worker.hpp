// The tunnel worker: one task that owns the current tunnel backend and is the only caller of its
// operations; they run one after another (a question queued behind an up is answered after it).
// Health looks run on the worker's own beat, driven by the daemon's ticker (no wait of the manager's
// delays one), beside the operations and one at a time: a tick while one runs makes none; an up, a
// down or the end first ends a running look (its commands too) and waits for it, so no look holds a
// stop back or repairs anything once a tear-down began. Stats and DNS questions do not wait for one.
#pragma once

#include "async/mpsc.hpp"
#include "async/oneshot.hpp"
#include "async/watch.hpp"
#include "models/enums.hpp"
#include "tunnel.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vr_core::async {
class Clock;
}

namespace vr_daemon::worker {

// How often a current tunnel's health is looked at.
inline constexpr std::chrono::seconds kHealthInterval{2};

// The running attempt's cancel flag: true, or a dropped sender, ends its up as cancelled.
using CancelFlag = vr_core::async::Watch<bool>;

struct Op {
  struct Up {
    vr_core::models::Protocol protocol;
    std::uint64_t seq = 0;
    std::unique_ptr<vr_tunnel::TunnelConfig> config;
    CancelFlag::Receiver cancel;
  };
  struct Down {};
  struct Health {
    vr_core::async::OneShot<vr_tunnel::Health>::Sender reply;
  };
  struct Stats {
    vr_core::async::OneShot<std::optional<vr_tunnel::Stats>>::Sender reply;
  };
  struct DnsElsewhere {
    vr_core::async::OneShot<bool>::Sender reply;
  };
  // Time has passed: a current tunnel is looked at every `kHealthInterval` from its up (at
  // the first tick when a look is due and none runs), and each answer sent as a Health event.
  struct Tick {};
  std::variant<Up, Down, Health, Stats, DnsElsewhere, Tick> kind;
};

struct WorkerEvent {
  struct Up {
    vr_core::Result<vr_tunnel::UpInfo, vr_tunnel::UpError> result;
    std::chrono::steady_clock::time_point started;  // when the attempt's tunnel work began
    std::string backend;                            // "none" when no backend was made
    std::uint64_t seq = 0;
  };
  struct Progress {
    std::uint64_t seq = 0;
    vr_tunnel::Progress progress;
  };
  struct Stopped {};
  // A scheduled health look at the tunnel of attempt `seq`.
  struct Health {
    std::uint64_t seq = 0;
    vr_tunnel::Health health;
  };
  std::variant<Up, Progress, Stopped, Health> kind;
};

using OpSender = vr_core::async::Mpsc<Op>::Sender;
using EventSender = vr_core::async::Mpsc<WorkerEvent>::Sender;

// Starts the worker task on `ex` and returns the sender of its operations. The task ends,
// bringing any tunnel down first, once every operation sender is gone.
OpSender spawn(const boost::asio::any_io_executor& ex,
               std::shared_ptr<const vr_tunnel::BackendFactory> factory, EventSender events,
               std::shared_ptr<const vr_core::async::Clock> clock);

}  // namespace vr_daemon::worker
