// Netlink requests over libmnl: one socket per conversation, requests answered by acks and dumps
// collected to their end. A refusal reads as the kernel's extended-ack text when it gives one
// ("Unknown device type"), else as the error number's text. Buffers are wiped when released,
// since WireGuard's messages carry private keys both ways.
#pragma once

#include "result.hpp"

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

struct mnl_socket;

namespace vr_tunnel::linux::netlink {

// A byte buffer that is wiped when released.
class WipedBytes {
 public:
  WipedBytes() = default;
  explicit WipedBytes(std::size_t size) : bytes_(size) {}
  WipedBytes(WipedBytes&&) noexcept = default;
  WipedBytes& operator=(WipedBytes&& other) noexcept;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes();

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  // Keeps the first `n` bytes (n <= size()), wiping the rest.
  void shrink(std::size_t n);
  // Appends `more`, which may be wiped by the caller afterwards.
  void append(std::span<const std::uint8_t> more);
  std::span<const std::uint8_t> view() const { return bytes_; }

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

// The error an NLMSG_ERROR message carries; none for an ack (error 0). The text is the
// extended ack's message when present, else strerror of the error number. A dump's NLMSG_DONE
// carries the error that cut the dump short, if any.
std::optional<vr_core::Error> error_of(const nlmsghdr* message);

// Every message of `stream` (one or more datagrams' worth of netlink messages) in order, until
// the end of the bytes or a truncated message.
std::vector<const nlmsghdr*> messages_of(std::span<const std::uint8_t> stream);

// Calls `f` for every whole attribute in `len` bytes from `start`; `f` returns false to stop.
template <class F>
void for_each_attr(const void* start, std::size_t len, F f) {
  const auto* at = static_cast<const std::uint8_t*>(start);
  while (len >= sizeof(nlattr)) {
    const auto* attr = reinterpret_cast<const nlattr*>(at);
    if (attr->nla_len < sizeof(nlattr) || attr->nla_len > len || !f(attr)) return;
    const std::size_t step = NLA_ALIGN(attr->nla_len);
    if (step >= len) return;
    at += step;
    len -= step;
  }
}

class Socket {
 public:
  // NETLINK_ROUTE or NETLINK_GENERIC; close-on-exec, extended acks asked for, and a receive
  // limit of 5 s so that a silent kernel cannot hold the caller for ever.
  static vr_core::Result<Socket> open(int bus);
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&&) = delete;
  ~Socket();

  std::uint32_t next_seq() { return seq_++; }

  // Sends each request (each asking for an ack) and waits for its ack in turn; the first
  // refusal is the result.
  vr_core::Result<void> transact(std::span<const WipedBytes> requests);
  // Sends one request and collects every answer up to and including NLMSG_DONE or an
  // NLMSG_ERROR, as one stream of messages. A reply that is not multi-part ends it too.
  vr_core::Result<WipedBytes> collect(const WipedBytes& request);
  // Sends one dump request and calls `each` with every answer of it as it arrives, up to
  // NLMSG_DONE; an NLMSG_ERROR is the result. Fails with "dump interrupted" when the kernel
  // says that what it dumped changed meanwhile (the caller may ask again).
  vr_core::Result<void> dump(const WipedBytes& request, const std::function<void(const nlmsghdr*)>& each);

 private:
  Socket(mnl_socket* nl, std::uint32_t seq) : nl_(nl), seq_(seq) {}
  vr_core::Result<void> send(const WipedBytes& request);
  vr_core::Result<WipedBytes> receive();
  // One datagram into `buf`: its size.
  vr_core::Result<std::size_t> receive_into(WipedBytes& buf);

  mnl_socket* nl_;
  std::uint32_t seq_;
};

}  // namespace vr_tunnel::linux::netlink
