// Whether a child SA's traffic selectors, as charon lists them, carry all of IPv4 (the remote
// ones) and every protocol and port of the client's own virtual address (the local ones).
#include "linux/ikev2_selectors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vr_tunnel::linux::ikev2 {
namespace {

TEST(Ikev2Selectors, OnlyTheWholeOfIpv4Counts) {
  struct Case {
    std::vector<std::string> selectors;
    bool covers;
  };
  const Case cases[] = {
      {{"0.0.0.0/0", "::/0"}, true},
      {{"0.0.0.0/0"}, true},
      {{"128.0.0.0/1", "0.0.0.0/1"}, true},
      {{"0.0.0.0..127.255.255.255", "128.0.0.0/2", "192.0.0.0..255.255.255.255"}, true},
      {{"0.0.0.0/1", "64.0.0.0/2", "100.0.0.0/8", "128.0.0.0/1"}, true},  // overlapping
      {{"0.0.0.1/0"}, true},  // host bits charon would not print, ignored all the same
      {{"10.124.0.0/24"}, false},
      {{"10.124.0.0/24", "::/0"}, false},
      {{"::/0"}, false},
      {{}, false},
      {{"0.0.0.0/1"}, false},
      {{"0.0.0.0/1", "128.0.0.0/2", "192.0.0.0/3", "224.0.0.0/4", "240.0.0.0/5", "248.0.0.0/6", "252.0.0.0/7",
        "254.0.0.0/8", "255.0.0.0/9"},
       false},
      {{"0.0.0.0..255.255.255.254"}, false},
      {{"0.0.0.0..127.255.255.255", "128.0.0.1..255.255.255.255"}, false},  // one address short
      {{"0.0.0.0/0[udp/53]"}, false},
      {{"0.0.0.0/0[tcp]", "0.0.0.0/0[udp]"}, false},
      {{"dynamic"}, false},
      {{"0.0.0.0/33"}, false},
      {{"255.255.255.255..0.0.0.0"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& s : c.selectors) shown += s + " ";
    EXPECT_EQ(covers_all_ipv4(c.selectors), c.covers) << shown;
  }
}

TEST(Ikev2Selectors, TheClientsOwnAddressMustPassWithEveryProtocolAndPort) {
  struct Case {
    std::vector<std::string> selectors;
    std::string address;
    bool covers;
  };
  const Case cases[] = {
      {{"10.123.0.1/32"}, "10.123.0.1", true},
      {{"10.123.0.1/32", "fd00:123::1/128"}, "fd00:123::1", true},
      {{"0.0.0.0/0"}, "10.123.0.1", true},
      {{"10.123.0.0..10.123.0.9"}, "10.123.0.9", true},
      {{"fd00:123::/120"}, "fd00:123::ff", true},
      {{"10.123.0.1/32[tcp]"}, "10.123.0.1", false},  // the server's "dynamic[tcp]"
      {{"10.123.0.1/32[tcp]", "10.123.0.1/32[udp]"}, "10.123.0.1", false},
      {{"10.123.0.2/32"}, "10.123.0.1", false},
      {{"10.123.0.0..10.123.0.9"}, "10.123.0.10", false},
      {{"fd00:123::/121"}, "fd00:123::80", false},
      {{"::/0"}, "10.123.0.1", false},  // the other family
      {{"0.0.0.0/0"}, "fd00:123::1", false},
      {{"10.123.0.1/33"}, "10.123.0.1", false},
      {{"dynamic"}, "10.123.0.1", false},
      {{}, "10.123.0.1", false},
      {{"0.0.0.0/0"}, "not an address", false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& s : c.selectors) shown += s + " ";
    EXPECT_EQ(covers_address(c.selectors, c.address), c.covers) << shown << "for " << c.address;
  }
}

// A pushed DNS server under kernel IPsec: inside only when the policies carry all its traffic
// and it is not one of the IKE server's own addresses.
TEST(Ikev2Selectors, ADnsServerOutsideThePoliciesOrOnTheServerIsOutside) {
  using vr_core::profile::IpAddr;
  const std::vector<IpAddr> ike_server = {*IpAddr::parse("198.51.100.7"), *IpAddr::parse("203.0.113.9")};
  struct Case {
    const char* server;
    std::vector<std::string> remote_ts;
    std::optional<std::string> outside;
  };
  const Case cases[] = {
      {"10.64.0.1", {"0.0.0.0/0", "::/0"}, std::nullopt},
      {"10.64.0.1", {"0.0.0.0/1", "128.0.0.0/1"}, std::nullopt},
      {"fd00::53", {"0.0.0.0/0", "::/0"}, std::nullopt},
      {"198.51.100.7", {"0.0.0.0/0", "::/0"}, "is the IKE server's own address, outside the tunnel"},
      {"203.0.113.9", {"0.0.0.0/0"}, "is the IKE server's own address, outside the tunnel"},
      {"192.168.1.1", {"10.0.0.0/8", "::/0"}, "is not carried by the traffic selectors [10.0.0.0/8, ::/0]"},
      {"10.64.0.1", {"0.0.0.0/0[udp/53]"}, "is not carried by the traffic selectors [0.0.0.0/0[udp/53]]"},
      {"fd00::53", {"0.0.0.0/0"}, "is not carried by the traffic selectors [0.0.0.0/0]"},
      {"10.64.0.1", {}, "is not carried by the traffic selectors []"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outside_policies(*IpAddr::parse(c.server), ike_server, c.remote_ts), c.outside) << c.server;
  }
}

}  // namespace
}  // namespace vr_tunnel::linux::ikev2
