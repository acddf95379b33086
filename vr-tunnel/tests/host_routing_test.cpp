// The host's routing: how `ip`'s output is read, and which of each family's space an unmarked
// packet from the host would send outside the tunnel, over routing set-ups written as `ip` prints
// them.
#include "linux/host_routing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "cidr.hpp"
#include "coro.hpp"
#include "sandbox.hpp"

namespace vr_tunnel::linux::host_routing {
namespace {

using vr_core::profile::Cidr;
using Prefixes = std::vector<std::string>;

// `whole` without `hole` (which lies in it), as the prefixes beside `hole`'s ancestors.
Prefixes around(const char* whole_text, const char* hole_text) {
  const auto whole = vr_test::cidr(whole_text), hole = vr_test::cidr(hole_text);
  Prefixes out;
  const auto bytes = hole.addr.bytes();
  for (unsigned length = whole.prefix; length < hole.prefix; ++length) {
    std::vector<std::uint8_t> sibling(bytes.begin(), bytes.end());
    sibling[length / 8] ^= std::uint8_t(0x80 >> (length % 8));
    for (unsigned i = length + 1; i < sibling.size() * 8; ++i) sibling[i / 8] &= std::uint8_t(~(0x80 >> (i % 8)));
    std::string text;
    if (hole.addr.is_v4()) {
      text = std::to_string(sibling[0]) + "." + std::to_string(sibling[1]) + "." + std::to_string(sibling[2]) + "." +
             std::to_string(sibling[3]);
    } else {
      for (std::size_t i = 0; i < 16; i += 2) {
        char group[8];
        std::snprintf(group, sizeof group, "%x", sibling[i] << 8 | sibling[i + 1]);
        text += (i ? ":" : "") + std::string(group);
      }
    }
    out.push_back(vr_test::cidr((text + "/" + std::to_string(length + 1)).c_str()).to_string());
  }
  return out;
}

Prefixes operator+(Prefixes a, const Prefixes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Prefixes sorted(Prefixes prefixes) {
  std::sort(prefixes.begin(), prefixes.end());
  return prefixes;
}

Prefixes texts(const std::vector<Cidr>& prefixes) {
  Prefixes out;
  for (const auto& p : prefixes) out.push_back(p.to_string());
  return out;
}

// The host: a LAN 192.168.1.0/24 and 2001:db8:1::/64 on eth0 with its default routes; the
// tunnel vrovpn0 (10.8.0.2/24, fd00:8::2/64) to the server 203.0.113.10.
const std::string kRules =
    "0:\tfrom all lookup local\n"
    "32766:\tfrom all lookup main\n"
    "32767:\tfrom all lookup default\n";
const std::string kWgRules =
    "0:\tfrom all lookup local\n"
    "31800:\tfrom all lookup main suppress_prefixlength 0\n"
    "31801:\tnot from all fwmark 0xca6c lookup 51820\n"
    "32766:\tfrom all lookup main\n"
    "32767:\tfrom all lookup default\n";
const std::string kHost4 =
    "default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.5 metric 100 \n"
    "192.168.1.0/24 dev eth0 proto kernel scope link src 192.168.1.5 metric 100 \n"
    "local 127.0.0.0/8 dev lo table local proto kernel scope host src 127.0.0.1 \n"
    "local 192.168.1.5 dev eth0 table local proto kernel scope host src 192.168.1.5 \n"
    "broadcast 192.168.1.255 dev eth0 table local proto kernel scope link src 192.168.1.5 \n";
const std::string kStatic4 = "10.20.0.0/16 via 192.168.1.254 dev eth0 proto static \n";
const std::string kTunnel4 =
    "10.8.0.0/24 dev vrovpn0 proto kernel scope link src 10.8.0.2 \n"
    "local 10.8.0.2 dev vrovpn0 table local proto kernel scope host src 10.8.0.2 \n";
const std::string kDef1 =
    "0.0.0.0/1 via 10.8.0.1 dev vrovpn0 \n"
    "128.0.0.0/1 via 10.8.0.1 dev vrovpn0 \n"
    "203.0.113.10 via 192.168.1.1 dev eth0 \n";
const std::string kHost6 =
    "2001:db8:1::/64 dev eth0 proto kernel metric 256 pref medium\n"
    "fe80::/64 dev eth0 proto kernel metric 256 pref medium\n"
    "default via fe80::1 dev eth0 proto ra metric 1024 expires 1789sec hoplimit 64 pref medium\n"
    "local ::1 dev lo table local proto kernel metric 0 pref medium\n"
    "local 2001:db8:1::5 dev eth0 table local proto kernel metric 0 pref medium\n"
    "multicast ff00::/8 dev eth0 table local proto kernel metric 256 pref medium\n";
const std::string kTunnel6 = "fd00:8::/64 dev vrovpn0 proto kernel metric 256 pref medium\n";
const std::string kTable51820 =
    "default dev vrwg0 table 51820 scope link \n";
const std::string kBlocked6 = "unreachable default dev lo table 51820 metric 1024 pref medium\n";

struct Case {
  const char* name;
  std::string rules4, routes4, rules6, routes6;
  Prefixes leaks4, leaks6;
  std::string before4 = kHost4 + kStatic4;  // the host's IPv4 routes before the connect
  std::set<std::string> devices = {"vrovpn0"};
  std::set<std::string> tables = {};
};

TEST(HostRouting, JudgesWhatLeavesOutsideTheTunnel) {
  const std::vector<Case> cases{
      {"def1 takes all of IPv4; the server's host route, the LAN and loopback stay outside", kRules,
       kHost4 + kTunnel4 + kDef1, "", "", {}, {}},
      {"no redirect-gateway: all but the tunnel's subnet and the LAN leaves by the host's default", kRules,
       kHost4 + kTunnel4, "", "", around("0.0.0.0/1", "10.8.0.0/24") + around("128.0.0.0/1", "192.168.1.0/24"), {}},
      {"a pushed net_gateway route 192.0.0.0/2 leaves by the LAN gateway", kRules,
       kHost4 + kTunnel4 + kDef1 + "192.0.0.0/2 via 192.168.1.1 dev eth0 \n", "", "",
       around("192.0.0.0/2", "192.168.1.0/24"), {}},
      {"a host route the tunnel added by the LAN gateway to another address than the server", kRules,
       kHost4 + kTunnel4 + kDef1 + "198.51.100.7 via 192.168.1.1 dev eth0 \n", "", "", {"198.51.100.7/32"}, {}},
      {"the host's static route of before the connect still wins over def1", kRules,
       kHost4 + kStatic4 + kTunnel4 + kDef1, "", "", {}, {}},
      {"the same static route added after the connect is a leak", kRules, kHost4 + kStatic4 + kTunnel4 + kDef1, "",
       "", {"10.20.0.0/16"}, {}, kHost4},
      {"a multipath default with one hop outside", kRules,
       kHost4 + kTunnel4 +
           "0.0.0.0/1 proto static \n\tnexthop via 10.8.0.1 dev vrovpn0 weight 1 \n"
           "\tnexthop via 192.168.1.1 dev eth0 weight 1 \n128.0.0.0/1 via 10.8.0.1 dev vrovpn0 \n",
       "", "", around("0.0.0.0/1", "10.8.0.0/24"), {}},
      {"::/0 through the tunnel ties the host's default, which was there first and wins", kRules, kHost4 + kTunnel4 + kDef1,
       kRules, kTunnel6 + kHost6 + "default dev vrovpn0 metric 1024 pref medium\n", {},
       around("::/1", "2001:db8:1::/64") + around("8000::/1", "fd00:8::/64")},
      {"::/0 through the tunnel with a lower metric wins", kRules, kHost4 + kTunnel4 + kDef1, kRules,
       kTunnel6 + "default dev vrovpn0 metric 1 pref medium\n" + kHost6, {}, {}},
      {"2000::/3 alone leaves NAT64 and the unique local range to the host's default", kRules, kHost4 + kTunnel4 + kDef1,
       kRules, kTunnel6 + kHost6 + "2000::/3 dev vrovpn0 metric 1024 pref medium\n", {},
       Prefixes{"::/3", "4000::/2"} + around("8000::/1", "fd00:8::/64")},
      {"::/1 and 8000::/1 through the tunnel take all of IPv6", kRules, kHost4 + kTunnel4 + kDef1, kRules,
       kTunnel6 + kHost6 + "::/1 dev vrovpn0 metric 1024 pref medium\n8000::/1 dev vrovpn0 metric 1024 pref medium\n",
       {}, {}},
      {"WireGuard: rule 31800 lets only the specific routes of main win, 31801 sends the rest to 51820", kWgRules,
       kHost4 + kStatic4 + kTable51820, kWgRules, kHost6 + kBlocked6, {}, {}, kHost4 + kStatic4, {"vrwg0"}},
      {"WireGuard without rule 31801: all but the LAN leaves", kRules + "31800:\tfrom all lookup main suppress_prefixlength 0\n",
       kHost4 + kTable51820, kWgRules, kHost6 + kBlocked6, around("0.0.0.0/0", "192.168.1.0/24"), {}, kHost4, {"vrwg0"}},
      {"WireGuard with table 51820 flushed", kWgRules, kHost4, kWgRules, kHost6,
       around("0.0.0.0/0", "192.168.1.0/24"), around("::/0", "2001:db8:1::/64"), kHost4, {"vrwg0"}},
      {"a rule for DNS by protocol and port may catch host packets, so its table's routes count", kWgRules +
           "100:\tfrom all ipproto udp dport 53 lookup 100\n",
       kHost4 + kTable51820 + "0.0.0.0/1 via 192.168.1.1 dev eth0 table 100 \n", "", "", {"0.0.0.0/1"}, {}, kHost4,
       {"vrwg0"}},
      {"a rule for a source address may catch host packets", kWgRules + "100:\tfrom 192.168.1.5 lookup 100\n",
       kHost4 + kTable51820 + "198.51.100.0/24 via 192.168.1.1 dev eth0 table 100 \n", "", "",
       {"198.51.100.0/24"}, {}, kHost4, {"vrwg0"}},
      {"rules for other input links and for marks never catch an unmarked host packet",
       kWgRules + "100:\tfrom all iif eth1 lookup 100\n101:\tfrom all fwmark 0x1/0xff lookup 100\n",
       kHost4 + kTable51820 + "default via 192.168.1.1 dev eth0 table 100 \n", "", "", {}, {}, kHost4, {"vrwg0"}},
      {"a rule of the loopback input link catches host packets", kWgRules + "100:\tfrom all iif lo lookup 100\n",
       kHost4 + kTable51820 + "0.0.0.0/1 via 192.168.1.1 dev eth0 table 100 \n", "", "", {"0.0.0.0/1"}, {}, kHost4,
       {"vrwg0"}},
      {"an unreachable rule and a throw route", kRules + "100:\tfrom all to 198.51.100.0/24 unreachable\n" +
           "200:\tfrom all lookup 51820\n",
       kHost4 + "throw 192.168.1.0/24 table 51820 \ndefault dev vrwg0 table 51820 \n", "", "", {}, {}, kHost4,
       {"vrwg0"}},
      {"IKEv2 with kernel IPsec: table 220's routes by the LAN carry the tunnel", kRules + "220:\tfrom all lookup 220\n",
       kHost4 + "default via 192.168.1.1 dev eth0 table 220 proto static src 10.10.0.5 \n", "", "", {}, {}, kHost4,
       {}, {"220"}},
      {"IKEv2 with table 220 flushed", kRules + "220:\tfrom all lookup 220\n", kHost4, "", "",
       around("0.0.0.0/0", "192.168.1.0/24"), {}, kHost4, {}, {"220"}},
  };
  const Context base{.transport = {*vr_core::profile::IpAddr::parse("203.0.113.10")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State state{parse_rules(Family::V4, c.rules4), parse_routes(Family::V4, c.routes4)};
    for (auto& rule : parse_rules(Family::V6, c.rules6)) state.rules.push_back(rule);
    for (auto& route : parse_routes(Family::V6, c.routes6)) state.routes.push_back(route);
    auto context = base;
    context.tunnel_devices = c.devices;
    context.tunnel_tables = c.tables;
    context.before = parse_routes(Family::V4, c.before4);
    for (auto& route : parse_routes(Family::V6, kHost6)) context.before.push_back(route);
    const auto found = leaks(state, context);
    EXPECT_EQ(sorted(texts(found.ipv4)), sorted(c.leaks4));
    EXPECT_EQ(sorted(texts(found.ipv6)), sorted(c.leaks6));
  }
}

TEST(HostRouting, LeaksAreTheFewestPrefixesInAddressOrder) {
  const State state{parse_rules(Family::V4, kRules),
                    parse_routes(Family::V4, "10.0.0.0/8 via 192.168.1.1 dev eth0 \n"
                                             "0.0.0.0/1 dev vrovpn0 \n128.0.0.0/1 dev vrovpn0 \n"
                                             "192.0.0.0/2 via 192.168.1.1 dev eth0 \n")};
  const auto found = leaks(state, {.tunnel_devices = {"vrovpn0"}});
  EXPECT_EQ(texts(found.ipv4), (Prefixes{"10.0.0.0/8", "192.0.0.0/2"}));
  EXPECT_EQ(listed(found.ipv4), "10.0.0.0/8, 192.0.0.0/2");
  EXPECT_EQ(listed(std::vector<Cidr>(10, vr_test::cidr("10.0.0.0/8"))),
            "10.0.0.0/8, 10.0.0.0/8, 10.0.0.0/8, 10.0.0.0/8, 10.0.0.0/8, 10.0.0.0/8, 10.0.0.0/8, 10.0.0.0/8 and 2 more");
}

TEST(HostRouting, ReadsRulesAsIpPrintsThem) {
  const auto rules = parse_rules(Family::V4,
                                 "0:\tfrom all lookup local\n"
                                 "31801:\tnot from all fwmark 0xca6c lookup 51820\n"
                                 "31800:\tfrom all lookup main suppress_prefixlength 0\n"
                                 "50:\tfrom all iif lo oif eth0 ipproto tcp dport 443 lookup 7 proto static\n"
                                 "60:\tfrom all to 198.51.100.0/24 fwmark 0x1/0xff unreachable\n"
                                 "garbage\n");
  ASSERT_EQ(rules.size(), 5u);
  // An unmarked packet does not carry 0xca6c, so "not fwmark 0xca6c" catches it.
  EXPECT_EQ(rules[1], (Rule{.priority = 31801, .inverted = true, .selectors = Rule::Match::Never, .table = "51820"}));
  EXPECT_EQ(rules[2], (Rule{.priority = 31800, .table = "main", .suppress_prefixlength = 0}));
  EXPECT_EQ(rules[3], (Rule{.priority = 50, .selectors = Rule::Match::Maybe, .table = "7"}));
  EXPECT_EQ(rules[4], (Rule{.priority = 60, .to = vr_test::cidr("198.51.100.0/24"), .selectors = Rule::Match::Never,
                            .action = Rule::Action::Unreachable}));
}

TEST(HostRouting, ReadsRoutesAsIpPrintsThem) {
  const auto routes = parse_routes(Family::V4,
                                   "default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.5 metric 100 \n"
                                   "unreachable 10.9.0.0/16 table 51820 \n"
                                   "1.2.3.0/24 proto static linkdown \n"
                                   "\tnexthop via 10.0.2.1 dev t0 weight 1 linkdown \n"
                                   "\tnexthop via inet6 fe80::1 dev t1 weight 1 \n"
                                   "local 10.0.2.5 dev t0 table local proto kernel scope host src 10.0.2.5 \n"
                                   "fd00::/64 dev t0 \n");
  ASSERT_EQ(routes.size(), 4u);
  EXPECT_EQ(routes[0], (Route{.destination = vr_test::cidr("0.0.0.0/0"), .hops = {{"eth0", "192.168.1.1"}},
                              .metric = 100, .proto = "dhcp"}));
  EXPECT_EQ(routes[1], (Route{.type = "unreachable", .destination = vr_test::cidr("10.9.0.0/16"), .table = "51820"}));
  EXPECT_EQ(routes[2], (Route{.destination = vr_test::cidr("1.2.3.0/24"),
                              .hops = {{"t0", "10.0.2.1"}, {"t1", "fe80::1"}}, .proto = "static"}));
  EXPECT_EQ(routes[3], (Route{.type = "local", .destination = vr_test::cidr("10.0.2.5/32"), .table = "local",
                              .hops = {{"t0", ""}}, .proto = "kernel"}));
  const auto routes6 = parse_routes(Family::V6, "unreachable default dev lo table 51820 metric 1024 pref medium\n");
  ASSERT_EQ(routes6.size(), 1u);
  EXPECT_EQ(routes6[0], (Route{.family = Family::V6, .type = "unreachable", .destination = vr_test::cidr("::/0"),
                               .table = "51820", .metric = 1024}));
}

// The kernel's own output, read: a LAN link with its default routes, a tunnel link, and the
// policy routes of a WireGuard tunnel that takes IPv4 and blocks IPv6. Without rule 31801 the
// host's defaults carry everything but the LAN.
TEST(HostRouting, ReadsTheKernelsRoutingAndJudgesIt) {
  if (!vr_test::in_sandbox()) return;
  for (const auto* link : {"vrlan0", "vrtun0"}) {
    vr_test::real_ip({"tuntap", "add", "dev", link, "mode", "tun"});
    vr_test::real_ip({"link", "set", "dev", link, "up"});
  }
  vr_test::real_ip({"addr", "add", "192.168.1.5/24", "dev", "vrlan0"});
  vr_test::real_ip({"-6", "addr", "add", "2001:db8:1::5/64", "dev", "vrlan0", "nodad"});
  vr_test::real_ip({"route", "add", "default", "via", "192.168.1.1", "dev", "vrlan0"});
  vr_test::real_ip({"-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", "vrlan0"});
  const auto before = vr_test::run_coro(read());
  ASSERT_TRUE(before) << before.error().chain();
  vr_test::real_ip({"route", "add", "default", "dev", "vrtun0", "table", "51820"});
  vr_test::real_ip({"-6", "route", "add", "unreachable", "default", "table", "51820"});
  for (const auto* family : {"-4", "-6"}) {
    vr_test::real_ip({family, "rule", "add", "not", "fwmark", "51820", "table", "51820", "priority", "31801"});
    vr_test::real_ip({family, "rule", "add", "table", "main", "suppress_prefixlength", "0", "priority", "31800"});
  }
  const Context context{.tunnel_devices = {"vrtun0"}, .before = before->routes};
  const auto now = vr_test::run_coro(read());
  ASSERT_TRUE(now) << now.error().chain();
  EXPECT_TRUE(leaks(*now, context).empty()) << ::testing::PrintToString(texts(leaks(*now, context).ipv4));
  for (const auto* family : {"-4", "-6"}) vr_test::real_ip({family, "rule", "del", "priority", "31801"});
  const auto taken = vr_test::run_coro(read());
  ASSERT_TRUE(taken) << taken.error().chain();
  const auto found = leaks(*taken, context);
  EXPECT_EQ(sorted(texts(found.ipv4)), sorted(around("0.0.0.0/0", "192.168.1.0/24")));
  EXPECT_EQ(sorted(texts(found.ipv6)), sorted(around("::/0", "2001:db8:1::/64")));
}

}  // namespace
}  // namespace vr_tunnel::linux::host_routing
