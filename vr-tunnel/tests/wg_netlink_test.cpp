// Kernel WireGuard's netlink messages byte for byte against linux/wireguard.h and the rtnetlink
// headers, hand-built dumps read back, and the few calls this kernel can answer for real: the
// "nlctrl" family, MTU and addresses on a TUN link, and the "wireguard" link it refuses.
#include "linux/rtnl.hpp"
#include "linux/wg_kernel.hpp"
#include "linux/wg_netlink.hpp"
#include "linux/wg_rules.hpp"

#include "cidr.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/genetlink.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace vr_tunnel::linux {
namespace {

using Bytes = std::vector<std::uint8_t>;
using vr_core::profile::Cidr;
using vr_core::profile::IpAddr;

using vr_test::cidr;

// Copies the wiped buffer into a plain vector so that EXPECT_EQ can compare it with NlMsg output
// and print both sides when they differ.
Bytes bytes_of(const netlink::WipedBytes& b) { return Bytes(b.data(), b.data() + b.size()); }

// A netlink message written field by field, independently of libmnl.
class NlMsg {
 public:
  // Writes the 16-byte nlmsghdr in host byte order: a zero length placeholder, the type, the
  // flags, the sequence number and a zero port id; done() must run last to patch in the real
  // length.
  NlMsg(std::uint16_t type, std::uint16_t flags, std::uint32_t seq) {
    put32(0);  // length, filled in by done()
    put16(type);
    put16(flags);
    put32(seq);
    put32(0);  // port id
  }
  // Appends the 4-byte genlmsghdr: command, version and two zero reserved bytes, which keeps the
  // body 4-byte aligned after the 16-byte header.
  NlMsg& genl(std::uint8_t cmd, std::uint8_t version) {
    b_.insert(b_.end(), {cmd, version, 0, 0});
    return *this;
  }
  template <class T>
  NlMsg& raw(const T& value) {
    // Copies the sizeof(T) bytes of the value as they lie in memory, with no padding after them,
    // so the headers appended this way (ifinfomsg, ifaddrmsg, nlmsgerr, int) keep the following
    // attributes aligned.
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    b_.insert(b_.end(), p, p + sizeof(T));
    return *this;
  }
  // nla_len counts the 4-byte header plus the unpadded payload, and align() then pads with zeros;
  // for example, str(IFLA_IFNAME, "vrwg0") gives nla_len 10 and takes 12 bytes in the buffer.
  NlMsg& attr(std::uint16_t type, const void* data, std::size_t len) {
    put16(std::uint16_t(4 + len));
    put16(type);
    const auto* p = static_cast<const std::uint8_t*>(data);
    b_.insert(b_.end(), p, p + len);
    align();
    return *this;
  }
  // Sends the terminating NUL, so "wireguard" costs 10 payload bytes here, while the
  // IFLA_INFO_KIND attribute below is built with attr and 9 bytes and has no NUL.
  NlMsg& str(std::uint16_t type, const std::string& s) { return attr(type, s.c_str(), s.size() + 1); }
  NlMsg& u8(std::uint16_t type, std::uint8_t v) { return attr(type, &v, 1); }
  NlMsg& u16(std::uint16_t type, std::uint16_t v) { return attr(type, &v, 2); }
  NlMsg& u32(std::uint16_t type, std::uint32_t v) { return attr(type, &v, 4); }
  NlMsg& u64(std::uint16_t type, std::uint64_t v) { return attr(type, &v, 8); }
  // Remembers where this nested header starts and writes a zero length that close() fills in;
  // every open needs one close, in last-opened-first-closed order. No padding is needed because
  // the buffer is already aligned.
  NlMsg& open(std::uint16_t type) {
    nests_.push_back(b_.size());
    put16(0);
    put16(type | NLA_F_NESTED);
    return *this;
  }
  // Sets the length of the most recent open nest to cover its header and everything appended
  // since, including the children's padding; it must follow an unmatched open().
  NlMsg& close() {
    const std::size_t at = nests_.back();
    nests_.pop_back();
    const auto len = std::uint16_t(b_.size() - at);
    std::memcpy(&b_[at], &len, 2);
    return *this;
  }
  // Writes the total size into nlmsg_len and returns a copy of the buffer.
  Bytes done() {
    const auto len = std::uint32_t(b_.size());
    std::memcpy(&b_[0], &len, 4);
    return b_;
  }

 private:
  void put16(std::uint16_t v) { raw(v); }
  void put32(std::uint32_t v) { raw(v); }
  // Pads to the 4-byte netlink attribute alignment.
  void align() {
    while (b_.size() % 4) b_.push_back(0);
  }
  // The whole message in build order, starting with the nlmsghdr.
  Bytes b_;
  // Stack of the byte offsets of the nested headers that are still open.
  std::vector<std::size_t> nests_;
};

// Builds a 32-byte key whose bytes count up from `first` and wrap at 256: key_bytes(100) runs 100
// to 131, and key_bytes(240) runs 240 to 255 and then 0 to 15.
std::array<std::uint8_t, 32> key_bytes(std::uint8_t first) {
  std::array<std::uint8_t, 32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(first + i);
  return k;
}

// Create with EXCL makes the request fail if a link with that name already exists. The ifinfomsg
// stays all zero apart from the family, and the kind sits in an IFLA_LINKINFO nest.
TEST(RtnlMessages, NewWireguardLinkIsCreateExclusiveWithAck) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  const Bytes expected = NlMsg(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, 7)
                             .raw(ifi)
                             .str(IFLA_IFNAME, "vrwg0")
                             .open(IFLA_LINKINFO)
                             .attr(IFLA_INFO_KIND, "wireguard", 9)
                             .close()
                             .done();
  EXPECT_EQ(bytes_of(rtnl::new_link_message(7, "vrwg0", "wireguard")), expected);
}

// Changing the MTU targets an existing index, so it carries neither CREATE nor EXCL, only the
// ifinfomsg and IFLA_MTU.
TEST(RtnlMessages, MtuAndAddresses) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = 12;
  EXPECT_EQ(bytes_of(rtnl::mtu_message(3, 12, 1380)),
            NlMsg(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, 3).raw(ifi).u32(IFLA_MTU, 1380).done());

  // For IPv4, IFA_LOCAL and IFA_ADDRESS both hold the host's own address, the prefix length
  // travels in the header, and no IFA_FLAGS attribute is sent.
  ifaddrmsg v4{};
  v4.ifa_family = AF_INET;
  v4.ifa_prefixlen = 24;
  v4.ifa_index = 12;
  const std::uint8_t a4[] = {10, 66, 0, 2};
  EXPECT_EQ(bytes_of(rtnl::address_message(4, 12, cidr("10.66.0.2/24"))),
            NlMsg(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, 4)
                .raw(v4)
                .attr(IFA_LOCAL, a4, 4)
                .attr(IFA_ADDRESS, a4, 4)
                .done());

  // IPv6 sets IFA_F_NODAD, which skips duplicate address detection, both in the 8-bit ifa_flags
  // field and in a 32-bit IFA_FLAGS attribute.
  ifaddrmsg v6{};
  v6.ifa_family = AF_INET6;
  v6.ifa_prefixlen = 64;
  v6.ifa_flags = IFA_F_NODAD;
  v6.ifa_index = 12;
  const IpAddr ip6 = *IpAddr::parse("fd00:66::2");
  EXPECT_EQ(bytes_of(rtnl::address_message(5, 12, cidr("fd00:66::2/64"))),
            NlMsg(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, 5)
                .raw(v6)
                .attr(IFA_LOCAL, ip6.bytes().data(), 16)
                .attr(IFA_ADDRESS, ip6.bytes().data(), 16)
                .u32(IFA_FLAGS, IFA_F_NODAD)
                .done());
}

// The family lookup goes to the fixed control family with CTRL_CMD_GETFAMILY version 1. The device
// request uses whatever family id it is given as its message type and asks for a dump instead of
// an ack.
TEST(WgMessages, FamilyLookupAndDeviceDump) {
  EXPECT_EQ(bytes_of(wgnl::get_family_message(9, "wireguard")),
            NlMsg(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, 9)
                .genl(CTRL_CMD_GETFAMILY, 1)
                .str(CTRL_ATTR_FAMILY_NAME, "wireguard")
                .done());
  EXPECT_EQ(bytes_of(wgnl::get_device_message(0x1d, 10, "vrwg0")),
            NlMsg(0x1d, NLM_F_REQUEST | NLM_F_DUMP, 10)
                .genl(WG_CMD_GET_DEVICE, WG_GENL_VERSION)
                .str(WGDEVICE_A_IFNAME, "vrwg0")
                .done());
}

// The answer carries the family name before the id and uses genl version 2, so family_id has to
// skip unrelated attributes to find CTRL_ATTR_FAMILY_ID.
TEST(WgMessages, FamilyIdIsReadFromTheAnswer) {
  const Bytes answer = NlMsg(GENL_ID_CTRL, 0, 9)
                           .genl(CTRL_CMD_NEWFAMILY, 2)
                           .str(CTRL_ATTR_FAMILY_NAME, "wireguard")
                           .u16(CTRL_ATTR_FAMILY_ID, 0x1d)
                           .done();
  auto id = wgnl::family_id(answer);
  ASSERT_TRUE(id) << id.error().chain();
  EXPECT_EQ(*id, 0x1d);
}

// The first WG_CMD_SET_DEVICE message up to the peer's public key.
NlMsg set_device_head(std::uint32_t seq, const std::array<std::uint8_t, 32>& priv,
                    const std::array<std::uint8_t, 32>& pub) {
  // The head sets the name, REPLACE_PEERS, the private key, listen port 0 and fwmark 51820, which
  // match the 0 and 51820 the tests put in DeviceSettings. It then opens the peers nest and one
  // peer nest and leaves both open, so callers must close both after their own nests.
  NlMsg m(0x1d, NLM_F_REQUEST | NLM_F_ACK, seq);
  m.genl(WG_CMD_SET_DEVICE, WG_GENL_VERSION)
      .str(WGDEVICE_A_IFNAME, "vrwg0")
      .u32(WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS)
      .attr(WGDEVICE_A_PRIVATE_KEY, priv.data(), 32)
      .u16(WGDEVICE_A_LISTEN_PORT, 0)
      .u32(WGDEVICE_A_FWMARK, 51820)
      .open(WGDEVICE_A_PEERS)
      .open(0)
      .attr(WGPEER_A_PUBLIC_KEY, pub.data(), 32)
      .u32(WGPEER_A_FLAGS, WGPEER_F_REPLACE_ALLOWEDIPS);
  // Returned with two offsets still on its nest stack.
  return m;
}

// WG_CMD_SET_DEVICE as the kernel expects it for one peer with every optional setting.
TEST(WgMessages, SetDeviceCarriesEverySettingInOneMessage) {
  // Seeds 1, 100 and 200 give three keys that differ in every byte, so a key written into the
  // wrong attribute shows up.
  const auto priv = key_bytes(1), pub = key_bytes(100), psk = key_bytes(200);
  const std::vector<Cidr> allowed = {cidr("0.0.0.0/0"), cidr("::/0")};
  wgnl::DeviceSettings settings{"vrwg0", priv, 0, 51820,
                                wgnl::PeerSettings{pub, psk, *IpAddr::parse("192.0.2.7"), 51820, allowed, 25}};
  // One peer with two allowed IPs fits into a single message.
  const auto messages = wgnl::set_device_messages(0x1d, 40, settings);
  ASSERT_EQ(messages.size(), 1u);

  // The endpoint is sent as a whole sockaddr_in with the port in network order, zeroed sin_zero
  // included.
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_port = htons(51820);
  inet_pton(AF_INET, "192.0.2.7", &endpoint.sin_addr);
  // A default route is encoded as an all-zero address of the family's length with mask 0.
  const std::uint8_t any4[4] = {}, any6[16] = {};
  // After the head come the preshared key, endpoint, keepalive and the allowed IPs. Each allowed
  // IP is a type-0 nest holding family, address and mask. The four closes end the last entry, the
  // allowed IPs, the peer and the peers.
  const Bytes expected = set_device_head(40, priv, pub)
                             .attr(WGPEER_A_PRESHARED_KEY, psk.data(), 32)
                             .attr(WGPEER_A_ENDPOINT, &endpoint, sizeof endpoint)
                             .u16(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, 25)
                             .open(WGPEER_A_ALLOWEDIPS)
                             .open(0)
                             .u16(WGALLOWEDIP_A_FAMILY, AF_INET)
                             .attr(WGALLOWEDIP_A_IPADDR, any4, 4)
                             .u8(WGALLOWEDIP_A_CIDR_MASK, 0)
                             .close()
                             .open(0)
                             .u16(WGALLOWEDIP_A_FAMILY, AF_INET6)
                             .attr(WGALLOWEDIP_A_IPADDR, any6, 16)
                             .u8(WGALLOWEDIP_A_CIDR_MASK, 0)
                             .close()
                             .close()
                             .close()
                             .close()
                             .done();
  EXPECT_EQ(bytes_of(messages[0]), expected);
}

// When the preshared key and keepalive are unset, their attributes are left out instead of sent as
// zero. The IPv6 endpoint is a full sockaddr_in6 with zero flowinfo and scope id.
TEST(WgMessages, SetDeviceWithoutOptionsAndWithAnIpv6Endpoint) {
  const auto priv = key_bytes(1), pub = key_bytes(100);
  const std::vector<Cidr> allowed = {cidr("10.0.0.0/8")};
  wgnl::DeviceSettings settings{"vrwg0", priv, 0, 51820,
                                wgnl::PeerSettings{pub, std::nullopt, *IpAddr::parse("2001:db8::7"), 443, allowed,
                                                   std::nullopt}};
  const auto messages = wgnl::set_device_messages(0x1d, 1, settings);
  ASSERT_EQ(messages.size(), 1u);
  sockaddr_in6 endpoint{};
  endpoint.sin6_family = AF_INET6;
  endpoint.sin6_port = htons(443);
  inet_pton(AF_INET6, "2001:db8::7", &endpoint.sin6_addr);
  const std::uint8_t net[4] = {10, 0, 0, 0};
  const Bytes expected = set_device_head(1, priv, pub)
                             .attr(WGPEER_A_ENDPOINT, &endpoint, sizeof endpoint)
                             .open(WGPEER_A_ALLOWEDIPS)
                             .open(0)
                             .u16(WGALLOWEDIP_A_FAMILY, AF_INET)
                             .attr(WGALLOWEDIP_A_IPADDR, net, 4)
                             .u8(WGALLOWEDIP_A_CIDR_MASK, 8)
                             .close()
                             .close()
                             .close()
                             .close()
                             .done();
  EXPECT_EQ(bytes_of(messages[0]), expected);
}

// Reads back the allowed IPs of every message, checking each continuation's shape.
TEST(WgMessages, LongAllowedIpListsContinueInFurtherMessages) {
  const auto priv = key_bytes(1), pub = key_bytes(100);
  std::vector<Cidr> allowed;
  for (int i = 0; i < 300; ++i) allowed.push_back(cidr(("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32").c_str()));
  // The decimal counter is read as a hex group (fd00::1 up to fd00::100), which still gives 100
  // distinct /128s.
  for (int i = 0; i < 100; ++i) allowed.push_back(cidr(("fd00::" + std::to_string(i + 1) + "/128").c_str()));
  wgnl::DeviceSettings settings{"vrwg0", priv, 0, 51820,
                                wgnl::PeerSettings{pub, std::nullopt, *IpAddr::parse("192.0.2.7"), 51820, allowed, 25}};
  const auto messages = wgnl::set_device_messages(0x1d, 100, settings);
  // 400 entries cannot fit under the size limit in fewer than three messages.
  ASSERT_GE(messages.size(), 3u);

  std::vector<Cidr> seen;
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const Bytes b = bytes_of(messages[m]);
    ASSERT_LE(b.size(), wgnl::kMessageLimit);
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(b.data());
    EXPECT_EQ(nlh->nlmsg_len, b.size());
    // Each continuation takes the next sequence number, starting from 100.
    EXPECT_EQ(nlh->nlmsg_seq, 100 + m);
    // Continuations also ask for an ack and never for a dump.
    EXPECT_EQ(nlh->nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    std::vector<std::uint16_t> device_attrs, peer_attrs;
    // Attributes begin after the 16-byte nlmsghdr and the 4-byte genl header.
    const std::size_t header = NLMSG_HDRLEN + GENL_HDRLEN;
    // Walks from the device attributes into the peers, then each peer, then its allowed IPs, then
    // each entry's fields; each nla_len - 4 skips the attribute's own header.
    netlink::for_each_attr(b.data() + header, b.size() - header, [&](const nlattr* a) {
      device_attrs.push_back(a->nla_type & NLA_TYPE_MASK);
      if ((a->nla_type & NLA_TYPE_MASK) != WGDEVICE_A_PEERS) return true;
      EXPECT_TRUE(a->nla_type & NLA_F_NESTED);
      netlink::for_each_attr(a + 1, a->nla_len - 4, [&](const nlattr* peer) {
        netlink::for_each_attr(peer + 1, peer->nla_len - 4, [&](const nlattr* p) {
          peer_attrs.push_back(p->nla_type & NLA_TYPE_MASK);
          if ((p->nla_type & NLA_TYPE_MASK) != WGPEER_A_ALLOWEDIPS) return true;
          netlink::for_each_attr(p + 1, p->nla_len - 4, [&](const nlattr* ip) {
            std::uint16_t family = 0;
            std::uint8_t mask = 0;
            Bytes addr;
            netlink::for_each_attr(ip + 1, ip->nla_len - 4, [&](const nlattr* f) {
              const auto* data = reinterpret_cast<const std::uint8_t*>(f + 1);
              // Compared without masking because these inner fields are never nested.
              switch (f->nla_type) {
                case WGALLOWEDIP_A_FAMILY: std::memcpy(&family, data, 2); break;
                case WGALLOWEDIP_A_IPADDR: addr.assign(data, data + f->nla_len - 4); break;
                case WGALLOWEDIP_A_CIDR_MASK: mask = *data; break;
              }
              return true;
            });
            // Text form is parsed back into a Cidr so that `seen` can be compared with the input
            // list by value.
            char text[INET6_ADDRSTRLEN];
            inet_ntop(family, addr.data(), text, sizeof text);
            seen.push_back(cidr((std::string(text) + "/" + std::to_string(mask)).c_str()));
            return true;
          });
          return true;
        });
        return true;
      });
      return true;
    });
    // Only the first message carries flags, keys, port, fwmark, endpoint and keepalive. Later ones
    // name just the device and the peer's key, without the replace flags, which would drop the
    // allowed IPs that earlier messages set.
    if (m == 0) {
      EXPECT_EQ(device_attrs, (std::vector<std::uint16_t>{WGDEVICE_A_IFNAME, WGDEVICE_A_FLAGS, WGDEVICE_A_PRIVATE_KEY,
                                                          WGDEVICE_A_LISTEN_PORT, WGDEVICE_A_FWMARK, WGDEVICE_A_PEERS}));
      EXPECT_EQ(peer_attrs, (std::vector<std::uint16_t>{WGPEER_A_PUBLIC_KEY, WGPEER_A_FLAGS, WGPEER_A_ENDPOINT,
                                                        WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, WGPEER_A_ALLOWEDIPS}));
    } else {
      EXPECT_EQ(device_attrs, (std::vector<std::uint16_t>{WGDEVICE_A_IFNAME, WGDEVICE_A_PEERS}));
      EXPECT_EQ(peer_attrs, (std::vector<std::uint16_t>{WGPEER_A_PUBLIC_KEY, WGPEER_A_ALLOWEDIPS}));
    }
  }
  // Every allowed IP arrives exactly once and in the input order across all messages.
  EXPECT_EQ(seen, allowed);
}

// One message of a dump, as the kernel sends it.
Bytes dump_part(std::vector<std::pair<std::int64_t, std::uint64_t>> peers) {
  // Each part is an NLM_F_MULTI message with sequence 10. The peers nest is written only when
  // there are peers, as in a part that carries none.
  NlMsg m(0x1d, NLM_F_MULTI, 10);
  m.genl(WG_CMD_GET_DEVICE, WG_GENL_VERSION).u32(WGDEVICE_A_IFINDEX, 5).str(WGDEVICE_A_IFNAME, "vrwg0");
  const auto priv = key_bytes(1);
  m.attr(WGDEVICE_A_PRIVATE_KEY, priv.data(), 32).u16(WGDEVICE_A_LISTEN_PORT, 40000);
  if (!peers.empty()) {
    m.open(WGDEVICE_A_PEERS);
    // The peer's public key is seeded from the low 8 bits of rx, and tx is twice rx, so the test
    // can tell both counters came from the same peer.
    for (auto [handshake_sec, rx] : peers) {
      const auto pub = key_bytes(std::uint8_t(rx));
      __kernel_timespec ts{handshake_sec, 5};
      m.open(0)
          .attr(WGPEER_A_PUBLIC_KEY, pub.data(), 32)
          .attr(WGPEER_A_LAST_HANDSHAKE_TIME, &ts, sizeof ts)
          .u64(WGPEER_A_RX_BYTES, rx)
          .u64(WGPEER_A_TX_BYTES, rx * 2)
          .close();
    }
    m.close();
  }
  return m.done();
}

// NLMSG_DONE carries an int holding the negated error; 0 marks a clean end, and done_part(EBUSY)
// carries -EBUSY.
Bytes done_part(int err = 0) {
  const int carried = -err;
  return NlMsg(NLMSG_DONE, NLM_F_MULTI, 10).raw(carried).done();
}

// The error is stored negated as the kernel does. NLM_F_CAPPED means only the original header is
// echoed, and with text, NLM_F_ACK_TLVS announces the NLMSGERR_ATTR_MSG string after it.
Bytes error_part(int err, const char* text) {
  nlmsgerr e{};
  e.error = -err;
  e.msg.nlmsg_len = sizeof(nlmsghdr);
  NlMsg m(NLMSG_ERROR, std::uint16_t(NLM_F_CAPPED | (text ? NLM_F_ACK_TLVS : 0)), 10);
  m.raw(e);
  if (text) m.str(NLMSGERR_ATTR_MSG, text);
  return m.done();
}

// Concatenates messages the way one receive buffer would hold them.
Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(WgDump, FirstPeerOfAMultiPartDump) {
  struct Case {
    const char* name;
    Bytes dump;
    std::optional<std::uint64_t> rx;  // of the first peer; none: no peer
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"no peer", joined({dump_part({}), done_part()}), std::nullopt, std::nullopt},
      {"peer in the second part", joined({dump_part({}), dump_part({{1700000000, 40}, {0, 50}}), done_part()}), 40,
       std::nullopt},
      {"one part", joined({dump_part({{0, 7}}), done_part()}), 7, std::nullopt},
      {"kernel's text", joined({error_part(ENODEV, "No such WireGuard device")}), std::nullopt,
       "No such WireGuard device"},
      {"error number", joined({error_part(ENODEV, nullptr)}), std::nullopt, std::strerror(ENODEV)},
      // Cut short: what came before the end is not the whole device.
      {"a dump that ends in an error", joined({dump_part({}), done_part(EBUSY)}), std::nullopt, std::strerror(EBUSY)},
  };
  // first_peer returns an error or an optional peer. The message is the kernel's text when one is
  // attached and strerror of the code otherwise, and a nonzero DONE code fails the call even
  // though earlier parts arrived. In the two-part case the first part has no peers, so the peer
  // with rx 40 must come from the second part.
  for (const auto& c : cases) {
    auto peer = wgnl::first_peer(c.dump);
    if (c.error) {
      ASSERT_FALSE(peer) << c.name;
      EXPECT_EQ(peer.error().message(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(peer) << c.name << ": " << peer.error().chain();
    ASSERT_EQ(peer->has_value(), c.rx.has_value()) << c.name;
    if (c.rx) {
      EXPECT_EQ((*peer)->rx_bytes, *c.rx) << c.name;
      EXPECT_EQ((*peer)->tx_bytes, *c.rx * 2) << c.name;
    }
  }
}

TEST(WgDump, HandshakeOnlyAfterTheEpochAndNotInTheFuture) {
  using std::chrono::seconds;
  // Fixed "now" so that each case's age can be worked out by hand.
  const auto now = vr_core::async::Clock::UnixTime(seconds(1'800'000'000));
  struct Case {
    std::int64_t sec, nsec;
    bool seen;
    std::uint64_t age;
  };
  // Traces: {0,0} means never. One nanosecond or one second past now is in the future and is
  // rejected. Exactly now has age 0. {1'799'999'990, 5} is 9.999999995 s back, which truncates to
  // 9. {1, 0} has age 1'799'999'999.
  const Case cases[] = {{0, 0, false, 0},           {1'800'000'000, 1, false, 0}, {1'800'000'001, 0, false, 0},
                        {1'800'000'000, 0, true, 0}, {1'799'999'990, 5, true, 9}, {1, 0, true, 1'799'999'999}};
  for (const auto& c : cases) {
    const Stats s = wg::kernel_stats({c.sec, c.nsec, 11, 22}, now);
    EXPECT_EQ(s.handshake, c.seen) << c.sec;
    EXPECT_EQ(s.handshake_age_secs, c.age) << c.sec;
    EXPECT_EQ(s.rx_bytes, 11u);
    EXPECT_EQ(s.tx_bytes, 22u);
  }
}

// The control family's id is fixed, so a real lookup of "nlctrl" must return GENL_ID_CTRL.
TEST(NetlinkForReal, FindsTheControlFamilyAndNotWireguard) {
  auto id = genl_family("nlctrl");
  ASSERT_TRUE(id) << id.error().chain();
  EXPECT_EQ(*id, GENL_ID_CTRL);
  // This kernel has no WireGuard module.
  if (::access("/sys/module/wireguard", F_OK) == 0) GTEST_SKIP() << "kernel WireGuard is loaded here";
  EXPECT_FALSE(genl_family("wireguard"));
}

// Outside the sandbox the test returns early and passes without touching the host's links.
TEST(RtnlForReal, MtuAndAddressesOnATuntapLink) {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  if (!vr_test::in_sandbox()) return;
  vr_test::real_ip({"tuntap", "add", "vrtap0", "mode", "tun"});
  const unsigned index = if_nametoindex("vrtap0");
  ASSERT_NE(index, 0u);
  ASSERT_TRUE(rtnl::set_mtu(index, 1380));
  ASSERT_TRUE(rtnl::add_address(index, cidr("10.66.0.2/24")));
  ASSERT_TRUE(rtnl::add_address(index, cidr("fd00:66::2/64")));
  const std::string shown = vr_test::run_program({vr_test::kRealIp, "addr", "show", "dev", "vrtap0"}).out;
  EXPECT_NE(shown.find("mtu 1380"), std::string::npos) << shown;
  EXPECT_NE(shown.find("inet 10.66.0.2/24"), std::string::npos) << shown;
  EXPECT_NE(shown.find("inet6 fd00:66::2/64"), std::string::npos) << shown;
  // CREATE|EXCL turns a repeated address into a failure, and the error carries the kernel's
  // extended-ack text.
  auto again = rtnl::add_address(index, cidr("10.66.0.2/24"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "ipv4: Address already assigned");
  // An MTU of 20 is refused by the kernel; only a non-empty message is required because its
  // wording is not pinned down.
  auto low = rtnl::set_mtu(index, 20);
  ASSERT_FALSE(low);
  EXPECT_FALSE(low.error().message().empty());
}

// Without the module the kernel rejects the link kind, and create() passes on its text as the
// error message.
TEST(RtnlForReal, TheWireguardLinkIsRefusedWithTheKernelsText) {
  if (::access("/sys/module/wireguard", F_OK) == 0) GTEST_SKIP() << "kernel WireGuard is loaded here";
  if (!vr_test::in_sandbox()) return;
  auto made = KernelWireguard::create("vrwg0");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "Unknown device type");
}

}  // namespace
}  // namespace vr_tunnel::linux
