/*
 * Batches UDP sends and receives through sendmmsg and recvmmsg. PacketList keeps reusable byte
 * slots with their lengths. BatchSender groups runs of equal-size datagrams into single messages
 * that carry a UDP_SEGMENT size, so the kernel splits them. When such a message is refused, it
 * resends that run one datagram at a time, and turns grouping off for later sends when the error
 * says segmentation is unsupported. BatchReceiver owns fixed buffers, can enable UDP_GRO so one
 * buffer holds several datagrams, and splits each buffer back at the reported segment size.
 */
#include "userspace/datagram_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vr_tunnel::userspace {

namespace {

// Non-blocking, and no SIGPIPE when the peer is gone.
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
// The system segments at most this many datagrams of one send, and the whole send must fit one
// IPv4 UDP datagram's payload.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65507;
// Room for one control message holding a 16-bit segment size per send message.
constexpr std::size_t kSendControl = CMSG_SPACE(sizeof(std::uint16_t));
// Room for the int segment size that UDP_GRO reports.
constexpr std::size_t kReceiveControl = CMSG_SPACE(sizeof(int));

// Errors that say the system cannot segment at all, as opposed to refusing this one send.
bool no_segmentation(int err) { return err == EIO || err == EOPNOTSUPP || err == ENOPROTOOPT; }

// The segment size of a coalesced receive, or 0.
std::size_t segment_size(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
    // The payload length; both the int and the 16-bit form are accepted.
    const std::size_t len = c->cmsg_len - CMSG_LEN(0);
    if (len == sizeof(int)) {
      int v;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      return v > 0 ? std::size_t(v) : 0;
    }
    if (len == sizeof(std::uint16_t)) {
      std::uint16_t v;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      return v;
    }
  }
  return 0;
}

}  // namespace

std::span<std::uint8_t> PacketList::room(std::size_t n) {
  // Slots are added one at a time and kept across batches; used_ counts the live ones.
  if (used_ == slots_.size()) {
    slots_.emplace_back();
    lengths_.push_back(0);
  }
  std::vector<std::uint8_t>& slot = slots_[used_];
  // Slots only grow, so a buffer left from an earlier large packet is reused without reallocation.
  if (slot.size() < n) slot.resize(n);
  return slot;
}

void PacketList::keep(std::span<const std::uint8_t> packet) {
  // keep must follow room for the same slot. It copies the packet into slot used_ unless it was
  // written there in place, then advances.
  std::uint8_t* start = slots_[used_].data();
  if (packet.data() != start) std::memmove(start, packet.data(), packet.size());
  lengths_[used_++] = packet.size();
}

void PacketList::push(std::span<const std::uint8_t> packet) {
  room(packet.size());
  keep(packet);
}

BatchSender::BatchSender()
    : msgs_(kMaxMessages),
      iov_(kMaxMessages),
      first_(kMaxMessages),
      count_(kMaxMessages),
      control_(new std::uint8_t[kMaxMessages * kSendControl]()) {}

std::size_t BatchSender::prepare(const PacketList& datagrams, std::size_t from,
                                 std::size_t& messages) {
  // At most kMaxMessages datagrams per call, since iov_, msgs_, first_ and count_ each hold
  // kMaxMessages entries.
  const std::size_t end = std::min(datagrams.size(), from + kMaxMessages);
  std::size_t i = from;
  messages = 0;
  while (i < end) {
    const std::size_t m = messages++;
    const std::size_t size = datagrams[i].size();
    std::size_t n = 0, bytes = 0;
    // Equal sizes, and at most one shorter datagram last: the system cuts the run again at `size`.
    while (i + n < end && (n == 0 || (gso_ && size > 0)) && n < kMaxSegments) {
      const std::size_t next = datagrams[i + n].size();
      // A larger datagram, or one that would push the run past 65507 bytes, starts a new message.
      if (n > 0 && (next > size || bytes + next > kMaxSegmentedBytes)) break;
      iovec& v = iov_[i - from + n];
      v.iov_base = const_cast<std::uint8_t*>(datagrams[i + n].data());
      v.iov_len = next;
      bytes += next;
      ++n;
      // A shorter datagram is allowed only as the last of a run.
      if (next < size) break;
    }
    msghdr& h = msgs_[m].msg_hdr;
    // Reset because a previous batch may have left control fields in this header.
    h = msghdr{};
    h.msg_iov = &iov_[i - from];
    h.msg_iovlen = n;
    // A single datagram is sent without the segment control message.
    if (n > 1) {
      std::uint8_t* control = control_.get() + m * kSendControl;
      h.msg_control = control;
      h.msg_controllen = kSendControl;
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const std::uint16_t segment = std::uint16_t(size);
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    // first_ and count_ map a message back to its datagrams, for counting and for resending one by
    // one.
    first_[m] = i;
    count_[m] = n;
    i += n;
  }
  // The number of datagrams placed into messages this call.
  return i - from;
}

std::size_t BatchSender::send_singly(int fd, const PacketList& datagrams, std::size_t from,
                                     std::size_t n) {
  std::size_t sent = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    ssize_t r;
    do {
      r = ::send(fd, datagrams[i].data(), datagrams[i].size(), kSendFlags);
    } while (r < 0 && errno == EINTR);
    // Only the last error of the run is kept in refused_.
    if (r < 0) refused_ = errno;
    // Counts each datagram the system accepted.
    sent += r >= 0;
  }
  return sent;
}

std::size_t BatchSender::send(int fd, const PacketList& datagrams) {
  std::size_t sent = 0;
  refused_ = 0;
  for (std::size_t at = 0; at < datagrams.size();) {
    std::size_t messages = 0;
    const std::size_t covered = prepare(datagrams, at, messages);
    for (std::size_t m = 0; m < messages;) {
      // sendmmsg may accept fewer messages than asked; the loop resumes at the first unsent one.
      const int r = ::sendmmsg(fd, &msgs_[m], unsigned(messages - m), kSendFlags);
      if (r > 0) {
        for (std::size_t k = m; k < m + std::size_t(r); ++k) sent += count_[k];
        m += std::size_t(r);
        continue;
      }
      // A return of 0 is treated as EIO.
      const int err = r < 0 ? errno : EIO;
      if (err == EINTR) continue;
      // Message m was refused; those after it still go.
      if (count_[m] > 1) {
        // Unsupported segmentation clears gso_, so prepare builds one-datagram messages in all
        // later sends; this run is resent datagram by datagram.
        if (no_segmentation(err)) gso_ = false;
        sent += send_singly(fd, datagrams, first_[m], count_[m]);
      } else {
        refused_ = err;
      }
      ++m;
    }
    at += covered;
  }
  return sent;
}

BatchReceiver::BatchReceiver(std::size_t messages, std::size_t buffer_size)
    : buffer_size_(buffer_size),
      data_(new std::uint8_t[messages * buffer_size]),
      control_(new std::uint8_t[messages * kReceiveControl]()),
      msgs_(messages),
      iov_(messages) {
  for (std::size_t i = 0; i < messages; ++i) {
    // Each message gets its own buffer_size slice of the single data_ array.
    iov_[i] = {data_.get() + i * buffer_size, buffer_size};
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  // Reserves for every buffer splitting into kMaxSegments datagrams.
  datagrams_.reserve(messages * kMaxSegments);
}

void BatchReceiver::enable_coalescing(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
}

void BatchReceiver::enlarge_buffers(int fd) {
  // 4 MiB. The FORCE options may exceed the system limit but need privilege, so the plain option
  // is tried when they fail.
  const int size = 4 << 20;
  for (auto [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}})
    if (::setsockopt(fd, SOL_SOCKET, forced, &size, sizeof size) < 0)
      ::setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
}

long BatchReceiver::receive(int fd) {
  datagrams_.clear();
  for (std::size_t i = 0; i < msgs_.size(); ++i) {
    msghdr& h = msgs_[i].msg_hdr;
    // Control length and flags are reset before each call because recvmmsg overwrites them.
    h.msg_control = control_.get() + i * kReceiveControl;
    h.msg_controllen = kReceiveControl;
    h.msg_flags = 0;
  }
  int r;
  do {
    r = ::recvmmsg(fd, msgs_.data(), unsigned(msgs_.size()), MSG_DONTWAIT, nullptr);
  } while (r < 0 && errno == EINTR);
  // Errors come back as negative errno, for example -EAGAIN when nothing is queued.
  if (r < 0) return -errno;
  for (std::size_t i = 0; i < std::size_t(r); ++i) {
    const std::uint8_t* base = data_.get() + i * buffer_size_;
    // Clamped to the buffer in case the reported length exceeds it.
    const std::size_t len = std::min<std::size_t>(msgs_[i].msg_len, buffer_size_);
    const std::size_t segment = segment_size(msgs_[i].msg_hdr);
    // With no segment size the buffer is one datagram. With len 3000 and segment 1200 the views
    // are 1200, 1200 and 600 bytes.
    const std::size_t step = segment > 0 ? segment : std::max<std::size_t>(len, 1);
    // A zero-length datagram still appears as one empty entry.
    if (len == 0) datagrams_.emplace_back(base, 0);
    for (std::size_t at = 0; at < len; at += step)
      datagrams_.emplace_back(base + at, std::min(step, len - at));
  }
  // The views in datagrams_ point into data_ and stay valid only until the next receive.
  return long(datagrams_.size());
}

}  // namespace vr_tunnel::userspace
