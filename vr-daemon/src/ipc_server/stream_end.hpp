// The end of a connection that the daemon closes while the peer may still be sending.
//
// Closing a Unix socket with unread input resets the connection: the peer's next read fails
// with "connection reset", and it may lose the last line it was sent. So the writing side is
// shut down first (the peer reads everything, then end of stream), and what the peer still
// sends is read and thrown away, at most kDiscardBytes bytes for at most kDiscardTime, before
// the caller closes the socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstddef>

namespace vr_daemon::ipc_server {

inline constexpr std::size_t kDiscardBytes = 256 * 1024;
inline constexpr std::chrono::seconds kDiscardTime{2};

// Shuts down the writing side of `socket`, then discards its input until the peer ends its
// stream, kDiscardBytes were read or kDiscardTime passed. Never fails.
boost::asio::awaitable<void> end_stream(boost::asio::local::stream_protocol::socket& socket);

}  // namespace vr_daemon::ipc_server
