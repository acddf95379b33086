// Whether a child SA's remote traffic selectors, as charon lists them, carry all of IPv4.
#include "linux/ikev2_selectors.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vr_tunnel::linux::ikev2
