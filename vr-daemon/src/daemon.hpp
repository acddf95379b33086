// The life of `verrinvpnd run`: start in a fixed order, wait for SIGTERM or SIGINT, stop in a
// fixed order. This is the one place that fixes the start and stop order of the whole daemon.
//
// Start: the factory's clean-up of leftovers, the IPC socket, the connection manager, the
// accept loop. Stop: the accept loop, the manager (its acknowledgement awaited at most 8 s),
// whatever of a tunnel is still on the host, the socket file; kStopBound at most in all, within
// the installed unit's TimeoutStopSec=15, past which systemd would kill the daemon in the
// middle of its clean-up. The signal handlers are installed only once the start has succeeded (before
// that the two signals end the process at once) and stay until the end, so a second signal
// during the stop is swallowed and does not shorten it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/clock.hpp"
#include "async/task.hpp"
#include "cli.hpp"
#include "result.hpp"

namespace vr_daemon {

class ManagerLink;

// The manager's acknowledgement of the shutdown is awaited this long, counted from the send.
inline constexpr std::chrono::seconds kShutdownBound{8};
// The whole stop ends within this, counted from its start: the installed unit's
// TimeoutStopSec=15 less a margin.
inline constexpr std::chrono::milliseconds kStopBound{13500};
// A forced stop gives the daemon's children this long to end after SIGTERM, and as long again
// after SIGKILL.
inline constexpr std::chrono::milliseconds kChildrenGrace{500};
// The look at what is left after the stop's own clean-up has this long at the end of the
// stop's bound (charon's part of it has 1.5 s); the clean-up has what comes before.
inline constexpr std::chrono::milliseconds kLookBound{2000};

// What the start needs of the parts built elsewhere.
struct Startup {
  std::string socket_path;
  std::optional<std::string> socket_group;  // none after "--no-group"
  // The backend factory's clean-up of what an earlier run left; reports through log lines
  // only and never fails.
  std::function<boost::asio::awaitable<void>()> cleanup_stale;
  // Starts the connection manager (moving the configuration, factory and log buffer into it).
  std::function<vr_core::Result<std::shared_ptr<ManagerLink>>()> start_manager;
  // The backend factory's account of what of a tunnel still stands on the host (empty: nothing).
  std::function<boost::asio::awaitable<std::vector<std::string>>()> leftovers;
  // For a forced stop, before its clean-up: from now on only tasks on `own` (the clean-up's) may
  // start children, so the manager's and the worker's tasks that are still going start none;
  // those still running are ended, within a bound. Blocks. What still runs then, one phrase
  // each ("ip (pid 4711)").
  std::function<std::vector<std::string>(const boost::asio::execution_context& own)> end_children;
};

class Daemon {
 public:
  // In this order: make sure no daemon answers at the socket path (its tunnel must not be torn
  // down by our clean-up), the clean-up, the socket, the manager, the accept loop. The first
  // failure ends the start with its error (the socket, if bound, is closed).
  // Tasks go on `runtime`, each on a strand of its own.
  static boost::asio::awaitable<vr_core::Result<Daemon>> start(
      Startup startup, boost::asio::any_io_executor runtime);

  // In this order: end the accept loop, stop the manager (waiting at most `bound` by `clock`),
  // make sure nothing of a tunnel is left, delete the socket file. The manager takes one
  // message at a time, so one waiting on the service holds its stop back: past the bound the
  // stop is forced (WARN), the children are ended (`end_children`), and the same clean-up as
  // the start's takes the tunnel down instead. That clean-up also runs when the manager's own
  // tear-down left something (a DNS restore that failed). It runs on a context of its own, until
  // kLookBound before the end of kStopBound (by `clock`), then the look at the host for at most
  // kLookBound; one that does not end in time is named in the answer. Returns what is still on
  // the host (or still running) after all that; empty when nothing is.
  boost::asio::awaitable<std::vector<std::string>> stop(
      const vr_core::async::Clock& clock, vr_core::async::Clock::Duration bound = kShutdownBound) &&;

  Daemon(Daemon&&) = default;
  Daemon& operator=(Daemon&&) = default;

 private:
  Daemon() = default;

  // The clean-up and the look after it, each within its bound, the clean-up's ending at
  // `look_from` by `clock`; after a forced stop the children are ended first.
  boost::asio::awaitable<std::vector<std::string>> clean_up(bool forced, const vr_core::async::Clock& clock,
                                                            vr_core::async::Clock::TimePoint look_from);

  std::string socket_path_;
  std::function<boost::asio::awaitable<void>()> cleanup_stale_;
  std::function<boost::asio::awaitable<std::vector<std::string>>()> leftovers_;
  std::function<std::vector<std::string>(const boost::asio::execution_context&)> end_children_;
  std::shared_ptr<ManagerLink> manager_;
  vr_core::async::TaskHandle accept_loop_;
};

// The handlers of SIGTERM and SIGINT, installed by `install` and kept while the object lives.
class StopSignals {
 public:
  // Fails with a message naming the signal ("SIGTERM handler: ...").
  static vr_core::Result<StopSignals> install(const boost::asio::any_io_executor& ex);
  // Returns when either signal has arrived. Nothing is logged.
  boost::asio::awaitable<void> wait();

 private:
  explicit StopSignals(std::unique_ptr<boost::asio::signal_set> set) : set_(std::move(set)) {}
  std::unique_ptr<boost::asio::signal_set> set_;
};

// The WARN lines about the backend choice: "--fake-tunnel" (and its down file), or not root.
void warn_about_backends(const cli::RunOptions& options);

// Start, wait for a signal, stop, log "stopped": exit status 0. A stop that could not remove
// everything logs ERROR "stopped, but could not remove: {}" instead and gives 1. A failed start
// logs "cannot start: {}" with the whole error chain and gives 1 with no stop sequence.
boost::asio::awaitable<int> run(Startup startup, boost::asio::any_io_executor runtime,
                                const vr_core::async::Clock& clock);

// Runs `main_task` on a multi-threaded runtime (two threads, I/O and timers) until it
// returns, then drops the runtime (tasks still running are destroyed) and returns its value.
// The task is given the runtime's executor.
int run_on_runtime(
    std::function<boost::asio::awaitable<int>(boost::asio::any_io_executor runtime)> main_task);

// The program's "run": logging to standard error and the log buffer, the backend choice, then
// `run` on the runtime. The exit status.
int run_daemon(const cli::RunOptions& options);

}  // namespace vr_daemon
