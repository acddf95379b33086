/*
 * Wraps one Unix stream socket to charon's VICI socket behind a pimpl. Impl frames packets out
 * with send and in with recv, and loops over incoming packets until a command's response with
 * answer; request and stream are built from these. The public methods route every operation
 * through limited, which refuses work once broken is set and closes the socket on a time-out.
 * Every transport or framing failure goes through fail, which records the first reason and closes
 * the socket, so later calls return that text at once. connect makes the non-blocking socket
 * itself and retries a connect that reports success without a peer.
 */
#include "vici/client.hpp"

#include "async/race.hpp"
#include "vici/packet.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <optional>
#include <utility>

namespace vr_tunnel::vici {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using vr_core::Error;
using vr_core::Result;

namespace {

// Awaiting with this yields the error_code alongside the result instead of throwing, so each I/O
// error becomes a Result here.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The end of the stream reads as a short text of its own, not the system's "End of file".
std::string io_text(const boost::system::error_code& ec, const char* at_end) {
  return ec == asio::error::eof ? std::string(at_end) : ec.message();
}

std::uint8_t type_byte(PacketType t) { return static_cast<std::uint8_t>(t); }

Error unexpected(std::uint8_t type) { return Error(fmt::format("VICI: unexpected packet {}", type)); }

// The pause between two connects to a listener whose queue is full.
constexpr auto kConnectRetry = std::chrono::milliseconds(20);

// Whether a connect that reported success reached a listener's queue.
bool reached_peer(stream_protocol::socket& socket) {
  // getpeername fails with ENOTCONN on a socket that is not connected, which tells a connect that
  // only looked complete from a real one.
  sockaddr_un peer{};
  socklen_t size = sizeof(peer);
  return ::getpeername(socket.native_handle(), reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

}  // namespace

struct Vici::Impl {
  stream_protocol::socket socket;
  Duration limit;
  // Set by the first transport failure; the socket is closed from then on.
  std::optional<std::string> broken;

  // Only the first failure's text is kept; a later failure still returns its own error to its
  // caller but leaves broken as it was.
  Error fail(Error e) {
    if (!broken) close(e.message());
    return e;
  }

  // Closing the socket cancels any pending asynchronous operation on it; the close error is
  // ignored because the connection is given up either way.
  void close(std::string why) {
    broken = std::move(why);
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  asio::awaitable<Result<void>> send(PacketType type, std::optional<std::string_view> name, const Msg* msg) {
    // A build failure is not a transport failure: nothing was written, so the connection stays
    // open.
    auto packet = build_packet(type, name, msg);
    if (!packet) co_return std::move(packet).error();
    // async_write completes only once the whole packet is written or an error occurs, so n needs
    // no check.
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*packet), use_tuple);
    if (ec) co_return fail(Error(fmt::format("VICI write: {}", ec.message())));
    co_return Result<void>();
  }

  asio::awaitable<Result<Packet>> recv() {
    // Each packet starts with a 4-byte length field; a length body_length rejects goes through
    // fail, since the stream can no longer be framed after it.
    unsigned char field[4];
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(field), use_tuple);
    if (ec) {
      co_return fail(Error(fmt::format("VICI read (charon closed the socket?): {}",
                                       io_text(ec, "unexpected end of file"))));
    }
    auto length = body_length(field);
    if (!length) co_return fail(std::move(length).error());
    // The body buffer has exactly the announced length, so async_read returns only once all of it
    // has arrived.
    std::string body(*length, '\0');
    auto [ec2, n2] = co_await asio::async_read(socket, asio::buffer(body), use_tuple);
    if (ec2) co_return fail(Error(fmt::format("VICI read: {}", io_text(ec2, "early eof"))));
    auto packet = parse_packet(body);
    if (!packet) co_return fail(std::move(packet).error());
    co_return std::move(*packet);
  }

  // Receives until the command's answer; events other than `collect`'s are dropped.
  asio::awaitable<Result<Msg>> answer(const std::string& command, const std::string* collect,
                                      std::vector<Msg>* events) {
    for (;;) {
      auto p = co_await recv();
      if (!p) co_return std::move(p).error();
      // Any type byte not listed here, including values outside the enum, takes the default branch
      // and closes the connection.
      switch (static_cast<PacketType>(p->type)) {
        case PacketType::Event:
          // With collect null, as for a plain request, events is never touched, so it may be null
          // too.
          if (collect != nullptr && p->name == *collect) events->push_back(std::move(p->msg));
          break;
        case PacketType::CmdResponse:
          co_return std::move(p->msg);
        // An unknown command is a complete answer, so this error does not go through fail and the
        // connection stays open.
        case PacketType::CmdUnknown:
          co_return Error(fmt::format("VICI: unknown command {}", command));
        default:
          co_return fail(unexpected(p->type));
      }
    }
  }

  asio::awaitable<Result<Msg>> request(std::string command, const Msg& msg) {
    auto sent = co_await send(PacketType::CmdRequest, command, &msg);
    if (!sent) co_return std::move(sent).error();
    co_return co_await answer(command, nullptr, nullptr);
  }

  asio::awaitable<Result<Streamed>> stream(std::string command, std::string event, const Msg& msg) {
    // Registration is confirmed before the command is sent, so every event the command produces is
    // collected; the confirmation is read with recv, not answer, so an event arriving first counts
    // as unexpected.
    auto registered = co_await send(PacketType::EventRegister, event, nullptr);
    if (!registered) co_return std::move(registered).error();
    auto confirm = co_await recv();
    if (!confirm) co_return std::move(confirm).error();
    if (confirm->type == type_byte(PacketType::EventUnknown)) {
      co_return Error(fmt::format("VICI: unknown event {}", event));
    }
    if (confirm->type != type_byte(PacketType::EventConfirm)) co_return fail(unexpected(confirm->type));

    auto sent = co_await send(PacketType::CmdRequest, command, &msg);
    if (!sent) co_return std::move(sent).error();
    Streamed out;
    auto answer_msg = co_await answer(command, &event, &out.events);
    if (!answer_msg) co_return std::move(answer_msg).error();
    out.answer = std::move(*answer_msg);

    // When unregistering fails, its error is returned in place of the collected events and answer.
    auto unregistered = co_await send(PacketType::EventUnregister, event, nullptr);
    if (!unregistered) co_return std::move(unregistered).error();
    // Its confirmation carries nothing; a failure here has already closed the connection.
    (void)co_await recv();
    co_return out;
  }

  // Runs one operation under the limit, or fails at once on a closed connection.
  template <class T>
  asio::awaitable<Result<T>> limited(const std::string& command, asio::awaitable<Result<T>> op) {
    // A broken connection returns the first failure's text without starting op; the awaitable is
    // dropped unstarted.
    if (broken) co_return Error(*broken);
    // with_timeout yields an empty value when the limit passes, and otherwise op's own Result.
    auto done = co_await vr_core::async::with_timeout(limit, std::move(op));
    if (!done) {
      // The abandoned operation may have failed on its way out; the time-out is the reason.
      Error e(fmt::format("VICI {} timed out", command));
      close(e.message());
      co_return e;
    }
    co_return std::move(*done);
  }
};

Vici::Vici(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defined here, where Impl is complete, so the unique_ptr can destroy it.
Vici::Vici(Vici&&) noexcept = default;
Vici& Vici::operator=(Vici&&) noexcept = default;
Vici::~Vici() = default;

asio::awaitable<Result<Vici>> Vici::connect(std::string path, Duration limit, Duration connect_limit) {
  auto ex = co_await asio::this_coro::executor;
  stream_protocol::socket socket(ex);
  // The socket is made by hand with SOCK_NONBLOCK and SOCK_CLOEXEC, then handed to Asio, which
  // owns and closes the descriptor once the assign succeeds.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return Error(fmt::format("VICI connect: {}", std::system_category().message(errno)));
  boost::system::error_code ec;
  socket.assign(stream_protocol(), fd, ec);
  // After a failed assign Asio does not own fd, so it is closed here.
  if (ec) {
    ::close(fd);
    co_return Error(fmt::format("VICI connect: {}", ec.message()));
  }
  // sun_path needs room for a terminating NUL, so a path of exactly its size is refused; with
  // Linux's 108-byte field, the longest path accepted is 107 bytes.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return Error(fmt::format("VICI connect: {}", std::system_category().message(ENAMETOOLONG)));
  }
  const stream_protocol::endpoint endpoint(path);
  // The retry loop runs under connect_limit and yields the last connect's error_code, which is
  // empty on success.
  auto connected = co_await vr_core::async::with_timeout(
      connect_limit, [&]() -> asio::awaitable<boost::system::error_code> {
        asio::steady_timer pause(ex);
        for (;;) {
          auto [err] = co_await socket.async_connect(endpoint, use_tuple);
          // An error from async_connect ends the loop at once; only a reported success without a
          // peer is retried.
          if (err || reached_peer(socket)) co_return err;
          // A listener whose queue is full refuses with EAGAIN, which Asio takes for a connect
          // in progress; the socket then polls writable without a peer. Ask again until the
          // limit, as a blocking connect would wait.
          pause.expires_after(kConnectRetry);
          (void)co_await pause.async_wait(use_tuple);
        }
      }());
  // An empty result means the limit passed while attempts were still pending or pausing between
  // retries.
  if (!connected) co_return Error("VICI connect timed out");
  if (*connected) co_return Error(fmt::format("VICI connect: {}", connected->message()));
  // broken starts empty, so the connection is usable until fail or limited closes it.
  co_return Vici(std::make_unique<Impl>(Impl{std::move(socket), limit, std::nullopt}));
}

asio::awaitable<Result<Msg>> Vici::request(std::string command, const Msg& msg) {
  // limited refers to this frame's command for its time-out text, which lives until the co_await
  // ends; Impl::request gets its own copy.
  co_return co_await impl_->limited(command, impl_->request(command, msg));
}

asio::awaitable<Result<Vici::Streamed>> Vici::stream(std::string command, std::string event, const Msg& msg) {
  // event is moved into Impl::stream, while command is copied for it and referenced by limited.
  co_return co_await impl_->limited(command, impl_->stream(command, std::move(event), msg));
}

}  // namespace vr_tunnel::vici
