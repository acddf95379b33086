// The OpenVPN backend around the `openvpn` program. Its runtime files live in the runtime
// folder (VR_RUNTIME_DIR or /run/verrinvpn) under fixed names, which is how the start-up
// clean-up finds what a crashed run left.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace vr_tunnel::linux {

class LinuxOpenvpn {
 public:
  struct Paths {
    std::filesystem::path config;             // "openvpn.conf"
    std::filesystem::path management_socket;  // "openvpn-mgmt.sock"
    std::filesystem::path pid_file;           // "openvpn.pid"
  };

  // The three runtime files in the runtime folder, read from the environment on every call.
  static Paths paths();

  // Ends an openvpn left by an earlier run and removes its files. The process named by the pid
  // file gets SIGTERM only when its command line is exactly ours (a program named "openvpn",
  // "--config" and this runtime folder's "openvpn.conf"): after a reboot or pid reuse that
  // number may belong to an editor or another VPN's openvpn. The process is pinned by a pidfd
  // before its command line is read and signalled through it, so the check and the signal
  // concern the same process. No wait for it to end. Then removes the configuration, the
  // management socket, the pid file and "openvpn-up.json", each ignoring errors. Never fails;
  // logs INFO "stopped stale openvpn (pid {})" when it signals.
  static boost::asio::awaitable<void> kill_stale();
};

}  // namespace vr_tunnel::linux
