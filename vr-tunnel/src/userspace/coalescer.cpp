#include "userspace/coalescer.hpp"

#include "userspace/checksum.hpp"
#include "userspace/vnet_header.hpp"
#include "userspace/wire.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace vr_tunnel::userspace {

namespace {

using wire::get16;
using wire::get32;
using wire::put16;

constexpr std::uint8_t kTcpAck = 0x10, kTcpPsh = 0x08;
constexpr std::size_t kMaxPacket = 65535;  // one IPv4 packet, and the payload length of IPv6's
constexpr std::size_t kMaxSegments = 64;


bool same(const std::uint8_t* a, const std::uint8_t* b, std::size_t from, std::size_t to) {
  return std::memcmp(a + from, b + from, to - from) == 0;
}

// The offset of the TCP header of a packet that may start or continue a train (TCP with
// payload, IPv4 without options or fragments, IPv6 without extension headers, lengths that
// match the packet), or 0.
std::size_t tcp_offset(std::span<const std::uint8_t> p) {
  if (p.size() < 40) return 0;
  std::size_t l4;
  if ((p[0] >> 4) == 4) {
    if (p[0] != 0x45 || p[9] != IPPROTO_TCP || get16(&p[2]) != p.size()) return 0;
    if ((get16(&p[6]) & 0x3fff) != 0) return 0;  // more fragments, or an offset
    l4 = 20;
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 60 || p[6] != IPPROTO_TCP || get16(&p[4]) + 40u != p.size()) return 0;
    l4 = 40;
  } else {
    return 0;
  }
  const std::size_t headers = l4 + std::size_t(p[l4 + 12] >> 4) * 4;
  if (headers < l4 + 20 || headers >= p.size()) return 0;
  return l4;
}

std::size_t tcp_headers(std::span<const std::uint8_t> p, std::size_t l4) {
  return l4 + std::size_t(p[l4 + 12] >> 4) * 4;
}

}  // namespace

void Coalescer::clear() {
  used_ = 0;
  train_ = {};
}

std::vector<std::uint8_t>& Coalescer::start_write(std::span<const std::uint8_t> packet) {
  if (used_ == writes_.size()) {
    writes_.emplace_back();
    if (vnet_header_) writes_.back().reserve(kVnetHeaderSize + kMaxPacket);
  }
  std::vector<std::uint8_t>& w = writes_[used_++];
  w.clear();
  if (vnet_header_) w.resize(kVnetHeaderSize, 0);  // a packet alone: nothing for the kernel to do
  w.insert(w.end(), packet.begin(), packet.end());
  return w;
}

void Coalescer::add(std::span<const std::uint8_t> packet) {
  if (vnet_header_ && train_.open && joins(packet)) {
    join(packet);
    return;
  }
  train_ = {};
  start_write(packet);
  if (!vnet_header_) return;
  const std::size_t l4 = tcp_offset(packet);
  // Only a segment with nothing but ACK set may start a train.
  if (l4 == 0 || packet[l4 + 13] != kTcpAck) return;
  train_.open = true;
  train_.l4 = l4;
  train_.headers = tcp_headers(packet, l4);
  train_.segment = packet.size() - train_.headers;
  train_.count = 1;
  train_.next_seq = get32(&packet[l4 + 4]) + std::uint32_t(train_.segment);
}

bool Coalescer::joins(std::span<const std::uint8_t> p) const {
  const std::size_t l4 = tcp_offset(p);
  if (l4 != train_.l4 || tcp_headers(p, l4) != train_.headers) return false;
  const std::size_t payload = p.size() - train_.headers;
  const std::vector<std::uint8_t>& w = writes_[used_ - 1];
  if (payload > train_.segment || w.size() - kVnetHeaderSize + payload > kMaxPacket ||
      train_.count == kMaxSegments)
    return false;
  const std::uint8_t flags = p[l4 + 13];
  if (flags != kTcpAck && flags != (kTcpAck | kTcpPsh)) return false;
  if (get32(&p[l4 + 4]) != train_.next_seq) return false;
  const std::uint8_t* a = w.data() + kVnetHeaderSize;
  const std::uint8_t* b = p.data();
  // The IP header but for lengths, id and checksum; the TCP header but for sequence number,
  // flags and checksum.
  const bool ip_same = l4 == 20 ? same(a, b, 0, 2) && same(a, b, 6, 10) && same(a, b, 12, 20)
                                : same(a, b, 0, 4) && same(a, b, 6, 40);
  return ip_same && same(a, b, l4, l4 + 4) && same(a, b, l4 + 8, l4 + 13) &&
         same(a, b, l4 + 14, l4 + 16) && same(a, b, l4 + 18, train_.headers);
}

void Coalescer::join(std::span<const std::uint8_t> p) {
  std::vector<std::uint8_t>& w = writes_[used_ - 1];
  const std::size_t payload = p.size() - train_.headers;
  w.insert(w.end(), p.begin() + std::ptrdiff_t(train_.headers), p.end());
  ++train_.count;
  train_.next_seq += std::uint32_t(payload);
  std::uint8_t* ip = w.data() + kVnetHeaderSize;
  std::uint8_t* tcp = ip + train_.l4;
  tcp[13] |= p[train_.l4 + 13];  // a PSH on the last segment
  // A short or pushed segment ends the train.
  train_.open = payload == train_.segment && p[train_.l4 + 13] == kTcpAck;

  const std::size_t length = w.size() - kVnetHeaderSize;
  if (train_.l4 == 20) {
    put16(ip + 2, std::uint16_t(length));
    checksum::ipv4_header({ip, 20});
  } else {
    put16(ip + 4, std::uint16_t(length - 40));
  }
  // The kernel finishes the checksum from the pseudo-header's sum left in the field.
  const std::uint16_t pseudo =
      checksum::fold(checksum::pseudo_header({ip, length}, IPPROTO_TCP, length - train_.l4));
  std::memcpy(tcp + 16, &pseudo, 2);

  VnetHeader h{};
  h.flags = kNeedsChecksum;
  h.gso_type = train_.l4 == 20 ? kGsoTcpV4 : kGsoTcpV6;
  h.hdr_len = std::uint16_t(train_.headers);
  h.gso_size = std::uint16_t(train_.segment);
  h.csum_start = std::uint16_t(train_.l4);
  h.csum_offset = 16;
  write_vnet_header(w, h);
}

}  // namespace vr_tunnel::userspace
