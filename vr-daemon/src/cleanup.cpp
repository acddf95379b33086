#include "cleanup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <cstdio>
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
  init_plain_logging();
  if (::geteuid() != 0) {
    VR_ERROR("cannot clean up: only root can remove routing rules, links and DNS settings "
             "(run it with sudo)");
    return cli::kExitFailure;
  }
  const auto socket_path = manager::DaemonConfig::system().socket_path.string();
  if (auto alone = ipc_server::unix::ensure_no_daemon_at(socket_path); !alone) {
    VR_ERROR("cannot clean up: {}", alone.error().chain());
    return cli::kExitFailure;
  }
  std::vector<std::string> left;
  try {
    boost::asio::io_context io(1);
    auto factory = vr_tunnel::platform_factory();
    auto clean_up = [&]() -> boost::asio::awaitable<void> {
      co_await factory->cleanup_stale();
      left = co_await factory->leftovers();
    };
    boost::asio::co_spawn(io, clean_up(), [&](std::exception_ptr failure) {
      if (!failure) return;
      left.emplace_back("(the clean-up ended early)");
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
  if (!left.empty()) {
    VR_ERROR("could not remove: {}", vr_core::text::join(left, ", "));
    return cli::kExitFailure;
  }
  return cli::kExitOk;
}

}  // namespace vr_daemon
