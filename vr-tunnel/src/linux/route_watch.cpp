/*
 * Opens an rtnetlink socket subscribed to the address and route announcements of IPv4 and IPv6,
 * and hands it to an asio descriptor that the RouteWatch then owns. changed() waits until that
 * descriptor is readable, then reads and throws away every waiting announcement, so the caller
 * wakes once per burst and inspects the routes itself.
 */
#include "linux/route_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace vr_tunnel::linux {

namespace asio = boost::asio;

vr_core::Result<RouteWatch> RouteWatch::open(const asio::any_io_executor& executor) {
  const auto failed = [](const char* step) {
    return vr_core::Error(std::string(step) + ": " + std::error_code(errno, std::system_category()).message());
  };
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return failed("rtnetlink socket");
  sockaddr_nl where{};
  where.nl_family = AF_NETLINK;
  where.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  // errno is turned into the error before close runs, since close may change errno.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    auto error = failed("rtnetlink bind");
    ::close(fd);
    return error;
  }
  asio::posix::stream_descriptor socket(executor);
  boost::system::error_code ec;
  socket.assign(fd, ec);
  // The descriptor did not take the fd, so it is closed here by hand.
  if (ec) {
    ::close(fd);
    return vr_core::Error("rtnetlink socket: " + ec.message());
  }
  return RouteWatch(std::move(socket));
}

asio::awaitable<boost::system::error_code> RouteWatch::changed() {
  auto [ec] = co_await socket_.async_wait(asio::posix::descriptor_base::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ec;
  // What the announcements say does not matter: the caller looks at the outcome itself.
  std::uint8_t buf[8192];
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    // Reads until the queue is empty (EAGAIN) or recv fails otherwise; ENOBUFS means announcements
    // were dropped, which still counts as a change, so draining goes on.
    if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
    break;
  }
  co_return boost::system::error_code();
}

}  // namespace vr_tunnel::linux
