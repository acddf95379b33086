// Big-endian numbers in packet headers.
#pragma once

#include <cstdint>

namespace vr_tunnel::userspace::wire {

// Most significant byte first: the bytes 0x12 0x34 read as 0x1234; get32 joins two such halves.
inline std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t(get16(p)) << 16 | get16(p + 2); }
inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
// put32 writes the high half first, so get32 reads back the same value.
inline void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, std::uint16_t(v >> 16));
  put16(p + 2, std::uint16_t(v));
}

}  // namespace vr_tunnel::userspace::wire
