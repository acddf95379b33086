// Pieces for tests of the IPC server: a runtime with a few threads, a stand-in for the
// connection manager, a blocking client and a logger that keeps what was logged.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "async/oneshot.hpp"
#include "async/watch.hpp"
#include "blocking_calls.hpp"
#include "log.hpp"
#include "manager_link.hpp"
#include "scoped_logger.hpp"

namespace vr_test {

// Answers, spelt out: nlohmann::json converts to anything, so it cannot pick a side itself.
inline vr_daemon::Answer answer(nlohmann::json data) {
  return vr_daemon::Answer(boost::system::in_place_value, std::move(data));
}
inline vr_daemon::Answer answer(vr_core::ipc::IpcError error) {
  return vr_daemon::Answer(boost::system::in_place_error, std::move(error));
}

// Four threads on one io_context. Like the daemon's runtime it is stopped at the end but not
// destroyed, so that a test that leaves tasks waiting cannot hang in their tear-down.
class Runtime {
 public:
  Runtime() : io_(*new boost::asio::io_context(4)), work_(io_.get_executor()) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    vr_test::wait_for_blocking_calls();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    static auto& kept = *new std::vector<boost::asio::io_context*>();  // reachable to the end
    kept.push_back(&io_);
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts `op` on a strand; the future is ready when it has ended.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(op), boost::asio::use_future);
  }

 private:
  boost::asio::io_context& io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

template <class T>
bool ready_within(std::future<T>& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return f.wait_for(limit) == std::future_status::ready;
}

// The manager's stand-in. Every request's word is recorded; by default it is answered at once
// with {"cmd": word}. A request whose word is held waits until `release(word)`.
class StubManager final : public vr_daemon::ManagerLink {
 public:
  using Reply = std::function<vr_daemon::Answer(const vr_core::ipc::Request&)>;

  StubManager() : status_(vr_core::async::Watch<vr_core::ipc::Status>::make({}).first) {}

  boost::asio::awaitable<vr_daemon::Answer> request(vr_core::ipc::Request request) override {
    const std::string word(request.word());
    std::optional<vr_core::async::OneShot<bool>::Receiver> gate;
    {
      std::lock_guard lock(mu_);
      words_.push_back(word);
      if (held_.count(word)) {
        auto [tx, rx] = vr_core::async::OneShot<bool>::make();
        gates_[word].push_back(std::move(tx));
        gate.emplace(std::move(rx));
      }
    }
    cv_.notify_all();
    if (gate) co_await gate->recv();
    if (reply_) co_return reply_(request);
    co_return answer(nlohmann::json{{"cmd", word}});
  }

  vr_core::async::Watch<vr_core::ipc::Status>::Receiver status() override {
    std::lock_guard lock(mu_);
    return status_->subscribe();
  }

  boost::asio::awaitable<void> shutdown() override {
    shutdowns_.fetch_add(1);
    if (shutdown_delay_.count() > 0) {
      boost::asio::steady_timer delay(co_await boost::asio::this_coro::executor, shutdown_delay_);
      co_await delay.async_wait(boost::asio::use_awaitable);
    }
    if (!acknowledge_shutdown_) {
      // Never acknowledges: waits until cancelled.
      auto [tx, rx] = vr_core::async::OneShot<bool>::make();
      {
        std::lock_guard lock(mu_);
        never_.push_back(std::move(tx));
      }
      co_await rx.recv();
    }
  }

  void hold(const std::string& word) {
    std::lock_guard lock(mu_);
    held_.insert(word);
  }
  void release(const std::string& word) {
    std::vector<vr_core::async::OneShot<bool>::Sender> gates;
    {
      std::lock_guard lock(mu_);
      held_.erase(word);
      gates.swap(gates_[word]);
    }
    for (auto& g : gates) std::move(g).send(true);
  }
  void set_reply(Reply reply) { reply_ = std::move(reply); }
  void set_acknowledge_shutdown(bool ack) { acknowledge_shutdown_ = ack; }
  void set_shutdown_delay(std::chrono::milliseconds delay) { shutdown_delay_ = delay; }

  void publish(vr_core::ipc::Status status) {
    std::lock_guard lock(mu_);
    status_->send(std::move(status));
  }
  // The manager is gone: status receivers see the end.
  void end_status() {
    std::lock_guard lock(mu_);
    status_.reset();
  }

  // Waits until `n` requests have arrived; their words in order of arrival.
  std::vector<std::string> wait_for_requests(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return words_.size() >= n; });
    return words_;
  }
  int shutdowns() const { return shutdowns_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> words_;
  std::set<std::string> held_;
  std::map<std::string, std::vector<vr_core::async::OneShot<bool>::Sender>> gates_;
  std::optional<vr_core::async::Watch<vr_core::ipc::Status>::Sender> status_;
  Reply reply_;
  bool acknowledge_shutdown_ = true;
  std::chrono::milliseconds shutdown_delay_{0};
  std::vector<vr_core::async::OneShot<bool>::Sender> never_;
  std::atomic<int> shutdowns_{0};
};

// A blocking client end with a time limit on every wait.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  static Client connect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "connect " << path << ": " << std::strerror(errno);
    }
    return Client(fd);
  }
  Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_writing() { ::shutdown(fd_, SHUT_WR); }
  int fd() const { return fd_; }

  // The next line without its "\n"; none at the end of the stream or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    while (true) {
      if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string out = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return out;
      }
      if (!fill(limit)) return std::nullopt;
    }
  }
  // Everything until the end of the stream.
  std::string rest(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    while (fill(limit)) {
    }
    return std::exchange(pending_, {});
  }
  // True when the server ended the stream (nothing more within `limit`, then end of file).
  bool at_end(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return !fill(limit) && pending_.empty() && ended_;
  }
  // After the end: true when it was a reset ("connection reset by peer"), not end of file.
  bool was_reset() const { return reset_; }

 private:
  bool fill(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buffer[65536];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ended_ = true;
      reset_ = n < 0 && errno == ECONNRESET;
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
  bool ended_ = false;
  bool reset_ = false;
};

// Keeps every enabled event as "LEVEL target: message".
class LogCapture final : public vr_core::log::Logger {
 public:
  LogCapture() : scope_(std::shared_ptr<Logger>(this, [](Logger*) {})) {}

  bool enabled(vr_core::log::Level, std::string_view) const override { return true; }
  void write(vr_core::log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(vr_core::log::level_word(level)) + " " + std::string(target) + ": " +
                     std::string(message));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(const std::string& line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  vr_test::ScopedLogger scope_;
};

}  // namespace vr_test
