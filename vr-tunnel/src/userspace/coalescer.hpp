// Writes for a TUN device, from the decrypted packets of one batch in order: consecutive TCP
// segments of one flow (in sequence, the same headers but for lengths, ids and checksums, each
// as long as the first but the last) are joined into one large packet that the kernel takes
// as the train it is, its checksum left to the kernel; every other packet is written alone.
// With `vnet_header` each write begins with the virtio-net header the device expects; without
// it nothing is joined and each packet is written as it came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vr_tunnel::userspace {

class Coalescer {
 public:
  explicit Coalescer(bool vnet_header) : vnet_header_(vnet_header) {}

  void clear();
  // The next packet of the batch: joined to the last write when it continues its train.
  void add(std::span<const std::uint8_t> packet);

  std::size_t size() const { return used_; }
  std::span<const std::uint8_t> operator[](std::size_t i) const { return writes_[i]; }

 private:
  // What the last write's train needs of a packet that continues it.
  struct Train {
    bool open = false;   // a further segment may join
    std::size_t l4 = 0;  // offset of the TCP header in the packet
    std::size_t headers = 0;
    std::size_t segment = 0;  // payload of the first segment
    std::size_t count = 0;
    std::uint32_t next_seq = 0;
  };

  std::vector<std::uint8_t>& start_write(std::span<const std::uint8_t> packet);
  bool joins(std::span<const std::uint8_t> packet) const;
  void join(std::span<const std::uint8_t> packet);

  bool vnet_header_;
  std::vector<std::vector<std::uint8_t>> writes_;  // kept from batch to batch
  std::size_t used_ = 0;
  Train train_;
};

}  // namespace vr_tunnel::userspace
