// Which route changes count as openvpn's beside its device, and their record.
#include "linux/openvpn_routes.hpp"

#include "coro.hpp"
#include "sandbox.hpp"
#include "wg_rig.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace vr_tunnel::linux::openvpn_routes {
namespace {

const Route kServer4{"-4", "10.99.0.1", "10.99.0.1", "vrtest0", ""};
const Route kServer6{"-6", "2001:db8::1", "fd7e::2", "vrtest0", "1024"};
const Route kDefault4{"-4", "default", "10.99.0.1", "vrtest0", ""};
const Route kDefault6{"-6", "default", "fd7e::2", "vrtest0", "1024"};

TEST(OpenvpnRoutes, OnlyHostAndDefaultRoutesWithAGatewayOffTheTunnelCount) {
  const std::string shown4 =
      "default via 10.99.0.1 dev vrtest0 \n"
      "default via 10.8.0.1 dev vrovpn0 \n"
      "default dev vrtest0 scope link metric 7 \n"
      "0.0.0.0/1 via 10.8.0.1 dev vrovpn0 \n"
      "10.8.0.0/24 dev vrovpn0 proto kernel scope link src 10.8.0.2 \n"
      "10.99.0.0/24 dev vrtest0 proto kernel scope link src 10.99.0.2 \n"
      "10.99.0.1 via 10.99.0.1 dev vrtest0 \n"
      "10.99.0.9 dev vrtest0 scope link \n"
      "10.88.0.7/32 via 10.8.0.1 dev vrovpn0 \n"
      "192.0.2.0/25 via 10.99.0.1 dev vrtest0 \n"
      "unreachable 10.1.2.3 \n";
  EXPECT_EQ(parse("-4", shown4, "vrovpn0"), (Routes{kDefault4, kServer4}));
  const std::string shown6 =
      "2001:db8::1 via fd7e::2 dev vrtest0 metric 1024 pref medium\n"
      "2001:db8::2/128 via fd7e::2 dev vrtest0 proto static metric 5 linkdown pref medium\n"
      "2001:db8::/64 via fd7e::2 dev vrtest0 metric 1024 pref medium\n"
      "fe80::/64 dev vrtest0 proto kernel metric 256 pref medium\n"
      "default via fd7e::2 dev vrtest0 metric 1024 pref medium\n";
  EXPECT_EQ(parse("-6", shown6, "vrovpn0"),
            (Routes{kServer6, {"-6", "2001:db8::2", "fd7e::2", "vrtest0", "5"}, kDefault6}));
  // A /32 is a host route only for IPv4.
  EXPECT_TRUE(parse("-6", "2001:db8::1/32 via fd7e::2 dev vrtest0\n", "vrovpn0").empty());
}

TEST(OpenvpnRoutes, WhatStoodBeforeIsNeverOpenvpns) {
  const Route host{"-4", "192.0.2.7", "10.99.0.1", "vrtest0", ""};
  EXPECT_EQ(added({host}, {host, kServer4, kServer6}), (Routes{kServer4, kServer6}));
  EXPECT_TRUE(added({kServer4}, {kServer4}).empty());
  // The same destination by another gateway is another route.
  const Route elsewhere{"-4", "10.99.0.1", "10.99.0.254", "vrtest0", ""};
  EXPECT_EQ(added({elsewhere}, {elsewhere, kServer4}), (Routes{kServer4}));
  // A default route that appeared is not a host route of openvpn's.
  EXPECT_TRUE(added({}, {kDefault4}).empty());
}

// Without def1, openvpn takes the host's default route away; a host route that went is not a
// default route to put back.
TEST(OpenvpnRoutes, ReplacedAreTheDefaultRoutesThatWent) {
  EXPECT_EQ(replaced({kDefault4, kServer4, kDefault6}, {kServer4, kDefault6}), (Routes{kDefault4}));
  EXPECT_EQ(replaced({kDefault4, kDefault6}, {}), (Routes{kDefault4, kDefault6}));
  EXPECT_TRUE(replaced({kDefault4, kServer4}, {kDefault4}).empty());
  // The same default by another gateway is another route: the host's went all the same.
  const Route elsewhere{"-4", "default", "10.99.0.254", "vrtest0", ""};
  EXPECT_EQ(replaced({kDefault4}, {elsewhere}), (Routes{kDefault4}));
}

TEST(OpenvpnRoutes, TheRecordReadsBackAndDeletesOrAddsExactly) {
  const Routes routes{kServer4, kServer6, kDefault4, kDefault6};
  EXPECT_EQ(to_text(routes),
            "-4 10.99.0.1 via 10.99.0.1 dev vrtest0\n-6 2001:db8::1 via fd7e::2 dev vrtest0 metric 1024\n"
            "-4 default via 10.99.0.1 dev vrtest0\n-6 default via fd7e::2 dev vrtest0 metric 1024\n");
  EXPECT_EQ(from_text(to_text(routes)), routes);
  EXPECT_EQ(from_text("garbage\n-5 10.0.0.1 via 10.0.0.2 dev x\n-4 10.0.0.0/8 via 10.0.0.2 dev x\n" + to_text(routes)),
            routes);
  EXPECT_EQ(kServer4.delete_args(),
            (std::vector<std::string>{"-4", "route", "del", "10.99.0.1", "via", "10.99.0.1", "dev", "vrtest0"}));
  EXPECT_EQ(kServer6.delete_args(), (std::vector<std::string>{"-6", "route", "del", "2001:db8::1", "via", "fd7e::2",
                                                              "dev", "vrtest0", "metric", "1024"}));
  EXPECT_EQ(kDefault4.add_args(),
            (std::vector<std::string>{"-4", "route", "add", "default", "via", "10.99.0.1", "dev", "vrtest0"}));
  EXPECT_EQ(kDefault6.add_args(), (std::vector<std::string>{"-6", "route", "add", "default", "via", "fd7e::2", "dev",
                                                            "vrtest0", "metric", "1024"}));
}

// Routes do not outlive a reboot: a record of an earlier boot, or one without its boot line,
// names routes that went with it and must not be put back over the host's new ones.
TEST(OpenvpnRoutes, OnlyARecordOfThisBootIsActedOn) {
  const Routes routes{kServer4, kDefault4};
  const std::string boot = "5e0a6f3c-1b2d-4c8e-9f10-3a4b5c6d7e8f";
  EXPECT_EQ(to_record(routes, boot), "boot " + boot + "\n" + to_text(routes));
  struct Case {
    std::string text;
    Routes expected;
  };
  const Case cases[] = {
      {to_record(routes, boot), routes},
      {to_record(routes, "0d1e2f30-4152-6374-8596-a7b8c9dae0f1"), {}},
      {to_text(routes), {}},
      {"boot " + boot, {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(from_record(c.text, boot), c.expected) << c.text;
  EXPECT_EQ(this_boot().size(), 36u) << this_boot();
}

// The way to a server beyond the outside link after the outside network changed, judged and
// put back against the kernel: a "vrovpn0" holding 0.0.0.0/1 and 128.0.0.0/1, and the outside
// link "vrtest0" on 10.98.0.2/24. Only a server whose packets would go into the tunnel (or
// nowhere) gets a host route, by the outside default of lowest metric, else by a replaced
// default whose gateway its link reaches; with neither it is stranded.
TEST(OpenvpnRoutes, TheWayToTheServerGoesByTheOutsideGatewayOfNow) {
  if (!vr_test::in_sandbox()) return;
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return vr_test::skip("no /dev/net/tun");
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> set_up;  // ip arguments, before the look
    std::string server;
    Routes replaced;
    Routes added;
    bool stranded;
  };
  const Route by_first{"-4", "10.99.0.1", "10.98.0.1", "vrtest0", ""};
  const Case cases[] = {
      {"by the default route", {{"route", "add", "default", "via", "10.98.0.1", "dev", "vrtest0"}}, "10.99.0.1", {},
       {by_first}, false},
      {"by the default of lowest metric",
       {{"route", "add", "default", "via", "10.98.0.3", "dev", "vrtest0", "metric", "200"},
        {"route", "add", "default", "via", "10.98.0.1", "dev", "vrtest0", "metric", "100"}},
       "10.99.0.1", {}, {by_first}, false},
      {"over a stale route into the tunnel",
       {{"route", "add", "default", "via", "10.98.0.1", "dev", "vrtest0"}, {"route", "add", "10.99.0.1", "dev", "vrovpn0"}},
       "10.99.0.1", {}, {by_first}, false},
      {"by the replaced default", {}, "10.99.0.1", {{"-4", "default", "10.98.0.1", "vrtest0", ""}}, {by_first}, false},
      {"not by a replaced default out of reach", {}, "10.99.0.1", {{"-4", "default", "10.97.0.1", "vrtest0", ""}}, {},
       true},
      {"without any default", {}, "10.99.0.1", {}, {}, true},
      {"a server on the outside link's own subnet", {}, "10.98.0.1", {}, {}, false},
  };
  vr_test::FarEnd far("rnw", "vrtest0", "10.98.0.2/24", "vrtest1", "10.98.0.1/24");
  vr_test::real_ip({"tuntap", "add", "vrovpn0", "mode", "tun"});
  vr_test::real_ip({"addr", "add", "10.8.0.2/24", "dev", "vrovpn0"});
  vr_test::real_ip({"link", "set", "vrovpn0", "up"});
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) vr_test::real_ip({"route", "add", half, "dev", "vrovpn0"});
  const auto route_get = [](const std::string& server) {
    return vr_test::rig::sh_out("/sbin/ip -4 route get " + server);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& args : c.set_up) vr_test::real_ip(args);
    const auto server = *vr_core::profile::IpAddr::parse(c.server);
    const auto renewed = vr_test::run_coro(renew_server_routes({server}, "vrovpn0", c.replaced));
    EXPECT_EQ(renewed.added, c.added);
    EXPECT_EQ(renewed.stranded.size(), c.stranded ? 1u : 0u);
    if (!c.stranded) {
      EXPECT_EQ(route_get(c.server).find("dev vrovpn0"), std::string::npos) << route_get(c.server);
    }
    // Once put back, the way stands: a second look changes nothing.
    EXPECT_TRUE(vr_test::run_coro(renew_server_routes({server}, "vrovpn0", c.replaced)).added.empty());
    for (const auto& route : renewed.added) vr_test::real_ip(route.delete_args());
    (void)vr_test::rig::sh("/sbin/ip -4 route del 10.99.0.1");
    (void)vr_test::rig::sh("/sbin/ip -4 route del default; /sbin/ip -4 route del default");
  }
}

}  // namespace
}  // namespace vr_tunnel::linux::openvpn_routes
