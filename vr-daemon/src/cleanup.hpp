// `verrinvpnd cleanup`: the clean-up that every daemon start runs first, alone, for a host that
// a crashed daemon left with its tunnel state (processes, links, routing, DNS).
#pragma once

namespace vr_daemon {

// Logs to standard error through the plain logger and runs the Linux factory's clean-up to its
// end on a single-threaded runtime. Exit status 0 when nothing of a tunnel is left on the host
// afterwards; otherwise ERROR "could not remove: {}" naming what stays, and 1. Only root can
// change the host's routing and DNS, so any other user gets ERROR "cannot clean up: ..." and
// 1 at once. A daemon that answers on the IPC socket (VR_SOCKET or its default) would lose its
// live tunnel, so then nothing is touched either: ERROR "cannot clean up: {}" and status 1.
int run_cleanup();

}  // namespace vr_daemon
