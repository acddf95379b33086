// Which route changes count as openvpn's beside its device, and their record.
#include "linux/openvpn_routes.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vr_tunnel::linux::openvpn_routes
