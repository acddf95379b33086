// The tunnel's DNS servers for the host: per link through systemd-resolved when it runs,
// otherwise by replacing /etc/resolv.conf after saving the original once. The mode is chosen
// anew by every call; the only state that outlives a call is the backup file.
//
// systemd-resolved is reached with one new system-bus connection per call, on the blocking
// pool, with no time-out beyond the bus client's own.
//
// /etc/resolv.conf and the backup are replaced atomically (see atomic_file.hpp): a crash leaves
// either the old or the new file, whole, and the backup is on disk before /etc is touched and
// deleted only once the restored file is in place. The generated file has mode 0644. Where /etc
// itself takes no change (read-only, as in containers: EROFS or EACCES for a new entry, EBUSY
// or EXDEV for the rename) but the file it holds can be written (a bind mount, or a link into a
// writable folder), /etc/resolv.conf is written in place instead, through a link; the backup
// is always written atomically in the state folder. A set-up that made the backup but then
// failed to change /etc/resolv.conf deletes the backup again.
//
// The backup, "resolv.conf.backup" in the state folder, records what stood at /etc/resolv.conf:
//   - a regular file (mode 0600) holds the original's bytes: a plain file, or nothing found;
//   - a symbolic link holds, as its own target, the target of the link that stood there (a
//     resolver manager's stub or generated file), and the restore re-creates that link, so the
//     host's DNS manager keeps working. The backup link is read with readlink only, never
//     followed (a relative target means nothing in the state folder).
// The file type says which, so no content can be mistaken for a link record, and a backup
// holding plain content is read as it always was. Before a write in place through the link
// that the backup records, the backup takes the bytes behind that link instead (the link
// itself stays), and the restore writes them back through it. A restore whose backup is a link
// equal to the one standing at /etc/resolv.conf only deletes the backup.
#pragma once

#include "linux/system_bus.hpp"
#include "profile.hpp"
#include "result.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace vr_tunnel::linux::dns {

using Servers = std::vector<vr_core::profile::IpAddr>;

// Points the host's resolver at `servers` (used as given) for link `iface`. An empty list
// changes nothing and only logs a WARN. With systemd-resolved: SetLinkDNS, SetLinkDomains
// (".", routing only) and SetLinkDefaultRoute must succeed, SetLinkDNSSEC "no" and
// FlushCaches may fail; a link without index fails with "no ifindex for {iface}" and the file
// is not tried instead. Otherwise the file mode: "backing up resolv.conf" or "writing
// resolv.conf" over the failure.
boost::asio::awaitable<vr_core::Result<void>> set(std::string iface, Servers servers);

// Reverts the link in systemd-resolved when it runs and the link still has an index, then
// restores the backup. True when no restore is owed afterwards (see restore_backup).
boost::asio::awaitable<bool> revert(std::string iface);

// For a tunnel whose DNS `set` put in /etc/resolv.conf (a backup stands, systemd-resolved does
// not run): when another program has written the file since (a DHCP client's renewal), the
// newcomer's file becomes the backup, to be restored at the end in place of the older one, and
// `servers` are written again, with a WARN; a file removed is written again, the backup kept.
// Nothing while the file is still the one this module wrote, or when it cannot be read now.
// Failures are WARNs. For the backends' health checks.
boost::asio::awaitable<void> keep(std::string iface, Servers servers);

// systemd-resolved is to be used: its socket or stub file exists and its bus name has an owner.
// Without either path the bus is not touched; every bus problem gives false.
boost::asio::awaitable<bool> resolved_available();

// One method call on org.freedesktop.resolve1's Manager over a new system-bus connection;
// the reply is discarded. Fails with "system D-Bus" or "resolve1.{method}" over the bus error.
boost::asio::awaitable<vr_core::Result<void>> resolve1(std::string method,
                                                       std::vector<system_bus::Arg> args);

// Puts the saved /etc/resolv.conf back and deletes the backup; nothing without a backup. Only
// "no such file" means there is none. The backup goes back only while /etc/resolv.conf holds
// what `set` wrote, or nothing (a backup link equal to the link standing there is only
// deleted); a file that another program wrote since is kept and the backup deleted, with WARN
// "/etc/resolv.conf was written by another program since the tunnel's DNS; keeping it, not the
// backup". Any failure to read the backup or /etc/resolv.conf, to write /etc/resolv.conf or to
// delete the backup is logged as WARN "cannot restore /etc/resolv.conf: {}" (or "cannot remove
// the resolv.conf backup: {}") and keeps the backup for the next call. True when nothing is
// owed any more (no backup, or restored or given up for a newer file, and deleted).
boost::asio::awaitable<bool> restore_backup();

// A backup stands (or cannot be told apart from one): a restore is still owed.
bool restore_owed();

// VR_STATE_DIR (or its default) joined with "resolv.conf.backup"; not moved by --state-dir.
std::filesystem::path backup_path();

}  // namespace vr_tunnel::linux::dns
