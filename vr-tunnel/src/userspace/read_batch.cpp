/*
 * Fills one contiguous buffer with back-to-back reads, recording each read's offset and length,
 * then walks them in order: plain reads are referred to in place, while offloaded reads have their
 * virtio-net header parsed and are split into the segment list, which is flushed to the callback
 * whenever a train would not fit.
 */
#include "userspace/read_batch.hpp"

#include <cerrno>

namespace vr_tunnel::userspace {

namespace {
// Room for the segments of a full batch of trains: each segment repeats the train's headers.
constexpr std::size_t kSegmentRoom = 2 * ReadBatch::kMaxBytes;
}  // namespace

ReadBatch::ReadBatch(bool vnet_header)
    : vnet_header_(vnet_header),
      data_(new std::uint8_t[kMaxBytes + kMaxRead]),
      segments_(vnet_header ? kSegmentRoom : 0) {}

int ReadBatch::fill(const Reader& read) {
  reads_ = 0;
  std::size_t used = 0;
  while (reads_ < kMaxReads && used < kMaxBytes) {
    // Every read gets a full kMaxRead of room; the buffer holds kMaxBytes + kMaxRead, so a read
    // starting just under kMaxBytes still fits.
    const ssize_t got = read({data_.get() + used, kMaxRead});
    if (got < 0) return errno;
    offsets_[reads_] = used;
    lengths_[reads_] = std::size_t(got);
    ++reads_;
    used += std::size_t(got);
  }
  return 0;
}

void ReadBatch::deliver(const std::function<void(const SegmentList&)>& deliver) {
  segments_.clear();
  for (std::size_t i = 0; i < reads_; ++i) {
    std::span<std::uint8_t> read(data_.get() + offsets_[i], lengths_[i]);
    if (!vnet_header_) {
      segments_.refer(read);
      continue;
    }
    if (read.size() < kVnetHeaderSize) continue;
    const VnetHeader header = read_vnet_header(read);
    const std::span<std::uint8_t> packet = read.subspan(kVnetHeaderSize);
    if (split_size(header, packet) > segments_.room() && segments_.size() > 0) {
      deliver(segments_);
      segments_.clear();
    }
    split(header, packet, segments_);
  }
  if (segments_.size() > 0) deliver(segments_);
}

}  // namespace vr_tunnel::userspace
