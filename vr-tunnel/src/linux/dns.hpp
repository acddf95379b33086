// The tunnel's DNS servers for the host: per link through systemd-resolved when it runs,
// otherwise by replacing /etc/resolv.conf after saving the original once. The mode is chosen
// anew by every call; the only state that outlives the process is the backup (and the newcomer's
// file beside it, below). Within the process, the module remembers whose DNS stands (for
// `elsewhere`) and, where `hold_on` named an executor, holds /etc/resolv.conf while it is the
// tunnel's: every file step of the module is serialised by one lock.
//
// The hold: an inotify watch of /etc sees another program replace, edit or remove the file as
// it happens, and the tunnel's file goes back within milliseconds. A file put in its place (no
// header of this module) is the newcomer's: it is kept beside the backup as
// "resolv.conf.newcomer", replaced by each later one, and is what the restore puts back; the
// backup taken at set-up is never overwritten. Lines added to the tunnel's file, and a removal,
// are only undone. A program that takes the file three times within 10 s is another DNS
// configuration fighting the tunnel's (WARN once): `elsewhere` answers true, and the tunnel's
// file goes back at most once a second, until the file has stayed the tunnel's for 10 s.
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

#include "async/clock.hpp"
#include "linux/system_bus.hpp"
#include "profile.hpp"
#include "result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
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

// From now on, each file-mode `set` holds /etc/resolv.conf (see above) with a task on `ex`,
// timed by `clock`, until the next restore. The daemon calls it once with its runtime; without
// it (tests on a loop of their own, `cleanup`) the file is kept by `keep` alone.
void hold_on(boost::asio::any_io_executor ex,
             std::shared_ptr<const vr_core::async::Clock> clock = vr_core::async::real_clock());

// For a tunnel whose DNS `set` put in /etc/resolv.conf (a backup stands, systemd-resolved does
// not run), what the hold does at a change, for the backends' health looks (the hold's misses,
// or no hold): when another program has written the file since (a DHCP client's renewal), the
// newcomer's file is kept to be restored at the end, and `servers` are written again, with a
// WARN; an edited or removed file is written again. Nothing while the file is still the one this
// module wrote, or when it cannot be read now. Failures are WARNs. Each such taking counts
// towards `elsewhere`.
boost::asio::awaitable<void> keep(std::string iface, Servers servers);

// Another DNS configuration of the host comes before the tunnel's that `set` made (false when
// none stands): in file mode, a program fights for /etc/resolv.conf (above); with
// systemd-resolved, servers with the routing domain "~." of another link or global
// (resolved.conf's DNS= with Domains=~.), which take every lookup as the tunnel's link does.
// Bus problems give false.
boost::asio::awaitable<bool> elsewhere();

// systemd-resolved is to be used: its socket or stub file exists and its bus name has an owner.
// Without either path the bus is not touched; every bus problem gives false.
boost::asio::awaitable<bool> resolved_available();

// One method call on org.freedesktop.resolve1's Manager over a new system-bus connection;
// the reply is discarded. Fails with "system D-Bus" or "resolve1.{method}" over the bus error.
boost::asio::awaitable<vr_core::Result<void>> resolve1(std::string method,
                                                       std::vector<system_bus::Arg> args);

// Ends the hold, puts the saved /etc/resolv.conf back (the newcomer's file when one was kept,
// else the backup) and deletes both; nothing without a backup. Only "no such file" means there
// is none. It goes back only while /etc/resolv.conf carries this module's header, edited or
// not (the added lines are named in a WARN), or holds nothing (a backup link equal to the link
// standing there is only deleted); a file without the header, another program's written since,
// is kept and the backup deleted, with WARN "/etc/resolv.conf was written by another program
// since the tunnel's DNS; keeping it, not the backup". Any failure to read the backup or
// /etc/resolv.conf, to write /etc/resolv.conf or to delete the backup is logged as WARN "cannot
// restore /etc/resolv.conf: {}" (or "cannot remove the resolv.conf backup: {}") and keeps the
// backup for the next call: it is deleted only after a successful restore. True when nothing is
// owed any more (no backup, or restored or given up for a newer file, and deleted).
boost::asio::awaitable<bool> restore_backup();

// A backup stands (or cannot be told apart from one): a restore is still owed.
bool restore_owed();

// VR_STATE_DIR (or its default) joined with "resolv.conf.backup"; not moved by --state-dir.
std::filesystem::path backup_path();

}  // namespace vr_tunnel::linux::dns
