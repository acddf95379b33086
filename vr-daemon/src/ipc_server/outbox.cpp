#include "ipc_server/outbox.hpp"

#include <sys/socket.h>

namespace vr_daemon::ipc_server {

Outbox::Outbox(int socket_fd) : Outbox(socket_fd, Channel::make()) {}

Outbox::Outbox(int socket_fd, std::pair<Channel::Sender, Channel::Receiver> channel)
    : shared_(std::make_shared<Shared>()),
      tx_(std::move(channel.first)),
      rx_(std::move(channel.second)) {
  shared_->fd = socket_fd;
}

Outbox::Sender Outbox::take_sender() {
  Sender sender(std::move(*tx_), shared_);
  tx_.reset();
  return sender;
}

Outbox::Writer Outbox::take_writer() {
  Writer writer(std::move(*rx_), shared_);
  rx_.reset();
  return writer;
}

void Outbox::disarm() {
  std::lock_guard lock(shared_->fd_mu);
  shared_->fd = -1;
}

bool Outbox::overflowed() const { return shared_->overflowed.load(); }

std::size_t Outbox::peak_bytes() const { return shared_->peak_bytes.load(); }

bool Outbox::Sender::push(OutLine line) const {
  if (shared_->overflowed.load()) return false;
  const std::size_t size = line.text().size();
  const std::size_t lines = shared_->lines.fetch_add(1) + 1;
  const std::size_t bytes = shared_->bytes.fetch_add(size) + size;
  for (auto peak = shared_->peak_bytes.load(); bytes > peak && !shared_->peak_bytes.compare_exchange_weak(peak, bytes);) {
  }
  if (lines > kMaxLines || bytes > kMaxBytes) {
    if (!shared_->overflowed.exchange(true)) {
      std::lock_guard lock(shared_->fd_mu);
      if (shared_->fd >= 0) ::shutdown(shared_->fd, SHUT_RDWR);
    }
    return false;
  }
  if (tx_.send(std::move(line))) {
    shared_->lines.fetch_sub(1);
    shared_->bytes.fetch_sub(size);
    return false;
  }
  return true;
}

boost::asio::awaitable<std::optional<OutLine>> Outbox::Writer::next() {
  if (shared_->overflowed.load()) co_return std::nullopt;
  co_return taken(co_await rx_.recv());
}

std::optional<OutLine> Outbox::Writer::try_next() {
  if (shared_->overflowed.load()) return std::nullopt;
  return taken(rx_.try_recv());
}

std::optional<OutLine> Outbox::Writer::taken(std::optional<OutLine> line) {
  if (!line || shared_->overflowed.load()) return std::nullopt;
  shared_->lines.fetch_sub(1);
  shared_->bytes.fetch_sub(line->text().size());
  return line;
}

}  // namespace vr_daemon::ipc_server
