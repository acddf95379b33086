#include "ipc_server/connection.hpp"

#include <fcntl.h>
#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <variant>
#include <vector>
#include <optional>

#include "async/mpsc.hpp"
#include "async/task.hpp"
#include "ipc/message.hpp"
#include "ipc_server/line_reader.hpp"
#include "ipc_server/outbox.hpp"
#include "ipc_server/status_fan_out.hpp"
#include "ipc_server/stream_end.hpp"
#include "json/reader.hpp"
#include "manager_link.hpp"

namespace vr_daemon::ipc_server {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using vr_core::ipc::Envelope;
using vr_core::ipc::IpcError;
using vr_core::ipc::Message;
using vr_core::ipc::Request;

constexpr std::size_t kReadBuffer = 8192;
// Lines written together, at most.
constexpr std::size_t kWriteBatch = 32;
// Requests of one connection read but not yet answered, at most.
constexpr std::size_t kMaxInFlight = 64;
// What a request waiting for the manager holds beside its line's text: the parsed request, the
// way back for its answer, its place in the manager's queue.
constexpr std::size_t kRequestHeld = 512;
// A connection whose queue held this much gives the freed memory back to the system at its end.
constexpr std::size_t kTrimAfter = 1024 * 1024;

// The id of a line that is not a request, when it still names one: the "id" of a JSON object
// (the last one, should the key repeat) holding an unsigned 64-bit integer.
std::uint64_t id_of(std::string_view line) {
  const auto document = vr_core::json::parse(line);
  if (!document || document->root().kind() != vr_core::json::Kind::Object) return 0;
  std::uint64_t id = 0;
  for (const auto& member : document->root().members()) {
    if (member.key != "id") continue;
    id = member.value.kind() == vr_core::json::Kind::U64 ? member.value.as_u64() : 0;
  }
  return id;
}

// Lines queued meanwhile go out with the one awaited, in one write, at most kWriteBatch at once.
asio::awaitable<void> connection_writer(Socket write_half, Outbox::Writer lines) {
  static constexpr char kNewline = '\n';
  std::vector<OutLine> batch;
  std::vector<asio::const_buffer> parts;
  while (auto line = co_await lines.next()) {
    batch.clear();
    batch.push_back(std::move(*line));
    while (batch.size() < kWriteBatch) {
      auto more = lines.try_next();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    parts.clear();
    for (const auto& queued : batch) {
      parts.push_back(asio::buffer(queued.text()));
      parts.push_back(asio::buffer(&kNewline, 1));
    }
    auto [ec, n] = co_await asio::async_write(write_half, parts, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

OutLine reply_line(std::uint64_t id, std::variant<Answer, ManagerLink::WrittenData> answer) {
  if (auto* written = std::get_if<ManagerLink::WrittenData>(&answer)) {
    return Message::success_written(id, std::move(*written)).text();
  }
  auto& value = std::get<Answer>(answer);
  const Message reply =
      value ? Message::success(id, std::move(*value)) : Message::failure(id, std::move(value).error());
  return reply.text();
}

// A second descriptor of the same socket, so that reading and writing are separate objects
// that separate tasks may drive at the same time.
std::optional<Socket> write_half_of(Socket& socket) {
  const int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  Socket half(socket.get_executor());
  boost::system::error_code ec;
  half.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return half;
}

// Freed heap pages go back to the system: a flood's buffers would otherwise stay with the
// process.
void return_free_memory() { ::malloc_trim(0); }

}  // namespace

std::string bad_request_line(std::string_view line, std::string_view reason) {
  IpcError error{.code = "bad_request",
                 .message_id = "Permintaan tidak valid.",
                 .message_en = "Invalid request: " + std::string(reason)};
  return Message::failure(id_of(line), std::move(error)).text();
}

asio::awaitable<void> connection(Socket socket, std::shared_ptr<ManagerLink> manager,
                                 std::shared_ptr<StatusFanOut> status, Budgets budgets, Peer peer) {
  // Tasks go on the runtime itself, each on a strand of its own, not on this task's strand.
  const auto runtime = socket.get_executor();
  auto write_half = write_half_of(socket);
  if (!write_half) co_return;
  Outbox outbox(socket.native_handle(), budgets.replies, peer.uid);
  const auto writer =
      vr_core::async::spawn(runtime, connection_writer(std::move(*write_half), outbox.take_writer()),
                            "ipc connection writer");
  std::optional<Outbox::Sender> out = outbox.take_sender();
  StatusFanOut::Subscription events;
  bool subscribed = false;

  // Held to the end: a connection shed while its replies drain still drops what waits.
  const std::shared_ptr<ManagerLink::Caller> caller = manager->caller(runtime, peer.uid, peer.privileged);
  const auto waiting = std::make_shared<const UserBudget::Share>(
      peer.privileged ? UserBudget::Share()
                      : budgets.requests.join(peer.uid, [close = outbox.closer(), weak = std::weak_ptr(caller)] {
                          close();
                          if (const auto held = weak.lock()) held->drop_waiting();
                        }));
  // Requests read but not yet answered; every answer sends one token back.
  auto tokens = vr_core::async::Mpsc<std::monostate>::make();
  auto answered_tx = std::move(tokens.first);
  auto answered = std::move(tokens.second);
  std::size_t in_flight = 0;
  auto answer_to = [&out, &answered_tx, &waiting](std::uint64_t id, std::size_t held) {
    return [out = *out, token = answered_tx, waiting, id, held](std::variant<Answer, ManagerLink::WrittenData> answer) {
      waiting->credit(held, 1);
      out.push(reply_line(id, std::move(answer)));
      (void)token.send(std::monostate{});
    };
  };

  LineReader reader;
  std::array<char, kReadBuffer> buffer;
  bool peer_done = false;  // the peer ended its stream (or it failed): nothing is left unread
  while (!reader.stopped() && !outbox.overflowed()) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                   asio::as_tuple(asio::use_awaitable));
    if (outbox.overflowed()) break;  // the shut-down socket's end is not the app's
    if (ec == asio::error::eof) {
      peer_done = true;
      reader.finish();
    } else if (ec) {
      peer_done = true;
      break;
    } else {
      reader.feed(std::string_view(buffer.data(), n));
    }
    while (auto line = reader.next()) {
      auto envelope = Envelope::deserialize(*line);
      if (!envelope) {
        out->push(bad_request_line(*line, envelope.error().to_string()));
        continue;
      }
      if (envelope->request.is<Request::Subscribe>() && !subscribed) {
        subscribed = true;
        events = status->subscribe(*out);
      }
      // A full share in flight: nothing more is read or passed on until an answer comes.
      while (answered.try_recv()) --in_flight;
      while (in_flight >= kMaxInFlight && !outbox.overflowed()) {
        (void)co_await answered.recv();
        --in_flight;
      }
      if (outbox.overflowed()) break;
      const std::size_t held = line->size() + kRequestHeld;
      waiting->charge(held, 1);
      if (outbox.overflowed()) break;  // shed: of its user's connections, it held the most
      ++in_flight;
      caller->submit(std::move(envelope->request), answer_to(envelope->id, held));
    }
  }

  events = {};
  out.reset();
  // The queue ends once the status events and every request still with the manager are done, so
  // their replies are written before the connection closes.
  co_await writer.join();
  if (!peer_done && !outbox.overflowed()) co_await end_stream(socket);
  outbox.disarm();
  if (outbox.peak_bytes() >= kTrimAfter) return_free_memory();
}

}  // namespace vr_daemon::ipc_server
