/*
 * Removes a crashed daemon's tunnel state through the platform backend factory, refusing while a
 * live daemon answers on the socket. run_cleanup checks for root and maps the outcome to an exit
 * status. clean_up_host drives the factory's clean-up and its look at the host on a one-thread
 * io_context, and turns leftovers or a failure into an error.
 */
#include "cleanup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "cli.hpp"
#include "ipc_server/unix.hpp"
#include "log.hpp"
#include "logging.hpp"
#include "manager.hpp"
#include "text.hpp"
#include "tunnel.hpp"

namespace vr_daemon {
namespace {

constexpr std::string_view kLogTarget = "verrinvpnd";

}  // namespace

int run_cleanup() {
  // Logging is set up first, so the root check's error can be logged.
  init_plain_logging();
  if (::geteuid() != 0) {
    VR_ERROR("cannot clean up: only root can remove routing rules, links and DNS settings "
             "(run it with sudo)");
    return cli::kExitFailure;
  }
  if (auto cleaned = clean_up_host(); !cleaned) {
    VR_ERROR("{}", cleaned.error().chain());
    return cli::kExitFailure;
  }
  return cli::kExitOk;
}

vr_core::Result<void> clean_up_host() {
  const auto socket_path = manager::DaemonConfig::system().socket_path.string();
  if (auto alone = ipc_server::unix::ensure_no_daemon_at(socket_path); !alone) {
    return std::move(alone).error().context("cannot clean up");
  }
  std::vector<std::string> left;
  try {
    boost::asio::io_context io(1);
    auto factory = vr_tunnel::platform_factory();
    auto clean_up = [&]() -> boost::asio::awaitable<void> {
      // The look runs only after the clean-up has ended, so it sees the host as the clean-up left
      // it.
      co_await factory->cleanup_stale();
      left = co_await factory->leftovers();
    };
    boost::asio::co_spawn(io, clean_up(), [&](std::exception_ptr failure) {
      if (!failure) return;
      // After an exception the look may never have run, so this entry makes the call fail even
      // with nothing named.
      left.emplace_back("(the clean-up ended early)");
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        VR_ERROR("clean-up failed: {}", e.what());
      }
    });
    // Returns once the coroutine and its completion handler are done, since nothing else is posted
    // on io.
    io.run();
  } catch (const std::exception& e) {
    return vr_core::Error(std::string("cannot build the runtime: ") + e.what());
  }
  if (!left.empty()) return vr_core::Error("could not remove: " + vr_core::text::join(left, ", "));
  return {};
}

}  // namespace vr_daemon
