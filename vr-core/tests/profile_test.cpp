/*
 * Tests the WireGuard profile checks: Key32 decoding from base64, Cidr and IpAddr parsing,
 * endpoint splitting, and parse_wireguard, which turns a models::WireguardProfile of texts into a
 * typed config or a ProfileError naming the first bad field. Each table test sends its inputs
 * through a small helper (key_text, cidr_text, endpoint_text, outcome) that flattens either the
 * success value or the error into one string, so a single expected text covers both outcomes. The
 * profile cases start from valid_profile and apply one edit each, so an expected error points at
 * the edited field alone. Static asserts pin down at compile time that keys and configs can be
 * moved but not copied.
 */
#include "profile.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <type_traits>

namespace vr_core::profile {
namespace {

constexpr const char* kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
constexpr const char* kKeyB = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";  // bytes 100..131
// Built only from standard-alphabet characters including '+' and '/', so it fails if the decoder
// expects the URL-safe alphabet; the tests below expect all 32 of its bytes to read as 0xfb.
constexpr const char* kKeyPlusSlash = "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=";

// A key can't be copied by accident: a duplicate has to be asked for with clone(), as the move
// test does. A move may not throw, so containers such as std::vector move keys when they grow
// instead of copying them.
static_assert(!std::is_copy_constructible_v<Key32>);
static_assert(!std::is_copy_assignable_v<Key32>);
static_assert(std::is_nothrow_move_constructible_v<Key32>);
// The parsed config refuses copies as well, so it can only be moved along.
static_assert(!std::is_copy_constructible_v<WgConfig>);

// Shows a key by its first and last byte, e.g. kKeyA as "key 0..31", and passes an error text
// through unchanged; two bytes are enough to tell apart the keys these tables use.
std::string key_text(const Result<Key32, std::string>& r) {
  if (!r) return r.error();
  return "key " + std::to_string(r->bytes()[0]) + ".." + std::to_string(r->bytes()[31]);
}

// Blanks around the text, ASCII or Unicode, are trimmed, but the text itself must be exact
// standard base64: no inner blanks, no missing or extra '=', and no set bits in the padded tail.
// Well-formed text of the wrong size reports its byte count: 44 characters ending "==" give 31
// bytes, 44 without padding give 33, and empty or all-blank input gives 0, while "====" alone is
// not base64.
TEST(Key32, FromBase64) {
  const std::pair<std::string, std::string> cases[] = {
      {kKeyA, "key 0..31"},
      {std::string(" \t") + kKeyA + "\n", "key 0..31"},
      {"\u00a0" + std::string(kKeyA) + "\u3000", "key 0..31"},  // Unicode blanks
      {kKeyPlusSlash, "key 251..251"},
      {"-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s=", "not base64"},  // URL-safe alphabet
      {std::string(kKeyA).substr(0, 43), "not base64"},                // padding missing
      {std::string(kKeyA) + "=", "not base64"},                        // extra padding
      {std::string(kKeyA) + "AAAA", "not base64"},                     // data after padding
      {"AAECAwQFBgcICQoLDA0ODxAR EhMUFRYXGBkaGxwdHh8=", "not base64"},  // inner blank
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", "not base64"},  // unused bits set
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "31 bytes, expected 32"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "33 bytes, expected 32"},
      {"", "0 bytes, expected 32"},
      {"   ", "0 bytes, expected 32"},
      {"====", "not base64"},
  };
  // The input is printed on failure because several cases differ only in blanks.
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(key_text(Key32::from_base64(input)), want) << "input: " << input;
  }
}

// clone() must give an equal key, and moving out of a key must then leave the source all zeros, so
// the moved-from object keeps no copy of the bytes.
TEST(Key32, MoveLeavesTheSourceWipedAndCloneCopies) {
  auto key = Key32::from_base64(kKeyB);
  ASSERT_TRUE(key);
  Key32 copy = key->clone();
  EXPECT_EQ(copy, *key);
  // From here the original is read only to check that the move zeroed it.
  Key32 moved = std::move(*key);
  EXPECT_EQ(moved, copy);
  for (auto b : key->bytes()) EXPECT_EQ(b, 0);  // NOLINT: reading a moved-from key on purpose
}

// Goes through Cidr's own to_string, so the expected texts show the normalised form rather than
// the input.
std::string cidr_text(std::string_view input) {
  auto r = Cidr::from_str(input);
  return r ? r->to_string() : r.error();
}

// A bare address gets the full-length prefix (/32 or /128), and IPv6 prints lowercase and
// compressed. The prefix may carry a '+' or leading zeros, but /256 is already a bad prefix while
// /33 on IPv4 parses and then fails the range check. Leading zeros in an IPv4 part, brackets, zone
// suffixes, a doubled "::" and a blank before the slash are all refused.
TEST(Cidr, FromStr) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.2", "10.0.0.2/32"},
      {"fd00::2", "fd00::2/128"},
      {"10.0.0.7/24", "10.0.0.7/24"},
      {" 10.0.0.7/24 ", "10.0.0.7/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"::/0", "::/0"},
      {"FD00:0:0::1/64", "fd00::1/64"},
      {"::ffff:10.1.2.3/128", "::ffff:10.1.2.3/128"},
      {"10.0.0.1/+8", "10.0.0.1/8"},
      {"10.0.0.1/008", "10.0.0.1/8"},
      {"10.0.0.1/33", "`10.0.0.1/33` prefix above 32"},
      {"fd00::1/129", "`fd00::1/129` prefix above 128"},
      {"10.0.0.1/256", "`10.0.0.1/256` has a bad prefix"},
      {"10.0.0.1/", "`10.0.0.1/` has a bad prefix"},
      {"10.0.0.1/-1", "`10.0.0.1/-1` has a bad prefix"},
      {"10.0.0.1/+", "`10.0.0.1/+` has a bad prefix"},
      {"10.0.0.1/8/8", "`10.0.0.1/8/8` has a bad prefix"},
      {"x/99", "`x/99` is not an IP address"},
      {"010.0.0.1", "`010.0.0.1` is not an IP address"},
      {"10.0.0", "`10.0.0` is not an IP address"},
      {"10.0.0.256", "`10.0.0.256` is not an IP address"},
      {"[fd00::1]", "`[fd00::1]` is not an IP address"},
      {"fe80::1%eth0", "`fe80::1%eth0` is not an IP address"},
      {"1::2::3", "`1::2::3` is not an IP address"},
      {"10.0.0.1 /24", "`10.0.0.1 /24` is not an IP address"},
      {"", "`` is not an IP address"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(cidr_text(input), want) << input;
}

// from_bytes takes exactly 4 or 16 bytes and must give the same address as parsing the text; five
// bytes, or none, give nullopt.
TEST(IpAddr, FromBytesAgreesWithTheText) {
  const std::vector<std::uint8_t> v4{10, 0, 0, 2}, v6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
      five{10, 0, 0, 2, 1};
  EXPECT_EQ(IpAddr::from_bytes(v4), IpAddr::parse("10.0.0.2"));
  EXPECT_EQ(IpAddr::from_bytes(v6), IpAddr::parse("fd00::2"));
  EXPECT_EQ(IpAddr::from_bytes(five), std::nullopt);
  EXPECT_EQ(IpAddr::from_bytes({}), std::nullopt);
}

// Host and port separated by one space, or the error text.
std::string endpoint_text(std::string_view input) {
  auto r = split_endpoint(input);
  return r ? r->first + " " + std::to_string(r->second) : r.error();
}

// An IPv6 host needs brackets; without them the split falls at the last colon, so "2001:db8::1"
// becomes host "2001:db8:" and port 1. The port must lie in 1..65535 and may carry a '+', and an
// empty host or a missing ']' fail.
TEST(Endpoint, Split) {
  const std::pair<std::string, std::string> cases[] = {
      {"gw1:51820", "gw1 51820"},
      {" gw1:51820\n", "gw1 51820"},
      {"[2001:db8::1]:51820", "2001:db8::1 51820"},
      {"2001:db8::1", "2001:db8: 1"},  // unbracketed: split at the last colon
      {"10.0.0.1:+443", "10.0.0.1 443"},
      {"[2001:db8::1]", "`[2001:db8::1]` is not [host]:port"},
      {"[2001:db8::1:51820", "`[2001:db8::1:51820` is not [host]:port"},
      {"[]:51820", "`[]:51820` has no host"},
      {"host", "`host` has no port"},
      {":51820", "`:51820` has no host"},
      {"host:", "`host:` has a bad port"},
      {"host:65536", "`host:65536` has a bad port"},
      {"host:-1", "`host:-1` has a bad port"},
      {"host:0", "`host:0` has port 0"},
      {"host:65535", "host 65535"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(endpoint_text(input), want) << input;
}

// A profile that parses to kValid; every table case starts from it and changes only what it tests.
models::WireguardProfile valid_profile() {
  models::WireguardProfile p;
  p.interface.private_key = kKeyA;
  p.interface.address = {"10.8.0.2/32", "fd00::2"};
  p.interface.dns = {"1.1.1.1", "2606:4700:4700::1111"};
  p.interface.mtu = 1420;
  p.peer.public_key = kKeyB;
  p.peer.endpoint = "gw1.example.net:51820";
  p.peer.allowed_ips = {"0.0.0.0/0", "::/0"};
  p.peer.persistent_keepalive = 25;
  return p;
}

// The outcome of parse_wireguard in one line: the error's display text, or the fields.
std::string outcome(const models::WireguardProfile& p) {
  // Absent optionals print "-" and the preshared key only as yes or no; its bytes are checked in
  // KeysArriveIntact.
  auto r = parse_wireguard(p);
  if (!r) return r.error().display();
  std::string out;
  for (const auto& c : r->addresses) out += c.to_string() + " ";
  out += "dns";
  for (const auto& d : r->dns) out += " " + d.to_string();
  out += " mtu " + (r->mtu ? std::to_string(*r->mtu) : "-");
  out += " psk " + std::string(r->preshared_key ? "yes" : "no");
  out += " ep " + r->endpoint_host + " " + std::to_string(r->endpoint_port);
  out += " allowed";
  for (const auto& c : r->allowed_ips) out += " " + c.to_string();
  out += " ka " + (r->keepalive ? std::to_string(*r->keepalive) : "-");
  return out;
}

// The first address gains no prefix text beyond its own, while the bare "fd00::2" shows as
// fd00::2/128 after parsing.
constexpr const char* kValid =
    "10.8.0.2/32 fd00::2/128 dns 1.1.1.1 2606:4700:4700::1111 mtu 1420 psk no ep "
    "gw1.example.net 51820 allowed 0.0.0.0/0 ::/0 ka 25";

// An empty preshared key counts as absent, but a blank one decodes to a 0-byte key. dns may be
// empty and is trimmed, but takes bare addresses only, with no prefix or name. mtu must lie in
// 1280..9000, and a keepalive of 0 comes out absent. Only the first failing field is reported, in
// the order the last two cases pin down.
TEST(ParseWireguard, ProfilesToConfigOrError) {
  using Edit = std::function<void(models::WireguardProfile&)>;
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[](auto&) {}, kValid},
      {[](auto& p) {
         // Both keys are bad, yet only the private key is named, as it is checked first.
         p.interface.private_key = "bad";
         p.peer.public_key = "bad";
       },
       "invalid interface.private_key: not base64"},
      {[](auto& p) { p.peer.public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="; },
       "invalid peer.public_key: 31 bytes, expected 32"},
      {[](auto& p) { p.peer.preshared_key = models::Secret(""); }, kValid},
      {[](auto& p) { p.peer.preshared_key = models::Secret(" "); },
       "invalid peer.preshared_key: 0 bytes, expected 32"},
      {[](auto& p) { p.peer.preshared_key = models::Secret("x"); },
       "invalid peer.preshared_key: not base64"},
      {[](auto& p) { p.interface.address = {}; }, "invalid interface.address: empty"},
      {[](auto& p) { p.interface.address = {"10.8.0.2", "10.0.0.1/33"}; },
       "invalid interface.address: `10.0.0.1/33` prefix above 32"},
      {[](auto& p) { p.interface.dns = {}; },
       "10.8.0.2/32 fd00::2/128 dns mtu 1420 psk no ep gw1.example.net 51820 allowed "
       "0.0.0.0/0 ::/0 ka 25"},
      {[](auto& p) { p.interface.dns = {" 1.1.1.1 "}; },
       "10.8.0.2/32 fd00::2/128 dns 1.1.1.1 mtu 1420 psk no ep gw1.example.net 51820 allowed "
       "0.0.0.0/0 ::/0 ka 25"},
      {[](auto& p) { p.interface.dns = {"1.1.1.1/32"}; },
       "invalid interface.dns: `1.1.1.1/32` is not an IP address"},
      {[](auto& p) { p.interface.dns = {" dns.example "}; },
       "invalid interface.dns: ` dns.example ` is not an IP address"},
      {[](auto& p) { p.peer.allowed_ips = {}; }, "invalid peer.allowed_ips: empty"},
      {[](auto& p) { p.peer.allowed_ips = {"10.0.0.0/8", "x"}; },
       "invalid peer.allowed_ips: `x` is not an IP address"},
      {[](auto& p) { p.interface.mtu = 1279; }, "invalid interface.mtu: 1279 out of range"},
      {[](auto& p) { p.interface.mtu = 9001; }, "invalid interface.mtu: 9001 out of range"},
      {[](auto& p) { p.interface.mtu = 70000; }, "invalid interface.mtu: 70000 out of range"},
      {[](auto& p) { p.interface.mtu = 1280; },
       "10.8.0.2/32 fd00::2/128 dns 1.1.1.1 2606:4700:4700::1111 mtu 1280 psk no ep "
       "gw1.example.net 51820 allowed 0.0.0.0/0 ::/0 ka 25"},
      {[](auto& p) {
         p.interface.mtu = 9000;
         p.interface.dns = {};
         p.peer.persistent_keepalive = 0;
         p.peer.preshared_key = models::Secret(kKeyPlusSlash);
       },
       "10.8.0.2/32 fd00::2/128 dns mtu 9000 psk yes ep gw1.example.net 51820 allowed "
       "0.0.0.0/0 ::/0 ka -"},
      {[](auto& p) {
         p.interface.mtu.reset();
         p.interface.dns = {};
         p.peer.persistent_keepalive.reset();
         p.peer.endpoint = "[2001:db8::1]:51820";
       },
       "10.8.0.2/32 fd00::2/128 dns mtu - psk no ep 2001:db8::1 51820 allowed 0.0.0.0/0 ::/0 "
       "ka -"},
      {[](auto& p) {
         p.interface.dns = {};
         p.peer.endpoint = "2001:db8::1";
       },
       "10.8.0.2/32 fd00::2/128 dns mtu 1420 psk no ep 2001:db8: 1 allowed 0.0.0.0/0 ::/0 ka "
       "25"},
      {[](auto& p) { p.peer.endpoint = "gw1"; }, "invalid peer.endpoint: `gw1` has no port"},
      {[](auto& p) { p.peer.endpoint = "gw1:0"; },
       "invalid peer.endpoint: `gw1:0` has port 0"},
      // The checks run in a fixed order: mtu before endpoint, addresses before dns.
      {[](auto& p) {
         p.interface.mtu = 1;
         p.peer.endpoint = "";
       },
       "invalid interface.mtu: 1 out of range"},
      {[](auto& p) {
         p.interface.address = {};
         p.interface.dns = {"x"};
       },
       "invalid interface.address: empty"},
  };
  // Each case starts from a fresh profile so edits never carry over, and the index identifies a
  // failing case because the edits have no names.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto p = valid_profile();
    cases[i].first(p);
    EXPECT_EQ(outcome(p), cases[i].second) << "case " << i;
  }
}

TEST(ParseWireguard, KeysArriveIntact) {
  auto p = valid_profile();
  p.peer.preshared_key = models::Secret(kKeyPlusSlash);
  auto r = parse_wireguard(p);
  ASSERT_TRUE(r);
  std::array<std::uint8_t, 32> a;
  // iota fills 0, 1, …, 31; the second call refills the array with 100..131.
  std::iota(a.begin(), a.end(), 0);
  EXPECT_EQ(r->private_key, Key32(a));
  std::iota(a.begin(), a.end(), 100);
  EXPECT_EQ(r->peer_public_key, Key32(a));
  a.fill(0xfb);
  EXPECT_EQ(*r->preshared_key, Key32(a));
}

// display() puts "invalid " before the field name and ": " between the field and the reason.
TEST(ProfileError, Display) {
  EXPECT_EQ((ProfileError{"interface.mtu", "1000 out of range"}).display(),
            "invalid interface.mtu: 1000 out of range");
}

}  // namespace
}  // namespace vr_core::profile
