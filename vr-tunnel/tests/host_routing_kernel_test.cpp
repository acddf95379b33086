// The routing judgement against the kernel itself: random but realistic rule and route sets of
// both families in the sandbox's namespace (veth and tun links, several tables, every prefix
// length, metrics, tos, multipath, every selector and action `ip rule` has), and for sampled
// destinations, each prefix's first and last address and the ones just outside it among them,
// the kernel's own route lookup (RTM_GETROUTE) must be one of the ways the judgement says a
// packet may go.
#include "linux/host_routing.hpp"
#include "linux/netlink.hpp"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "coro.hpp"
#include "sandbox.hpp"

namespace vr_tunnel::linux::host_routing {
namespace {

using vr_core::profile::IpAddr;
using Bytes = std::array<std::uint8_t, 16>;

// A prefix as 16 address bytes and a bit length. Generator::net clears every bit past the length,
// and /0 is the all-zero Net{}.
struct Net {
  Bytes bytes{};
  unsigned length = 0;
};

unsigned width(bool v6) { return v6 ? 128 : 32; }

// IPv6 comes out as eight uncompressed hex groups, e.g. bytes 20 01 0d b8 then zeros give
// "2001:db8:0:0:0:0:0:0"; only the first four bytes count for IPv4.
std::string text_of(bool v6, const Bytes& b) {
  char out[64];
  if (!v6) {
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return out;
  }
  std::string text;
  for (std::size_t i = 0; i < 16; i += 2) {
    std::snprintf(out, sizeof out, "%x", b[i] << 8 | b[i + 1]);
    text += (i ? ":" : "") + std::string(out);
  }
  return text;
}

std::string text_of(bool v6, const Net& net) { return text_of(v6, net.bytes) + "/" + std::to_string(net.length); }

// Bit i counts from the most significant bit of byte 0, e.g. i = 9 is mask 0x40 of byte 1.
void set_bit(Bytes& b, unsigned i, bool on) {
  const auto mask = std::uint8_t(0x80 >> (i % 8));
  b[i / 8] = on ? b[i / 8] | mask : b[i / 8] & std::uint8_t(~mask);
}

// The address one after (or before) `b` within the family's width; false when it wraps.
bool step(bool v6, Bytes& b, bool up) {
  for (int i = int(v6 ? 15 : 3); i >= 0; --i) {
    if (up ? b[i]++ != 0xff : b[i]-- != 0) return true;
  }
  return false;
}

// Destinations the kernel answers by rules of their own (loopback, multicast, unspecified,
// link-local, limited broadcast, IPv4-mapped), which the judgement never counts as leaks.
bool special(bool v6, const Bytes& b) {
  // IPv4: 0/8, 127/8, 224 and above, and 169.254/16. IPv6: ten leading zero bytes (which covers
  // ::, ::1 and ::ffff:0:0/96), ff00::/8, and fe80::/10.
  if (!v6) return b[0] == 0 || b[0] == 127 || b[0] >= 224 || (b[0] == 169 && b[1] == 254);
  const bool low = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
  return low || b[0] == 0xff || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

// The kernel's choice for a packet from the host to `dst`, in the judgement's words.
std::string kernel_exit(netlink::Socket& socket, const IpAddr& dst) {
  // Asks the kernel for its route to `dst` with only RTA_DST set, so no mark, input interface or
  // source goes with the lookup. The answer is put into the same words as the sets exits()
  // returns, such as "unicast rva0", "local" or "drop", so that the two can be compared as
  // strings.
  netlink::WipedBytes request(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(request.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST;
  nlh->nlmsg_seq = socket.next_seq();
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = dst.is_v4() ? AF_INET : AF_INET6;
  rtm->rtm_dst_len = dst.is_v4() ? 32 : 128;
  mnl_attr_put(nlh, RTA_DST, dst.bytes().size(), dst.bytes().data());
  // Only the bytes of the one built message are sent, not the whole MNL_SOCKET_BUFFER_SIZE buffer.
  request.shrink(nlh->nlmsg_len);
  auto reply = socket.collect(request);
  if (!reply) return "no answer: " + reply.error().message();
  for (const nlmsghdr* message : netlink::messages_of(reply->view())) {
    // Any error reply counts as "drop", since the kernel found no way out for the packet.
    if (message->nlmsg_type == NLMSG_ERROR) return "drop";
    if (message->nlmsg_type != RTM_NEWROUTE) continue;
    const auto* got = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
    // Local and anycast routes are both reported as "local".
    if (got->rtm_type == RTN_LOCAL || got->rtm_type == RTN_ANYCAST) return "local";
    if (got->rtm_type == RTN_UNREACHABLE || got->rtm_type == RTN_BLACKHOLE || got->rtm_type == RTN_PROHIBIT ||
        got->rtm_type == RTN_THROW)
      return "drop";
    // If the reply carries no RTA_OIF, oif stays 0, if_indextoname fails, and the name stays "?".
    unsigned oif = 0;
    const auto offset = MNL_ALIGN(sizeof(rtmsg));
    netlink::for_each_attr(static_cast<const std::uint8_t*>(mnl_nlmsg_get_payload(message)) + offset,
                           mnl_nlmsg_get_payload_len(message) - offset, [&](const nlattr* attr) {
                             if (mnl_attr_get_type(attr) == RTA_OIF) oif = mnl_attr_get_u32(attr);
                             return true;
                           });
    char name[IF_NAMESIZE] = "?";
    if_indextoname(oif, name);
    // The table is indexed by rtm_type: RTN_UNSPEC is 0, RTN_UNICAST 1, RTN_LOCAL 2, RTN_BROADCAST
    // 3, RTN_ANYCAST 4, RTN_MULTICAST 5, so index 0 also reads "unicast". Local, anycast and the
    // drop types have already returned above, so mostly unicast, broadcast and multicast arrive
    // here. For example, rtm_type 1 with RTA_OIF naming rva0 gives "unicast rva0".
    static constexpr std::array<const char*, 6> kTypes{"unicast", "unicast", "local", "broadcast", "anycast",
                                                       "multicast"};
    return std::string(got->rtm_type < kTypes.size() ? kTypes[got->rtm_type] : "other") + " " + name;
  }
  // Reached when the reply held no RTM_NEWROUTE and no error message.
  return "no answer";
}

// The links every set-up has: two veth pairs (their far ends in this namespace too, up) and two
// tun devices, each with an IPv4 and an IPv6 subnet.
struct Lan {
  // The interface name, also the name probes() and `ip` commands use.
  const char* name;
  // The `ip` command that creates the link.
  const char* make;
  const char* v4;  // the link's subnet's first three bytes
  const char* v6;  // its /64
};
// Two veth links and two tun links, each with its own 10.N.0.0/24 and fd01:0:0:N::/64, so gateways
// .2 to .9 chosen by hop() lie on the link they name.
constexpr std::array<Lan, 4> kLinks{{{"rva0", "link add rva0 type veth peer name rva1", "10.1.0", "fd01:0:0:1"},
                                     {"rvb0", "link add rvb0 type veth peer name rvb1", "10.2.0", "fd01:0:0:2"},
                                     {"rtu0", "tuntap add dev rtu0 mode tun", "10.3.0", "fd01:0:0:3"},
                                     {"rtu1", "tuntap add dev rtu1 mode tun", "10.4.0", "fd01:0:0:4"}}};
// main plus three numbered tables; both routes and rule actions draw from this list.
constexpr std::array<const char*, 4> kTables{"main", "100", "101", "102"};

// One random set-up: the `ip -batch` lines of each family.
class Generator {
 public:
  // The whole output depends only on the seed, so a failing seed can be rerun alone.
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Each link is brought up with group 0 (twice as likely), 5 or 6; 5 and 6 are the groups rule()
  // can name in suppress_ifgroup. nodad makes the IPv6 address usable without duplicate detection.
  // The veth peers are brought up too, because a veth end has no carrier while its peer is down.
  std::string links() {
    std::string out;
    for (const auto& link : kLinks) {
      out += std::string(link.make) + "\n";
      out += fmt("link set dev %s up group %d\n", link.name, pick({0, 0, 5, 6}));
      out += fmt("addr add %s.1/24 dev %s\n", link.v4, link.name);
      out += fmt("addr add %s::1/64 dev %s nodad\n", link.v6, link.name);
    }
    out += "link set dev rva1 up\nlink set dev rvb1 up\n";
    return out;
  }

  // Sets the family and clears nets_, so nets() afterwards holds only this family's prefixes and
  // must be read before the next call. All rule priorities are drawn before any rule is written,
  // so a goto can aim at a rule that is written later.
  std::string family(bool v6) {
    v6_ = v6;
    nets_.clear();
    std::string out;
    const int routes = between(8, 40);
    for (int i = 0; i < routes; ++i) out += route();
    const int rules = between(0, 7);
    std::vector<unsigned> priorities;
    for (int i = 0; i < rules; ++i) priorities.push_back(unsigned(between(1000, 31000)));
    for (const auto priority : priorities) out += rule(priority, priorities);
    return out;
  }

  // Every prefix used by the routes and rule selectors of the last family() call, in the order
  // drawn.
  const std::vector<Net>& nets() const { return nets_; }

 private:
  // Output longer than 255 characters is cut off by snprintf.
  static std::string fmt(const char* format, auto... args) {
    char out[256];
    std::snprintf(out, sizeof out, format, args...);
    return out;
  }
  // Both ends are included.
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // True for `percent` of the 100 equally likely draws, e.g. chance(60) for draws 1..60.
  bool chance(int percent) { return between(1, 100) <= percent; }
  template <class T>
  T pick(std::initializer_list<T> items) {
    // Each item is equally likely.
    return *(items.begin() + between(0, int(items.size()) - 1));
  }

  // A prefix: often inside one made before (so that prefixes nest and tie), else beside them.
  Net net() {
    Net out;
    unsigned from = 0;
    // Copying an earlier prefix and randomising only the bits after its length keeps the new
    // prefix inside it, or equal to it when the drawn length is the same.
    if (!nets_.empty() && chance(60)) {
      out = nets_[std::size_t(between(0, int(nets_.size()) - 1))];
      from = out.length;
    } else if (v6_) {
      out.bytes[0] = 0x20;  // 2000::/3
      from = 3;
    } else {
      out.bytes[0] = 0x40;  // in 0.0.0.0/1 .. 192.0.0.0/3, away from the special ranges
      from = 1;
    }
    const unsigned max = v6_ ? 128 : 32;
    // 5% of prefixes are /0. Otherwise the length lies between `from` and the width, and 70% of
    // the time it is at most 24 bits past `from`. For example, an IPv6 prefix with from = 3 mostly
    // gets a length from 3 to 27.
    const unsigned length = chance(5) ? 0 : unsigned(between(int(from), chance(70) ? int(std::min(max, from + 24)) : int(max)));
    if (length == 0) return nets_.emplace_back(Net{});
    for (unsigned i = from; i < length; ++i) set_bit(out.bytes, i, chance(50));
    out.length = length;
    // Moves an IPv4 prefix whose first byte landed on 0, 127 or 224 and above to 0x50, away from
    // the destinations special() drops.
    if (!v6_ && (out.bytes[0] == 0 || out.bytes[0] == 127 || out.bytes[0] >= 224)) out.bytes[0] = 0x50;
    // Host bits are cleared so the text is in the canonical form `ip route` accepts.
    for (unsigned i = length; i < max; ++i) set_bit(out.bytes, i, false);
    return nets_.emplace_back(out);
  }

  // Gateways .2 to .9 (or ::2 to ::9) lie inside the link's own subnet, so they are reachable on
  // that link.
  std::string hop(const Lan& link, bool gateway) {
    if (!gateway) return fmt("dev %s", link.name);
    return v6_ ? fmt("via %s::%x dev %s", link.v6, between(2, 9), link.name)
               : fmt("via %s.%d dev %s", link.v4, between(2, 9), link.name);
  }

  // Of every 100 routes, about 6 are drop types with no device, 10 are two-gateway multipath (the
  // second hop always on a veth link), and the rest are single hops, 60% of them through a
  // gateway. "append" lets a second route of the same prefix, table and metric be added.
  std::string route() {
    const auto dest = text_of(v6_, net());
    const auto table = kTables[std::size_t(between(0, int(kTables.size()) - 1))];
    const auto& link = kLinks[std::size_t(between(0, int(kLinks.size()) - 1))];
    std::string what;
    const int kind = between(1, 100);
    if (kind <= 6) {
      what = pick({"blackhole", "unreachable", "prohibit", "throw"}) + std::string(" ") + dest;
    } else if (kind <= 16) {
      const auto& other = kLinks[std::size_t(between(0, 1))];
      what = dest + " nexthop " + hop(link, true) + " nexthop " + hop(other, true);
    } else {
      what = dest + " " + hop(link, chance(60));
    }
    std::string extra = fmt(" table %s", table);
    if (chance(60)) extra += fmt(" metric %d", pick({1, 5, 100, 1024, 2000}));
    // tos is added only for IPv4 routes.
    if (!v6_ && chance(12)) extra += pick({" tos 0x10", " tos 0x08"});
    return fmt("route %s %s%s\n", chance(15) ? "append" : "add", what.c_str(), extra.c_str());
  }

  // Each selector is added independently, and "not" inverts them all. The action is a table lookup
  // 50% of the time, goto 20%, nop 8%, l3mdev 6%, and a drop 16%.
  std::string rule(unsigned priority, const std::vector<unsigned>& priorities) {
    std::string out = fmt("rule add priority %u", priority);
    if (chance(15)) out += " not";
    if (chance(25)) out += " to " + text_of(v6_, net());
    if (chance(10)) out += " from " + text_of(v6_, net());
    if (chance(12)) out += pick({" iif lo", " iif rva0", " oif rva0", " oif rtu0"});
    if (chance(12)) out += pick({" fwmark 0x1", " fwmark 0x0/0x1", " fwmark 0x100/0xff00", " fwmark 0xca6c"});
    if (chance(6)) out += pick({" tos 0x10", " uidrange 1000-2000", " uidrange 0-0", " ipproto udp dport 53",
                                " ipproto tcp sport 1000-2000", " ipproto icmp"});
    const int action = between(1, 100);
    if (action <= 50) {
      out += fmt(" table %s", kTables[std::size_t(between(0, int(kTables.size()) - 1))]);
      if (chance(30)) out += fmt(" suppress_prefixlength %d", between(0, int(width(v6_))));
      if (chance(15)) out += fmt(" suppress_ifgroup %d", pick({5, 6}));
    } else if (action <= 70) {
      // The target is 32766 or something up to 501 above this rule, possibly a priority no rule
      // holds. Each higher drawn priority then replaces it with even odds, so the last replacement
      // stands. Priorities are at most 31000, so the target is always above the rule's own
      // priority.
      unsigned target = pick({32766u, priority + 1 + unsigned(between(0, 500))});
      for (const auto p : priorities) {
        if (p > priority && chance(50)) target = p;
      }
      out += fmt(" goto %u", target);
    } else if (action <= 78) {
      out += " nop";
    } else if (action <= 84) {
      out += " l3mdev";
    } else {
      out += pick({" blackhole", " unreachable", " prohibit"});
    }
    return out + "\n";
  }

  std::mt19937 rng_;
  bool v6_ = false;
  std::vector<Net> nets_;
};

// -force keeps `ip` going past a failing line, so one rejected random line leaves the rest of the
// set-up in place. The result is ignored.
void batch(const char* family, const std::string& lines) {
  const auto path = vr_test::scratch() / "batch";
  vr_test::write_file(path, lines);
  (void)vr_test::run_program({vr_test::kRealIp, family, "-force", "-batch", path.string()});
}

// The lines that take the last set-up away: its links (and with them their routes), its rules
// and what is left in its tables.
std::string reset(bool v6) {
  // Links are deleted only on the IPv4 side, because the IPv6 batch runs right after the IPv4 one
  // has recreated them. Deleting them also takes their routes.
  std::string lines = v6 ? "" : "link del rva0\nlink del rvb0\nlink del rtu0\nlink del rtu1\n";
  // After the flush, the main rule is put back, plus the default table rule that only IPv4 has.
  lines += "rule flush\nrule add priority 32766 table main\n";
  if (!v6) lines += "rule add priority 32767 table default\n";
  // Flushing clears routes with no device, such as blackhole and throw routes, that deleting a
  // link leaves behind.
  for (const auto* table : kTables) lines += std::string("route flush table ") + table + "\n";
  return lines;
}

// Each prefix's edges and a few addresses inside it.
std::vector<IpAddr> probes(bool v6, const std::vector<Net>& nets, std::mt19937& rng) {
  std::vector<IpAddr> out;
  const auto add = [&](const Bytes& b) {
    if (!special(v6, b)) out.push_back(*IpAddr::parse(text_of(v6, b)));
  };
  for (const auto& net : nets) {
    Bytes first = net.bytes, last = net.bytes;
    for (unsigned i = net.length; i < width(v6); ++i) set_bit(last, i, true);
    add(first);
    add(last);
    if (Bytes before = first; step(v6, before, false)) add(before);
    if (Bytes after = last; step(v6, after, true)) add(after);
    Bytes inside = net.bytes;
    for (unsigned i = net.length; i < width(v6); ++i) set_bit(inside, i, rng() & 1);
    add(inside);
  }
  // The links' own addresses and their subnets' ends.
  for (const auto& link : kLinks) {
    // For IPv4, .1 is the link's own address and .255 its subnet broadcast; for IPv6, ::1 is its
    // own address and ::5 another address in the /64.
    for (const auto* host : v6 ? std::array{"::1", "::5"} : std::array{".1", ".255"}) {
      const auto addr = *IpAddr::parse(std::string(v6 ? link.v6 : link.v4) + host);
      Bytes b{};
      std::copy(addr.bytes().begin(), addr.bytes().end(), b.begin());
      add(b);
    }
  }
  return out;
}

// `single` counts agreements where the judgement offered exactly one way.
struct Tally {
  int setups = 0, probes = 0, agreed = 0, single = 0;
};

// The state is read once per set-up, and exits() judges all probes of a family in one call, giving
// one set of ways per destination in the same order. Only the first five disagreements are
// printed, but every probe still counts toward the final equality check.
void judge_against_kernel(const std::string& name, Tally& tally, std::mt19937& rng,
                          const std::vector<Net>& nets4, const std::vector<Net>& nets6) {
  const auto state = vr_test::run_coro(read());
  ASSERT_TRUE(state) << state.error().chain();
  auto socket = netlink::Socket::open(NETLINK_ROUTE);
  ASSERT_TRUE(socket) << socket.error().chain();
  ++tally.setups;
  int shown = 0;
  for (const bool v6 : {false, true}) {
    const auto destinations = probes(v6, v6 ? nets6 : nets4, rng);
    const auto judged = exits(*state, destinations);
    for (std::size_t i = 0; i < destinations.size(); ++i) {
      const auto& dst = destinations[i];
      const auto& ways = judged[i];
      const auto kernel = kernel_exit(*socket, dst);
      ++tally.probes;
      // The kernel answers with one way while the judgement may list several (multipath hops, tied
      // routes), so the kernel's must be among them.
      if (ways.contains(kernel)) {
        ++tally.agreed;
        tally.single += ways.size() == 1;
      } else if (shown++ < 5) {
        ADD_FAILURE() << name << ": " << dst.to_string() << ": the kernel says " << kernel << ", the judgement "
                      << ::testing::PrintToString(ways);
      }
    }
  }
}

// The set-ups of faults found before, each as small as it goes.
const std::vector<std::pair<const char*, std::array<const char*, 2>>> kFaults{
    {"goto to main's default",
     {"route add default via 10.1.0.2 dev rva0\nroute add default dev rtu0 table 100\n"
      "rule add priority 31000 goto 32766\nrule add priority 31800 table main suppress_prefixlength 0\n"
      "rule add priority 31801 table 100\n",
      "route add default via fd01:0:0:1::2 dev rva0\nrule add priority 31000 goto 32766\n"}},
    {"a route of one tos beside one of every tos",
     {"route add 10.0.0.0/8 tos 0x10 dev rtu0 metric 1\nroute add 10.0.0.0/8 via 10.1.0.2 dev rva0\n", ""}},
    {"suppress_prefixlength on a blackhole route",
     {"route add blackhole default table 100\nroute add default via 10.1.0.2 dev rva0\n"
      "rule add priority 1000 table 100 suppress_prefixlength 0\n",
      "route add blackhole default table 100\nroute add default via fd01:0:0:1::2 dev rva0\n"
      "rule add priority 1000 table 100 suppress_prefixlength 0\n"}},
};

TEST(HostRoutingKernel, AgreesWithTheKernelsOwnLookup) {
  if (!vr_test::in_sandbox()) return;
  Tally tally;
  // A single generator runs across all set-ups, so the random inside addresses are the same on
  // every run.
  std::mt19937 rng(7);
  for (const auto& [name, scripts] : kFaults) {
    // Seed 0 is used only for the links, so every fault gets the same link groups.
    Generator links(0);
    batch("-4", reset(false) + links.links() + scripts[0]);
    batch("-6", reset(true) + scripts[1]);
    std::vector<Net> nets4{{{}, 0}, {{10}, 8}}, nets6{{{}, 0}};
    judge_against_kernel(name, tally, rng, nets4, nets6);
  }
  constexpr unsigned kSeeds = 40;
  for (unsigned seed = 1; seed <= kSeeds; ++seed) {
    Generator generator(seed);
    // Links come first in the IPv4 batch so that routes in both families find their devices and
    // gateways. Each nets() is copied before the next family() clears it.
    batch("-4", reset(false) + generator.links() + generator.family(false));
    const auto nets4 = generator.nets();
    batch("-6", reset(true) + generator.family(true));
    const auto nets6 = generator.nets();
    judge_against_kernel("seed " + std::to_string(seed), tally, rng, nets4, nets6);
  }
  std::cout << tally.setups << " set-ups, " << tally.probes << " probes, " << tally.agreed << " agree ("
            << tally.single << " with the one way the kernel took)\n";
  // Figures are appended to the file named by VR_TEST_FIGURES when that variable is set.
  if (const char* figures = std::getenv("VR_TEST_FIGURES")) {
    std::ofstream(figures, std::ios::app) << tally.setups << " set-ups, " << tally.probes << " probes, " << tally.agreed
                                          << " agree, " << tally.single << " judged one way only\n";
  }
  ::testing::Test::RecordProperty("setups", tally.setups);
  ::testing::Test::RecordProperty("probes", tally.probes);
  ::testing::Test::RecordProperty("agreed", tally.agreed);
  // The test passes only if every probe agreed.
  EXPECT_EQ(tally.agreed, tally.probes);
}

}  // namespace
}  // namespace vr_tunnel::linux::host_routing
