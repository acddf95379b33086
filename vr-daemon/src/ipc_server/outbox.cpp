#include "ipc_server/outbox.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace vr_daemon::ipc_server {
namespace {

// Writes as much of `text` and its line end as the socket takes without waiting; the number of
// bytes written, 0 when none (or on an error, which the writer then meets and ends on).
std::size_t write_now(int fd, std::string_view text) {
  static constexpr char kNewline = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()},
                    {const_cast<char*>(&kNewline), 1}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

Outbox::Outbox(int socket_fd) : Outbox(socket_fd, Channel::make()) {}

Outbox::Outbox(int socket_fd, std::pair<Channel::Sender, Channel::Receiver> channel)
    : shared_(std::make_shared<Shared>()),
      tx_(std::move(channel.first)),
      rx_(std::move(channel.second)) {
  shared_->fd = socket_fd;
}

Outbox::Outbox(int socket_fd, const UserBudget& budget, std::uint32_t uid) : Outbox(socket_fd) {
  shared_->budget = budget.join(uid, closer());
}

Outbox::~Outbox() { disarm(); }

void Outbox::Shared::overflow() {
  if (overflowed.exchange(true)) return;
  std::lock_guard lock(fd_mu);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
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
  std::lock_guard lock(shared_->mu);
  std::lock_guard fd_lock(shared_->fd_mu);
  shared_->fd = -1;
}

bool Outbox::overflowed() const { return shared_->overflowed.load(); }

std::function<void()> Outbox::closer() const {
  return [shared = std::weak_ptr<Shared>(shared_)] {
    if (const auto held = shared.lock()) held->overflow();
  };
}

std::size_t Outbox::peak_bytes() const {
  std::lock_guard lock(shared_->mu);
  return shared_->peak_bytes;
}

bool Outbox::Sender::push(OutLine line) const {
  if (shared_->overflowed.load()) return false;
  std::lock_guard lock(shared_->mu);
  // With nothing queued and the writer waiting, this line is next on the socket: it goes
  // there now, and only what the socket did not take is left for the writer.
  if (shared_->writer_idle && shared_->lines == 0 && shared_->fd >= 0) {
    const auto text = line.text();
    const std::size_t written = write_now(shared_->fd, text);
    if (written > text.size()) return true;
    if (written > 0) line = OutLine(std::string(text.substr(written)));
  }
  return queue_locked(std::move(line));
}

bool Outbox::Sender::queue_locked(OutLine line) const {
  const std::size_t size = line.text().size();
  const std::size_t lines = ++shared_->lines;
  const std::size_t bytes = shared_->bytes += size;
  if (bytes > shared_->peak_bytes) shared_->peak_bytes = bytes;
  if (lines > kMaxLines || bytes > kMaxBytes) {
    shared_->overflow();
    return false;
  }
  if (tx_.send(std::move(line))) {
    --shared_->lines;
    shared_->bytes -= size;
    return false;
  }
  // This connection may be the one shed.
  shared_->budget.charge(size);
  return !shared_->overflowed.load();
}

// What is still queued goes with the channel's receiver.
Outbox::Writer::~Writer() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  shared_->writer_idle = false;
  shared_->budget.clear();
}

boost::asio::awaitable<std::optional<OutLine>> Outbox::Writer::next() {
  if (shared_->overflowed.load()) co_return std::nullopt;
  {
    std::lock_guard lock(shared_->mu);
    written_locked();
    if (auto line = rx_.try_recv()) co_return taken_locked(std::move(line));
    shared_->writer_idle = true;
  }
  auto line = co_await rx_.recv();
  std::lock_guard lock(shared_->mu);
  shared_->writer_idle = false;
  co_return taken_locked(std::move(line));
}

std::optional<OutLine> Outbox::Writer::try_next() {
  if (shared_->overflowed.load()) return std::nullopt;
  std::lock_guard lock(shared_->mu);
  return taken_locked(rx_.try_recv());
}

std::optional<OutLine> Outbox::Writer::taken_locked(std::optional<OutLine> line) {
  if (!line || shared_->overflowed.load()) return std::nullopt;
  --shared_->lines;
  taken_bytes_ += line->text().size();
  return line;
}

void Outbox::Writer::written_locked() {
  shared_->bytes -= taken_bytes_;
  shared_->budget.credit(taken_bytes_);
  taken_bytes_ = 0;
}

}  // namespace vr_daemon::ipc_server
