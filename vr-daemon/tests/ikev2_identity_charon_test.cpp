// The IKEv2 backend's identity guard, judged by the real charon: every way of writing a server
// identity is loaded through the backend's own VICI load and read back from charon's own
// listing ("swanctl --list-conns"). What the guard lets through is listed as one server's
// identity, and what charon lists with a wildcard or as "%any" is refused.
#include "linux/ikev2.hpp"
#include "linux/ikev2_identity.hpp"

#include "charon_rig.hpp"
#include "coro.hpp"
#include "install.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

namespace vr_tunnel::linux {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using vr_test::CharonRig;

// The "id" line of the remote round in charon's listing of the daemon's connection.
std::string listed_remote_id(const std::string& listing) {
  std::istringstream lines(listing);
  bool in_remote = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("remote public key authentication:") != std::string::npos) in_remote = true;
    const auto id = line.find("id: ");
    if (in_remote && id != std::string::npos) return line.substr(id + 4);
  }
  return "(not listed)";
}

// What whoever reads the listing takes for more than one server.
bool listed_as_many(const std::string& id) {
  return id.find('*') != std::string::npos || id == "%any" || id == "%any6" || id.empty();
}

TEST(Ikev2IdentityRealPeer, TheGuardRefusesWhatCharonHoldsAsManyServers) {
  if (!vr_test::in_sandbox()) return;
  if (auto why = CharonRig::missing()) return vr_test::skip(*why);
  struct Case {
    std::string id;
    bool refused;
    std::optional<std::string> listed;  // charon's own reading of it; none: charon refuses it
  };
  const Case cases[] = {
      // charon's wildcards in the binary and numbered forms, and type prefixes in any case.
      {"fqdn:#2a", true, "*"},
      {"FQDN:#2a", true, "*"},
      {"dns:#2a2e74657374", true, "*.test"},
      {"userfqdn:#2a", true, "*"},
      {"email:#2a40766e2e74657374", true, "*@vn.test"},
      {"{2}:#2a", true, "*"},
      {"{0x2}:#2a", true, "*"},
      {"asn1dn:#300c310a300806035504030c012a", true, "CN=*"},
      {"keyid:#2a", true, "*"},
      {"@#2a", true, "*"},
      // "Any" however written, and hex that charon reads in its own way.
      {"{0}:vpn.test", true, "%any"},
      {"{}:vpn.test", true, "%any"},
      {"%any", true, "%any"},
      {"0::0", true, "%any"},
      {"fqdn:%any", true, "%any"},
      {"fqdn:#0x2a", true, "*"},
      // charon keeps 511 bytes of the text: the hex of 300 bytes 0xa2 loses its last digit, and
      // the rest pairs up from the right as "*"s.
      {"fqdn:#" + [] { std::string hex; for (int i = 0; i < 300; ++i) hex += "a2"; return hex; }(), true,
       "?" + std::string(252, '*')},
      // Plain wildcards, quoted ones, empty values and DNs.
      {"*.test", true, "*.test"},
      {"@*", true, "*"},
      {"CN=*", true, "CN=*"},
      {"C=CH, O=verrin, CN=*", true, "C=CH, O=verrin, CN=*"},
      {"CN=\"*\"", true, "CN=\"*\""},
      {"\"*\"", true, "\"*\""},
      {"fqdn:", true, ""},
      {"asn1dn:#3000", true, ""},
      {"asn1dn:CN=vpn.test", true, ""},
      // Addresses that are none, and subnets and ranges of them.
      {"ipv4:#00000000", true, "0.0.0.0"},
      {"ipv4:0.0.0.0", true, "48.46.48.46"},
      {"10.99.0.0/24", true, "10.99.0.0/24"},
      {"{4}:#0a630000ffffff00", true, "10.99.0.0/24"},
      {"fd00::1-fd00::9", true, "fd00::1-fd00::9"},
      // Types charon matches with nothing it can check, and text it will not take.
      {"{99}:vpn.test", true, "(unknown ID type: 99)"},
      {"vpn.test\0*"s, true, std::nullopt},
      // One server each.
      {"vpn.test", false, "vpn.test"},
      {"@vpn.test", false, "vpn.test"},
      {"fqdn:vpn.test", false, "vpn.test"},
      {"DNS:vpn.test", false, "vpn.test"},
      {"{2}:vpn.test", false, "vpn.test"},
      {"fqdn:#76706e2e74657374", false, "vpn.test"},
      {"admin@vpn.test", false, "admin@vpn.test"},
      {"10.99.0.2", false, "10.99.0.2"},
      {"ipv4:#0a630002", false, "10.99.0.2"},
      {"fd00::2", false, "fd00::2"},
      {"C=CH, O=verrin, CN=vpn.test", false, "C=CH, O=verrin, CN=vpn.test"},
      {"asn1dn:#30133111300f06035504030c0876706e2e74657374", false, "CN=vpn.test"},
      {"keyid:#0102", false, "01:02"},
  };
  CharonRig rig(vr_daemon::install::strongswan_dropin());
  LinuxIkev2 backend;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const bool refused = ikev2::matches_many_servers(c.id);
    EXPECT_EQ(refused, c.refused);
    Ikev2Settings profile{CharonRig::kServer, c.id, CharonRig::kUser, CharonRig::kUser, CharonRig::kPassword};
    const auto loaded = vr_test::run_coro([&]() -> boost::asio::awaitable<vr_core::Result<void>> {
      auto vici = co_await vici::Vici::connect("/run/charon.vici", 5s, 3s);
      if (!vici) co_return std::move(vici).error();
      co_return co_await backend.load(*vici, profile);
    }());
    if (!c.listed) {
      EXPECT_FALSE(loaded);
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().message();
    const auto listed = listed_remote_id(rig.swanctl_host({"--list-conns"}).out);
    EXPECT_EQ(listed, *c.listed);
    EXPECT_TRUE(refused || !listed_as_many(listed)) << listed;
  }
  vr_test::run_coro(LinuxIkev2::unload());
}

}  // namespace
}  // namespace vr_tunnel::linux
