/*
 * Checks the strict reader for the connect answer, where a protocol tag picks one of three
 * variants (wireguard, ikev2, openvpn), each holding a server and a profile of its own shape. Each
 * answer is built by joining the fixed JSON fragments below with cat, then read through read_ok or
 * read_error. In the table test each row's bare message is compared with the expected text, and an
 * empty string means the read succeeded. Further tests check that an error inside a variant
 * carries a text position, and that writing gives sorted keys and null for an empty optional.
 */
#include "models/connect_json.hpp"

#include "json/value.hpp"
#include "records_test_util.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace vr_core::models {
namespace {

using testing::read_error;
using testing::read_ok;

// A complete server object reused by every answer, so its id 41 and country SG are what the first
// test finds on either read.
constexpr std::string_view kServer =
    R"({"id":41,"host":"sg1.example.net","ip":"203.0.113.7","label":"SG 1","online":true,)"
    R"("location_id":"sg-sin","country_code":"SG"})";
// A full WireGuard profile that includes the optional preshared key and keepalive, so the first
// test can check that both are present.
constexpr std::string_view kWgProfile =
    R"({"interface":{"private_key":"cHJpdg==","address":["10.7.0.2/32"],"dns":["10.7.0.1"],"mtu":1420},)"
    R"("peer":{"public_key":"cHVi","preshared_key":"cHNr","endpoint":"203.0.113.7:51820",)"
    R"("allowed_ips":["0.0.0.0/0","::/0"],"persistent_keepalive":25}})";
constexpr std::string_view kIkeProfile =
    R"({"server_address":"ike.example.net","remote_id":"ike.example.net","local_id":"u1",)"
    R"("username":"u1","password":"p1"})";
// An OpenVPN profile with a fallback that has its own port and config text; it has no top-level
// port, which the answer places beside the profile.
constexpr std::string_view kOvpnProfile =
    R"({"ovpn":"client\nremote a 1194\n","username":"u","password":"p",)"
    R"("fallback":{"port":{"protocol":"tcp","number":443},"ovpn":"client\n"}})";

// Appends the fragments in the given order; an empty list gives an empty string.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// A WireGuard answer without a protocol tag: `extra` is spliced in after the profile and before
// the closing brace, so callers append the tag or other keys last. With the default empty `extra`
// the tag is absent, which the table uses for its missing-tag row.
std::string wireguard(std::string_view extra = "") {
  return cat({R"({"server":)", kServer, R"(,"profile":)", kWgProfile, extra, "}"});
}

// Where the tag sits must not matter: the tag first and the tag last must give equal servers, and
// the rest of the profile is checked on the tag-last read.
TEST(ConnectAnswer, TagAnywhereInTheObject) {
  const auto first = read_ok<ConnectResponse>(
      cat({R"({"protocol":"wireguard","server":)", kServer, R"(,"profile":)", kWgProfile, "}"}));
  const auto last = read_ok<ConnectResponse>(wireguard(R"(,"protocol":"wireguard")"));
  ASSERT_EQ(protocol_of(last), Protocol::Wireguard);
  const auto& a = std::get<WireguardConnect>(first);
  const auto& b = std::get<WireguardConnect>(last);
  EXPECT_EQ(a.server, b.server);
  EXPECT_EQ(b.server.id, 41);
  EXPECT_EQ(b.server.country_code, "SG");
  EXPECT_EQ(b.profile.interface.private_key, "cHJpdg==");
  EXPECT_EQ(b.profile.interface.address, std::vector<std::string>{"10.7.0.2/32"});
  EXPECT_EQ(b.profile.interface.mtu, 1420u);
  // The preshared key is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(b.profile.peer.preshared_key);
  EXPECT_EQ(b.profile.peer.preshared_key->expose(), "cHNr");
  EXPECT_EQ(b.profile.peer.persistent_keepalive, 25);
  // An absent warming_up_until key reads as an empty optional.
  EXPECT_EQ(b.warming_up_until, std::nullopt);
}

// Reads the other two variants with the tag after the profile, covering both a present
// warming_up_until and an explicit null.
TEST(ConnectAnswer, EachVariant) {
  const auto ike = read_ok<ConnectResponse>(
      cat({R"({"server":)", kServer, R"(,"profile":)", kIkeProfile,
           R"(,"warming_up_until":"2026-12-16T02:00:00Z","protocol":"ikev2"})"}));
  ASSERT_EQ(protocol_of(ike), Protocol::Ikev2);
  EXPECT_EQ(std::get<Ikev2Connect>(ike).profile.password, "p1");
  // warming_up_until_of reaches the field through whichever variant was read and gives back the
  // same text.
  EXPECT_EQ(warming_up_until_of(ike), "2026-12-16T02:00:00Z");

  // Only the openvpn variant has a top-level port, read beside the profile; the key order inside
  // the port object does not matter.
  const auto ovpn = read_ok<ConnectResponse>(
      cat({R"({"server":)", kServer, R"(,"port":{"number":1194,"protocol":"udp"},"profile":)",
           kOvpnProfile, R"(,"protocol":"openvpn","warming_up_until":null})"}));
  ASSERT_EQ(protocol_of(ovpn), Protocol::Openvpn);
  const auto& o = std::get<OpenvpnConnect>(ovpn);
  EXPECT_EQ(o.port, (Port{Transport::Udp, 1194}));
  ASSERT_TRUE(o.profile.fallback);
  EXPECT_EQ(o.profile.fallback->port, (Port{Transport::Tcp, 443}));
  // An explicit null reads the same as a missing key.
  EXPECT_EQ(o.warming_up_until, std::nullopt);
}

TEST(ConnectAnswer, ReadErrorsAsTable) {
  // want is the expected bare message; empty means the text must read without error.
  struct Case {
    const char* name;
    std::string error;
    std::string want;  // "" reads
  };
  // An openvpn answer with the tag first; `port` is either empty or a leading comma plus the port
  // key, so passing "" produces the missing-port case.
  const auto ovpn = [](std::string_view port, std::string_view profile) {
    return cat(
        {R"({"protocol":"openvpn","server":)", kServer, port, R"(,"profile":)", profile, "}"});
  };
  // A wireguard answer with the given interface and a minimal peer that holds only its required
  // keys.
  const auto wg_interface = [](std::string_view interface) {
    return cat({R"({"protocol":"wireguard","server":)", kServer, R"(,"profile":{"interface":)",
                interface, R"(,"peer":{"public_key":"k","endpoint":"h:1","allowed_ips":[]}}})"});
  };
  // A wireguard answer with a minimal interface and the given peer.
  const auto wg_peer = [](std::string_view peer) {
    return cat({R"({"protocol":"wireguard","server":)", kServer,
                R"(,"profile":{"interface":{"private_key":"k","address":[],"dns":[]},"peer":)",
                peer, "}}"});
  };
  // Rows cover the tag (its case, its type, absence, repetition), duplicate fields, required
  // fields per variant, integer ranges and trailing text. When the tag is repeated, a bad first
  // value is reported before the repeat. A port on wireguard is ignored, and an mtu of 70000 reads
  // because mtu is 32-bit, while a keepalive of 70000 breaks its 16-bit range. In the array form
  // the ikev2 variant takes three values (server, profile, warming_up_until): dropping the last
  // gives length 2, and adding a surplus one gives length 4.
  const Case cases[] = {
      {"tag in another case", read_error<ConnectResponse>(wireguard(R"(,"protocol":"WireGuard")")),
       "unknown variant `WireGuard`, expected one of `wireguard`, `ikev2`, `openvpn`"},
      {"tag as an index", read_error<ConnectResponse>(wireguard(R"(,"protocol":0)")),
       "invalid type: integer `0`, expected variant identifier"},
      {"tag missing", read_error<ConnectResponse>(wireguard()), "missing field `protocol`"},
      {"tag twice",
       read_error<ConnectResponse>(wireguard(R"(,"protocol":"wireguard","protocol":"ikev2")")),
       "duplicate field `protocol`"},
      {"bad first tag before a repeated one",
       read_error<ConnectResponse>(wireguard(R"(,"protocol":"x","protocol":"ikev2")")),
       "unknown variant `x`, expected one of `wireguard`, `ikev2`, `openvpn`"},
      {"body a string", read_error<ConnectResponse>(R"("wireguard")"),
       R"(invalid type: string "wireguard", expected internally tagged enum ConnectResponse)"},
      {"empty array", read_error<ConnectResponse>("[]"), "missing field `protocol`"},
      {"profile twice",
       read_error<ConnectResponse>(
           wireguard(cat({R"(,"protocol":"wireguard","profile":)", kWgProfile}))),
       "duplicate field `profile`"},
      {"openvpn without port", read_error<ConnectResponse>(ovpn("", kOvpnProfile)),
       "missing field `port`"},
      {"wireguard with an extra port",
       read_error<ConnectResponse>(
           wireguard(R"(,"port":{"protocol":"udp","number":1},"protocol":"wireguard")")),
       ""},
      {"ikev2 profile missing a password",
       read_error<ConnectResponse>(cat(
           {R"({"protocol":"ikev2","server":)", kServer,
            R"(,"profile":{"server_address":"a","remote_id":"b","local_id":"c","username":"d"}})"})),
       "missing field `password`"},
      {"server missing its country",
       read_error<ConnectResponse>(
           R"({"protocol":"ikev2","server":{"id":1,"host":"h","ip":"i","label":"l","online":true,"location_id":"x"},"profile":{}})"),
       "missing field `country_code`"},
      {"server as a string",
       read_error<ConnectResponse>(
           cat({R"({"protocol":"ikev2","server":"s","profile":)", kIkeProfile, "}"})),
       R"(invalid type: string "s", expected struct ConnectServer)"},
      {"fallback null",
       read_error<ConnectResponse>(
           ovpn(R"(,"port":{"protocol":"udp","number":1194})",
                R"({"ovpn":"c","username":"u","password":"p","fallback":null})")),
       ""},
      {"fallback without ovpn",
       read_error<ConnectResponse>(ovpn(
           R"(,"port":{"protocol":"udp","number":1194})",
           R"({"ovpn":"c","username":"u","password":"p","fallback":{"port":{"protocol":"tcp","number":443}}})")),
       "missing field `ovpn`"},
      {"port number -1",
       read_error<ConnectResponse>(ovpn(R"(,"port":{"protocol":"udp","number":-1})", kOvpnProfile)),
       "invalid value: integer `-1`, expected u16"},
      {"port number 65536",
       read_error<ConnectResponse>(
           ovpn(R"(,"port":{"protocol":"udp","number":65536})", kOvpnProfile)),
       "invalid value: integer `65536`, expected u16"},
      {"port transport unknown",
       read_error<ConnectResponse>(ovpn(R"(,"port":{"protocol":"sctp","number":1})", kOvpnProfile)),
       "unknown variant `sctp`, expected `udp` or `tcp`"},
      {"mtu beyond 16 bits reads",
       read_error<ConnectResponse>(
           wg_interface(R"({"private_key":"k","address":[],"dns":[],"mtu":70000})")),
       ""},
      {"mtu beyond 32 bits",
       read_error<ConnectResponse>(
           wg_interface(R"({"private_key":"k","address":[],"dns":[],"mtu":4294967296})")),
       "invalid value: integer `4294967296`, expected u32"},
      {"keepalive beyond 16 bits",
       read_error<ConnectResponse>(wg_peer(
           R"({"public_key":"k","endpoint":"h:1","allowed_ips":[],"persistent_keepalive":70000})")),
       "invalid value: integer `70000`, expected u16"},
      {"preshared key null",
       read_error<ConnectResponse>(
           wg_peer(R"({"public_key":"k","preshared_key":null,"endpoint":"h:1","allowed_ips":[]})")),
       ""},
      {"address not a list",
       read_error<ConnectResponse>(
           wg_interface(R"({"private_key":"k","address":"10.0.0.2","dns":[]})")),
       R"(invalid type: string "10.0.0.2", expected a sequence)"},
      {"body then a line feed",
       read_error<ConnectResponse>(wireguard(R"(,"protocol":"wireguard")") + "\n"), ""},
      {"body then a second object",
       read_error<ConnectResponse>(wireguard(R"(,"protocol":"wireguard")") + "{}"),
       "trailing characters"},
      // The array form: the tag first, then the variant's values in declared order, every one
      // of them given (optional ones included).
      {"array form",
       read_error<ConnectResponse>(cat({R"(["ikev2",)", kServer, ",", kIkeProfile, ",null]"})), ""},
      {"array form without the optional last value",
       read_error<ConnectResponse>(cat({R"(["ikev2",)", kServer, ",", kIkeProfile, "]"})),
       "invalid length 2, expected struct variant ConnectResponse::Ikev2 with 3 elements"},
      {"array form with a surplus value",
       read_error<ConnectResponse>(cat({R"(["ikev2",)", kServer, ",", kIkeProfile, ",null,1]"})),
       "invalid length 4, expected 3 elements in sequence"},
      {"array form, openvpn short",
       read_error<ConnectResponse>(cat({R"(["openvpn",)", kServer, "]"})),
       "invalid length 1, expected struct variant ConnectResponse::Openvpn with 4 elements"},
      {"array form, tag not a string", read_error<ConnectResponse>("[2]"),
       "invalid type: integer `2`, expected variant identifier"},
      {"nested array form without the optional mtu",
       read_error<ConnectResponse>(wg_interface(R"(["k",[],[]])")),
       "invalid length 3, expected struct WireguardInterface with 4 elements"},
      {"nested array form with every value",
       read_error<ConnectResponse>(wg_interface(R"(["k",[],[],null])")), ""},
      {"nested array form of a peer without keepalive",
       read_error<ConnectResponse>(wg_peer(R"(["k",null,"h:1",[]])")),
       "invalid length 4, expected struct WireguardPeer with 5 elements"},
      {"fallback in array form",
       read_error<ConnectResponse>(
           ovpn(R"(,"port":["udp",1])", R"(["c","u","p",[["tcp",443],"c"]])")),
       ""},
      {"openvpn profile array without fallback",
       read_error<ConnectResponse>(ovpn(R"(,"port":["udp",1])", R"(["c","u","p"])")),
       "invalid length 3, expected struct OpenvpnProfile with 4 elements"},
  };
  // EXPECT rather than ASSERT, so every mismatching row is reported, each labelled by its name.
  for (const auto& c : cases) EXPECT_EQ(c.error, c.want) << c.name;
}

TEST(ConnectAnswer, ErrorsInsideTheVariantPointAtTheObjectsEnd) {
  const std::string text = "{\"protocol\":\"ikev2\",\n\"server\":{}}";
  auto r = json::from_text<ConnectResponse>(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing field `id`");
  ASSERT_TRUE(r.error().pos());
  EXPECT_EQ(r.error().pos()->line, 2u);
}

// Writing goes through json::to_value then json::dump: the output is compact, keys come out in
// alphabetical rather than declared order, and an empty optional record writes as null.
TEST(ConnectValues, SortedKeysAndNull) {
  const auto server = read_ok<ConnectServer>(kServer);
  EXPECT_EQ(json::dump(json::to_value(server)),
            R"({"country_code":"SG","host":"sg1.example.net","id":41,"ip":"203.0.113.7",)"
            R"("label":"SG 1","location_id":"sg-sin","online":true})");
  EXPECT_EQ(json::dump(json::to_value(Port{Transport::Tcp, 443})),
            R"({"number":443,"protocol":"tcp"})");
  EXPECT_EQ(json::dump(json::to_value(std::optional<ConnectServer>())), "null");
  EXPECT_EQ(json::dump(json::to_value(std::optional<Port>())), "null");
}

}  // namespace
}  // namespace vr_core::models
