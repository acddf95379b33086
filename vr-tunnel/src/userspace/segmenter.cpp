#include "userspace/segmenter.hpp"

#include "userspace/checksum.hpp"
#include "userspace/wire.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <optional>

namespace vr_tunnel::userspace {

namespace {

using wire::get16;
using wire::get32;
using wire::put16;
using wire::put32;

constexpr std::uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpCwr = 0x80;

// Where a train's transport header lies and how long the headers are together.
struct Train {
  bool v6;
  bool tcp;
  std::size_t l4;       // offset of the TCP or UDP header
  std::size_t headers;  // IP and transport headers
  std::size_t segment;  // payload bytes per segment
  std::size_t count;    // segments
};

std::optional<Train> train_of(const VnetHeader& h, std::span<const std::uint8_t> p) {
  const std::uint8_t kind = h.gso_type & ~kGsoEcn;
  if (kind == kGsoNone || h.gso_size == 0 || p.size() < 20) return std::nullopt;
  Train t{};
  t.v6 = (p[0] >> 4) == 6;
  if (!t.v6 && (p[0] >> 4) != 4) return std::nullopt;
  if (kind == kGsoTcpV4 || kind == kGsoTcpV6) {
    if (t.v6 != (kind == kGsoTcpV6)) return std::nullopt;
    t.tcp = true;
  } else if (kind != kGsoUdpL4) {
    return std::nullopt;
  }
  if (t.v6) {
    // Extension headers are the kernel's; it says where the transport header starts.
    t.l4 = (h.flags & kNeedsChecksum) ? h.csum_start : 40;
    if (t.l4 < 40) return std::nullopt;
  } else {
    t.l4 = std::size_t(p[0] & 0x0f) * 4;
    if (t.l4 < 20) return std::nullopt;
  }
  if (t.l4 + (t.tcp ? 20 : 8) > p.size()) return std::nullopt;
  t.headers = t.l4 + (t.tcp ? std::size_t(p[t.l4 + 12] >> 4) * 4 : 8);
  if (t.headers > p.size() || (t.tcp && t.headers < t.l4 + 20)) return std::nullopt;
  const std::size_t payload = p.size() - t.headers;
  if (payload == 0) return std::nullopt;
  t.segment = h.gso_size;
  t.count = (payload + t.segment - 1) / t.segment;
  return t;
}

// A single packet whose checksum the kernel left to us: the field holds the pseudo-header's
// sum; the rest is summed from where the kernel says.
bool complete_checksum(const VnetHeader& h, std::span<std::uint8_t> p) {
  if (!(h.flags & kNeedsChecksum)) return true;
  const std::size_t start = h.csum_start, field = start + h.csum_offset;
  if (start >= p.size() || field + 2 > p.size()) return false;
  // UDP's field lies at offset 6 (TCP's at 16); a UDP sum of 0 means none and is sent as 0xffff.
  checksum::finish(p.subspan(start), h.csum_offset, 0, h.csum_offset == 6);
  return true;
}

}  // namespace

SegmentList::SegmentList(std::size_t capacity)
    : data_(new std::uint8_t[capacity]), capacity_(capacity) {}

void SegmentList::clear() {
  used_ = 0;
  packets_.clear();
}

void SegmentList::commit(std::size_t n) {
  packets_.emplace_back(data_.get() + used_, n);
  used_ += n;
}

std::size_t split_size(const VnetHeader& header, std::span<const std::uint8_t> packet) {
  const auto t = train_of(header, packet);
  if (!t) return 0;
  return packet.size() + (t->count - 1) * t->headers;
}

bool split(const VnetHeader& header, std::span<std::uint8_t> packet, SegmentList& out) {
  const auto train = train_of(header, packet);
  if (!train) {
    if (header.gso_type != kGsoNone || !complete_checksum(header, packet)) return false;
    out.refer(packet);
    return true;
  }
  const Train& t = *train;
  if (split_size(header, packet) > out.room()) return false;
  const std::uint8_t* src = packet.data();
  const std::uint16_t id = get16(src + 4);
  const std::uint32_t seq = t.tcp ? get32(src + t.l4 + 4) : 0;
  std::size_t offset = t.headers;
  for (std::size_t i = 0; i < t.count; ++i) {
    const std::size_t chunk = std::min(t.segment, packet.size() - offset);
    const std::size_t length = t.headers + chunk;
    std::span<std::uint8_t> seg = out.next(length);
    std::uint8_t* s = seg.data();
    std::copy_n(src, t.headers, s);
    std::copy_n(src + offset, chunk, s + t.headers);
    offset += chunk;
    if (t.v6) {
      put16(s + 4, std::uint16_t(length - 40));
    } else {
      put16(s + 2, std::uint16_t(length));
      put16(s + 4, std::uint16_t(id + i));
      checksum::ipv4_header(seg.first(t.l4));
    }
    std::uint8_t* l4 = s + t.l4;
    const std::size_t l4_length = length - t.l4;
    std::size_t field;
    if (t.tcp) {
      put32(l4 + 4, std::uint32_t(seq + i * t.segment));
      if (i > 0) l4[13] &= std::uint8_t(~kTcpCwr);
      if (i + 1 < t.count) l4[13] &= std::uint8_t(~(kTcpFin | kTcpPsh));
      field = 16;
    } else {
      put16(l4 + 4, std::uint16_t(l4_length));
      field = 6;
    }
    l4[field] = l4[field + 1] = 0;
    const std::uint64_t pseudo =
        checksum::pseudo_header(seg, t.tcp ? IPPROTO_TCP : IPPROTO_UDP, l4_length);
    checksum::finish(seg.subspan(t.l4), field, pseudo, !t.tcp);
    out.commit(length);
  }
  return true;
}

}  // namespace vr_tunnel::userspace
