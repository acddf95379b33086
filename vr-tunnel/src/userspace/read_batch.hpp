// One batch of the outbound path: what the TUN device holds, read without waiting (up to
// `kMaxReads` reads or `kMaxBytes` bytes), then handed on as the packets the tunnel carries, in
// the order they were read, trains split at the device's MTU (see segmenter.hpp). Buffers are
// made once, with the object.
#pragma once

#include "userspace/segmenter.hpp"

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace vr_tunnel::userspace {

class ReadBatch {
 public:
  static constexpr std::size_t kMaxReads = 32;
  static constexpr std::size_t kMaxBytes = 128 * 1024;
  // The largest read: a train of 64 KiB after its virtio-net header.
  static constexpr std::size_t kMaxRead = 65536 + kVnetHeaderSize;

  // `vnet_header`: every read begins with a virtio-net header (a device with offloads).
  explicit ReadBatch(bool vnet_header);

  // A read(2) of one packet into the buffer: its length, or -1 with errno set.
  using Reader = std::function<ssize_t(std::span<std::uint8_t>)>;
  // Reads with `read` until it fails or the batch is full; the errno of the failure that ended
  // it (EAGAIN once the device is empty), 0 when the batch filled. What was read before a
  // failure stays in the batch.
  int fill(const Reader& read);
  std::size_t reads() const { return reads_; }

  // Hands every packet of the batch to `deliver`, in order, in as few lists as the segment
  // buffer allows (one, unless trains overflow it). Malformed reads are dropped.
  void deliver(const std::function<void(const SegmentList&)>& deliver);

 private:
  bool vnet_header_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::array<std::size_t, kMaxReads> offsets_{}, lengths_{};
  std::size_t reads_ = 0;
  SegmentList segments_;
};

}  // namespace vr_tunnel::userspace
