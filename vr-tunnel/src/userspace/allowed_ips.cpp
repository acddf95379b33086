/*
 * Checks a packet's inner source address against a list of CIDR ranges: permits_source reads the
 * address from the IPv4 or IPv6 header and within compares it with each range in turn.
 */
#include "userspace/allowed_ips.hpp"

namespace vr_tunnel::userspace {

namespace {

bool within(std::span<const std::uint8_t> addr, const vr_core::profile::Cidr& range) {
  const auto net = range.addr.bytes();
  // An IPv4 address never matches an IPv6 range, nor the reverse, because the byte counts differ.
  if (net.size() != addr.size()) return false;
  const unsigned full = range.prefix / 8, rest = range.prefix % 8;
  for (unsigned i = 0; i < full; ++i)
    if (addr[i] != net[i]) return false;
  if (rest == 0) return true;
  // For prefix 20: full is 2 and rest is 4, so the mask is 0xf0 and only the top four bits of byte
  // 2 are compared.
  const std::uint8_t mask = std::uint8_t(0xff << (8 - rest));
  return (addr[full] & mask) == (net[full] & mask);
}

}  // namespace

bool AllowedIps::permits_source(std::span<const std::uint8_t> packet) const {
  std::span<const std::uint8_t> source;
  if (packet.size() >= 20 && packet[0] >> 4 == 4)
    source = packet.subspan(12, 4);
  else if (packet.size() >= 40 && packet[0] >> 4 == 6)
    source = packet.subspan(8, 16);
  else
    return false;
  for (const auto& range : ranges_)
    if (within(source, range)) return true;
  return false;
}

}  // namespace vr_tunnel::userspace
