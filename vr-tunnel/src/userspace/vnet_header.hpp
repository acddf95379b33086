// The virtio-net header that a TUN device opened with IFF_VNET_HDR puts before every packet it
// reads and expects before every packet written: whether the checksum is still to be done, and
// for a train of segments sent as one large packet (GSO), its kind and segment size. The
// numbers are in the machine's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vr_tunnel::userspace {

// struct virtio_net_hdr of <linux/virtio_net.h>, which does not compile as C++.
struct VnetHeader {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
constexpr std::size_t kVnetHeaderSize = sizeof(VnetHeader);
static_assert(kVnetHeaderSize == 10);

constexpr std::uint8_t kNeedsChecksum = 1;  // the transport checksum is left to the reader
constexpr std::uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoTcpV6 = 4, kGsoUdpL4 = 5;
constexpr std::uint8_t kGsoEcn = 0x80;  // a flag on the kind: the train carries ECN

inline VnetHeader read_vnet_header(std::span<const std::uint8_t> bytes) {
  VnetHeader h;
  std::memcpy(&h, bytes.data(), kVnetHeaderSize);
  return h;
}

inline void write_vnet_header(std::span<std::uint8_t> bytes, const VnetHeader& h) {
  std::memcpy(bytes.data(), &h, kVnetHeaderSize);
}

}  // namespace vr_tunnel::userspace
