#include "ipc_server/connection.hpp"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <optional>

#include "async/task.hpp"
#include "ipc/message.hpp"
#include "ipc_server/line_reader.hpp"
#include "ipc_server/outbox.hpp"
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
using vr_core::ipc::Status;

constexpr std::size_t kReadBuffer = 8192;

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

nlohmann::json status_value(const Status& status) {
  try {
    return vr_core::ipc::to_value(status);
  } catch (const std::exception&) {
    return nullptr;
  }
}

asio::awaitable<void> connection_writer(Socket write_half, Outbox::Writer lines) {
  while (auto line = co_await lines.next()) {
    line->push_back('\n');
    auto [ec, n] = co_await asio::async_write(write_half, asio::buffer(*line),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> request_task(Request request, std::uint64_t id,
                                   std::shared_ptr<ManagerLink> manager, Outbox::Sender out) {
  auto answer = co_await manager->request(std::move(request));
  const Message reply = answer ? Message::success(id, std::move(*answer))
                               : Message::failure(id, std::move(answer).error());
  out.push(reply.text());
}

asio::awaitable<void> status_push(std::shared_ptr<ManagerLink> manager, Outbox::Sender out) {
  auto status = manager->status();
  manager.reset();
  do {
    if (!out.push(Message::status_event(status_value(status.latest())).text())) co_return;
  } while (co_await status.changed());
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

}  // namespace

std::string bad_request_line(std::string_view line, std::string_view reason) {
  IpcError error{.code = "bad_request",
                 .message_id = "Permintaan tidak valid.",
                 .message_en = "Invalid request: " + std::string(reason)};
  return Message::failure(id_of(line), std::move(error)).text();
}

asio::awaitable<void> connection(Socket socket, std::shared_ptr<ManagerLink> manager) {
  // Tasks go on the runtime itself, each on a strand of its own, not on this task's strand.
  const auto runtime = socket.get_executor();
  auto write_half = write_half_of(socket);
  if (!write_half) co_return;
  Outbox outbox(socket.native_handle());
  const auto writer =
      vr_core::async::spawn(runtime, connection_writer(std::move(*write_half), outbox.take_writer()),
                            "ipc connection writer");
  std::optional<Outbox::Sender> out = outbox.take_sender();
  vr_core::async::TaskHandle status_task;
  bool status_started = false;

  LineReader reader;
  std::array<char, kReadBuffer> buffer;
  while (!reader.stopped() && !outbox.overflowed()) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                   asio::as_tuple(asio::use_awaitable));
    if (outbox.overflowed()) break;  // the shut-down socket's end is not the app's
    if (ec == asio::error::eof) {
      reader.finish();
    } else if (ec) {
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
      if (envelope->request.is<Request::Subscribe>() && !status_started) {
        status_started = true;
        status_task = vr_core::async::spawn(runtime, status_push(manager, *out),
                                            "ipc status push");
      }
      vr_core::async::spawn(runtime,
                            request_task(std::move(envelope->request), envelope->id, manager, *out),
                            "ipc request");
    }
  }

  status_task.abort();
  out.reset();
  // The queue ends once the status push and every request task still with the manager are
  // done, so their replies are written before the connection closes.
  co_await writer.join();
  outbox.disarm();
}

}  // namespace vr_daemon::ipc_server
