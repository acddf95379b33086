/*
 * Computes Internet checksums in machine byte order. add sums raw 16-bit words into a wide
 * accumulator, and pseudo_header adds the IPv4 or IPv6 addresses, protocol and length. fold
 * reduces the total to 16 bits, and finish inverts it and stores it into the packet.
 */
#include "userspace/checksum.hpp"

#include <cstring>

namespace vr_tunnel::userspace::checksum {

std::uint64_t add(std::span<const std::uint8_t> bytes, std::uint64_t acc) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  // 32-bit words into a 64-bit accumulator cannot overflow for any packet size.
  while (n >= 8) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    acc += std::uint64_t(a) + b;
    p += 8;
    n -= 8;
  }
  while (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // An odd trailing byte is padded with zero after it, so it sits in the word's first memory
    // byte, which is network order's high byte.
    const std::uint8_t last[2] = {p[0], 0};
    std::uint16_t w;
    std::memcpy(&w, last, 2);
    acc += w;
  }
  return acc;
}

std::uint16_t fold(std::uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return std::uint16_t(acc);
}

namespace {
// A 16-bit number as it lies in memory in network order, read back in machine order.
std::uint16_t in_memory(std::uint16_t v) {
  const std::uint8_t b[2] = {std::uint8_t(v >> 8), std::uint8_t(v)};
  std::uint16_t w;
  std::memcpy(&w, b, 2);
  return w;
}
}  // namespace

std::uint64_t pseudo_header(std::span<const std::uint8_t> ip, std::uint8_t proto, std::size_t length) {
  const bool v6 = (ip[0] >> 4) == 6;
  // IPv6 source and destination start at offset 8 and span 32 bytes; IPv4's start at 12 and span
  // 8. Both pairs are contiguous, so one add covers them.
  std::uint64_t acc = v6 ? add(ip.subspan(8, 32)) : add(ip.subspan(12, 8));
  acc += in_memory(proto);
  acc += in_memory(std::uint16_t(length));
  if (length > 0xffff) acc += in_memory(std::uint16_t(length >> 16));
  return acc;
}

void finish(std::span<std::uint8_t> bytes, std::size_t field, std::uint64_t acc, bool udp) {
  std::uint16_t sum = std::uint16_t(~fold(add(bytes, acc)));
  if (udp && sum == 0) sum = 0xffff;
  std::memcpy(bytes.data() + field, &sum, 2);
}

void ipv4_header(std::span<std::uint8_t> header) {
  // The field is zeroed first because finish sums the bytes with the checksum field as it stands.
  header[10] = header[11] = 0;
  finish(header, 10, 0);
}

}  // namespace vr_tunnel::userspace::checksum
