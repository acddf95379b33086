#include "daemon.hpp"

#include <cstdio>

namespace vr_daemon {

int run_daemon(const cli::RunOptions&) {
  std::fputs("verrinvpnd: run is not available yet in this build\n", stderr);
  return cli::kExitFailure;
}

}  // namespace vr_daemon
