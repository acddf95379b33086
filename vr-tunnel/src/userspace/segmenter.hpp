// The packets the tunnel carries, from what one read of a TUN device with offloads returned: a
// train of TCP or UDP segments handed over as one large packet (IPv4 or IPv6) is cut into
// segments of the size the kernel chose for it (so that each fits the device's MTU), in order,
// each with its own lengths, IPv4 id, TCP sequence number and flags, and complete checksums; a
// single packet whose checksum the kernel left to us gets it completed in place.
#pragma once

#include "userspace/vnet_header.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vr_tunnel::userspace {

// Packets in order: some refer to the caller's buffers, the segments of trains lie in a buffer
// of the list's own, made once.
class SegmentList {
 public:
  explicit SegmentList(std::size_t capacity);

  void clear();
  // Bytes left for segments.
  std::size_t room() const { return capacity_ - used_; }
  // Appends a packet that stays in the caller's buffer until the list is cleared.
  void refer(std::span<const std::uint8_t> packet) { packets_.push_back(packet); }
  // The next `n` bytes of the list's buffer (at most `room()`), then `commit` the packet in them.
  std::span<std::uint8_t> next(std::size_t n) { return {data_.get() + used_, n}; }
  void commit(std::size_t n);

  std::size_t size() const { return packets_.size(); }
  std::span<const std::uint8_t> operator[](std::size_t i) const { return packets_[i]; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::vector<std::span<const std::uint8_t>> packets_;
};

// The bytes `split` takes from the list's buffer for `packet`; 0 for a packet that is not a
// train (it is referred to, not copied).
std::size_t split_size(const VnetHeader& header, std::span<const std::uint8_t> packet);

// Appends to `out` the packets that `packet` (read after `header`) stands for. A train's
// segments need `split_size` bytes of room. False, with nothing appended, for a packet that is
// malformed (its headers do not fit, an unknown kind) or when the room is short.
bool split(const VnetHeader& header, std::span<std::uint8_t> packet, SegmentList& out);

}  // namespace vr_tunnel::userspace
