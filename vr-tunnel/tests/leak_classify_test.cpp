// How the leak capture sorts frames: the tunnel's own packets and the ICMP errors that quote
// them are the tunnel's; every other packet, ICMP included, is plain.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "leak_capture.hpp"

namespace {

namespace leak = vr_test::leak;
using Is = leak::detail::Seen::Is;
using Bytes = std::vector<unsigned char>;

const std::vector<leak::TunnelFlow> kFlows = leak::openvpn("10.99.0.1", false, 1194);

// Turns dotted IPv4 text into its four bytes in network order; the return of inet_pton is not
// checked, so text it cannot parse leaves the four zero bytes.
Bytes address4(const char* text) {
  Bytes out(4);
  ::inet_pton(AF_INET, text, out.data());
  return out;
}

// An IPv4 header (no options, no fragment) of `protocol` from `from` to `to` before `payload`.
Bytes ipv4(const char* from, const char* to, unsigned char protocol, const Bytes& payload) {
  // 0x45 is version 4 with a five-word header, 64 is the TTL at offset 8, and the protocol sits at
  // offset 9; the checksum stays zero. These 12 bytes plus two 4-byte addresses make the 20-byte
  // header.
  Bytes out{0x45, 0, 0, 0, 0, 0, 0, 0, 64, protocol, 0, 0};
  // The two addresses are not in `out` yet, hence the 8; e.g. a udp() payload of 12 bytes gives 12
  // + 8 + 12 = 32, written big-endian into bytes 2 and 3.
  const auto total = out.size() + 8 + payload.size();
  out[2] = static_cast<unsigned char>(total >> 8), out[3] = static_cast<unsigned char>(total);
  for (const auto& part : {address4(from), address4(to), payload}) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Source and destination ports go in big-endian, then a length of 12 (8 header bytes plus the four
// 'data' bytes) and a zero checksum.
Bytes udp(unsigned source, unsigned destination) {
  return {static_cast<unsigned char>(source >> 8), static_cast<unsigned char>(source),
          static_cast<unsigned char>(destination >> 8), static_cast<unsigned char>(destination), 0, 12, 0, 0,
          'd', 'a', 't', 'a'};
}

// ICMP `type`/`code` with its 8-byte header before `body`.
Bytes icmp(unsigned char type, unsigned char code, const Bytes& body) {
  // Bytes 4 to 7 stay zero, so the quoted packet starts at offset 8, where an ICMP error carries
  // it.
  Bytes out{type, code, 0, 0, 0, 0, 0, 0};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Puts the packet behind 12 zero bytes for the two MAC addresses and EtherType 0x0800 (IPv4), so
// classify finds the IP header at offset 14.
Is sorted(const Bytes& packet, bool outgoing) {
  Bytes frame(12, 0);
  frame.insert(frame.end(), {0x08, 0x00});
  frame.insert(frame.end(), packet.begin(), packet.end());
  return leak::detail::classify(frame.data(), frame.size(), outgoing, kFlows).is;
}

TEST(LeakClassify, IcmpErrorsCountAsTheTunnelsOnlyWhenTheyQuoteItsPackets) {
  // to_other_port shares the tunnel packet's addresses but goes to port 53, so an error quoting it
  // shows that the port must match too; server_packet runs the other way, from 1194 on the server.
  const auto tunnel_packet = ipv4("10.99.0.2", "10.99.0.1", IPPROTO_UDP, udp(40000, 1194));
  const auto user_packet = ipv4("10.99.0.2", "198.51.100.1", IPPROTO_UDP, udp(40000, 7));
  const auto to_other_port = ipv4("10.99.0.2", "10.99.0.1", IPPROTO_UDP, udp(40000, 53));
  const auto server_packet = ipv4("10.99.0.1", "10.99.0.2", IPPROTO_UDP, udp(1194, 40000));
  struct Case {
    const char* name;
    Bytes packet;
    bool outgoing;
    Is want;
  };
  const Case cases[] = {
      {"the tunnel's own packet", tunnel_packet, true, Is::kTunnel},
      {"the server's port unreachable about it",
       ipv4("10.99.0.1", "10.99.0.2", IPPROTO_ICMP, icmp(3, 3, tunnel_packet)), false, Is::kTunnel},
      {"a router's time exceeded about it", ipv4("10.99.0.254", "10.99.0.2", IPPROTO_ICMP, icmp(11, 0, tunnel_packet)),
       false, Is::kTunnel},
      {"our port unreachable about the server's packet",
       ipv4("10.99.0.2", "10.99.0.1", IPPROTO_ICMP, icmp(3, 3, server_packet)), true, Is::kTunnel},
      {"a user packet", user_packet, true, Is::kPlain},
      {"an error about a user packet", ipv4("10.99.0.1", "10.99.0.2", IPPROTO_ICMP, icmp(3, 3, user_packet)), false,
       Is::kPlain},
      {"an error about another port of the server",
       ipv4("10.99.0.1", "10.99.0.2", IPPROTO_ICMP, icmp(3, 3, to_other_port)), false, Is::kPlain},
      // An echo request quoting the tunnel's packet is still the user's ping.
      {"an echo request", ipv4("10.99.0.2", "10.99.0.1", IPPROTO_ICMP, icmp(8, 0, tunnel_packet)), true, Is::kPlain},
      {"an error cut before the quoted header", ipv4("10.99.0.1", "10.99.0.2", IPPROTO_ICMP, icmp(3, 3, Bytes(10, 0))),
       false, Is::kPlain},
  };
  // Each case goes through the same Ethernet wrapping with its own direction; the name in the
  // failure message tells which one broke.
  for (const auto& c : cases) EXPECT_EQ(sorted(c.packet, c.outgoing), c.want) << c.name;
}

}  // namespace
