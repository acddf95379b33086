// Nameserver lists read from resolv.conf text, and the IPv4-only list IKEv2 hands to the host.
#include "resolv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vr_tunnel::resolv {
namespace {

std::vector<std::string> texts(const std::vector<IpAddr>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

std::vector<IpAddr> addrs(const std::vector<std::string>& list) {
  std::vector<IpAddr> out;
  // Dereferences each parse result without checking it, so every string in the rows below must
  // parse as an address.
  for (const auto& t : list) out.push_back(*IpAddr::parse(t));
  return out;
}

struct Case {
  const char* what;
  std::string text;
  std::vector<std::string> servers;
};

TEST(ParseNameservers, Table) {
  const std::vector<Case> cases = {
      {"repeats keep the first place",
       "nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.1\n", {"10.0.0.1", "10.0.0.2"}},
      {"leading blanks and tabs", "  \tnameserver 10.0.0.1\n", {"10.0.0.1"}},
      {"Windows line endings", "nameserver 10.0.0.1\r\nnameserver 10.0.0.2\r\n",
       {"10.0.0.1", "10.0.0.2"}},
      {"Unicode blanks around the line", "\u00a0nameserver 10.0.0.1\u2003\n", {"10.0.0.1"}},
      {"Unicode blank between keyword and address", "nameserver\u3000" "10.0.0.1\n", {"10.0.0.1"}},
      {"last line without line feed", "search x\nnameserver 10.0.0.3", {"10.0.0.3"}},
      {"number sign comment", "# nameserver 10.0.0.1\n", {}},
      {"semicolon comment", "; nameserver 10.0.0.1\n", {}},
      {"comment after a blank", "nameserver 10.0.0.1 # pushed\n", {"10.0.0.1"}},
      {"comment glued to the address", "nameserver 10.0.0.1#x\n", {}},
      {"no separator needed", "nameserver10.0.0.1\n", {"10.0.0.1"}},
      {"longer keyword", "nameservers 10.0.0.1\n", {}},
      {"upper case", "Nameserver 10.0.0.1\n", {}},
      {"leading zero", "nameserver 10.0.0.01\n", {}},
      {"zone index", "nameserver fe80::1%eth0\n", {}},
      {"prefix length", "nameserver 10.0.0.1/32\n", {}},
      {"IPv6", "nameserver 2001:db8::53\n", {"2001:db8::53"}},
      {"IPv6 with IPv4 tail", "nameserver ::ffff:10.0.0.1\n", {"::ffff:10.0.0.1"}},
      {"IPv4 and its mapped form differ", "nameserver 10.0.0.1\nnameserver ::ffff:10.0.0.1\n",
       {"10.0.0.1", "::ffff:10.0.0.1"}},
      {"keyword alone", "nameserver\nnameserver   \n", {}},
      {"empty text", "", {}},
      {"no nameserver lines", "search example.com\noptions ndots:2\n", {}},
      {"other lines between", "domain x\nnameserver 10.0.0.9\noptions edns0\n", {"10.0.0.9"}},
  };
  for (const auto& c : cases) {
    // c.what names the failing row, because this one TEST covers every case.
    EXPECT_EQ(texts(parse_nameservers(c.text)), c.servers) << c.what;
  }
}

TEST(Ipv4OrFallback, Table) {
  const std::vector<std::string> fallback = {"1.1.1.1", "8.8.8.8"};
  struct Row {
    std::vector<std::string> in, out;
    bool substituted;
  };
  const std::vector<Row> rows = {
      {{"2001:db8::1", "fd00::53"}, fallback, true},
      {{}, fallback, true},
      {{"fd00::1", "10.0.0.2", "2001:db8::1", "10.0.0.1"}, {"10.0.0.2", "10.0.0.1"}, false},
      {{"10.0.0.1"}, {"10.0.0.1"}, false},
  };
  for (const auto& row : rows) {
    // Parses the row's input text first, so a malformed row fails in addrs and not in the code
    // under test.
    const auto [list, substituted] = ipv4_or_fallback(addrs(row.in));
    EXPECT_EQ(texts(list), row.out);
    EXPECT_EQ(substituted, row.substituted);
  }
}

}  // namespace
}  // namespace vr_tunnel::resolv
