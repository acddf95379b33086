// Moving many datagrams per system call over a connected UDP socket, in order: sends go out with
// sendmmsg, runs of equal-sized datagrams as one UDP GSO send where the system allows it;
// receives come in with recvmmsg, and with UDP GRO, where the system coalesced datagrams of the
// flow, they are split again at their original boundaries. Every buffer is allocated when the
// object is made (a `PacketList` grows only when a batch is larger than every one before).
// Plain system calls, no event loop: the caller waits for readiness.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vr_tunnel::userspace {

// Packets in the order they were added, in buffers kept from batch to batch: copied in, or
// written in place (`room`, then `keep`).
class PacketList {
 public:
  void push(std::span<const std::uint8_t> packet);
  // A buffer of at least `n` bytes for the next packet; it joins the list only with `keep`.
  std::span<std::uint8_t> room(std::size_t n);
  // Adds the next packet: `packet`, which lies in the buffer `room` gave.
  void keep(std::span<const std::uint8_t> packet);
  void clear() { used_ = 0; }
  bool empty() const { return used_ == 0; }
  std::size_t size() const { return used_; }
  std::span<const std::uint8_t> operator[](std::size_t i) const { return {slots_[i].data(), lengths_[i]}; }

 private:
  std::vector<std::vector<std::uint8_t>> slots_;
  std::vector<std::size_t> lengths_;
  std::size_t used_ = 0;
};

class BatchSender {
 public:
  // Datagrams at most per sendmmsg; larger lists take several calls.
  static constexpr std::size_t kMaxMessages = 64;

  BatchSender();

  // Sends every datagram of `datagrams` in order on the connected socket `fd` without waiting.
  // One the system refuses (a full buffer, too large) is dropped and those after it still go.
  // The number sent.
  std::size_t send(int fd, const PacketList& datagrams);
  // The system's error for the last datagram the last `send` could not send; 0 when all went.
  int refused() const { return refused_; }

 private:
  // Fills the messages for datagrams[from...]; the number of datagrams they cover.
  std::size_t prepare(const PacketList& datagrams, std::size_t from, std::size_t& messages);
  // One message's datagrams again, one by one: after its GSO send failed.
  std::size_t send_singly(int fd, const PacketList& datagrams, std::size_t from, std::size_t n);

  bool gso_ = true;  // cleared for good when the system rejects a segmented send
  int refused_ = 0;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iov_;
  std::vector<std::size_t> first_;  // per message: its first datagram
  std::vector<std::size_t> count_;  // per message: how many datagrams it carries
  std::unique_ptr<std::uint8_t[]> control_;  // per message: a UDP_SEGMENT control message
};

class BatchReceiver {
 public:
  // `messages` buffers of `buffer_size` bytes (a coalesced receive fills at most one buffer).
  BatchReceiver(std::size_t messages, std::size_t buffer_size);

  // Asks the system to coalesce the flow's datagrams on `fd` (UDP GRO); without support nothing
  // changes.
  static void enable_coalescing(int fd);

  // Gives `fd` send and receive buffers that hold several batches (4 MiB each, beyond the
  // system's usual limit where the caller may), so that bursts are not dropped; best effort.
  static void enlarge_buffers(int fd);

  // The datagrams waiting on `fd`, without waiting: their number (at least 1), or -errno
  // (-EAGAIN when none is waiting). A datagram larger than a buffer is cut to the buffer.
  long receive(int fd);
  std::size_t size() const { return datagrams_.size(); }
  std::span<const std::uint8_t> operator[](std::size_t i) const { return datagrams_[i]; }

 private:
  std::size_t buffer_size_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::unique_ptr<std::uint8_t[]> control_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iov_;
  std::vector<std::span<const std::uint8_t>> datagrams_;
};

}  // namespace vr_tunnel::userspace
