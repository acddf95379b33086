// The outside network changing under a live tunnel, as a laptop's does: its link down for a
// while and up again (its DHCP client then puts the default routes back), or a new lease on
// another subnet (the old address and every route by it gone, a new address and default
// gateway). The far end, "the internet" of `leak::Outside`, keeps its old address, which stays
// the server's; for a new lease it also gets one on the new subnet, its gateway there. Inside the
// sandbox only, after `leak::Outside` routed the far end's link.
//
//   const auto back = vr_test::outside_change::make(change, far,
//                                                   {"10.99.0.2/24", "10.98.0.0/24", "10.98.0.2/24", "10.98.0.1/24"});
//   ... wait for the tunnel to carry traffic again; the time it took is from `back` ...
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "leak_capture.hpp"
#include "sandbox.hpp"

namespace vr_test::outside_change {

enum class Change { LinkBounce, NewLease };

struct Case {
  const char* name;
  Change change;
};
inline void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
inline const Case kCases[] = {{"LinkDownThreeSecondsAndUp", Change::LinkBounce},
                              {"NewLeaseOnAnotherSubnet", Change::NewLease}};

// The near side's address now, and the new subnet with its addresses of both sides (for a new
// lease).
struct Subnets {
  std::string near_cidr;
  std::string new_subnet;
  std::string new_near_cidr;
  std::string new_far_cidr;
};

inline std::string address_of(const std::string& cidr) { return cidr.substr(0, cidr.find('/')); }

// Makes `change` on the link to `far`; the moment the outside network was whole again.
inline std::chrono::steady_clock::time_point make(Change change, const FarEnd& far, const Subnets& subnets) {
  const std::string& near = far.near_link();
  if (change == Change::LinkBounce) {
    real_ip({"link", "set", near, "down"});
    // The outage itself, not a wait for something to happen.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    real_ip({"link", "set", near, "up"});
    // A link set down loses its IPv6 addresses, and both families their routes by it.
    real_ip({"addr", "replace", std::string(leak::kNear6) + "/64", "dev", near, "nodad"});
    real_ip({"route", "replace", "default", "via", far.far_address(), "dev", near});
    real_ip({"-6", "route", "replace", "default", "via", leak::kFar6, "dev", near});
  } else {
    real_ip({"-n", far.name(), "addr", "add", subnets.new_far_cidr, "dev", far.far_link()});
    // Its servers answer from the address they are known by, as a server beyond a gateway does.
    real_ip({"-n", far.name(), "route", "replace", subnets.new_subnet, "dev", far.far_link(), "src", far.far_address()});
    // As a DHCP client moves: the old address goes (and every IPv4 route by the link with it),
    // then the new one and its default route come.
    real_ip({"addr", "del", subnets.near_cidr, "dev", near});
    real_ip({"addr", "add", subnets.new_near_cidr, "dev", near});
    real_ip({"route", "add", "default", "via", address_of(subnets.new_far_cidr), "dev", near});
  }
  return std::chrono::steady_clock::now();
}

// One datagram to the echo port of `address`; whether it came back within `limit`. Short, so
// that a time measured by polling it is fine-grained.
inline bool echoed(const std::string& address, std::chrono::milliseconds limit = std::chrono::milliseconds(200)) {
  sockaddr_storage to;
  const socklen_t length = leak::detail::socket_address(address, leak::kEchoPort, to);
  const vr_core::UniqueFd fd(length ? ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1);
  const std::string datagram = "change probe";
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), length) != 0 ||
      ::send(fd.get(), datagram.data(), datagram.size(), 0) != ssize_t(datagram.size()) ||
      !leak::detail::ready(fd.get(), POLLIN, limit))
    return false;
  char buf[64];
  return ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT) == ssize_t(datagram.size());
}

}  // namespace vr_test::outside_change
