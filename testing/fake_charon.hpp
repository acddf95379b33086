// A stand-in for strongSwan's charon on a VICI socket, for tests: it records every packet it
// receives and answers each command as the test scripted it (an answer, events of any name,
// silence, a late answer, raw bytes such as a bad length, or a close in the middle of a body).
// Unscripted commands get "success" = "yes"; registrations and unregistrations are confirmed.
// Made with `FullQueue`, it accepts nothing until told to, as a charon too busy to.
//
//   FakeCharon charon(dir / "charon.vici");
//   charon.on("load-conn", {FakeCharon::answer(Msg().pair("success", "no").pair("errmsg", "bad"))});
//   ... run the code under test ...
//   EXPECT_EQ(charon.commands(), (std::vector<std::string>{"load-cert", "load-conn"}));
//
// It runs on threads of its own with blocking sockets, apart from the code under test.
#pragma once

#include "vici/message.hpp"
#include "vici/packet.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vr_testing {

class FakeCharon {
 public:
  using Msg = vr_tunnel::vici::Msg;
  using PacketType = vr_tunnel::vici::PacketType;

  // One thing charon does in answer: write bytes, wait, or close the connection.
  struct Step {
    enum class Kind { Write, Wait, Close } kind;
    std::string bytes;
    std::chrono::milliseconds wait{0};
  };
  using Script = std::vector<Step>;
  // Chooses the script from the request's message.
  using Responder = std::function<Script(const Msg&)>;

  struct Received {
    std::uint8_t type;
    std::string name;
    Msg msg;
  };

  static std::string packet(PacketType type, std::optional<std::string_view> name, const Msg* msg) {
    auto p = vr_tunnel::vici::build_packet(type, name, msg);
    if (!p) throw std::runtime_error(p.error().message());
    return *p;
  }
  static Step raw(std::string bytes) { return {Step::Kind::Write, std::move(bytes)}; }
  static Step answer(const Msg& msg) { return raw(packet(PacketType::CmdResponse, std::nullopt, &msg)); }
  static Step ok() { return answer(Msg().pair("success", "yes")); }
  static Step refuse(std::string_view errmsg) {
    return answer(Msg().pair("success", "no").pair("errmsg", errmsg));
  }
  static Step event(std::string_view name, const Msg& msg) { return raw(packet(PacketType::Event, name, &msg)); }
  static Step type_only(PacketType type) { return raw(packet(type, std::nullopt, nullptr)); }
  static Step wait(std::chrono::milliseconds d) { return {Step::Kind::Wait, {}, d}; }
  static Step close() { return {Step::Kind::Close, {}}; }
  // No steps: charon stays silent and goes on reading.
  static Script silence() { return {}; }

  explicit FakeCharon(std::filesystem::path path) : FakeCharon(std::move(path), 16, true) {}

  // A charon too busy to accept: its listen queue holds one waiting connection and no more, so
  // every connect is refused with EAGAIN until `accept_again`.
  struct FullQueue {};
  FakeCharon(std::filesystem::path path, FullQueue) : FakeCharon(std::move(path), 0, false) {
    filler_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto addr = address();
    if (filler_ < 0 || ::connect(filler_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      throw std::runtime_error("fake charon: cannot fill the queue of " + path_.string());
    }
  }

  void accept_again() {
    {
      std::lock_guard lock(mu_);
      accepting_ = true;
    }
    wake_.notify_all();
  }

  FakeCharon(const FakeCharon&) = delete;
  FakeCharon& operator=(const FakeCharon&) = delete;

  ~FakeCharon() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    wake_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
    if (filler_ >= 0) ::close(filler_);
    std::filesystem::remove(path_);
  }

  const std::filesystem::path& path() const { return path_; }

  // The script for every later request of `command`.
  void on(const std::string& command, Script script) {
    on(command, [script](const Msg&) { return script; });
  }
  void on(const std::string& command, Responder responder) {
    std::lock_guard lock(mu_);
    responders_[command] = std::move(responder);
  }
  // The answer to a registration for `event` (default: EVENT_CONFIRM).
  void on_register(const std::string& event, Script script) {
    std::lock_guard lock(mu_);
    registrations_[event] = std::move(script);
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // The names of the commands received, in order.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& r : received()) {
      if (r.type == static_cast<std::uint8_t>(PacketType::CmdRequest)) out.push_back(r.name);
    }
    return out;
  }
  // The messages of the requests of `command`, in order.
  std::vector<Msg> requests(std::string_view command) const {
    std::vector<Msg> out;
    for (const auto& r : received()) {
      if (r.type == static_cast<std::uint8_t>(PacketType::CmdRequest) && r.name == command) out.push_back(r.msg);
    }
    return out;
  }
  int connections() const { return accepted_.load(); }

 private:
  FakeCharon(std::filesystem::path path, int backlog, bool accepting) : path_(std::move(path)), accepting_(accepting) {
    std::filesystem::remove(path_);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto addr = address();
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener_, backlog) != 0) {
      throw std::runtime_error("fake charon: cannot listen on " + path_.string());
    }
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  sockaddr_un address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
  }

  void accept_loop() {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return accepting_ || stopping_; });
      if (stopping_) return;
    }
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++accepted_;
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool read_all(int fd, char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  // False once the connection is to be closed.
  bool run(int fd, const Script& script) {
    for (const auto& step : script) {
      switch (step.kind) {
        case Step::Kind::Write:
          if (::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) < 0) return false;
          break;
        case Step::Kind::Wait: {
          std::unique_lock lock(mu_);
          if (wake_.wait_for(lock, step.wait, [this] { return stopping_; })) return false;
          break;
        }
        case Step::Kind::Close:
          return false;
      }
    }
    return true;
  }

  Script script_for(const Received& r) {
    std::lock_guard lock(mu_);
    switch (static_cast<PacketType>(r.type)) {
      case PacketType::CmdRequest: {
        auto it = responders_.find(r.name);
        if (it == responders_.end()) return {ok()};
        return it->second(r.msg);
      }
      case PacketType::EventRegister: {
        auto it = registrations_.find(r.name);
        if (it == registrations_.end()) return {type_only(PacketType::EventConfirm)};
        return it->second;
      }
      case PacketType::EventUnregister:
        return {type_only(PacketType::EventConfirm)};
      default:
        return {};
    }
  }

  void serve(int fd) {
    for (;;) {
      unsigned char field[4];
      if (!read_all(fd, reinterpret_cast<char*>(field), 4)) break;
      const std::uint32_t n = (std::uint32_t{field[0]} << 24) | (std::uint32_t{field[1]} << 16) |
                              (std::uint32_t{field[2]} << 8) | field[3];
      std::string body(n, '\0');
      if (n == 0 || !read_all(fd, body.data(), n)) break;
      // The requests carry a name and a message; parse them as charon would.
      Received r{static_cast<std::uint8_t>(body[0]), {}, {}};
      const std::size_t name_len = n > 1 ? static_cast<std::uint8_t>(body[1]) : 0;
      if (n < 2 + name_len) break;
      r.name = body.substr(2, name_len);
      auto msg = vr_tunnel::vici::decode(std::string_view(body).substr(2 + name_len));
      if (!msg) break;
      r.msg = std::move(*msg);
      {
        std::lock_guard lock(mu_);
        received_.push_back(r);
      }
      if (!run(fd, script_for(r))) break;
    }
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
    ::close(fd);
  }

  std::filesystem::path path_;
  int listener_ = -1;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool accepting_ = false;
  int filler_ = -1;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::atomic<int> accepted_{0};
  std::map<std::string, Responder> responders_;
  std::map<std::string, Script> registrations_;
  std::vector<Received> received_;
};

}  // namespace vr_testing
