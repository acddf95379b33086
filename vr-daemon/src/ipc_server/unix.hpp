// The daemon's Unix socket: creating it with its group and mode, admitting or refusing each
// connecting process by its kernel credentials, and the accept loop.
//
// Who may connect is decided twice: the socket file's group and mode decide who can reach it,
// then every connection's peer credentials (SO_PEERCRED) are checked against root, the daemon's
// own user, the socket group and the administrator groups "sudo", "admin" and "wheel". The group
// and user files are looked at for every connection and read again whenever they changed
// (accounts::CachedText), so a user just added to the group is admitted on the next connection,
// and a flood of connections costs no file reads. A refused user who connects over and over is
// shut out by the kernel for a while (ShutOut), so that it cannot keep the accept queue full.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipc_server/account_files.hpp"
#include "ipc_server/connection_limits.hpp"
#include "ipc_server/connection.hpp"
#include "ipc_server/shut_out.hpp"
#include "result.hpp"
#include "unique_fd.hpp"

namespace vr_daemon {
class ManagerLink;
}

namespace vr_daemon::ipc_server {
class StatusFanOut;
}

namespace vr_daemon::ipc_server::unix {

using Listener = boost::asio::local::stream_protocol::acceptor;
using Socket = boost::asio::local::stream_protocol::socket;

// The listening socket and its socket file, held by a descriptor (O_PATH) taken before the file
// was moved to its path, so that what is later done to the file never reaches another one put
// at that path.
struct BoundSocket {
  Listener listener;
  vr_core::UniqueFd file;
};

// Fails with "{path}: another daemon is listening" when a process accepts connections at
// `path`; a missing path, a stale socket (connection refused) or any other failure to connect
// passes. Run before anything that would disturb a running daemon's tunnel.
vr_core::Result<void> ensure_no_daemon_at(const std::string& path);

// Creates the listening socket at `path` (missing parent folders first). A socket left there by
// an earlier run is replaced; any other kind of file there is an error. With `group` found in
// /etc/group the socket gets that group and mode 0666, otherwise mode 0600. Mode and group are
// given to the new socket while it still sits in a private folder and only then is it renamed
// into place, so a writable parent folder cannot redirect them to another file. Errors carry
// the failed system call's text.
vr_core::Result<BoundSocket> bind(const boost::asio::any_io_executor& ex, const std::string& path,
                                  const std::optional<std::string>& group);

// The gid of `name` in /etc/group; none when the group is missing or the file unreadable.
std::optional<std::uint32_t> group_id(std::string_view name);

using accounts::group_admits;

// Whether a peer with these kernel credentials may use the daemon: root, the daemon's own
// effective user, then members (by gid or by name) of `group` and of "sudo", "admin", "wheel".
// An unreadable /etc/group refuses everyone else.
bool authorized(std::uint32_t uid, std::uint32_t gid, const std::optional<std::string>& group);

// Writes the "forbidden" reply (id 0) to a refused peer, ignoring write errors, and closes it
// so that the peer reads that line and then the end of the stream (see end_stream).
boost::asio::awaitable<void> refuse(Socket socket);

// Admits or refuses the peer and takes its place in `limits`: the task that then serves the
// admitted connection or refuses the peer, holding that place until it ends. None when there is
// no room: the socket is closed at once (a refused peer still gets the refusal line if its
// socket takes it without waiting). An admitted connection's queued replies and waiting
// requests count toward its user's accounts in `budgets`; a refused peer counts toward the
// shut-out.
std::optional<boost::asio::awaitable<void>> admit(Socket socket, std::shared_ptr<ManagerLink> manager,
                                                  std::shared_ptr<StatusFanOut> status,
                                                  const std::optional<std::string>& group,
                                                  ConnectionLimits& limits, const Budgets& budgets,
                                                  const std::shared_ptr<ShutOut>& shut_out);

// Accepts connections forever, each admitted (within the default ConnectionLimits) before the
// next accept and then served by a detached task of its own; the connections share one status
// fan-out and one set of Budgets, and the refused ones one ShutOut of the socket file. Accept errors
// are logged and retried after 200 ms. Ends only by cancellation, lifting every shut-out.
boost::asio::awaitable<void> serve(BoundSocket bound, std::shared_ptr<ManagerLink> manager,
                                   std::optional<std::string> group);

}  // namespace vr_daemon::ipc_server::unix
