// Installs verrinvpnd as a systemd service and removes it again: the program under
// /usr/local/lib/verrinvpn, the unit, strongSwan's resolve hook and drop-in, the systemd-networkd
// drop-in and the socket group. Prints to standard output and standard error directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace vr_daemon::install {

inline constexpr std::string_view kLibraryDir = "/usr/local/lib/verrinvpn";
inline constexpr std::string_view kInstalledProgram = "/usr/local/lib/verrinvpn/verrinvpnd";
inline constexpr std::string_view kResolveHook = "/usr/local/lib/verrinvpn/vr-resolvconf";
inline constexpr std::string_view kUnitFile = "/etc/systemd/system/verrinvpnd.service";
inline constexpr std::string_view kStrongswanDir = "/etc/strongswan.d";
inline constexpr std::string_view kStrongswanDropin = "/etc/strongswan.d/verrinvpn.conf";
inline constexpr std::string_view kNetworkdDir = "/etc/systemd/networkd.conf.d";
inline constexpr std::string_view kNetworkdDropin = "/etc/systemd/networkd.conf.d/verrinvpn.conf";
inline constexpr std::string_view kSocketGroup = "verrinvpn";

// Needs root. Copies the running program, writes the unit, hook and drop-ins (each replaced in
// one rename, with its mode set whatever the umask), creates the group, adds the invoking user
// to it and (re)starts the services. A file-system failure ends it with an error (the copy
// under the context "copying the daemon"). Failing external programs are reported and the
// installation goes on. It succeeds only once the unit's main process answers on
// /run/verrinvpn.sock, waiting at most 10 s; otherwise (and when the restart fails) the error
// "the service did not start", with the daemon's last ERROR in the journal since the restart or
// else the unit's state, the files installed.
vr_core::Result<void> install();

// Needs root. Stops and disables the service (`systemctl disable --now`, and `systemctl stop`
// when that fails, as it does once the unit file is gone), stops a daemon that still answers on
// /run/verrinvpn.sock outside the service (SIGTERM, at most 15 s), removes what a crashed
// daemon left on the host (`clean_up_host`, whose log lines say what it removed; an ERROR of
// the daemon's own stop naming what it could not remove is passed on), and only then deletes
// what install wrote, except the networkd drop-in folder, the group and the state folder.
// Fails, deleting nothing, when not root; when the stop failed while the service may still run
// (systemd runs and the unit is neither inactive nor failed, or cannot be asked); when the
// daemon outside the service does not end; and when the clean-up could not remove everything
// (naming it; the program stays for `cleanup`). A unit not loaded or not found that does not
// run, or a host without systemd (no /run/systemd/system), is said on standard output.
vr_core::Result<void> uninstall();

// The strongSwan drop-in as install writes it to kStrongswanDropin: charon puts the virtual IP on
// "vrike0" and the pushed DNS servers into /run/verrinvpn/ikev2-resolv.conf.
std::string strongswan_dropin();

// Runs `program` (looked up on PATH) with `args`, sharing this process's standard streams, and
// waits for it. A failure to start or an unsuccessful end is reported on standard error; true
// when it started and ended with status 0.
bool run(std::string_view program, const std::vector<std::string>& args);

// The user who ran the installer through sudo (SUDO_USER, when it names a user of /etc/passwd
// other than root) or pkexec (PKEXEC_UID looked up in /etc/passwd); none otherwise.
std::optional<std::string> invoking_user();

}  // namespace vr_daemon::install
