/*
 * Speaks netlink through libmnl. Socket opens a bound socket with extended acks and a five-second
 * receive limit, sends prepared requests and matches replies by sequence number. transact waits
 * for each request's ack in turn, collect gathers a multipart reply into one byte stream, and dump
 * hands each message of a dump to a callback, reusing one buffer. error_of turns NLMSG_ERROR and
 * failing NLMSG_DONE messages into Errors, preferring the kernel's extended-ack text, and
 * messages_of splits a buffer into message headers. Every buffer is a WipedBytes, which zeroes its
 * bytes when it is destroyed, assigned over, shrunk or grown.
 */
#include "linux/netlink.hpp"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fmt/format.h>

namespace vr_tunnel::linux::netlink {

namespace {

using vr_core::Error;

// Large enough for any datagram of a dump: the kernel fills a dump's datagrams up to the size
// its reader asks for, at most 32 KiB.
constexpr std::size_t kReceiveBuffer = 32768;

Error errno_error(int err) { return Error(std::strerror(err)); }

// The extended ack's text of an error message, when the kernel added one.
std::optional<std::string> ext_ack_text(const nlmsghdr* message) {
  if (!(message->nlmsg_flags & NLM_F_ACK_TLVS)) return std::nullopt;
  const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message));
  // The attributes follow the echoed request: its header alone when it was capped.
  std::size_t offset = sizeof(nlmsgerr);
  // nlmsgerr already includes the echoed header. Without capping, the rest of the echoed request
  // follows it: a 40-byte request adds 40 - 16 = 24 bytes, so the offset becomes sizeof(nlmsgerr)
  // + 24.
  if (!(message->nlmsg_flags & NLM_F_CAPPED)) offset += err->msg.nlmsg_len - sizeof(nlmsghdr);
  const std::size_t payload = mnl_nlmsg_get_payload_len(message);
  // An echoed length that runs past the payload gives no text.
  if (offset > payload) return std::nullopt;
  std::optional<std::string> text;
  for_each_attr(static_cast<const std::uint8_t*>(mnl_nlmsg_get_payload(message)) + offset, payload - offset,
                [&](const nlattr* attr) {
                  if (mnl_attr_get_type(attr) != NLMSGERR_ATTR_MSG) return true;
                  const auto* chars = static_cast<const char*>(mnl_attr_get_payload(attr));
                  // The text of the first NLMSGERR_ATTR_MSG attribute is taken. strnlen keeps it
                  // within the attribute's payload even without a terminating NUL.
                  text.emplace(chars, strnlen(chars, mnl_attr_get_payload_len(attr)));
                  return false;
                });
  return text;
}

}  // namespace

WipedBytes& WipedBytes::operator=(WipedBytes&& other) noexcept {
  if (this != &other) {
    // The current bytes are zeroed before they are replaced; assigning an object to itself changes
    // nothing.
    wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

WipedBytes::~WipedBytes() { wipe(); }

void WipedBytes::wipe() {
  if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
}

void WipedBytes::shrink(std::size_t n) {
  // The dropped tail is zeroed before the resize; n must not exceed size().
  explicit_bzero(bytes_.data() + n, bytes_.size() - n);
  bytes_.resize(n);
}

void WipedBytes::append(std::span<const std::uint8_t> more) {
  if (more.empty()) return;
  // Grown by hand so that no reallocation leaves an unwiped copy behind.
  std::vector<std::uint8_t> grown(bytes_.size() + more.size());
  if (!bytes_.empty()) std::memcpy(grown.data(), bytes_.data(), bytes_.size());
  std::memcpy(grown.data() + bytes_.size(), more.data(), more.size());
  // The old storage is zeroed before it is released.
  wipe();
  bytes_ = std::move(grown);
}

std::optional<Error> error_of(const nlmsghdr* message) {
  if (message->nlmsg_type == NLMSG_DONE) {
    // A dump the kernel could not finish ends in a DONE that carries the negative error number.
    if (mnl_nlmsg_get_payload_len(message) < sizeof(int)) return std::nullopt;
    int err = 0;
    std::memcpy(&err, mnl_nlmsg_get_payload(message), sizeof err);
    if (err >= 0) return std::nullopt;
    return errno_error(-err);
  }
  if (message->nlmsg_type != NLMSG_ERROR) return std::nullopt;
  if (mnl_nlmsg_get_payload_len(message) < sizeof(nlmsgerr)) return Error("truncated netlink error");
  const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message));
  // An error of 0 is an ack, not a failure.
  if (err->error == 0) return std::nullopt;
  // The kernel's extended-ack text takes the place of the error number's message when present.
  if (auto text = ext_ack_text(message)) return Error(std::move(*text));
  return errno_error(-err->error);
}

std::vector<const nlmsghdr*> messages_of(std::span<const std::uint8_t> stream) {
  std::vector<const nlmsghdr*> out;
  int left = int(stream.size());
  const auto* message = reinterpret_cast<const nlmsghdr*>(stream.data());
  // mnl_nlmsg_ok requires a whole header and message within `left`, so a truncated tail is
  // dropped. The pointers point into stream, which must outlive them.
  while (mnl_nlmsg_ok(message, left)) {
    out.push_back(message);
    message = mnl_nlmsg_next(message, &left);
  }
  return out;
}

vr_core::Result<Socket> Socket::open(int bus) {
  mnl_socket* nl = mnl_socket_open2(bus, SOCK_CLOEXEC);
  if (!nl) return errno_error(errno);
  // Built before the options are set, so that each early return closes the socket through the
  // destructor; the sequence counter is seeded from the current time.
  Socket socket(nl, std::uint32_t(std::time(nullptr)));
  int on = 1;
  // Older kernels lack extended acks; their refusals then read as plain error numbers.
  mnl_socket_setsockopt(nl, NETLINK_EXT_ACK, &on, sizeof on);
  mnl_socket_setsockopt(nl, NETLINK_CAP_ACK, &on, sizeof on);
  // The receive limit is five seconds; receive_into reports its EAGAIN as ETIMEDOUT.
  const timeval limit{5, 0};
  if (::setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) < 0)
    return errno_error(errno);
  // MNL_SOCKET_AUTOPID lets the kernel assign the port ID.
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return errno_error(errno);
  return socket;
}

// The source is left with a null handle, so its destructor closes nothing.
Socket::Socket(Socket&& other) noexcept : nl_(std::exchange(other.nl_, nullptr)), seq_(other.seq_) {}

Socket::~Socket() {
  if (nl_) mnl_socket_close(nl_);
}

vr_core::Result<void> Socket::send(const WipedBytes& request) {
  if (mnl_socket_sendto(nl_, request.data(), request.size()) < 0) return errno_error(errno);
  return {};
}

vr_core::Result<std::size_t> Socket::receive_into(WipedBytes& buf) {
  const ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
  if (n < 0) return errno_error(errno == EAGAIN ? ETIMEDOUT : errno);
  return std::size_t(n);
}

vr_core::Result<WipedBytes> Socket::receive() {
  WipedBytes buf(kReceiveBuffer);
  VR_TRY(const auto n, receive_into(buf));
  // Shrinking to the bytes received zeroes the unused rest of the 32 KiB.
  buf.shrink(n);
  return buf;
}

vr_core::Result<void> Socket::transact(std::span<const WipedBytes> requests) {
  for (const auto& request : requests) {
    const auto* sent = reinterpret_cast<const nlmsghdr*>(request.data());
    VR_TRY_VOID(send(request));
    // Reads until an NLMSG_ERROR carrying this request's sequence number arrives, skipping every
    // other message. A request that asks for no ack therefore ends only at the receive limit, as
    // ETIMEDOUT. The first error returns at once, and later requests are never sent.
    for (bool acked = false; !acked;) {
      VR_TRY(auto reply, receive());
      for (const nlmsghdr* message : messages_of(reply.view())) {
        if (message->nlmsg_seq != sent->nlmsg_seq || message->nlmsg_type != NLMSG_ERROR) continue;
        if (auto err = error_of(message)) return std::move(*err);
        acked = true;
      }
    }
  }
  return {};
}

vr_core::Result<WipedBytes> Socket::collect(const WipedBytes& request) {
  const auto* sent = reinterpret_cast<const nlmsghdr*>(request.data());
  VR_TRY_VOID(send(request));
  WipedBytes stream;
  for (;;) {
    VR_TRY(auto reply, receive());
    bool last = false;
    for (const nlmsghdr* message : messages_of(reply.view())) {
      if (message->nlmsg_seq != sent->nlmsg_seq) continue;
      // The stream ends with the datagram that holds this request's DONE, its ERROR or a reply
      // without NLM_F_MULTI. Errors are not checked here, and messages of other sequences are
      // kept, so callers filter the stream and run error_of over it.
      if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR ||
          !(message->nlmsg_flags & NLM_F_MULTI))
        last = true;
    }
    stream.append(reply.view());
    if (last) return stream;
  }
}

vr_core::Result<void> Socket::dump(const WipedBytes& request, const std::function<void(const nlmsghdr*)>& each) {
  const auto* sent = reinterpret_cast<const nlmsghdr*>(request.data());
  VR_TRY_VOID(send(request));
  bool interrupted = false;
  // One buffer for the whole dump, of the most the kernel puts in one datagram of it, wiped once
  // at the end.
  WipedBytes buf(kReceiveBuffer);
  for (;;) {
    VR_TRY(const auto n, receive_into(buf));
    for (const nlmsghdr* message : messages_of(buf.view().first(n))) {
      if (message->nlmsg_seq != sent->nlmsg_seq) continue;
      // An interrupted dump is reported only at DONE, after `each` has already seen all of its
      // messages.
      interrupted = interrupted || (message->nlmsg_flags & NLM_F_DUMP_INTR);
      if (auto err = error_of(message)) return std::move(*err);
      if (message->nlmsg_type == NLMSG_DONE) {
        if (interrupted) return Error("dump interrupted");
        return {};
      }
      // Acks (NLMSG_ERROR with error 0) are not passed to `each`.
      if (message->nlmsg_type != NLMSG_ERROR) each(message);
    }
  }
}

}  // namespace vr_tunnel::linux::netlink
