// The outgoing lines of one IPC connection: many producers (the reader, every request task, the
// status push), one writer. Lines keep their order per producer and are written whole. A line
// may hold a text shared with other lines and connections (the status, written once per change
// for every subscriber), which is queued by reference, not copied.
//
// While the writer waits for lines and none is queued, a line is written to the socket at once
// by the producer itself, without blocking: a reply then costs no hand-over to the writer's task
// (two thread wake-ups a request, more than the work itself). What the socket does not take at
// once is queued, and the writer puts it out before any later line.
//
// The queue is bounded by what the app takes: when more than kMaxLines lines or kMaxBytes bytes
// wait, the app is not reading and the connection is closed (its socket shut down, so the
// reader sees the end and a blocked write fails), instead of letting the daemon's memory grow.
// The same happens when the connection is shed to keep its user's connections together within
// their UserBudget of replies. A line counts toward both bounds from when it is queued until the writer
// has written it: the lines the writer takes count until it asks for the next line.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "async/mpsc.hpp"
#include "ipc_server/user_budget.hpp"

namespace vr_daemon::ipc_server {

// One queued line without its line end: a text of its own, or one shared with other lines and
// connections.
class OutLine {
 public:
  OutLine(std::string text) : own_(std::move(text)) {}
  OutLine(std::shared_ptr<const std::string> text) : shared_(std::move(text)) {}

  std::string_view text() const { return shared_ ? std::string_view(*shared_) : std::string_view(own_); }

 private:
  std::string own_;
  std::shared_ptr<const std::string> shared_;
};

class Outbox {
  struct Shared;
  using Channel = vr_core::async::Mpsc<OutLine>;

 public:
  static constexpr std::size_t kMaxLines = 4096;
  static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

  class Writer;

  // A producer's handle; copies are producers too. The writer's queue ends once every copy
  // is gone.
  class Sender {
   public:
    // Writes or queues one line (without its line end). False when it was dropped: the writer
    // has ended or the queue overflowed, which closes the connection. A shared text counts
    // whole toward the bound, as the app has still to read all of it.
    bool push(OutLine line) const;

   private:
    friend class Outbox;
    Sender(Channel::Sender tx, std::shared_ptr<Shared> shared)
        : tx_(std::move(tx)), shared_(std::move(shared)) {}
    // Queues the rest of a line that was not written at once. Requires shared_->mu held.
    bool queue_locked(OutLine line) const;
    Channel::Sender tx_;
    std::shared_ptr<Shared> shared_;
  };

  // The one consumer. From its first wait for a line until it is dropped, producers may write
  // to the socket themselves whenever it waits with nothing queued.
  class Writer {
   public:
    Writer(Writer&&) noexcept = default;
    Writer& operator=(Writer&&) = delete;
    // Producers write nothing more themselves: the writer's socket may be about to close.
    ~Writer();

    // The next line; none once every sender is gone and the queue is empty, or after an
    // overflow. The lines taken before have been written: they count no more.
    boost::asio::awaitable<std::optional<OutLine>> next();
    // The next line if one is queued now.
    std::optional<OutLine> try_next();

   private:
    friend class Outbox;
    // A line off the queue counts until the next call of `next`. Requires shared_->mu held.
    std::optional<OutLine> taken_locked(std::optional<OutLine> line);
    // The lines taken so far count no more. Requires shared_->mu held.
    void written_locked();
    Writer(Channel::Receiver rx, std::shared_ptr<Shared> shared)
        : rx_(std::move(rx)), shared_(std::move(shared)) {}
    Channel::Receiver rx_;
    std::shared_ptr<Shared> shared_;
    std::size_t taken_bytes_ = 0;  // of the lines taken since the last `next`
  };

  // `socket_fd` is written to directly and shut down on overflow until `disarm` is called or
  // the outbox is destroyed. With a budget, the queue's bytes are charged to `uid`'s account
  // there, and the budget may shed the connection.
  explicit Outbox(int socket_fd);
  Outbox(int socket_fd, const UserBudget& budget, std::uint32_t uid);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // The first producer's handle and the writer's end; each taken once. The queue ends when
  // the last copy of the sender is gone.
  Sender take_sender();
  Writer take_writer();
  // Before the socket is closed: a line or an overflow seen later must not touch the
  // descriptor, whose number may by then belong to another file.
  void disarm();
  // True once the queue overflowed.
  bool overflowed() const;
  // Closes the connection as an overflow does, when called: from any thread, also once the
  // outbox is gone (then it does nothing).
  std::function<void()> closer() const;
  // The most bytes the queue has held at once.
  std::size_t peak_bytes() const;

 private:
  Outbox(int socket_fd, std::pair<Channel::Sender, Channel::Receiver> channel);

  struct Shared {
    // Marks the queue overflowed and shuts the socket down, once. Takes only fd_mu, so another
    // connection's producer may call it while holding its own outbox's lock.
    void overflow();

    std::atomic<bool> overflowed{false};
    std::mutex mu;
    std::mutex fd_mu;           // taken after mu or alone, never the other way round
    int fd = -1;                // changed under mu and fd_mu
    bool writer_idle = false;   // under mu: the writer waits for a line
    std::size_t lines = 0;      // under mu: queued, not yet taken by the writer
    std::size_t bytes = 0;      // under mu: queued, or taken and not yet written
    std::size_t peak_bytes = 0; // under mu
    UserBudget::Share budget;   // set before the first line
  };

  std::shared_ptr<Shared> shared_;
  std::optional<Channel::Sender> tx_;
  std::optional<Channel::Receiver> rx_;
};

}  // namespace vr_daemon::ipc_server
