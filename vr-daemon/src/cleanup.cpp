#include "cleanup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <exception>

#include "cli.hpp"
#include "ipc_server/unix.hpp"
#include "log.hpp"
#include "logging.hpp"
#include "manager.hpp"
#include "tunnel.hpp"

namespace vr_daemon {
namespace {

constexpr std::string_view kLogTarget = "verrinvpnd";

}  // namespace

int run_cleanup() {
  init_plain_logging();
  const auto socket_path = manager::DaemonConfig::system().socket_path.string();
  if (auto alone = ipc_server::unix::ensure_no_daemon_at(socket_path); !alone) {
    VR_ERROR("cannot clean up: {}", alone.error().chain());
    return cli::kExitFailure;
  }
  try {
    boost::asio::io_context io(1);
    auto factory = vr_tunnel::platform_factory();
    boost::asio::co_spawn(io, factory->cleanup_stale(), [](std::exception_ptr failure) {
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        VR_ERROR("clean-up failed: {}", e.what());
      }
    });
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "verrinvpnd: cannot build the runtime: %s\n", e.what());
    return cli::kExitFailure;
  }
  return cli::kExitOk;
}

}  // namespace vr_daemon
