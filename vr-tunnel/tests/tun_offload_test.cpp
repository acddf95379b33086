// The TUN offload path without a device: trains split into packets of the MTU (checked against
// a plain reference checksum written here), TCP segments joined back into one write, a batch of
// reads cut short by a failed read, and the offloads given up step by step when the kernel
// refuses them.
#include "linux/tun.hpp"
#include "userspace/coalescer.hpp"
#include "userspace/read_batch.hpp"
#include "userspace/segmenter.hpp"
#include "userspace/wire.hpp"

#include <gtest/gtest.h>

#include <linux/if_tun.h>
#include <netinet/in.h>

#include <cerrno>
#include <deque>
#include <vector>

namespace vr_tunnel::userspace::offload_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every segment, headers included, must fit in this many bytes.
constexpr std::size_t kMtu = 1420;
constexpr std::uint32_t kSeq = 0xfffff000;  // wraps within the train
constexpr std::uint16_t kId = 0xfffe;       // wraps too
constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kCwr = 0x80;

using wire::get16;
using wire::get32;
using wire::put16;

// The reference: big-endian 16-bit words summed one by one, folded.
std::uint16_t reference_sum(const Bytes& b) {
  std::uint32_t s = 0;
  // Sums big-endian 16-bit words. An odd last byte counts as the high half of a zero-padded word.
  // The loop after it adds carries back in until the sum fits 16 bits; for example, 0x1fffe folds
  // to 0xffff.
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) s += std::uint32_t(b[i] << 8 | b[i + 1]);
  if (b.size() % 2) s += std::uint32_t(b.back()) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return std::uint16_t(s);
}

// The pseudo-header (RFC 768, 793, 8200) followed by the transport bytes.
Bytes with_pseudo_header(std::span<const std::uint8_t> p, std::size_t l4, std::uint8_t proto) {
  // The version nibble picks the layout. IPv6 takes the addresses from bytes 8 to 39, then a
  // 32-bit length, three zero bytes and the protocol. IPv4 takes the addresses from bytes 12 to
  // 19, then a zero, the protocol and a 16-bit length. len is the transport length from l4 to the
  // end.
  const bool v6 = (p[0] >> 4) == 6;
  const std::size_t len = p.size() - l4;
  Bytes b;
  if (v6) {
    b.assign(p.begin() + 8, p.begin() + 40);
    b.insert(b.end(), {0, 0, std::uint8_t(len >> 8), std::uint8_t(len), 0, 0, 0, proto});
  } else {
    b.assign(p.begin() + 12, p.begin() + 20);
    b.insert(b.end(), {0, proto, std::uint8_t(len >> 8), std::uint8_t(len)});
  }
  b.insert(b.end(), p.begin() + std::ptrdiff_t(l4), p.end());
  return b;
}

bool transport_checksum_valid(std::span<const std::uint8_t> p, std::size_t l4, std::uint8_t proto) {
  // With the stored checksum included, a correct checksum makes the one's-complement sum all ones.
  return reference_sum(with_pseudo_header(p, l4, proto)) == 0xffff;
}

bool ipv4_checksum_valid(std::span<const std::uint8_t> p) {
  // Only 20 bytes are checked, because the packets built here never carry IPv4 options (header
  // byte 0x45).
  return reference_sum(Bytes(p.begin(), p.begin() + 20)) == 0xffff;
}

// The byte value depends on the payload offset (0 gives 3, 1 gives 10), so a moved or repeated
// payload byte shows up.
std::uint8_t payload_byte(std::size_t at) { return std::uint8_t(at * 7 + 3); }

struct Flow {
  const char* name;
  bool v6;
  bool tcp;
  // Returns the IP header size: a fixed 40 bytes for IPv6, and 20 for IPv4 without options.
  std::size_t l4() const { return v6 ? 40 : 20; }
  // TCP with the timestamp option (12 bytes), as Linux sends it.
  std::size_t headers() const { return l4() + (tcp ? 32 : 8); }
  std::uint8_t proto() const { return tcp ? IPPROTO_TCP : IPPROTO_UDP; }
  std::uint8_t gso_type() const {
    return !tcp ? kGsoUdpL4 : v6 ? kGsoTcpV6 : kGsoTcpV4;
  }
  // This is the payload per packet that makes headers plus payload equal the MTU: tcp4 has 52
  // header bytes, giving 1368; tcp6 72, giving 1348; udp4 28, giving 1392; udp6 48, giving 1372.
  std::size_t segment() const { return kMtu - headers(); }
};

// A packet of `flow` carrying the payload bytes [from, from + len), valid checksums.
Bytes packet(const Flow& f, std::size_t from, std::size_t len, std::uint32_t seq, std::uint8_t flags,
             std::uint16_t id = kId) {
  // The buffer is zero-filled, so every field not set below is 0, including both checksum fields
  // while their sums are taken.
  Bytes p(f.headers() + len, 0);
  std::uint8_t* ip = p.data();
  if (f.v6) {
    ip[0] = 0x60;
    put16(ip + 4, std::uint16_t(p.size() - 40));
    ip[6] = f.proto();
    ip[7] = 64;
    // The addresses are fd00::1 as source and fd00::2 as destination.
    ip[8] = 0xfd, ip[23] = 1;
    ip[24] = 0xfd, ip[39] = 2;
  } else {
    ip[0] = 0x45;
    // IPv4's total length includes its header, while IPv6's payload length above excludes the
    // 40-byte header.
    put16(ip + 2, std::uint16_t(p.size()));
    put16(ip + 4, id);
    ip[6] = 0x40;  // don't fragment
    ip[8] = 64;
    ip[9] = f.proto();
    ip[12] = 10, ip[15] = 1;
    ip[16] = 10, ip[19] = 2;
  }
  std::uint8_t* l4 = ip + f.l4();
  put16(l4, 40000);
  put16(l4 + 2, 5201);
  if (f.tcp) {
    put16(l4 + 4, std::uint16_t(seq >> 16));
    put16(l4 + 6, std::uint16_t(seq));
    put16(l4 + 8, 0x1234), put16(l4 + 10, 0x5678);  // ack
    // The data offset counts 32-bit words: 8 words give the 32-byte header.
    l4[12] = 8 << 4;
    l4[13] = flags;
    put16(l4 + 14, 502);
    l4[20] = 1, l4[21] = 1, l4[22] = 8, l4[23] = 10;  // NOP NOP timestamps
    // These set the last byte of each of the two timestamp values.
    l4[27] = 9, l4[31] = 7;
  } else {
    put16(l4 + 4, std::uint16_t(p.size() - f.l4()));
  }
  for (std::size_t i = 0; i < len; ++i) p[f.headers() + i] = payload_byte(from + i);
  // The checksum sits 16 bytes into a TCP header and 6 bytes into a UDP header.
  const std::size_t field = f.l4() + (f.tcp ? 16 : 6);
  // The sum is taken while the field is still zero, and its complement is stored. The IPv4 header
  // checksum is computed next, over the 20 header bytes only.
  put16(&p[field], std::uint16_t(~reference_sum(with_pseudo_header(p, f.l4(), f.proto()))));
  if (!f.v6) put16(ip + 10, std::uint16_t(~reference_sum(Bytes(p.begin(), p.begin() + 20))));
  return p;
}

// A train as the kernel hands it over: one large packet, the transport checksum left to us.
std::pair<VnetHeader, Bytes> train(const Flow& f, std::size_t payload, std::uint8_t flags) {
  // Built as one valid packet first, so only the checksum field differs from a correct train.
  Bytes p = packet(f, 0, payload, kSeq, flags);
  const std::size_t field = f.l4() + (f.tcp ? 16 : 6);
  p[field] = 0x5a, p[field + 1] = 0xa5;  // anything: the segmenter sums afresh
  VnetHeader h{};
  h.flags = kNeedsChecksum;
  h.gso_type = f.gso_type();
  // gso_size is the payload per segment; hdr_len covers the IP and transport headers.
  h.gso_size = std::uint16_t(f.segment());
  h.hdr_len = std::uint16_t(f.headers());
  h.csum_start = std::uint16_t(f.l4());
  h.csum_offset = f.tcp ? 16 : 6;
  return {h, p};
}

const Flow kFlows[] = {{"tcp4", false, true}, {"tcp6", true, true}, {"udp4", false, false},
                       {"udp6", true, false}};

TEST(Segmenter, SplitsTrainsAtTheMtuWithTheirOwnHeadersAndChecksums) {
  for (const Flow& f : kFlows) {
    SCOPED_TRACE(f.name);
    // For tcp4 this is 3 × 1368 + 100 = 4204 bytes, so split_size is 4204 + 4 × 52 = 4412.
    const std::size_t payload = 3 * f.segment() + 100;  // three full segments and a short one
    auto [h, p] = train(f, payload, kAck | kPsh | kFin | kCwr);
    SegmentList out(65536);
    ASSERT_EQ(split_size(h, p), payload + 4 * f.headers());
    ASSERT_TRUE(split(h, p, out));
    ASSERT_EQ(out.size(), 4u);
    std::size_t at = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      const auto s = out[i];
      const std::size_t len = i < 3 ? f.segment() : 100;
      ASSERT_EQ(s.size(), f.headers() + len);
      EXPECT_LE(s.size(), kMtu);
      if (f.v6) {
        EXPECT_EQ(get16(&s[4]), s.size() - 40);
      } else {
        EXPECT_EQ(get16(&s[2]), s.size());
        // The IPv4 id goes up by one per segment and wraps in 16 bits: 0xfffe, 0xffff, 0, 1.
        EXPECT_EQ(get16(&s[4]), std::uint16_t(kId + i));
        EXPECT_TRUE(ipv4_checksum_valid(s));
      }
      const std::uint8_t* l4 = &s[f.l4()];
      if (f.tcp) {
        // The sequence number advances by the payload already sent. For tcp4 the last segment
        // starts at kSeq + 4104, which wraps to 8.
        EXPECT_EQ(get32(l4 + 4), std::uint32_t(kSeq + at));
        // CWR stays only on the first segment and PSH and FIN only on the last, while ACK is on
        // every segment.
        const std::uint8_t want = kAck | (i == 0 ? kCwr : 0) | (i == 3 ? kPsh | kFin : 0);
        EXPECT_EQ(l4[13], want);
      } else {
        EXPECT_EQ(get16(l4 + 4), s.size() - f.l4());
      }
      EXPECT_TRUE(transport_checksum_valid(s, f.l4(), f.proto()));
      for (std::size_t k = 0; k < len; ++k) ASSERT_EQ(s[f.headers() + k], payload_byte(at + k));
      at += len;
    }
  }
}

TEST(Segmenter, CompletesTheChecksumOfASinglePacketInPlace) {
  for (const Flow& f : kFlows) {
    SCOPED_TRACE(f.name);
    Bytes p = packet(f, 0, 333, kSeq, kAck);
    const Bytes whole = p;
    // What the kernel leaves: the pseudo-header's sum in the field, the rest to do.
    const std::size_t field = f.l4() + (f.tcp ? 16 : 6);
    Bytes pseudo = with_pseudo_header(p, f.l4(), f.proto());
    // Keeps only the pseudo-header: 12 bytes for IPv4, 40 for IPv6.
    pseudo.resize(pseudo.size() - (p.size() - f.l4()));
    put16(&p[field], reference_sum(pseudo));
    VnetHeader h{};
    h.flags = kNeedsChecksum;
    h.csum_start = std::uint16_t(f.l4());
    // csum_offset counts from csum_start, not from the packet start.
    h.csum_offset = std::uint16_t(field - f.l4());
    // Zero room is enough here, because a packet without gso_type is completed in place and out
    // refers to p itself.
    SegmentList out(0);
    ASSERT_TRUE(split(h, p, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data(), p.data());  // not copied
    // After completion the packet equals the fully valid one built above.
    EXPECT_EQ(Bytes(out[0].begin(), out[0].end()), whole);
  }
}

TEST(Segmenter, RefusesMalformedTrainsAndShortRoom) {
  // 5000 bytes of tcp4 payload make four segments, needing 5000 + 4 × 52 = 5208 bytes of room,
  // which is more than 1000.
  auto [h, p] = train(kFlows[0], 5000, kAck);
  SegmentList small(1000);
  EXPECT_FALSE(split(h, p, small));
  EXPECT_EQ(small.size(), 0u);
  SegmentList out(65536);
  VnetHeader unknown = h;
  unknown.gso_type = 9;
  EXPECT_FALSE(split(unknown, p, out));
  VnetHeader wrong_family = h;
  wrong_family.gso_type = kGsoTcpV6;
  EXPECT_FALSE(split(wrong_family, p, out));
  // The tcp4 headers take 52 bytes; 30 bytes hold the IPv4 header and only 10 bytes of TCP.
  EXPECT_FALSE(split(h, std::span(p).first(30), out));  // the TCP header is cut
  // None of the failed splits left a segment behind.
  EXPECT_EQ(out.size(), 0u);
}

TEST(Coalescer, JoinsATcpTrainBackIntoWhatWasSplit) {
  for (const Flow& f : {kFlows[0], kFlows[1]}) {
    SCOPED_TRACE(f.name);
    // For tcp4 this is 4 × 1368 + 200 = 5672 bytes.
    const std::size_t n = 5, last = 200, payload = (n - 1) * f.segment() + last;
    Coalescer c(true);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t from = i * f.segment();
      // The ids continue from kId, and PSH appears only on the last packet.
      c.add(packet(f, from, i + 1 < n ? f.segment() : last, std::uint32_t(kSeq + from),
                   i + 1 < n ? kAck : kAck | kPsh, std::uint16_t(kId + i)));
    }
    ASSERT_EQ(c.size(), 1u);
    const auto w = c[0];
    const VnetHeader h = read_vnet_header(w);
    EXPECT_EQ(h.flags, kNeedsChecksum);
    EXPECT_EQ(h.gso_type, f.gso_type());
    // gso_size comes from the full segments, not from the short last one.
    EXPECT_EQ(h.gso_size, f.segment());
    EXPECT_EQ(h.hdr_len, f.headers());
    EXPECT_EQ(h.csum_start, f.l4());
    EXPECT_EQ(h.csum_offset, 16);
    const Bytes joined(w.begin() + kVnetHeaderSize, w.end());
    // whole is built with id kId, so the joined write carries the first packet's IPv4 id, with its
    // lengths and header checksum redone.
    Bytes whole = packet(f, 0, payload, kSeq, kAck | kPsh);
    ASSERT_EQ(joined.size(), whole.size());
    // The checksum field holds the pseudo-header's sum for the kernel to finish.
    const std::size_t field = f.l4() + 16;
    Bytes pseudo = with_pseudo_header(whole, f.l4(), IPPROTO_TCP);
    pseudo.resize(pseudo.size() - (whole.size() - f.l4()));
    EXPECT_EQ(get16(&joined[field]), reference_sum(pseudo));
    // Copies the partial sum in, so the remaining bytes compare exactly.
    put16(&whole[field], get16(&joined[field]));
    EXPECT_EQ(joined, whole);
    if (!f.v6) {
      EXPECT_TRUE(ipv4_checksum_valid(joined));
    }

    // And the segmenter cuts the joined write into the same packets again.
    SegmentList again(65536);
    // split takes writable bytes because it completes checksums in place, hence the const_cast on
    // the coalescer's write.
    ASSERT_TRUE(split(h, std::span(const_cast<std::uint8_t*>(w.data()) + kVnetHeaderSize,
                                   w.size() - kVnetHeaderSize), again));
    EXPECT_EQ(again.size(), n);
  }
}

TEST(Coalescer, WritesAloneWhatDoesNotContinueTheTrain) {
  const Flow& f = kFlows[0];
  const std::size_t seg = f.segment();
  const Bytes udp = packet(kFlows[2], 0, 100, 0, 0);
  // Per the table, a packet joins only when it directly continues the sequence and is not longer
  // than the first. It also must not follow a short packet, a PSH or another flow, must not carry
  // FIN and must not be from another family. Payload-free ACKs are never joined.
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    std::size_t writes;
  } cases[] = {
      {"in sequence", {packet(f, 0, seg, kSeq, kAck), packet(f, seg, seg, kSeq + seg, kAck)}, 1},
      {"a gap", {packet(f, 0, seg, kSeq, kAck), packet(f, seg, seg, kSeq + seg + 1, kAck)}, 2},
      {"longer than the first", {packet(f, 0, 100, kSeq, kAck), packet(f, 100, 200, kSeq + 100, kAck)}, 2},
      {"after a short one", {packet(f, 0, seg, kSeq, kAck), packet(f, seg, 100, kSeq + seg, kAck),
                             packet(f, seg + 100, 100, kSeq + seg + 100, kAck)}, 2},
      {"after a push", {packet(f, 0, seg, kSeq, kAck | kPsh), packet(f, seg, seg, kSeq + seg, kAck)}, 2},
      {"a FIN", {packet(f, 0, seg, kSeq, kAck), packet(f, seg, seg, kSeq + seg, kAck | kFin)}, 2},
      {"another flow between", {packet(f, 0, seg, kSeq, kAck), udp, packet(f, seg, seg, kSeq + seg, kAck)}, 3},
      {"other family", {packet(f, 0, seg, kSeq, kAck), packet(kFlows[1], seg, seg, kSeq + seg, kAck)}, 2},
      {"a pure ACK", {packet(f, 0, 0, kSeq, kAck), packet(f, 0, 0, kSeq, kAck)}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Coalescer co(true);
    for (const auto& p : c.packets) co.add(p);
    ASSERT_EQ(co.size(), c.writes);
    // When nothing is joined, each packet goes out alone with gso type none and its bytes
    // unchanged.
    if (c.writes == c.packets.size()) {
      for (std::size_t i = 0; i < c.writes; ++i) {
        EXPECT_EQ(read_vnet_header(co[i]).gso_type, kGsoNone);
        EXPECT_EQ(Bytes(co[i].begin() + kVnetHeaderSize, co[i].end()), c.packets[i]);
      }
    }
    // Without the header nothing is joined and each packet is written as it came.
    Coalescer plain(false);
    for (const auto& p : c.packets) plain.add(p);
    ASSERT_EQ(plain.size(), c.packets.size());
    for (std::size_t i = 0; i < plain.size(); ++i)
      EXPECT_EQ(Bytes(plain[i].begin(), plain[i].end()), c.packets[i]);
  }
}

// Reads served from a queue of packets (each after its virtio-net header), then `end` errors.
struct FakeDevice {
  std::deque<Bytes> reads;
  int end = EAGAIN;
  ssize_t read(std::span<std::uint8_t> buf) {
    if (reads.empty()) {
      // Sets errno as a failing read would, so the batch sees `end` once the queue is empty.
      errno = end;
      return -1;
    }
    Bytes r = std::move(reads.front());
    reads.pop_front();
    std::copy(r.begin(), r.end(), buf.begin());
    return ssize_t(r.size());
  }
  void push(const VnetHeader& h, const Bytes& p) {
    // The virtio-net header comes first, then the packet: the layout the batch expects when built
    // with true.
    Bytes r(kVnetHeaderSize);
    write_vnet_header(r, h);
    r.insert(r.end(), p.begin(), p.end());
    reads.push_back(std::move(r));
  }
};

std::vector<Bytes> delivered(ReadBatch& batch) {
  std::vector<Bytes> out;
  // Flattens every delivered list, in delivery order, into one vector of packets.
  batch.deliver([&](const SegmentList& list) {
    for (std::size_t i = 0; i < list.size(); ++i) out.emplace_back(list[i].begin(), list[i].end());
  });
  return out;
}

TEST(ReadBatch, AFailedReadEndsTheBatchAndWhatCameBeforeLeavesInOrder) {
  const Flow& f = kFlows[0];
  FakeDevice dev;
  // EIO, unlike the default EAGAIN, stands for a real failure.
  dev.end = EIO;
  const Bytes single = packet(kFlows[2], 0, 50, 0, 0);
  const auto [h, p] = train(f, 3 * f.segment(), kAck);
  dev.push(VnetHeader{}, single);
  dev.push(h, p);
  dev.push(VnetHeader{}, single);
  ReadBatch batch(true);
  // fill returns the errno of the read that failed; reads() counts only the three that succeeded.
  EXPECT_EQ(batch.fill([&](std::span<std::uint8_t> b) { return dev.read(b); }), EIO);
  EXPECT_EQ(batch.reads(), 3u);
  const auto out = delivered(batch);
  // There are five packets: the single, the train's three segments (its payload is exactly three
  // segments) and the single again.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], single);
  for (std::size_t i = 1; i <= 3; ++i)
    EXPECT_EQ(get32(&out[i][f.l4() + 4]), std::uint32_t(kSeq + (i - 1) * f.segment()));
  EXPECT_EQ(out[4], single);
}

TEST(ReadBatch, StopsAtItsLimitsWithoutAFailure) {
  const Flow& f = kFlows[0];
  FakeDevice dev;
  const auto [h, p] = train(f, 60000, kAck);
  for (int i = 0; i < 4; ++i) dev.push(h, p);
  ReadBatch by_bytes(true);
  const auto read = [&](std::span<std::uint8_t> b) { return dev.read(b); };
  EXPECT_EQ(by_bytes.fill(read), 0);
  // After two reads about 120 kB are held, under 131072 bytes, so a third read follows. After it
  // about 180 kB are held, so fill stops and returns 0 with no failure.
  EXPECT_EQ(by_bytes.reads(), 3u);  // the third read began below 128 KiB
  // Each train yields 44 segments, since 43 × 1368 = 58824 is less than 60000, which is at most 44
  // × 1368; three trains give 132.
  EXPECT_EQ(delivered(by_bytes).size(), 3 * ((60000 + f.segment() - 1) / f.segment()));

  dev.reads.clear();
  const Bytes single = packet(kFlows[2], 0, 50, 0, 0);
  // Packets are queued raw, without a virtio-net header, to match ReadBatch(false).
  for (int i = 0; i < 40; ++i) dev.reads.push_back(single);
  ReadBatch by_count(false);
  EXPECT_EQ(by_count.fill(read), 0);
  EXPECT_EQ(by_count.reads(), ReadBatch::kMaxReads);
  // The second fill takes the remaining reads and then meets EAGAIN. With 40 queued and 8 left,
  // kMaxReads is 32.
  EXPECT_EQ(by_count.fill(read), EAGAIN);
  EXPECT_EQ(by_count.reads(), 8u);
  // Delivery holds only the second fill's eight reads.
  EXPECT_EQ(delivered(by_count), std::vector<Bytes>(8, single));
}

TEST(TunOffloads, GivenUpUdpThenTcpWhileTheKernelRefuses) {
  const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6, udp = 0x20 | 0x40;
  struct Case {
    const char* name;
    unsigned accepted;  // flags the fake kernel takes (0 always is)
    bool tcp, udp;
    std::vector<unsigned> asked;
  } cases[] = {
      {"everything", tcp | udp, true, true, {tcp | udp}},
      {"no UDP", tcp, true, false, {tcp | udp, tcp}},
      {"nothing", 0, false, false, {tcp | udp, tcp, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned> asked;
    const linux::TunOffloads got = linux::negotiate_offloads([&](unsigned flags) {
      asked.push_back(flags);
      // The fake kernel accepts a request only if every flag in it is among `accepted`, and
      // returns EINVAL otherwise.
      return (flags & ~c.accepted) == 0 ? 0 : EINVAL;
    });
    EXPECT_EQ(got.tcp, c.tcp);
    EXPECT_EQ(got.udp, c.udp);
    // Negotiation asks for everything, then TCP alone, then nothing, and stops at the first
    // request accepted.
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
}  // namespace vr_tunnel::userspace::offload_test
