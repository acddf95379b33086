// The life of `verrinvpnd run`.
#pragma once

#include "cli.hpp"

namespace vr_daemon {

// Runs the daemon with the settings of the command line until an orderly stop; the exit status.
int run_daemon(const cli::RunOptions& options);

}  // namespace vr_daemon
