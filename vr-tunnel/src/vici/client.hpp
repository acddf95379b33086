// One connection to strongSwan's charon over its VICI Unix socket: a command with its answer,
// or a command whose results stream in as events before its answer. Every operation runs under
// the connection's own time limit. Whether a command succeeded is the caller's to judge
// (`Msg::success`); the client checks framing and packet order and logs nothing.
//
// A connection whose operation failed in transport (a time-out, a failed send or receive, a
// packet that cannot be parsed or does not belong there) is closed: what charon sends late could
// otherwise pass for the answer to the next command. Every later operation on it fails at once
// with the first failure's text. Complete answers (an unknown command or event) keep it open.
#pragma once

#include "result.hpp"
#include "vici/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vr_tunnel::vici {

class Vici {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Connects to the socket at `path` within `connect_limit`; each later operation runs under
  // `limit`. A listener whose queue is full is asked again until the limit passes. Fails with
  // "VICI connect timed out" or "VICI connect: {system error}"; a connection it returns has
  // reached charon's socket.
  static boost::asio::awaitable<vr_core::Result<Vici>> connect(std::string path, Duration limit,
                                                               Duration connect_limit);

  Vici(Vici&&) noexcept;
  Vici& operator=(Vici&&) noexcept;
  ~Vici();

  // The message of the command's CMD_RESPONSE; EVENT packets before it are dropped.
  boost::asio::awaitable<vr_core::Result<Msg>> request(std::string command, const Msg& msg);

  struct Streamed {
    std::vector<Msg> events;  // the messages of the events named `event`, in arrival order
    Msg answer;
  };
  // Registers for `event`, sends the command, collects those events until its answer, then
  // unregisters.
  boost::asio::awaitable<vr_core::Result<Streamed>> stream(std::string command, std::string event,
                                                           const Msg& msg);

 private:
  struct Impl;
  explicit Vici(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vr_tunnel::vici
