// The Internet checksum (one's-complement sum of 16-bit words) as IPv4, TCP and UDP use it.
// Sums are kept in the machine's byte order over the bytes as they lie in memory, so a folded
// sum is stored into a packet as is, without swapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vr_tunnel::userspace::checksum {

// `acc` plus the bytes (an odd last byte counts as the high byte of a word padded with zero).
std::uint64_t add(std::span<const std::uint8_t> bytes, std::uint64_t acc = 0);
// The sum folded to 16 bits (not inverted).
std::uint16_t fold(std::uint64_t acc);
// The sum of the pseudo-header of the IPv4 or IPv6 packet `ip` (addresses read from it) for a
// transport header of protocol `proto` and `length` bytes with its payload.
std::uint64_t pseudo_header(std::span<const std::uint8_t> ip, std::uint8_t proto, std::size_t length);
// Writes the finished checksum of `bytes` (with `acc` added, the checksum field counted as it
// is) at `field`, an offset into `bytes`. `udp`: a result of 0 is sent as 0xffff.
void finish(std::span<std::uint8_t> bytes, std::size_t field, std::uint64_t acc, bool udp = false);
// Recomputes the header checksum of the IPv4 header `header`.
void ipv4_header(std::span<std::uint8_t> header);

}  // namespace vr_tunnel::userspace::checksum
