// The host's routing: which of each family's space an unmarked packet from the host would send
// outside the tunnel, over routing set-ups given as the model's values and over the kernel's
// own, read from it, for each part of the kernel's rule language.
#include "linux/host_routing.hpp"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cidr.hpp"
#include "coro.hpp"
#include "sandbox.hpp"

namespace vr_tunnel::linux::host_routing {
namespace {

using vr_core::profile::Cidr;
using Prefixes = std::vector<std::string>;
using Type = Route::Type;
using Match = Rule::Match;

// `whole` without `hole` (which lies in it), as the prefixes beside `hole`'s ancestors.
Prefixes around(const char* whole_text, const char* hole_text) {
  const auto whole = vr_test::cidr(whole_text), hole = vr_test::cidr(hole_text);
  Prefixes out;
  const auto bytes = hole.addr.bytes();
  for (unsigned length = whole.prefix; length < hole.prefix; ++length) {
    std::vector<std::uint8_t> sibling(bytes.begin(), bytes.end());
    sibling[length / 8] ^= std::uint8_t(0x80 >> (length % 8));
    // Every bit after the flipped one is cleared, so the sibling is a canonical prefix.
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
    // The text goes through vr_test::cidr and back, so it reads exactly as texts() prints the
    // judged leaks.
    out.push_back(vr_test::cidr((text + "/" + std::to_string(length + 1)).c_str()).to_string());
  }
  return out;
}

// Concatenates; the left vector is taken by value, so operands are left unchanged.
template <class T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The judged and expected lists are sorted before comparison, so rows may list prefixes in any
// order.
Prefixes sorted(Prefixes prefixes) {
  std::sort(prefixes.begin(), prefixes.end());
  return prefixes;
}

Prefixes texts(const std::vector<Cidr>& prefixes) {
  Prefixes out;
  for (const auto& p : prefixes) out.push_back(p.to_string());
  return out;
}

Family family_of(const char* prefix) { return vr_test::cidr(prefix).addr.family(); }

// A hop by `dev`, through `gateway` unless it is empty.
Hop hop(const char* dev, const char* gateway = "") {
  // The gateway text is parsed by vr_test::cidr and only its address is kept; "" gives no gateway.
  return {dev, *gateway ? vr_test::cidr(gateway).addr : std::optional<vr_core::profile::IpAddr>()};
}

// Routes as the kernel holds them.
Route by(const char* prefix, std::vector<Hop> hops, std::uint32_t metric = 0, std::uint32_t table = kMainTable,
         std::uint8_t proto = RTPROT_BOOT) {
  // Defaults to the main table, metric 0 and RTPROT_BOOT, which is what `ip route add` gives a
  // route when no proto is named.
  return {.family = family_of(prefix), .destination = vr_test::cidr(prefix), .table = table, .hops = std::move(hops),
          .metric = metric, .proto = proto};
}
Route via(const char* prefix, const char* dev, const char* gateway, std::uint32_t metric = 0,
          std::uint32_t table = kMainTable) {
  return by(prefix, {hop(dev, gateway)}, metric, table);
}
Route dev(const char* prefix, const char* device, std::uint32_t metric = 0, std::uint32_t table = kMainTable) {
  return by(prefix, {hop(device)}, metric, table);
}
Route subnet(const char* prefix, const char* device, std::uint32_t metric = 0) {
  // RTPROT_KERNEL, as for the routes the kernel adds for an interface's own subnet.
  return by(prefix, {hop(device)}, metric, kMainTable, RTPROT_KERNEL);
}
Route typed(Type type, const char* prefix, const char* device, std::uint32_t table = kLocalTable) {
  // A null device leaves the route with no hops, as for unreachable and throw routes. The table
  // defaults to the local table.
  auto route = by(prefix, device ? std::vector<Hop>{hop(device)} : std::vector<Hop>{}, 0, table, RTPROT_KERNEL);
  route.type = type;
  return route;
}

Rule lookup(Family family, std::uint32_t priority, std::uint32_t table, Match selectors = Match::Always) {
  return {.family = family, .priority = priority, .selectors = selectors, .table = table};
}
std::vector<Rule> defaults(Family family) {
  // The kernel's standard rule set: local at 0, main at 32766, and table 253 at 32767.
  return {lookup(family, 0, kLocalTable), lookup(family, 32766, kMainTable), lookup(family, 32767, 253)};
}
std::vector<Rule> wg_rules(Family family) {
  auto rules = defaults(family);
  // A main lookup at 31800 with suppress_prefixlength 0 sets aside main's routes of length 0, so
  // only main's more specific routes can win there.
  auto suppress = lookup(family, 31800, kMainTable);
  suppress.suppress_prefixlength = 0;
  // An unmarked packet never carries mark 51820, so the selectors never match; `inverted` turns
  // that into a rule every unmarked packet takes, sending it to table 51820.
  auto unmarked = lookup(family, 31801, 51820, Match::Never);  // "not fwmark 51820"
  unmarked.inverted = true;
  return rules + std::vector<Rule>{suppress, unmarked};
}

// The host: a LAN 192.168.1.0/24 and 2001:db8:1::/64 on eth0 with its default routes; the
// tunnel vrovpn0 (10.8.0.2/24, fd00:8::2/64) to the server 203.0.113.10.
const auto kRules = defaults(Family::V4);
const auto kRules6 = defaults(Family::V6);
const auto kWgRules = wg_rules(Family::V4);
const auto kWgRules6 = wg_rules(Family::V6);
// The host's own routes: a metric-100 default through the LAN gateway, the LAN subnet, and the
// local and broadcast routes of the local table.
const std::vector<Route> kHost4{
    via("0.0.0.0/0", "eth0", "192.168.1.1", 100), subnet("192.168.1.0/24", "eth0", 100),
    typed(Type::Local, "127.0.0.0/8", "lo"), typed(Type::Local, "192.168.1.5/32", "eth0"),
    typed(Type::Broadcast, "192.168.1.255/32", "eth0")};
const std::vector<Route> kStatic4{via("10.20.0.0/16", "eth0", "192.168.1.254")};
const std::vector<Route> kTunnel4{subnet("10.8.0.0/24", "vrovpn0"), typed(Type::Local, "10.8.0.2/32", "vrovpn0")};
// The two /1 halves are more specific than the host's /0, so they take all of IPv4 into the
// tunnel. The server's /32 is more specific still and keeps the tunnel's own traffic on eth0.
const std::vector<Route> kDef1{via("0.0.0.0/1", "vrovpn0", "10.8.0.1"), via("128.0.0.0/1", "vrovpn0", "10.8.0.1"),
                               via("203.0.113.10/32", "eth0", "192.168.1.1")};
const std::vector<Route> kHost6{
    subnet("2001:db8:1::/64", "eth0", 256), subnet("fe80::/64", "eth0", 256), via("::/0", "eth0", "fe80::1", 1024),
    typed(Type::Local, "::1/128", "lo"), typed(Type::Local, "2001:db8:1::5/128", "eth0"),
    typed(Type::Multicast, "ff00::/8", "eth0")};
const std::vector<Route> kTunnel6{subnet("fd00:8::/64", "vrovpn0", 256)};
// WireGuard's table: IPv4's default through vrwg0, and IPv6 blocked by an unreachable default.
const std::vector<Route> kTable51820{dev("0.0.0.0/0", "vrwg0", 0, 51820)};
const std::vector<Route> kBlocked6{typed(Type::Unreachable, "::/0", nullptr, 51820)};

struct Case {
  const char* name;
  std::vector<Rule> rules;
  std::vector<Route> routes;
  Prefixes leaks4, leaks6;
  // Routes in this list are the host's own from before the connect. The same route here and in
  // `routes` does not count as a leak, while one that only appears afterwards does.
  std::vector<Route> before = kHost4 + kStatic4 + kHost6;  // the host's routes before the connect
  std::set<std::string> devices = {"vrovpn0"};
  std::set<std::uint32_t> tables = {};
};

TEST(HostRouting, JudgesWhatLeavesOutsideTheTunnel) {
  auto dns_rule = lookup(Family::V4, 100, 100, Match::Maybe);
  auto unreachable = lookup(Family::V4, 100, 0);
  unreachable.to = vr_test::cidr("198.51.100.0/24");
  unreachable.action = Rule::Action::Unreachable;
  const std::vector<Case> cases{
      {"def1 takes all of IPv4; the server's host route, the LAN and loopback stay outside", kRules,
       kHost4 + kTunnel4 + kDef1, {}, {}},
      {"no redirect-gateway: all but the tunnel's subnet and the LAN leaves by the host's default", kRules,
       kHost4 + kTunnel4, around("0.0.0.0/1", "10.8.0.0/24") + around("128.0.0.0/1", "192.168.1.0/24"), {}},
      {"a pushed net_gateway route 192.0.0.0/2 leaves by the LAN gateway", kRules,
       kHost4 + kTunnel4 + kDef1 + std::vector{via("192.0.0.0/2", "eth0", "192.168.1.1")},
       around("192.0.0.0/2", "192.168.1.0/24"), {}},
      {"a host route the tunnel added by the LAN gateway to another address than the server", kRules,
       kHost4 + kTunnel4 + kDef1 + std::vector{via("198.51.100.7/32", "eth0", "192.168.1.1")}, {"198.51.100.7/32"}, {}},
      {"the host's static route of before the connect still wins over def1", kRules,
       kHost4 + kStatic4 + kTunnel4 + kDef1, {}, {}},
      {"the same static route added after the connect is a leak", kRules, kHost4 + kStatic4 + kTunnel4 + kDef1,
       {"10.20.0.0/16"}, {}, kHost4},
      {"a multipath default with one hop outside", kRules,
       kHost4 + kTunnel4 +
           std::vector{by("0.0.0.0/1", {hop("vrovpn0", "10.8.0.1"), hop("eth0", "192.168.1.1")}),
                       via("128.0.0.0/1", "vrovpn0", "10.8.0.1")},
       around("0.0.0.0/1", "10.8.0.0/24"), {}},
      {"::/0 through the tunnel ties the host's default: either may carry it", kRules + kRules6,
       kHost4 + kTunnel4 + kDef1 + kTunnel6 + kHost6 + std::vector{dev("::/0", "vrovpn0", 1024)}, {},
       around("::/1", "2001:db8:1::/64") + around("8000::/1", "fd00:8::/64")},
      {"::/0 through the tunnel with a lower metric wins", kRules + kRules6,
       kHost4 + kTunnel4 + kDef1 + kTunnel6 + std::vector{dev("::/0", "vrovpn0", 1)} + kHost6, {}, {}},
      {"2000::/3 alone leaves NAT64 and the unique local range to the host's default", kRules + kRules6,
       kHost4 + kTunnel4 + kDef1 + kTunnel6 + kHost6 + std::vector{dev("2000::/3", "vrovpn0", 1024)}, {},
       Prefixes{"::/3", "4000::/2"} + around("8000::/1", "fd00:8::/64")},
      {"::/1 and 8000::/1 through the tunnel take all of IPv6", kRules + kRules6,
       kHost4 + kTunnel4 + kDef1 + kTunnel6 + kHost6 +
           std::vector{dev("::/1", "vrovpn0", 1024), dev("8000::/1", "vrovpn0", 1024)},
       {}, {}},
      {"WireGuard: rule 31800 lets only the specific routes of main win, 31801 sends the rest to 51820",
       kWgRules + kWgRules6, kHost4 + kStatic4 + kTable51820 + kHost6 + kBlocked6, {}, {},
       kHost4 + kStatic4 + kHost6, {"vrwg0"}},
      {"WireGuard without rule 31801: all but the LAN leaves",
       kRules + std::vector{kWgRules[3]} + kWgRules6, kHost4 + kTable51820 + kHost6 + kBlocked6,
       around("0.0.0.0/0", "192.168.1.0/24"), {}, kHost4 + kHost6, {"vrwg0"}},
      {"WireGuard with table 51820 flushed", kWgRules + kWgRules6, kHost4 + kHost6,
       around("0.0.0.0/0", "192.168.1.0/24"), around("::/0", "2001:db8:1::/64"), kHost4 + kHost6, {"vrwg0"}},
      {"a rule that the socket decides may catch host packets, so its table's routes count",
       kWgRules + std::vector{dns_rule},
       kHost4 + kTable51820 + std::vector{via("0.0.0.0/1", "eth0", "192.168.1.1", 0, 100)}, {"0.0.0.0/1"}, {},
       kHost4, {"vrwg0"}},
      {"a rule that never catches a host packet", kWgRules + std::vector{lookup(Family::V4, 100, 100, Match::Never)},
       kHost4 + kTable51820 + std::vector{via("0.0.0.0/0", "eth0", "192.168.1.1", 0, 100)}, {}, {}, kHost4, {"vrwg0"}},
      {"an unreachable rule and a throw route",
       kRules + std::vector{unreachable, lookup(Family::V4, 200, 51820)},
       kHost4 + std::vector{typed(Type::Throw, "192.168.1.0/24", nullptr, 51820), dev("0.0.0.0/0", "vrwg0", 0, 51820)},
       {}, {}, kHost4, {"vrwg0"}},
      {"IKEv2 with kernel IPsec: table 220's routes by the LAN carry the tunnel",
       kRules + std::vector{lookup(Family::V4, 220, 220)},
       kHost4 + std::vector{via("0.0.0.0/0", "eth0", "192.168.1.1", 0, 220)}, {}, {}, kHost4, {}, {220}},
      {"IKEv2 with table 220 flushed", kRules + std::vector{lookup(Family::V4, 220, 220)}, kHost4,
       around("0.0.0.0/0", "192.168.1.0/24"), {}, kHost4, {}, {220}},
  };
  // The transport address is the server the tunnel connects to.
  const Context base{.transport = {*vr_core::profile::IpAddr::parse("203.0.113.10")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const State state{c.rules, c.routes, {}};
    auto context = base;
    context.tunnel_devices = c.devices;
    context.tunnel_tables = c.tables;
    context.before = c.before;
    // Each row is judged on its own copy of the base context, with its tunnel devices, tunnel
    // tables and routes from before.
    const auto found = leaks(state, context);
    EXPECT_EQ(sorted(texts(found.ipv4)), sorted(c.leaks4));
    EXPECT_EQ(sorted(texts(found.ipv6)), sorted(c.leaks6));
  }
}

TEST(HostRouting, LeaksAreTheFewestPrefixesInAddressOrder) {
  const State state{kRules,
                    {via("10.0.0.0/8", "eth0", "192.168.1.1"), dev("0.0.0.0/1", "vrovpn0"),
                     dev("128.0.0.0/1", "vrovpn0"), via("192.0.0.0/2", "eth0", "192.168.1.1")},
                    {}};
  const auto found = leaks(state, {.tunnel_devices = {"vrovpn0"}});
  EXPECT_EQ(texts(found.ipv4), (Prefixes{"10.0.0.0/8", "192.0.0.0/2"}));
  // listed() joins prefixes with ", ". It names at most eight, then adds " and N more", so ten
  // copies show eight and "and 2 more".
  EXPECT_EQ(listed(found.ipv4), "10.0.0.0/8, 192.0.0.0/2");
  EXPECT_EQ(listed(std::vector<Cidr>(10, vr_test::cidr("10.0.0.0/8"))),
            "10.0.0.0/8, 10.0.0.0/8, 10.0.0.0/8, 10.0.0.0/8, 10.0.0.0/8, 10.0.0.0/8, 10.0.0.0/8, 10.0.0.0/8 and 2 more");
}

// The kernel's rules and routes, read: a LAN link with its default routes and a tunnel link
// with WireGuard's policy routes, then one change per row. Rows that say nothing leaks would
// leak if the change were read as something else.
struct KernelCase {
  const char* name;
  // Each command is one `ip` invocation as a word list, run in order before the state is read.
  std::vector<std::vector<std::string>> change;  // `ip` commands
  Prefixes leaks4, leaks6;
};

// All but the LAN and the tunnel's own subnet.
const Prefixes kAll4 = around("0.0.0.0/1", "10.8.0.0/24") + around("128.0.0.0/1", "192.168.1.0/24");
// All of IPv6 without the LAN's /64.
const Prefixes kAll6 = around("::/0", "2001:db8:1::/64");
// All but the LAN and 198.51.100.0/24 (which lies in 196.0.0.0/6, one of kAll4's).
const Prefixes kAllBut198 = [] {
  Prefixes out;
  for (const auto& p : kAll4) {
    if (p != "196.0.0.0/6") out.push_back(p);
  }
  return out + around("196.0.0.0/6", "198.51.100.0/24");
}();

// The host before any tunnel: a veth LAN link with both ends up, a tun link for the tunnel, and
// each family's default route through the LAN. nodad skips duplicate address detection on the IPv6
// address.
void set_up_host() {
  vr_test::real_ip({"link", "add", "vrlan0", "type", "veth", "peer", "name", "vrlan1"});
  vr_test::real_ip({"tuntap", "add", "dev", "vrtun0", "mode", "tun"});
  for (const auto* link : {"vrlan0", "vrlan1", "vrtun0"}) vr_test::real_ip({"link", "set", "dev", link, "up"});
  vr_test::real_ip({"addr", "add", "192.168.1.5/24", "dev", "vrlan0"});
  vr_test::real_ip({"-6", "addr", "add", "2001:db8:1::5/64", "dev", "vrlan0", "nodad"});
  vr_test::real_ip({"addr", "add", "10.8.0.2/24", "dev", "vrtun0"});
  vr_test::real_ip({"route", "add", "default", "via", "192.168.1.1", "dev", "vrlan0"});
  vr_test::real_ip({"-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", "vrlan0"});
}

void set_up_tunnel() {
  // WireGuard's table 51820: IPv4's default through vrtun0, and IPv6 blocked by an unreachable
  // default.
  vr_test::real_ip({"route", "add", "default", "dev", "vrtun0", "table", "51820"});
  vr_test::real_ip({"-6", "route", "add", "unreachable", "default", "table", "51820"});
  for (const auto* family : {"-4", "-6"}) {
    vr_test::real_ip({family, "rule", "add", "not", "fwmark", "51820", "table", "51820", "priority", "31801"});
    vr_test::real_ip({family, "rule", "add", "table", "main", "suppress_prefixlength", "0", "priority", "31800"});
  }
}

// Takes a row's change away again: its rules (by the priorities rows use), table 100, groups.
void undo() {
  for (const auto* family : {"-4", "-6"}) {
    std::string lines;
    for (const auto* priority : {"31000", "31001", "31500", "31900"}) {
      lines += std::string("rule del priority ") + priority + "\nrule del priority " + priority + "\n";
    }
    lines += "route flush table 100\nlink set dev vrlan0 group default\n";
    vr_test::write_file(vr_test::scratch() / "undo", lines);
    (void)vr_test::run_program({vr_test::kRealIp, family, "-force", "-batch", (vr_test::scratch() / "undo").string()});
  }
}

// Splits on whitespace, so a row's command can be written as one string.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

TEST(HostRouting, FollowsTheKernelsRuleLanguage) {
  if (!vr_test::in_sandbox()) return;
  set_up_host();
  // The state is read before the tunnel rules and table 51820 exist, so `before` holds only the
  // host's own routes.
  const auto before = vr_test::run_coro(read());
  ASSERT_TRUE(before) << before.error().chain();
  set_up_tunnel();
  // Row rules sit at 31000, ahead of the tunnel's 31800 and 31801, so they are looked at first.
  // For example, "goto 32766" skips both tunnel rules and lands on main's default rule, so main's
  // LAN default carries all of kAll4.
  const auto rule = [](const std::string& line) { return words("rule add priority 31000 " + line); };
  const auto rule6 = [](const std::string& line) { return words("-6 rule add priority 31000 " + line); };
  const auto route = [](const std::string& line) { return words("route add " + line); };
  std::vector<KernelCase> rows{
      {"the policy routes alone", {}, {}, {}},
      {"goto jumps to main's default", {rule("goto 32766")}, kAll4, {}},
      {"goto jumps to main's default, IPv6", {rule6("goto 32766")}, {}, kAll6},
      {"goto to a priority no rule has goes on", {rule("goto 31500")}, {}, {}},
      {"goto whose target came after it", {rule("goto 31500"), words("rule add priority 31500 table main")}, kAll4, {}},
      {"goto passes over the rules between", {rule("goto 31900"), words("rule add priority 31900 table main")}, kAll4,
       {}},
      {"nop goes on", {rule("nop")}, {}, {}},
      {"suppress_ifgroup sets aside main's routes by the LAN's group",
       {words("link set dev vrlan0 group 5"), rule("table main suppress_ifgroup 5")}, {}, {}},
      {"suppress_ifgroup of another group lets them stand",
       {words("link set dev vrlan0 group 5"), rule("table main suppress_ifgroup 6")}, kAll4, {}},
      {"a route of one tos only: the others take the next route",
       {route("172.16.0.0/12 tos 0x10 dev vrtun0 metric 1 table 100"),
        route("172.16.0.0/12 via 192.168.1.1 dev vrlan0 table 100"), rule("table 100")},
       {"172.16.0.0/12"}, {}},
      {"suppress_prefixlength never sets aside a blackhole route",
       {route("blackhole default table 100"), rule("table 100 suppress_prefixlength 0"),
        words("rule add priority 31001 table main")},
       {}, {}},
      {"nor an unreachable route",
       {route("unreachable default table 100"), rule("table 100 suppress_prefixlength 0"),
        words("rule add priority 31001 table main")},
       {}, {}},
      {"nor a prohibit route",
       {route("prohibit default table 100"), rule("table 100 suppress_prefixlength 0"),
        words("rule add priority 31001 table main")},
       {}, {}},
      {"but a unicast route it does", {route("default dev vrtun0 table 100"), rule("table 100 suppress_prefixlength 0"),
        words("rule add priority 31001 table main")},
       kAll4, {}},
      {"a throw route goes on to the next rule",
       {route("throw 172.16.0.0/12 table 100"), rule("table 100"),
        words("rule add priority 31001 to 172.16.0.0/12 table main")},
       {"172.16.0.0/12"}, {}},
      {"iif lo catches the host's packets", {rule("iif lo table main")}, kAll4, {}},
      {"iif of another link never", {rule("iif vrlan0 table main")}, {}, {}},
      {"oif may", {rule("oif vrlan0 table main")}, kAll4, {}},
      {"oif of a link that does not exist never", {rule("oif vrgone0 table main")}, {}, {}},
      {"uidrange may", {rule("uidrange 1000-2000 table main")}, kAll4, {}},
      {"ipproto and dport may", {rule("ipproto udp dport 53 table main")}, kAll4, {}},
      {"sport may", {rule("ipproto tcp sport 1000-2000 table main")}, kAll4, {}},
      {"a rule's tos may", {rule("tos 0x10 table main")}, kAll4, {}},
      {"a source may", {rule("from 192.168.1.5 table main")}, kAll4, {}},
      {"fwmark whose masked bits an unmarked packet lacks never", {rule("fwmark 0x100/0xff00 table main")}, {}, {}},
      {"fwmark 0 under a mask always", {rule("fwmark 0x0/0xff table main")}, kAll4, {}},
      {"not iif lo never", {rule("not iif lo table main")}, {}, {}},
      {"l3mdev without a VRF never", {rule("l3mdev")}, {}, {}},
      {"to a prefix", {rule("to 198.51.100.0/24 table main")}, {"198.51.100.0/24"}, {}},
      {"an unreachable rule before a leaking one",
       {rule("to 198.51.100.0/24 unreachable"), words("rule add priority 31001 table main")}, kAllBut198, {}},
  };
  // Only vrtun0 is a tunnel device, and the routes read before the tunnel was set up count as the
  // host's own.
  const Context context{.tunnel_devices = {"vrtun0"}, .before = before->routes};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& command : row.change) vr_test::real_ip(command);
    const auto now = vr_test::run_coro(read());
    ASSERT_TRUE(now) << now.error().chain();
    const auto found = leaks(*now, context);
    EXPECT_EQ(sorted(texts(found.ipv4)), sorted(row.leaks4));
    EXPECT_EQ(sorted(texts(found.ipv6)), sorted(row.leaks6));
    // Each row's change is taken away before the next, so rows do not see each other's rules,
    // table 100 routes or link group.
    undo();
  }
}

// What is read: the kinds of route and rule as the kernel holds them.
TEST(HostRouting, ReadsTheKernelsRoutesAndRules) {
  if (!vr_test::in_sandbox()) return;
  set_up_host();
  // vrtun1 is put in group 7, the group rule 100's suppress_ifgroup names.
  vr_test::real_ip({"tuntap", "add", "dev", "vrtun1", "mode", "tun"});
  vr_test::real_ip({"link", "set", "dev", "vrtun1", "up", "group", "7"});
  vr_test::real_ip(words("route add 10.9.0.0/16 tos 0x10 dev vrtun1 metric 7 table 100 proto static"));
  vr_test::real_ip(words("route add unreachable 10.10.0.0/16 table 100"));
  vr_test::real_ip(words("-6 addr add fd00:9::2/64 dev vrtun1 nodad"));
  vr_test::real_ip(
      words("-6 route add 2001:db8:9::/48 nexthop via 2001:db8:1::1 dev vrlan0 nexthop via fd00:9::1 dev vrtun1"));
  // The unmarked packet's mark 0 under mask 0x3 never equals 0x1, so the selectors read as
  // Match::Never, and "not" sets `inverted`.
  vr_test::real_ip(words("rule add priority 100 not to 10.0.0.0/8 fwmark 0x1/0x3 table 100 suppress_prefixlength 8 "
                         "suppress_ifgroup 7"));
  vr_test::real_ip(words("rule add priority 101 goto 32766"));
  vr_test::real_ip(words("rule add priority 102 ipproto udp dport 53 blackhole"));
  const auto state = vr_test::run_coro(read());
  ASSERT_TRUE(state) << state.error().chain();
  const auto has_route = [&](const Route& route) {
    return std::find(state->routes.begin(), state->routes.end(), route) != state->routes.end();
  };
  // The route's table, metric, tos and proto static must all be read back as given.
  auto tos = dev("10.9.0.0/16", "vrtun1", 7, 100);
  tos.proto = RTPROT_STATIC;
  tos.tos = 0x10;
  EXPECT_TRUE(has_route(tos));
  auto blocked = typed(Type::Unreachable, "10.10.0.0/16", nullptr, 100);
  // `ip route add` gives this route RTPROT_BOOT, not the RTPROT_KERNEL that typed() sets.
  blocked.proto = RTPROT_BOOT;
  EXPECT_TRUE(has_route(blocked));
  // Both nexthops must be read as hops of one route. `ip` gives an IPv6 route added without a
  // metric the metric 1024.
  EXPECT_TRUE(has_route(by("2001:db8:9::/48", {hop("vrlan0", "2001:db8:1::1"), hop("vrtun1", "fd00:9::1")}, 1024)));
  Rule marked{.priority = 100, .inverted = true, .to = vr_test::cidr("10.0.0.0/8"), .selectors = Match::Never,
              .table = 100, .suppress_prefixlength = 8, .suppress_ifgroup = 7};
  Rule jump{.priority = 101, .action = Rule::Action::Goto, .target = 32766};
  // The ipproto and dport selectors depend on the socket, so they read as Match::Maybe.
  Rule dns{.priority = 102, .selectors = Match::Maybe, .action = Rule::Action::Blackhole};
  for (const auto& rule : {marked, jump, dns}) {
    EXPECT_NE(std::find(state->rules.begin(), state->rules.end(), rule), state->rules.end()) << rule.priority;
  }
  const auto link = std::find_if(state->links.begin(), state->links.end(), [](const Link& l) { return l.name == "vrtun1"; });
  ASSERT_NE(link, state->links.end());
  // A tun link is read with resolves_neighbours false.
  EXPECT_EQ(*link, (Link{.name = "vrtun1", .group = 7, .resolves_neighbours = false}));
}

}  // namespace
}  // namespace vr_tunnel::linux::host_routing
