// What the tunnel's device holds: how its routes are read, and how they and its addresses are put back.
#include "linux/tunnel_routes.hpp"

#include <gtest/gtest.h>

#include "coro.hpp"
#include "log_capture.hpp"
#include "sandbox.hpp"

namespace vr_tunnel::linux::tunnel_routes {
namespace {

Route route(std::string family, const char* destination, std::string via = {}, std::string metric = {}) {
  return {std::move(family), *vr_core::profile::Cidr::from_str(destination), std::move(via), std::move(metric)};
}

TEST(TunnelRoutes, ReadsWhatIpShowsButTheLinkLocalRoute) {
  const std::string shown4 =
      "0.0.0.0/1 via 10.8.0.1 \n"
      "10.8.0.0/24 proto kernel scope link src 10.8.0.2 linkdown \n"
      "128.0.0.0/1 via 10.8.0.1 metric 5 \n"
      "default via 10.8.0.1 \n"
      "unreachable 10.1.2.3 \n"
      "\n";
  EXPECT_EQ(parse("-4", shown4), (Routes{route("-4", "0.0.0.0/1", "10.8.0.1"), route("-4", "10.8.0.0/24"),
                                         route("-4", "128.0.0.0/1", "10.8.0.1", "5"),
                                         route("-4", "0.0.0.0/0", "10.8.0.1")}));
  const std::string shown6 =
      "2606:4700:4700::1111 metric 1024 pref medium\n"
      "fd08::/64 proto kernel metric 256 pref medium\n"
      "fe80::/64 proto kernel metric 256 pref medium\n"
      "default via fd08::1 metric 1024 pref medium\n";
  EXPECT_EQ(parse("-6", shown6), (Routes{route("-6", "2606:4700:4700::1111/128", "", "1024"),
                                         route("-6", "fd08::/64", "", "256"), route("-6", "::/0", "fd08::1", "1024")}));
  // An address of the other family is no route of this one.
  EXPECT_TRUE(parse("-6", "10.8.0.0/24 proto kernel\n").empty());
}

TEST(TunnelRoutes, MissingAreTheWantedThatDoNotStandAsTheyWere) {
  const auto low = route("-4", "0.0.0.0/1", "10.8.0.1"), high = route("-4", "128.0.0.0/1", "10.8.0.1");
  const auto host6 = route("-6", "2606:4700:4700::1111/128", "", "1024");
  EXPECT_EQ(missing({low, high, host6}, {high}), (Routes{low, host6}));
  EXPECT_TRUE(missing({low, high}, {high, low, host6}).empty());
  // By another gateway or with another metric it is another route.
  EXPECT_EQ(missing({low}, {route("-4", "0.0.0.0/1", "10.8.0.9")}), (Routes{low}));
  EXPECT_EQ(missing({host6}, {route("-6", "2606:4700:4700::1111/128", "", "5")}), (Routes{host6}));
}

TEST(TunnelRoutes, PutBackThroughTheDevice) {
  EXPECT_EQ(route("-4", "0.0.0.0/1", "10.8.0.1").add_args("vrovpn0"),
            (std::vector<std::string>{"-4", "route", "add", "0.0.0.0/1", "via", "10.8.0.1", "dev", "vrovpn0"}));
  EXPECT_EQ(route("-6", "2606:4700:4700::1111/128", "", "1024").add_args("vrovpn0"),
            (std::vector<std::string>{"-6", "route", "add", "2606:4700:4700::1111/128", "dev", "vrovpn0", "metric",
                                      "1024"}));
}

// A tun device as openvpn leaves it: an address of each family, the def1 pair, one IPv6 route.
void add_tunnel_device() {
  vr_test::real_ip({"tuntap", "add", "dev", "vrtun0", "mode", "tun"});
  vr_test::real_ip({"addr", "add", "10.8.0.2/24", "dev", "vrtun0"});
  vr_test::real_ip({"-6", "addr", "add", "fd08::1000/64", "dev", "vrtun0", "nodad"});
  vr_test::real_ip({"link", "set", "dev", "vrtun0", "up"});
  vr_test::real_ip({"route", "add", "0.0.0.0/1", "via", "10.8.0.1", "dev", "vrtun0"});
  vr_test::real_ip({"route", "add", "128.0.0.0/1", "via", "10.8.0.1", "dev", "vrtun0"});
  vr_test::real_ip({"-6", "route", "add", "2606:4700:4700::1111/128", "dev", "vrtun0"});
}

std::vector<std::string> changes() {
  std::vector<std::string> out;
  for (const auto& call : vr_test::ip_calls())
    if (call.find(" show ") == std::string::npos) out.push_back(call);
  return out;
}

TEST(TunnelRoutes, RestoreSetsTheLinkUpThenPutsBackWhatIsMissing) {
  if (!vr_test::in_sandbox()) return;
  add_tunnel_device();
  const auto wanted = vr_test::run_coro(snapshot("vrtun0"));
  ASSERT_EQ(wanted.routes.size(), 5u) << ::testing::PrintToString(vr_test::ip_calls());
  EXPECT_EQ(wanted.addresses, (std::vector<vr_core::profile::Cidr>{*vr_core::profile::Cidr::from_str("10.8.0.2/24"),
                                                                   *vr_core::profile::Cidr::from_str("fd08::1000/64")}));
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> done;  // to the device first
    std::vector<std::string> put_back;
  };
  const std::string up = "link set dev vrtun0 up";
  // Down takes every route and the IPv6 address, whose network route comes back with it. Routes on
  // the link go first, those by a gateway after them.
  const std::vector<std::string> after_down{
      "addr add fd08::1000/64 dev vrtun0 nodad", "-6 route add 2606:4700:4700::1111/128 dev vrtun0 metric 1024",
      "-4 route add 0.0.0.0/1 via 10.8.0.1 dev vrtun0", "-4 route add 128.0.0.0/1 via 10.8.0.1 dev vrtun0"};
  std::vector<std::string> set_down{up};
  set_down.insert(set_down.end(), after_down.begin(), after_down.end());
  const Case cases[] = {
      {"nothing", {}, {}},
      {"a route deleted", {{"route", "del", "128.0.0.0/1"}}, {"-4 route add 128.0.0.0/1 via 10.8.0.1 dev vrtun0"}},
      {"bounced", {{"link", "set", "dev", "vrtun0", "down"}, {"link", "set", "dev", "vrtun0", "up"}}, after_down},
      {"set down", {{"link", "set", "dev", "vrtun0", "down"}}, set_down},
  };
  for (const auto& c : cases) {
    for (const auto& args : c.done) vr_test::real_ip(args);
    vr_test::clear_ip_calls();
    vr_test::LogCapture log;
    const auto restored = vr_test::run_coro(restore("vrtun0", wanted));
    EXPECT_TRUE(restored) << c.what << ": " << restored.error().chain();
    EXPECT_EQ(changes(), c.put_back) << c.what;
    EXPECT_EQ(log.lines().size(), c.put_back.empty() ? 0u : 1u) << c.what;
    EXPECT_EQ(vr_test::run_coro(snapshot("vrtun0")), wanted) << c.what;
  }
  vr_test::real_ip({"link", "del", "dev", "vrtun0"});
  const auto gone = vr_test::run_coro(restore("vrtun0", wanted));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "vrtun0 is gone");
}

// The host's routing as rtnetlink reads it holds the device's routes as `ip` lists them, family by
// family; a route gone, by another gateway, or looked for by another device is not held.
TEST(TunnelRoutes, HoldsTellsFromTheHostsRoutingWhetherEveryRouteStands) {
  if (!vr_test::in_sandbox()) return;
  add_tunnel_device();
  const auto wanted = vr_test::run_coro(snapshot("vrtun0"));
  const auto host = [] {
    auto state = vr_test::run_coro(host_routing::read());
    EXPECT_TRUE(state) << state.error().chain();
    return state ? std::move(*state) : host_routing::State{};
  };
  EXPECT_TRUE(holds(host(), "vrtun0", wanted.routes, "-4"));
  EXPECT_TRUE(holds(host(), "vrtun0", wanted.routes, "-6"));
  EXPECT_FALSE(holds(host(), "vrother0", wanted.routes, "-4"));
  vr_test::real_ip({"route", "del", "128.0.0.0/1"});
  EXPECT_FALSE(holds(host(), "vrtun0", wanted.routes, "-4"));
  EXPECT_TRUE(holds(host(), "vrtun0", wanted.routes, "-6"));
  vr_test::real_ip({"route", "add", "128.0.0.0/1", "via", "10.8.0.3", "dev", "vrtun0"});
  EXPECT_FALSE(holds(host(), "vrtun0", wanted.routes, "-4"));
  vr_test::real_ip({"-6", "route", "del", "2606:4700:4700::1111/128", "dev", "vrtun0"});
  EXPECT_FALSE(holds(host(), "vrtun0", wanted.routes, "-6"));
}

// A route of the tunnel whose place (destination and metric) a route of the host's own link holds
// is left out: the host's stays as it was, byte for byte.
TEST(TunnelRoutes, RestoreNeverTakesTheHostsPlace) {
  if (!vr_test::in_sandbox()) return;
  vr_test::real_ip({"tuntap", "add", "dev", "vrhost0", "mode", "tun"});
  vr_test::real_ip({"-6", "addr", "add", "2001:db8:1::5/64", "dev", "vrhost0", "nodad"});
  vr_test::real_ip({"link", "set", "dev", "vrhost0", "up"});
  add_tunnel_device();
  vr_test::real_ip({"-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", "vrhost0", "metric", "1024"});
  // As openvpn adds its ::/0 beside the host's: after it, so the host's stays the kernel's choice.
  vr_test::real_ip({"-6", "route", "append", "default", "dev", "vrtun0", "metric", "1024"});
  const auto wanted = vr_test::run_coro(snapshot("vrtun0"));
  ASSERT_EQ(wanted.routes.size(), 6u) << ::testing::PrintToString(wanted.routes);
  vr_test::real_ip({"link", "set", "dev", "vrtun0", "down"});
  vr_test::real_ip({"link", "set", "dev", "vrtun0", "up"});
  const auto host_routes = [] {
    return vr_test::run_program({vr_test::kRealIp, "-6", "route", "show", "table", "main", "dev", "vrhost0"}).out;
  };
  const auto before = host_routes();
  vr_test::clear_ip_calls();
  const auto restored = vr_test::run_coro(restore("vrtun0", wanted));
  EXPECT_TRUE(restored) << restored.error().chain();
  for (const auto& call : changes()) EXPECT_EQ(call.find("default"), std::string::npos) << call;
  EXPECT_EQ(host_routes(), before);
  auto now = vr_test::run_coro(snapshot("vrtun0"));
  EXPECT_EQ(missing(wanted.routes, now.routes), (Routes{route("-6", "::/0", "", "1024")}));
}

}  // namespace
}  // namespace vr_tunnel::linux::tunnel_routes
