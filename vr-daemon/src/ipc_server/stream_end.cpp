/*
 * Ends a connection the daemon closes: shuts its writing side, then reads and drops the peer's
 * input until end of stream, an error, kDiscardBytes or kDiscardTime, so that closing does not
 * reset it.
 */
#include "ipc_server/stream_end.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "async/race.hpp"

namespace vr_daemon::ipc_server {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> discard_input(asio::local::stream_protocol::socket& socket) {
  std::array<char, 8192> buffer;
  std::size_t discarded = 0;
  while (discarded < kDiscardBytes) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // End of stream comes back as an error here, so it ends the discard like any failed read.
    if (ec) co_return;
    // Full reads of 8192 bytes reach kDiscardBytes after 32 of them.
    discarded += n;
  }
}

}  // namespace

asio::awaitable<void> end_stream(asio::local::stream_protocol::socket& socket) {
  // When shutdown fails, nothing is read and the caller closes at once.
  if (::shutdown(socket.native_handle(), SHUT_WR) != 0) co_return;
  co_await vr_core::async::with_timeout(kDiscardTime, discard_input(socket));
}

}  // namespace vr_daemon::ipc_server
