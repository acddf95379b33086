// The DNS servers a tunnel gives the host: only those the kernel sends through the tunnel, as
// it routes in the sandbox (a TUN link taking all of IPv4 beside a local network's link), and
// the public resolvers when none is left.
#include "linux/dns_choice.hpp"

#include "coro.hpp"
#include "dns_support.hpp"
#include "log_capture.hpp"
#include "sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vr_tunnel::linux::dns_choice {
namespace {

using ::testing::ElementsAreArray;
using vr_test::dns::servers;
using dns::Servers;

TEST(DnsRouteLink, TheLinkNamedAfterDev) {
  const struct {
    const char* output;
    std::optional<std::string> link;
  } rows[] = {
      {"10.8.0.1 dev vrovpn0 src 10.8.0.2 uid 0 \n    cache \n", "vrovpn0"},
      {"1.1.1.1 via 10.8.0.1 dev vrovpn0 table 51820 src 10.8.0.2 uid 0 \n    cache \n", "vrovpn0"},
      {"local 10.8.0.2 dev lo table local src 10.8.0.2 uid 0 \n    cache <local> \n", "lo"},
      {"2001:db8::53 from :: dev vrwg0 table 51820 src fd00:77::2 metric 1024 pref medium\n", "vrwg0"},
      {"unreachable 2001:db8::53 table 51820 uid 0\n", std::nullopt},
      {"10.0.0.1 dev", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(route_link(row.output), row.link) << row.output;
}

// The tunnel "vrtun0" takes all of IPv4 by two halves, as openvpn's def1 does; the local network
// 192.168.77.0/24 lies on the veth "vrlan0"; IPv6 has no route at all.
TEST(DnsChoice, OnlyServersTheTunnelCarriesOrThePublicResolvers) {
  if (!vr_test::in_sandbox()) return;
  vr_test::FarEnd lan("lan", "vrlan0", "192.168.77.1/24", "v1", "192.168.77.2/24");
  vr_test::real_ip({"tuntap", "add", "vrtun0", "mode", "tun"});
  vr_test::real_ip({"addr", "add", "10.8.0.2/24", "dev", "vrtun0"});
  vr_test::real_ip({"link", "set", "vrtun0", "up"});
  vr_test::real_ip({"route", "add", "0.0.0.0/1", "dev", "vrtun0"});
  vr_test::real_ip({"route", "add", "128.0.0.0/1", "dev", "vrtun0"});
  vr_test::real_ip({"-6", "route", "flush", "table", "main"});
  const std::vector<std::string> fallback = {
      "WARN t: no DNS server left; using public resolvers through the tunnel"};
  const struct {
    const char* name;
    Servers given;
    Servers kept;
    std::vector<std::string> log;
  } rows[] = {
      {"none given", {}, servers({"1.1.1.1", "8.8.8.8"}),
       {"WARN t: no DNS server given; using public resolvers through the tunnel"}},
      {"the tunnel's own, repeats dropped", servers({"10.8.0.1", "9.9.9.9", "10.8.0.1"}),
       servers({"10.8.0.1", "9.9.9.9"}), {}},
      {"one on the local network beside one in the tunnel", servers({"192.168.77.53", "10.8.0.1"}),
       servers({"10.8.0.1"}), {"WARN t: DNS server 192.168.77.53 is reached by vrlan0, not the tunnel; left out"}},
      {"only the local network's, the host's own and one without a route",
       servers({"192.168.77.2", "10.8.0.2", "2001:db8::53"}), servers({"1.1.1.1", "8.8.8.8"}),
       {"WARN t: DNS server 192.168.77.2 is reached by vrlan0, not the tunnel; left out",
        "WARN t: DNS server 10.8.0.2 is reached by lo, not the tunnel; left out",
        "WARN t: DNS server 2001:db8::53 has no route (ip route get 2001:db8::53: RTNETLINK answers: Network is "
        "unreachable); left out",
        fallback.front()}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    vr_test::LogCapture log;
    EXPECT_EQ(vr_test::run_coro(through_tunnel("t", "vrtun0", row.given)), row.kept);
    EXPECT_THAT(log.lines(), ElementsAreArray(row.log));
  }
}

// A tunnel judged by other means than its link (kernel IPsec's policies): the judge's reason
// names the server left out.
TEST(DnsChoice, AJudgesReasonNamesTheServerLeftOut) {
  const Judge judge = [](const vr_core::profile::IpAddr& server) -> boost::asio::awaitable<std::optional<std::string>> {
    if (server.to_string() == "192.0.2.1") co_return std::string("is the IKE server's own address");
    co_return std::nullopt;
  };
  vr_test::LogCapture log;
  EXPECT_EQ(vr_test::run_coro(through_tunnel("t", judge, servers({"192.0.2.1", "10.8.0.1"}))), servers({"10.8.0.1"}));
  EXPECT_THAT(log.lines(),
              ElementsAreArray({"WARN t: DNS server 192.0.2.1 is the IKE server's own address; left out"}));
}

}  // namespace
}  // namespace vr_tunnel::linux::dns_choice
