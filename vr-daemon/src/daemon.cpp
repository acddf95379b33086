#include "daemon.hpp"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "async/blocking.hpp"
#include "async/race.hpp"
#include "ipc_server/unix.hpp"
#include "log.hpp"
#include "logbuf.hpp"
#include "logging.hpp"
#include "fake.hpp"
#include "http.hpp"
#include "linux/child.hpp"
#include "linux/dns.hpp"
#include "manager.hpp"
#include "manager_link.hpp"
#include "text.hpp"
#include "tunnel.hpp"

namespace vr_daemon {
namespace {

constexpr std::string_view kLogTarget = "verrinvpnd";
constexpr unsigned kRuntimeThreads = 2;

namespace asio = boost::asio;
namespace unix = ipc_server::unix;

std::string seconds(vr_core::async::Clock::Duration bound) {
  return fmt::format("{:.1f} s", std::chrono::duration<double>(bound).count());
}

// A context for the stop's clean-up, never destroyed, as the runtime is not: the reaper thread
// may still be handing a child's end to it as the stop returns, and a step that did not end in
// time stays there. Kept reachable on purpose.
asio::io_context& stop_context() {
  static std::mutex mu;
  static auto& kept = *new std::vector<std::unique_ptr<asio::io_context>>();
  std::lock_guard lock(mu);
  return *kept.emplace_back(std::make_unique<asio::io_context>(1));
}

// Runs `task` on `own` (from the blocking pool) for at most `bound`; none when it did not end
// by then, or ended by an exception. A task that did not end stays on `own` and goes on with the
// next run; its late end changes nothing.
template <class T>
asio::awaitable<std::optional<T>> run_within(asio::io_context& own, asio::awaitable<T> task,
                                             vr_core::async::Clock::Duration bound) {
  struct Outcome {
    std::optional<T> value;
    bool awaited = true;
  };
  auto outcome = std::make_shared<Outcome>();
  asio::co_spawn(own, std::move(task), [outcome, &own](std::exception_ptr failure, T value) {
    if (!outcome->awaited) return;
    if (!failure) outcome->value = std::move(value);
    own.stop();
  });
  co_await vr_core::async::run_blocking([&] {
    own.restart();
    own.run_for(bound);
  });
  outcome->awaited = false;
  co_return std::move(outcome->value);
}

asio::awaitable<bool> ran(const std::function<asio::awaitable<void>()>& step) {
  co_await step();
  co_return true;
}

}  // namespace

asio::awaitable<vr_core::Result<Daemon>> Daemon::start(Startup startup,
                                                       asio::any_io_executor runtime) {
  VR_CO_TRY_VOID(unix::ensure_no_daemon_at(startup.socket_path));
  co_await startup.cleanup_stale();
  VR_CO_TRY(auto listening, unix::bind(runtime, startup.socket_path, startup.socket_group));
  Daemon daemon;
  daemon.socket_path_ = startup.socket_path;
  daemon.cleanup_stale_ = std::move(startup.cleanup_stale);
  daemon.leftovers_ = std::move(startup.leftovers);
  daemon.end_children_ = std::move(startup.end_children);
  VR_CO_TRY(daemon.manager_, startup.start_manager());
  daemon.accept_loop_ = vr_core::async::spawn(
      runtime, unix::serve(std::move(listening), daemon.manager_, std::move(startup.socket_group)),
      "ipc accept loop");
  co_return daemon;
}

asio::awaitable<std::vector<std::string>> Daemon::stop(const vr_core::async::Clock& clock,
                                                       vr_core::async::Clock::Duration bound) && {
  const auto look_from = clock.now() + kStopBound - kLookBound;
  accept_loop_.abort();
  co_await accept_loop_.join();
  // An acknowledgement and a manager that had already ended are the same: it has stopped.
  const auto acknowledged = co_await vr_core::async::with_timeout(clock, bound, manager_->shutdown());
  const bool stopped = acknowledged.has_value();
  if (!stopped) {
    VR_WARN("stop forced: the manager did not stop within {} s; taking the tunnel down",
            std::chrono::duration_cast<std::chrono::seconds>(bound).count());
  }
  std::vector<std::string> left;
  if (stopped) left = co_await leftovers_();
  if (!stopped || !left.empty()) left = co_await clean_up(!stopped, clock, look_from);
  std::error_code ignored;
  std::filesystem::remove(socket_path_, ignored);
  manager_.reset();
  co_return left;
}

asio::awaitable<std::vector<std::string>> Daemon::clean_up(bool forced, const vr_core::async::Clock& clock,
                                                           vr_core::async::Clock::TimePoint look_from) {
  // A context of its own, which alone may start children once a forced stop has ended them.
  asio::io_context& own = stop_context();
  std::vector<std::string> left;
  if (forced) left = co_await vr_core::async::run_blocking([&] { return end_children_(own); });
  const auto bound = std::max<vr_core::async::Clock::Duration>(look_from - clock.now(), {});
  if (!co_await run_within(own, ran(cleanup_stale_), bound)) {
    left.push_back(fmt::format("(the clean-up did not end within {})", seconds(bound)));
  }
  if (auto found = co_await run_within(own, leftovers_(), kLookBound)) {
    left.insert(left.end(), found->begin(), found->end());
  } else {
    left.push_back(fmt::format("(the look at the host did not end within {})", seconds(kLookBound)));
  }
  co_return left;
}

vr_core::Result<StopSignals> StopSignals::install(const asio::any_io_executor& ex) {
  auto set = std::make_unique<asio::signal_set>(ex);
  for (const auto& [number, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    boost::system::error_code ec;
    set->add(number, ec);
    if (ec) return vr_core::Error(ec.message()).context(std::string(name) + " handler");
  }
  return StopSignals(std::move(set));
}

asio::awaitable<void> StopSignals::wait() { co_await set_->async_wait(asio::use_awaitable); }

void warn_about_backends(const cli::RunOptions& options) {
  if (options.fake) {
    VR_WARN("--fake-tunnel: no real VPN, for UI development only");
    if (options.fake_down_file) {
      VR_WARN("--fake-down-file: tunnels fail while {} exists", *options.fake_down_file);
    }
  } else if (::geteuid() != 0) {
    VR_WARN("not running as root/administrator: tunnels will fail (use --fake-tunnel for UI work)");
  }
}

asio::awaitable<int> run(Startup startup, asio::any_io_executor runtime,
                         const vr_core::async::Clock& clock) {
  auto daemon = co_await Daemon::start(std::move(startup), runtime);
  if (!daemon) {
    VR_ERROR("cannot start: {}", daemon.error().chain());
    co_return cli::kExitFailure;
  }
  auto signals = StopSignals::install(co_await asio::this_coro::executor);
  if (!signals) {
    VR_ERROR("cannot install {}", signals.error().chain());
    co_return cli::kExitFailure;
  }
  co_await signals->wait();
  const auto left = co_await std::move(*daemon).stop(clock);
  if (!left.empty()) {
    VR_ERROR("stopped, but could not remove: {}", vr_core::text::join(left, ", "));
    co_return cli::kExitFailure;
  }
  VR_INFO("stopped");
  co_return cli::kExitOk;
}

int run_on_runtime(std::function<asio::awaitable<int>(asio::any_io_executor)> main_task) {
  try {
    // The work is one manager task, the IPC connections and a tunnel's I/O. Two threads carry
    // it whatever the number of cores: every further idle thread is one more to wake and hand
    // work to, which costs an IPC round trip more than the work itself.
    const unsigned threads = kRuntimeThreads;
    // Stopped but never destroyed: the process ends right after, and tearing down the frames
    // of the tasks still waiting (open connections, side tasks) would only spend time at exit.
    // It is kept reachable on purpose.
    static std::vector<std::unique_ptr<asio::io_context>>& kept =
        *new std::vector<std::unique_ptr<asio::io_context>>();
    auto& io = *kept.emplace_back(std::make_unique<asio::io_context>(static_cast<int>(threads)));
    int status = cli::kExitFailure;
    asio::co_spawn(asio::make_strand(io), main_task(io.get_executor()),
                   [&](std::exception_ptr failure, int result) {
                     if (failure) {
                       try {
                         std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                         VR_ERROR("the daemon failed: {}", e.what());
                       }
                     } else {
                       status = result;
                     }
                     io.stop();
                   });
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { io.run(); });
    io.run();
    for (auto& worker : workers) worker.join();
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "verrinvpnd: cannot build the runtime: %s\n", e.what());
    return cli::kExitFailure;
  }
}

int run_daemon(const cli::RunOptions& options) {
  // One heap arena per thread would keep each thread's freed memory apart (the blocking pool
  // alone may have sixteen); two serve a daemon whose threads mostly wait.
  ::mallopt(M_ARENA_MAX, 2);
  logbuf::LogBuffer buffer;
  init_logging(buffer, true);
  warn_about_backends(options);

  auto config = manager::DaemonConfig::system();
  if (options.state_dir) config.state_dir = *options.state_dir;
  if (options.socket_path) config.socket_path = *options.socket_path;
  if (options.api_base_url) config.api_base_url = *options.api_base_url;
  if (options.no_group) config.socket_group.reset();

  std::shared_ptr<const vr_tunnel::BackendFactory> factory;
  if (options.fake) {
    auto fake = std::make_shared<vr_tunnel::fake::FakeFactory>();
    if (options.fake_down_file) fake->control().set_down_file(*options.fake_down_file);
    factory = std::move(fake);
  } else {
    factory = vr_tunnel::platform_factory();
  }

  return run_on_runtime([&](asio::any_io_executor runtime) -> asio::awaitable<int> {
    // A tunnel's /etc/resolv.conf is held against other programs as long as the runtime runs.
    vr_tunnel::linux::dns::hold_on(runtime);
    Startup startup;
    startup.socket_path = config.socket_path.string();
    startup.socket_group = config.socket_group;
    startup.cleanup_stale = [factory] { return factory->cleanup_stale(); };
    startup.leftovers = [factory] { return factory->leftovers(); };
    startup.end_children = [](const asio::execution_context& own) {
      return vr_tunnel::linux::child::end_all(own, kChildrenGrace);
    };
    startup.start_manager = [&, runtime]() -> vr_core::Result<std::shared_ptr<ManagerLink>> {
      // The TLS library's set-up waits until the socket is ready: nothing uses it before the
      // manager, and apps may already connect meanwhile.
      if (auto curl = vr_core::http::global_init(); !curl) return std::move(curl).error();
      auto handle = manager::start(std::move(config), factory, buffer, runtime);
      if (!handle) return std::move(handle).error();
      return link_to(std::move(*handle));
    };
    co_return co_await run(std::move(startup), runtime, *vr_core::async::real_clock());
  });
}

}  // namespace vr_daemon
