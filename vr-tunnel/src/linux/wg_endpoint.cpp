/*
 * Resolves the WireGuard server's host to one address. A literal is parsed directly. Any other
 * host is looked up with getaddrinfo on the blocking pool, and the answer comes back through a
 * one-shot channel that the coroutine awaits under a time limit. When the limit expires, the
 * lookup is not cancelled; the coroutine just stops waiting, and the pooled task's send result is
 * discarded.
 */
#include "linux/wg_endpoint.hpp"

#include "async/blocking.hpp"
#include "async/oneshot.hpp"
#include "async/race.hpp"


#include <netdb.h>
#include <sys/socket.h>

#include <optional>
#include <vector>

namespace vr_tunnel::linux::wg {

namespace {

using vr_core::Error;
using vr_core::profile::IpAddr;

// The addresses of getaddrinfo's answer in its order; none when the lookup failed.
std::optional<std::vector<IpAddr>> lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* answer = nullptr;
  // Every getaddrinfo failure code maps to none, which resolve_endpoint reports as "cannot
  // resolve". SOCK_DGRAM limits the answer to datagram entries, so each address is not repeated
  // once per socket type.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &answer) != 0) return std::nullopt;
  std::vector<IpAddr> out;
  for (const addrinfo* a = answer; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    // Each address is printed numerically and parsed again. An entry that fails either step is
    // skipped, so a successful lookup can still yield an empty list.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (auto ip = IpAddr::parse(text)) out.push_back(*ip);
  }
  ::freeaddrinfo(answer);
  return out;
}

}  // namespace

boost::asio::awaitable<vr_core::Result<IpAddr>> resolve_endpoint(std::string host, std::uint16_t port,
                                                                const vr_core::async::Clock& clock,
                                                                vr_core::async::Clock::Duration limit) {
  if (auto literal = IpAddr::parse(host)) co_return *literal;
  using Answer = std::optional<std::vector<IpAddr>>;
  auto [tx, rx] = vr_core::async::OneShot<Answer>::make();
  vr_core::async::blocking_pool().post(
      [tx = std::move(tx), host, port]() mutable { (void)std::move(tx).send(lookup(host, port)); });
  auto got = co_await vr_core::async::with_timeout(clock, limit, rx.recv());
  // The time limit expiring and a receive that yields nothing both produce the timeout error.
  if (!got || !*got) co_return Error("DNS lookup timed out");
  const Answer& answer = **got;
  if (!answer) co_return Error("cannot resolve " + host);
  if (answer->empty()) co_return Error(host + " has no address");
  for (const IpAddr& ip : *answer)
    if (ip.is_v4()) co_return ip;
  co_return answer->front();
}

}  // namespace vr_tunnel::linux::wg
