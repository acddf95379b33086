// One admitted IPC connection: request lines in, replies and status events out.
//
// The reader cuts lines (LineReader) and passes every request on without waiting for it (the
// manager's caller for this connection), so replies come back in the order the manager
// answers, each with its request's id. At most 64 requests are in flight: beyond that the reader
// reads nothing until one is answered, so a client that floods holds a bounded share of the
// daemon. Lines that are not requests get a "bad_request" reply at once. The first "subscribe"
// also subscribes the connection to the status events (`status`): the current status at once,
// then the latest one after every change. The lines go on the socket whole, in the order they
// were given (Outbox: at once while nothing waits, else through the connection's writer). What
// waits for the app, and the requests that wait for the manager's answer, count toward budgets
// that all connections of its user share (UserBudget).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ipc_server/user_budget.hpp"

namespace vr_daemon {
class ManagerLink;
}

namespace vr_daemon::ipc_server {

class StatusFanOut;

// Whose a connection is.
struct Peer {
  std::uint32_t uid = 0;
  // Root or the daemon's own user: its requests go before other users' and count toward no
  // budget of requests.
  bool privileged = false;
};

// The budgets shared by all connections of one user.
struct Budgets {
  UserBudget replies{UserBudget::kReplies};
  UserBudget requests{UserBudget::kRequests};
};

// Serves the connection until reading stops (end of stream, a read error, invalid UTF-8 or an
// over-long line) and every queued line has been written, or the writer has failed. Replies
// to requests still with the manager are written before the connection closes; when reading
// stopped before the app's end of stream, the stream is ended as `end_stream` does. The queued
// replies count toward the peer's account in `budgets.replies`, and unless the peer is
// privileged, the requests not yet answered (their lines' bytes and a share for what the parsed
// request holds) toward its account in `budgets.requests`. A connection shed by either ends as
// one whose queue overflowed; shed for its requests, those the manager has not taken yet are
// dropped.
boost::asio::awaitable<void> connection(boost::asio::local::stream_protocol::socket socket,
                                        std::shared_ptr<ManagerLink> manager,
                                        std::shared_ptr<StatusFanOut> status, Budgets budgets, Peer peer);

// The "bad_request" reply line for a line that is not a request; its id is the line's "id"
// when the line is a JSON object whose "id" is an unsigned 64-bit integer, else 0.
std::string bad_request_line(std::string_view line, std::string_view reason);

}  // namespace vr_daemon::ipc_server
