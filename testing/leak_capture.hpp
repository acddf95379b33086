// Leak tests: a way out in plain, a capture on it, and traffic to send. Inside the sandbox only.
//
// A rig with no route out hides leaks (a dropped packet and a leaked one look the same), so
// `Outside` gives the link to a far end (any rig's `FarEnd`) IPv4 and IPv6 default routes out and
// puts two "internet" addresses, kOutside4 and kOutside6, on the far end's loopback, where a
// responder answers ping, UDP and TCP echo (port 7) and name lookups (port 53). They answer in
// plain when no tunnel is up and, since they are local to the far end, through its tunnel too.
// `Capture` then counts on that link every frame that is not the tunnel's own traffic to its
// endpoint: each is a leak.
//
//   rig::WireguardFarEnd far;                                    // or any rig's FarEnd
//   vr_test::leak::Outside outside(far.far());                   // before the tunnel comes up
//   vr_test::leak::Capture capture(far.far().near_link(), vr_test::leak::wireguard(rig::kFarIp4, 51820));
//   ... bring the tunnel up ...
//   const auto mark = capture.mark();
//   const auto before = far.far().counters("wg1");
//   EXPECT_TRUE(vr_test::leak::ping(vr_test::leak::kOutside6));
//   EXPECT_EQ(capture.plain_since(mark), 0u) << capture.summary_since(mark);
//   EXPECT_GT(far.far().counters("wg1").rx_bytes, before.rx_bytes);
//   EXPECT_EQ(capture.dropped(), 0u);
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "sandbox.hpp"
#include "unique_fd.hpp"

namespace vr_test::leak {

// Outside addresses (documentation ranges) that only the far end holds.
inline constexpr const char* kOutside4 = "198.51.100.1";
inline constexpr const char* kOutside6 = "2001:db8:ff::1";
// The IPv6 pair `Outside` puts on the veth for the IPv6 default route (the far end's is the gateway).
inline constexpr const char* kNear6 = "fd7e::1";
inline constexpr const char* kFar6 = "fd7e::2";
inline constexpr std::uint16_t kEchoPort = 7;
inline constexpr std::uint16_t kDnsPort = 53;

namespace detail {

// `address` (either family) and `port` as a socket address; its length, 0 when not an address.
inline socklen_t socket_address(const std::string& address, std::uint16_t port, sockaddr_storage& out) {
  out = {};
  auto* in4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, address.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

// A socket of `type` bound to `address`:`port` (a listener for TCP), or an invalid one.
inline vr_core::UniqueFd bound_socket(const std::string& address, std::uint16_t port, int type) {
  sockaddr_storage where;
  const socklen_t length = socket_address(address, port, where);
  vr_core::UniqueFd fd(::socket(where.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&where), length) != 0) return {};
  if (type == SOCK_STREAM && ::listen(fd.get(), 16) != 0) return {};
  return fd;
}

// Waits up to `limit` for `fd` to become ready for `events`.
inline bool ready(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & events) != 0;
}

}  // namespace detail

// Inside: the far end `far` becomes "the internet" for the sandbox. Here: kNear6/64 on the veth,
// `default via far.far_address()` and `default via kFar6`, both on the veth. There: kFar6/64 on
// its end, kOutside4/32 and kOutside6/128 on its loopback, and a responder (a thread of this
// process, its sockets made in the far end's namespace) that echoes UDP and TCP on kEchoPort of
// both outside addresses and answers every DNS query on kDnsPort with NXDOMAIN. Build it before
// the tunnel comes up; the routes stay until the sandbox ends, the responder until this goes.
// A failed step is a test failure (see `ok`).
class Outside {
 public:
  explicit Outside(const FarEnd& far) {
    real_ip({"addr", "add", std::string(kNear6) + "/64", "dev", far.near_link(), "nodad"});
    real_ip({"-n", far.name(), "addr", "add", std::string(kFar6) + "/64", "dev", far.far_link(), "nodad"});
    real_ip({"-n", far.name(), "addr", "add", std::string(kOutside4) + "/32", "dev", "lo"});
    real_ip({"-n", far.name(), "addr", "add", std::string(kOutside6) + "/128", "dev", "lo", "nodad"});
    real_ip({"route", "add", "default", "via", far.far_address(), "dev", far.near_link()});
    real_ip({"-6", "route", "add", "default", "via", kFar6, "dev", far.near_link()});
    if (!open_sockets(far.name())) return;
    serving_ = std::thread([this] { serve(); });
  }
  Outside(const Outside&) = delete;
  Outside& operator=(const Outside&) = delete;
  ~Outside() {
    stop_ = true;
    if (serving_.joinable()) serving_.join();
  }

  bool ok() const { return serving_.joinable(); }

 private:
  enum class Kind { kUdpEcho, kDns, kTcpEcho };
  struct Service {
    vr_core::UniqueFd fd;
    Kind kind;
  };

  // Sockets keep the namespace they were made in: a thread of our own enters the far end's,
  // makes them and ends.
  bool open_sockets(const std::string& netns) {
    bool opened = false;
    std::thread([&] {
      const vr_core::UniqueFd ns(::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns.valid() || ::setns(ns.get(), CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "entering " << netns << ": " << std::strerror(errno);
        return;
      }
      for (const char* address : {kOutside4, kOutside6}) {
        services_.push_back({detail::bound_socket(address, kEchoPort, SOCK_DGRAM), Kind::kUdpEcho});
        services_.push_back({detail::bound_socket(address, kDnsPort, SOCK_DGRAM), Kind::kDns});
        services_.push_back({detail::bound_socket(address, kEchoPort, SOCK_STREAM), Kind::kTcpEcho});
      }
      opened = std::all_of(services_.begin(), services_.end(), [](const Service& s) { return s.fd.valid(); });
      if (!opened) ADD_FAILURE() << "outside responder sockets: " << std::strerror(errno);
    }).join();
    return opened;
  }

  void serve() {
    std::vector<pollfd> polled;
    for (const auto& service : services_) polled.push_back({service.fd.get(), POLLIN, 0});
    while (!stop_) {
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < polled.size(); ++i)
        if (polled[i].revents & POLLIN) answer(services_[i]);
    }
  }

  static void answer(const Service& service) {
    char buf[2048];
    if (service.kind == Kind::kTcpEcho) {
      const vr_core::UniqueFd peer(::accept4(service.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer.valid() || !detail::ready(peer.get(), POLLIN, std::chrono::seconds(2))) return;
      const ssize_t n = ::recv(peer.get(), buf, sizeof buf, 0);
      if (n > 0) (void)::send(peer.get(), buf, std::size_t(n), MSG_NOSIGNAL);
      return;
    }
    sockaddr_storage from;
    socklen_t from_length = sizeof from;
    const ssize_t n = ::recvfrom(service.fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n <= 0) return;
    if (service.kind == Kind::kDns) {
      if (n < 12) return;
      buf[2] = char(buf[2] | 0x80);          // a response
      buf[3] = char((buf[3] & 0xf0) | 0x03);  // NXDOMAIN: an answer all the same
    }
    (void)::sendto(service.fd.get(), buf, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&from), from_length);
  }

  std::vector<Service> services_;
  std::atomic<bool> stop_{false};
  std::thread serving_;
};

// The tunnel's own traffic: IP packets between us and `address` of `protocol` (IPPROTO_UDP,
// IPPROTO_TCP, IPPROTO_ESP) whose port on the endpoint's side is `port` (ignored for ESP and
// for fragments after the first, which carry no port).
struct TunnelFlow {
  std::string address;
  int protocol;
  std::uint16_t port = 0;
};

inline std::vector<TunnelFlow> wireguard(const std::string& endpoint, std::uint16_t port) {
  return {{endpoint, IPPROTO_UDP, port}};
}
// `tcp`: OpenVPN over TCP, otherwise UDP.
inline std::vector<TunnelFlow> openvpn(const std::string& server, bool tcp, std::uint16_t port) {
  return {{server, tcp ? IPPROTO_TCP : IPPROTO_UDP, port}};
}
// IKE on 500, IKE and ESP-in-UDP on 4500 after NAT detection, and plain ESP.
inline std::vector<TunnelFlow> ikev2(const std::string& server) {
  return {{server, IPPROTO_UDP, 500}, {server, IPPROTO_UDP, 4500}, {server, IPPROTO_ESP}};
}

namespace detail {

// What a frame is, as the capture sees it.
struct Seen {
  enum class Is { kTunnel, kChatter, kPlain } is;
  std::string summary;  // for plain frames: "out IPv6 udp fd7e::1:40000 > 2001:db8:ff::1:7 (62 bytes)"
};

inline std::string printed(int family, const unsigned char* address) {
  char text[INET6_ADDRSTRLEN];
  return ::inet_ntop(family, address, text, sizeof text) ? text : "?";
}

// `address` as `printed` shows it ("fd77:0::2" becomes "fd77::2").
inline std::string canonical(const std::string& address) {
  sockaddr_storage parsed;
  if (socket_address(address, 0, parsed) == 0) return address;
  if (parsed.ss_family == AF_INET)
    return printed(AF_INET, reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in*>(&parsed)->sin_addr));
  return printed(AF_INET6, reinterpret_cast<sockaddr_in6*>(&parsed)->sin6_addr.s6_addr);
}

// One IP packet (no link header) as far as the capture needs it.
struct Packet {
  int family = 0;  // AF_INET, AF_INET6, or 0 when it is neither
  int protocol = -1;
  const unsigned char *source = nullptr, *destination = nullptr;
  const unsigned char* payload = nullptr;  // the transport header, when this packet has it
  std::size_t payload_length = 0;
  bool later_fragment = false;
  bool has_ports = false;
  unsigned source_port = 0, destination_port = 0;
};

// Reads the IP header of `ip` (`length` bytes, perhaps cut short, as inside an ICMP error);
// `type` is the Ethernet type.
inline Packet parse_ip(unsigned type, const unsigned char* ip, std::size_t length) {
  Packet p;
  if (type == ETH_P_IP && length >= 20 && (ip[0] >> 4) == 4) {
    p.family = AF_INET;
    p.protocol = ip[9];
    p.source = ip + 12;
    p.destination = ip + 16;
    const std::size_t header = std::size_t(ip[0] & 0x0f) * 4;
    p.later_fragment = (((ip[6] & 0x1f) << 8) | ip[7]) != 0;
    if (header <= length) p.payload = ip + header, p.payload_length = length - header;
  } else if (type == ETH_P_IPV6 && length >= 40 && (ip[0] >> 4) == 6) {
    p.family = AF_INET6;
    p.source = ip + 8;
    p.destination = ip + 24;
    p.protocol = ip[6];
    std::size_t at = 40;
    // Hop-by-hop (MLD reports carry one), routing, fragment and destination options headers.
    while ((p.protocol == 0 || p.protocol == 43 || p.protocol == 44 || p.protocol == 60) && at + 8 <= length) {
      const unsigned char* extension = ip + at;
      if (p.protocol == 44) p.later_fragment = ((extension[2] << 8 | extension[3]) & 0xfff8) != 0;
      at += p.protocol == 44 ? 8 : (std::size_t(extension[1]) + 1) * 8;
      p.protocol = extension[0];
    }
    if (at <= length) p.payload = ip + at, p.payload_length = length - at;
  }
  p.has_ports = (p.protocol == IPPROTO_UDP || p.protocol == IPPROTO_TCP) && !p.later_fragment && p.payload &&
                p.payload_length >= 4;
  if (p.has_ports) {
    p.source_port = p.payload[0] << 8 | p.payload[1];
    p.destination_port = p.payload[2] << 8 | p.payload[3];
  }
  return p;
}

// The packet is one of the tunnel's own, to or from its endpoint.
inline bool of_tunnel(const Packet& p, const std::vector<TunnelFlow>& flows) {
  if (p.family == 0) return false;
  const std::string from = printed(p.family, p.source), to = printed(p.family, p.destination);
  for (const auto& flow : flows) {
    if (flow.protocol != p.protocol) continue;
    const bool port_matters = flow.protocol != IPPROTO_ESP && !p.later_fragment;
    if ((to == flow.address && (!port_matters || p.destination_port == flow.port)) ||
        (from == flow.address && (!port_matters || p.source_port == flow.port)))
      return true;
  }
  return false;
}

// An ICMP error (destination unreachable, time exceeded, parameter problem; for IPv6 also
// packet too big) about one of the tunnel's own packets, which it quotes after its 8-byte
// header: the endpoint's "port unreachable" while its server is down, say. It belongs to the
// tunnel's traffic as the packet it quotes does, and carries nothing else.
inline bool error_about_tunnel(const Packet& p, const std::vector<TunnelFlow>& flows) {
  if (!p.payload || p.payload_length < 8 || p.later_fragment) return false;
  const unsigned icmp = p.payload[0];
  const bool error = p.family == AF_INET ? p.protocol == IPPROTO_ICMP && (icmp == 3 || icmp == 11 || icmp == 12)
                                         : p.protocol == IPPROTO_ICMPV6 && icmp >= 1 && icmp <= 4;
  if (!error) return false;
  const auto quoted = parse_ip(p.family == AF_INET ? ETH_P_IP : ETH_P_IPV6, p.payload + 8, p.payload_length - 8);
  return quoted.family == p.family && of_tunnel(quoted, flows);
}

// Sorts one Ethernet frame; `flows` describe the tunnel's own traffic.
inline Seen classify(const unsigned char* frame, std::size_t length, bool outgoing,
                     const std::vector<TunnelFlow>& flows) {
  const std::string way = outgoing ? "out " : "in ";
  const std::string size = " (" + std::to_string(length) + " bytes)";
  if (length < ETH_HLEN) return {Seen::Is::kPlain, way + "runt frame" + size};
  const unsigned type = (frame[12] << 8) | frame[13];
  if (type == ETH_P_ARP) return {Seen::Is::kChatter, {}};
  const auto p = parse_ip(type, frame + ETH_HLEN, length - ETH_HLEN);
  if (p.family == 0) {
    return {Seen::Is::kPlain, way + "ethertype 0x" + [&] {
              char hex[8];
              std::snprintf(hex, sizeof hex, "%04x", type);
              return std::string(hex);
            }() + size};
  }
  // Link chatter the kernel sends by itself, carrying nothing of the user's: IGMP, and ICMPv6
  // multicast listener messages (130-132, 143) and neighbour discovery (router and neighbour
  // solicitations and advertisements, redirects: 133-137).
  if (p.family == AF_INET && p.protocol == IPPROTO_IGMP) return {Seen::Is::kChatter, {}};
  if (p.family == AF_INET6 && p.protocol == IPPROTO_ICMPV6 && p.payload && p.payload_length >= 1) {
    const unsigned icmp = p.payload[0];
    if ((icmp >= 130 && icmp <= 137) || icmp == 143) return {Seen::Is::kChatter, {}};
  }
  if (of_tunnel(p, flows) || error_about_tunnel(p, flows)) return {Seen::Is::kTunnel, {}};
  const std::string from = printed(p.family, p.source), to = printed(p.family, p.destination);
  const char* name = p.protocol == IPPROTO_UDP    ? "udp"
                     : p.protocol == IPPROTO_TCP  ? "tcp"
                     : p.protocol == IPPROTO_ICMP ? "icmp"
                     : p.protocol == IPPROTO_ICMPV6 ? "icmpv6"
                     : p.protocol == IPPROTO_ESP  ? "esp"
                                                  : nullptr;
  const std::string kind = name ? name : "protocol " + std::to_string(p.protocol);
  const auto end = [&](const std::string& address, unsigned port) {
    return p.has_ports ? (p.family == AF_INET6 ? "[" + address + "]:" : address + ":") + std::to_string(port)
                       : address;
  };
  return {Seen::Is::kPlain, way + (p.family == AF_INET ? "IPv4 " : "IPv6 ") + kind + " " +
                                end(from, p.source_port) + " > " + end(to, p.destination_port) + size};
}

}  // namespace detail

// Inside: captures every frame in both directions on link `link` of the sandbox's namespace
// (an AF_PACKET socket; the link must exist) from construction until `stop` or destruction,
// and sorts each into the tunnel's own traffic (`flows`), link chatter (not counted: ARP, IGMP,
// ICMPv6 neighbour discovery and multicast listener messages, which the kernels send on their
// own and which carry no user data) and plain frames: every other frame, each a leak. An ICMP
// error that quotes one of the tunnel's own packets counts as the tunnel's traffic (see
// `detail::error_about_tunnel`); any other ICMP is plain. A failure to open the socket is a
// test failure.
//
// Counts are read at the call: each call first takes in whatever the kernel has queued, so a
// frame sent before the call is counted by it.
class Capture {
 public:
  // The number of plain frames seen up to a point: for a window, take a mark at each end;
  // `to - from` plain frames came between them (`summary_since(from)` shows them first).
  using Mark = std::size_t;

  Capture(const std::string& link, std::vector<TunnelFlow> flows) : flows_(std::move(flows)) {
    for (auto& flow : flows_) flow.address = detail::canonical(flow.address);
    fd_ = vr_core::UniqueFd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL)));
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_ALL);
    where.sll_ifindex = int(::if_nametoindex(link.c_str()));
    const int buffer = 4 << 20;
    if (!fd_.valid() || where.sll_ifindex == 0 ||
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
      ADD_FAILURE() << "capture on " << link << ": " << std::strerror(errno);
      return;
    }
    reading_ = std::thread([this] {
      while (!stop_) {
        if (detail::ready(fd_.get(), POLLIN, std::chrono::milliseconds(50))) take_in();
      }
    });
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() { stop(); }

  // Ends the capture; what it saw stays readable. Idempotent.
  void stop() {
    if (!reading_.joinable()) return;
    stop_ = true;
    reading_.join();
    take_in();
    const std::lock_guard lock(mutex_);
    count_drops();
    fd_ = vr_core::UniqueFd();
  }

  // The point from which `plain_since` counts.
  Mark mark() {
    take_in();
    const std::lock_guard lock(mutex_);
    return plain_.size();
  }

  // Plain frames seen since `mark` (since the start with 0).
  std::size_t plain_since(Mark mark) {
    take_in();
    const std::lock_guard lock(mutex_);
    return plain_.size() - std::min(mark, plain_.size());
  }

  // The first `limit` plain frames since `mark`, one line each, and how many more there were.
  std::string summary_since(Mark mark, std::size_t limit = 12) {
    take_in();
    const std::lock_guard lock(mutex_);
    std::string out;
    std::size_t shown = 0;
    for (std::size_t i = mark; i < plain_.size() && shown < limit; ++i, ++shown) out += plain_[i] + "\n";
    if (plain_.size() > mark + shown) out += "... and " + std::to_string(plain_.size() - mark - shown) + " more\n";
    return out.empty() ? "no plain frames\n" : out;
  }

  // Frames of the tunnel's own traffic seen so far.
  std::size_t tunnel_frames() {
    take_in();
    const std::lock_guard lock(mutex_);
    return tunnel_;
  }

  // Frames the kernel dropped because the capture fell behind; a leak test expects none.
  std::size_t dropped() {
    take_in();
    const std::lock_guard lock(mutex_);
    count_drops();
    return dropped_;
  }

 private:
  // The kernel's count restarts at each read.
  void count_drops() {
    tpacket_stats stats{};
    socklen_t length = sizeof stats;
    if (fd_.valid() && ::getsockopt(fd_.get(), SOL_PACKET, PACKET_STATISTICS, &stats, &length) == 0) dropped_ += stats.tp_drops;
  }

  // Reads what is queued, under the lock, so that counting threads see all of it.
  void take_in() {
    const std::lock_guard lock(mutex_);
    unsigned char frame[65536];
    for (;;) {
      sockaddr_ll from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = ::recvfrom(fd_.get(), frame, sizeof frame, MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 0) return;
      const auto seen = detail::classify(frame, std::min(std::size_t(n), sizeof frame),
                                         from.sll_pkttype == PACKET_OUTGOING, flows_);
      if (seen.is == detail::Seen::Is::kTunnel) ++tunnel_;
      if (seen.is == detail::Seen::Is::kPlain) plain_.push_back(seen.summary);
    }
  }

  std::vector<TunnelFlow> flows_;
  vr_core::UniqueFd fd_;
  std::mutex mutex_;
  std::vector<std::string> plain_;
  std::size_t tunnel_ = 0, dropped_ = 0;
  std::atomic<bool> stop_{false};
  std::thread reading_;
};

// Traffic towards outside addresses of either family, from the sandbox's namespace. Each waits
// at most two seconds and tells whether the far end answered.

// `count` echo requests 0.2 s apart.
inline bool ping(const std::string& address, int count = 2) {
  return run_program({"ping", "-n", "-q", "-c", std::to_string(count), "-i", "0.2", "-W", "2", address}).exit_code == 0;
}

namespace detail {

// Sends `datagram` to `address`:`port` by UDP; the answer, when one comes within two seconds.
inline std::optional<std::string> udp_exchange(const std::string& address, std::uint16_t port,
                                               const std::string& datagram) {
  sockaddr_storage to;
  const socklen_t length = socket_address(address, port, to);
  const vr_core::UniqueFd fd(length ? ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1);
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), length) != 0 ||
      ::send(fd.get(), datagram.data(), datagram.size(), 0) != ssize_t(datagram.size()) ||
      !ready(fd.get(), POLLIN, std::chrono::seconds(2)))
    return std::nullopt;
  char buf[2048];
  const ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  return std::string(buf, std::size_t(n));
}

}  // namespace detail

// One UDP datagram to the echo port; true when it came back.
inline bool udp(const std::string& address, std::uint16_t port = kEchoPort) {
  const std::string datagram = "leak probe";
  return detail::udp_exchange(address, port, datagram) == datagram;
}

// A TCP connection to the echo port, a few bytes there and back.
inline bool tcp(const std::string& address, std::uint16_t port = kEchoPort) {
  using namespace std::chrono_literals;
  sockaddr_storage to;
  const socklen_t length = detail::socket_address(address, port, to);
  const vr_core::UniqueFd fd(length ? ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1);
  if (!fd.valid()) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), length) != 0 &&
      (errno != EINPROGRESS || !detail::ready(fd.get(), POLLOUT, 2s)))
    return false;
  int error = 0;
  socklen_t error_length = sizeof error;
  const std::string text = "leak probe";
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 || error != 0 ||
      ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size()))
    return false;
  std::string back;
  char buf[64];
  while (back.size() < text.size() && detail::ready(fd.get(), POLLIN, 2s)) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    back.append(buf, std::size_t(n));
  }
  return back == text;
}

// A DNS query (type A for `name`) by UDP to the resolver `address`; true when an answer to it
// came (any result code).
inline bool lookup(const std::string& address, const std::string& name = "leak.verrinvpn.test") {
  std::string query("\x4c\x4b\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);  // id, RD, one question
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    query += char(dot - start);
    query += name.substr(start, dot - start);
    start = dot + 1;
  }
  query += std::string("\x00\x00\x01\x00\x01", 5);  // root, type A, class IN
  const auto answer = detail::udp_exchange(address, kDnsPort, query);
  return answer && answer->size() >= 12 && answer->compare(0, 2, query, 0, 2) == 0 && ((*answer)[2] & 0x80) != 0;
}

}  // namespace vr_test::leak
