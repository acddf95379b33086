// `verrinvpnd cleanup`: the clean-up that every daemon start runs first, alone, for a host that
// a crashed daemon left with its tunnel state (processes, links, routing, DNS).
#pragma once

#include "result.hpp"

namespace vr_daemon {

// Logs to standard error through the plain logger and runs `clean_up_host`. Exit status 0 when
// nothing of a tunnel is left on the host afterwards; otherwise ERROR with the error's text and
// 1. Only root can change the host's routing and DNS, so any other user gets ERROR "cannot
// clean up: ..." and 1 at once.
int run_cleanup();

// Needs root and an installed logger (its steps log what they remove). Runs the Linux factory's
// clean-up to its end on a single-threaded runtime, then looks at the host again. Fails with
// "could not remove: {}" naming what stays. A daemon that answers on the IPC socket (VR_SOCKET
// or its default) would lose its live tunnel, so then nothing is touched: "cannot clean up: {}".
vr_core::Result<void> clean_up_host();

}  // namespace vr_daemon
