// The host's addresses and routes changing, as rtnetlink announces it: for a socket that must
// follow the host's way out (a new lease takes its source address away).
#pragma once

#include "result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace vr_tunnel::linux {

class RouteWatch {
 public:
  // A socket subscribed to the address and route changes of both families, on `executor`
  // (close-on-exec, non-blocking); the system's error when it cannot be made.
  static vr_core::Result<RouteWatch> open(const boost::asio::any_io_executor& executor);

  // Waits until a change came, then takes in every announcement waiting, so that a burst (an
  // address and its routes) counts once. A change the socket had no room for counts as a
  // change too. An error only when waiting failed (operation_aborted when cancelled).
  boost::asio::awaitable<boost::system::error_code> changed();

 private:
  explicit RouteWatch(boost::asio::posix::stream_descriptor socket) : socket_(std::move(socket)) {}

  boost::asio::posix::stream_descriptor socket_;
};

}  // namespace vr_tunnel::linux
