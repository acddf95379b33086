// The IKEv2 backend against two real charons in the sandbox (see charon_rig.hpp): up and down
// with every effect on the host, traffic proved by the SA's byte counters, the failures a real
// server gives, and health as charon and the routing change under it.
#include "linux/ikev2.hpp"

#include "charon_rig.hpp"
#include "leak_capture.hpp"
#include "coro.hpp"
#include "install.hpp"
#include "sandbox.hpp"
#include "scoped_env.hpp"
#include "settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

namespace vr_tunnel::linux {
namespace {

using namespace std::chrono_literals;
using vr_test::CharonRig;

Ikev2Settings rig_profile() {
  return {CharonRig::kServer, CharonRig::kIdentity, CharonRig::kUser, CharonRig::kUser, CharonRig::kPassword};
}

std::string shown(const UpResult& r) { return r ? "up " + r->interface : r.error().display(); }

std::string ip_out(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return vr_test::run_program(argv).out;
}

bool pings(const std::string& address) {
  return vr_test::run_program({"ping", "-c", "2", "-i", "0.2", "-W", "2", address}).exit_code == 0;
}

// The drop-in names /run/verrinvpn literally; the daemon must look there too.
class Ikev2Host {
 public:
  Ikev2Host() : runtime_("VR_RUNTIME_DIR", "/run/verrinvpn") { std::filesystem::create_directories("/run/verrinvpn"); }

  UpResult up(const Ikev2Settings& profile) { return vr_test::run_coro(backend.up(TunnelConfig(profile), vr_core::async::Mpsc<Progress>::make().first)); }
  void down() { (void)vr_test::run_coro(backend.down()); }
  Health health() { return vr_test::run_coro(backend.health()); }
  std::optional<Stats> stats() { return vr_test::run_coro(backend.stats()); }

  LinuxIkev2 backend;

 private:
  vr_test::ScopedEnv runtime_;
};

std::optional<std::string> rig_missing() {
  if (auto why = CharonRig::missing()) return why;
  if (!std::filesystem::exists("/usr/bin/ping")) return std::string("ping (iputils-ping) is missing");
  return std::nullopt;
}

TEST(Ikev2RealPeer, UpCarriesTrafficAndDownLeavesNothing) {
  if (!vr_test::in_sandbox()) return;
  if (auto why = rig_missing()) return vr_test::skip(*why);
  vr_test::script_dummy_as_tuntap();
  const auto resolv_before = vr_test::read_file("/etc/resolv.conf");
  CharonRig rig(vr_daemon::install::strongswan_dropin());
  Ikev2Host host;

  auto r = host.up(rig_profile());
  ASSERT_TRUE(r) << r.error().display() << "\n" << rig.host_log();
  EXPECT_EQ(r->interface, "vrike0");
  EXPECT_EQ(host.backend.flags(), (LinuxIkev2::Flags{true, true, true, true}));
  // The kernel's IPsec puts the virtual IP on "vrike0" (the drop-in's install_virtual_ip_on);
  // kernel-libipsec, which this rig needs, keeps it on its own TUN device.
  const auto vip_link = std::filesystem::exists("/sys/class/net/ipsec0") ? "ipsec0" : "vrike0";
  EXPECT_NE(ip_out({"addr", "show", "dev", vip_link}).find("inet 10.123.0."), std::string::npos) << ip_out({"addr"});
  EXPECT_NE(vr_test::read_file("/etc/resolv.conf").find(std::string("nameserver ") + CharonRig::kPushedDns),
            std::string::npos);
  EXPECT_NE(ip_out({"-6", "rule", "show", "priority", "31801"}), "");
  EXPECT_EQ(host.health(), Health::up());

  // The server's own address goes around the tunnel; the far end's inside address through it.
  const auto before = host.stats();
  ASSERT_TRUE(before);
  EXPECT_TRUE(pings(CharonRig::kServer));
  EXPECT_EQ(host.stats(), before);
  EXPECT_TRUE(pings(CharonRig::kInside));
  const auto after = host.stats();
  ASSERT_TRUE(after);
  EXPECT_GE(after->tx_bytes, before->tx_bytes + 2 * 84);
  EXPECT_GE(after->rx_bytes, before->rx_bytes + 2 * 84);

  // A second up in the same charon loads no second copy of any CA.
  const auto certs = rig.host_cas();
  host.down();
  ASSERT_EQ(shown(host.up(rig_profile())), "up vrike0");
  EXPECT_EQ(rig.host_cas(), certs);

  host.down();
  EXPECT_EQ(host.backend.flags(), LinuxIkev2::Flags{});
  EXPECT_EQ(rig.host_sas().find("verrinvpn"), std::string::npos);
  EXPECT_EQ(rig.swanctl_host({"--list-conns"}).out.find("verrinvpn"), std::string::npos);
  EXPECT_EQ(rig.responder_sas().find("rw"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("/sys/class/net/vrike0"));
  EXPECT_EQ(ip_out({"-6", "rule", "show", "priority", "31801"}), "");
  EXPECT_EQ(ip_out({"-6", "rule", "show", "priority", "31800"}), "");
  EXPECT_EQ(vr_test::read_file("/etc/resolv.conf"), resolv_before);
  EXPECT_FALSE(std::filesystem::exists("/run/verrinvpn/ikev2-resolv.conf"));
}

TEST(Ikev2RealPeer, HealthFollowsCharonAndTheRouting) {
  if (!vr_test::in_sandbox()) return;
  if (auto why = rig_missing()) return vr_test::skip(*why);
  vr_test::script_dummy_as_tuntap();
  CharonRig rig(vr_daemon::install::strongswan_dropin());
  Ikev2Host host;
  ASSERT_EQ(shown(host.up(rig_profile())), "up vrike0") << rig.host_log();

  // The IPv6 block comes back (its warning is checked against the fake charon).
  vr_test::real_ip({"-6", "rule", "del", "priority", "31801"});
  EXPECT_EQ(host.health(), Health::up());
  EXPECT_NE(ip_out({"-6", "rule", "show", "priority", "31801"}), "");
  const auto rule = ip_out({"-4", "rule", "show", "table", "220"});
  vr_test::real_ip({"-4", "rule", "del", "table", "220"});
  EXPECT_EQ(host.health(), Health::down("routing rule removed"));
  vr_test::real_ip({"-4", "rule", "add", "table", "220", "priority", rule.substr(0, rule.find(':'))});
  EXPECT_EQ(host.health(), Health::up());

  const auto terminated = rig.swanctl_host({"--terminate", "--ike", "verrinvpn", "--force", "--timeout", "3"});
  EXPECT_EQ(terminated.exit_code, 0) << terminated.out << terminated.err;
  EXPECT_EQ(host.health(), Health::taken_over());

  host.down();
  ASSERT_EQ(shown(host.up(rig_profile())), "up vrike0");
  rig.stop_host();
  // charon takes its routing rule with it, which health sees first; without the rule's check
  // in the way, the missing charon itself.
  EXPECT_EQ(host.health(), Health::down("routing rule removed"));
  vr_test::real_ip({"-4", "rule", "add", "table", "220", "priority", "220"});
  const auto stopped = host.health();
  EXPECT_EQ(stopped.kind(), Health::Kind::Down);
  EXPECT_TRUE(stopped.reason().starts_with("setup failed: ")) << stopped.reason();
  EXPECT_EQ(host.stats(), std::nullopt);
  host.down();
  EXPECT_EQ(host.backend.flags(), LinuxIkev2::Flags{});
}

// Neither the connection nor the EAP secret is left in the host's charon.
void expect_unloaded(const CharonRig& rig) {
  EXPECT_EQ(rig.swanctl_host({"--list-conns"}).out.find("verrinvpn"), std::string::npos);
  const auto secrets = CharonRig::host_shared_ids();
  EXPECT_EQ(std::find(secrets.begin(), secrets.end(), "verrinvpn-eap"), secrets.end());
  // charon's answer, not why there was none.
  for (const auto& id : secrets) EXPECT_FALSE(id.starts_with("no charon: ") || id.starts_with("get-shared: ")) << id;
}

TEST(Ikev2RealPeer, RefusedServersAndCredentialsAndAMissingLinkType) {
  if (!vr_test::in_sandbox()) return;
  if (auto why = rig_missing()) return vr_test::skip(*why);
  CharonRig rig(vr_daemon::install::strongswan_dropin());
  Ikev2Host host;

  // Without the wrapper's stand-in this kernel refuses the dummy link.
  const auto no_dummy = host.up(rig_profile());
  ASSERT_FALSE(no_dummy);
  EXPECT_EQ(no_dummy.error().kind(), UpError::Kind::Setup);
  EXPECT_TRUE(no_dummy.error().text().starts_with("vrike0: ")) << no_dummy.error().text();
  host.down();

  vr_test::script_dummy_as_tuntap();
  // First, while no up has loaded the responder's CA into charon.
  rig.trust_ca(false);
  const auto untrusted = host.up(rig_profile());
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), UpError::Kind::Handshake) << untrusted.error().display();
  EXPECT_NE(rig.host_log().find("no trusted RSA public key found for 'vpn.test'"), std::string::npos);
  host.down();
  expect_unloaded(rig);
  rig.trust_ca(true);

  auto wrong_password = rig_profile();
  wrong_password.password = "not it";
  auto wrong_identity = rig_profile();
  wrong_identity.remote_id = "other.test";
  for (const auto& profile : {wrong_password, wrong_identity}) {
    const auto r = host.up(profile);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), UpError::Kind::Handshake) << r.error().display();
    host.down();
    expect_unloaded(rig);
  }
}

// A server that never answers: charon's own limit of 15 s on "initiate" fails the handshake;
// a charon that hangs meanwhile, the client's limit of 25 s on the command times the up out.
TEST(Ikev2RealPeer, UnreachableServerFailsTheHandshakeAndAHungCharonTimesOut) {
  if (!vr_test::in_sandbox()) return;
  if (auto why = rig_missing()) return vr_test::skip(*why);
  vr_test::script_dummy_as_tuntap();
  CharonRig rig(vr_daemon::install::strongswan_dropin());
  Ikev2Host host;
  auto profile = rig_profile();
  profile.server_address = "10.99.0.99";
  const auto started = std::chrono::steady_clock::now();
  const auto r = host.up(profile);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), UpError::Kind::Handshake) << r.error().display();
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 22s);
  host.down();

  std::optional<UpResult> hung;
  std::thread up([&] { hung = host.up(profile); });
  EXPECT_TRUE(vr_test::eventually([&] { return rig.host_sas().find("CONNECTING") != std::string::npos; }, 20s))
      << rig.host_log();
  rig.freeze_host(true);
  up.join();
  rig.freeze_host(false);
  ASSERT_TRUE(hung && !*hung);
  EXPECT_EQ(hung->error().kind(), UpError::Kind::Timeout);
  EXPECT_EQ(hung->error().text(), "VICI initiate timed out");
  host.down();
  expect_unloaded(rig);
}

// With ways out in plain of both families beside the tunnel, so that a leak would really leave:
// traffic of every kind to outside addresses leaves no plain frame on the outside link while
// connected, nor while the responder rekeys the IKE SA. IPv4 goes through the SA; IPv6 too when
// the server hands out an IPv6 address, else it ends at the block.
class Ikev2LeakRealPeer : public testing::TestWithParam<bool> {};

TEST_P(Ikev2LeakRealPeer, NothingLeavesInPlainWhileConnectedNorDuringARekey) {
  if (!vr_test::in_sandbox()) return;
  if (auto why = rig_missing()) return vr_test::skip(*why);
  namespace leak = vr_test::leak;
  const bool ipv6_tunnelled = GetParam();
  vr_test::script_dummy_as_tuntap();
  CharonRig rig(vr_daemon::install::strongswan_dropin(), {.ike_rekey = 10s, .ipv6_pool = ipv6_tunnelled});
  leak::Outside outside(rig.far());
  ASSERT_TRUE(outside.ok());
  leak::Capture capture(rig.far().near_link(), CharonRig::tunnel_flows());
  struct Probe {
    const char* what;
    std::function<bool()> send;
    bool answered;  // while connected
  };
  const Probe probes[] = {
      {"ping", [] { return leak::ping(leak::kOutside4); }, true},
      {"UDP", [] { return leak::udp(leak::kOutside4); }, true},
      {"TCP", [] { return leak::tcp(leak::kOutside4); }, true},
      {"lookup", [] { return leak::lookup(leak::kOutside4); }, true},
      {"ping6", [] { return leak::ping(leak::kOutside6); }, ipv6_tunnelled},
      {"UDP6", [] { return leak::udp(leak::kOutside6); }, ipv6_tunnelled},
      {"TCP6", [] { return leak::tcp(leak::kOutside6); }, ipv6_tunnelled},
      {"lookup6", [] { return leak::lookup(leak::kOutside6); }, ipv6_tunnelled},
  };
  // Without the tunnel every probe is answered, in plain.
  for (const auto& probe : probes) EXPECT_TRUE(probe.send()) << probe.what << " without the tunnel";
  EXPECT_GE(capture.plain_since(0), 2 * std::size(probes));

  Ikev2Host host;
  ASSERT_EQ(shown(host.up(rig_profile())), "up vrike0") << rig.host_log();
  const auto connected = capture.mark();
  const auto sa_before = host.stats();
  for (const auto& probe : probes) EXPECT_EQ(probe.send(), probe.answered) << probe.what;
  EXPECT_EQ(capture.plain_since(connected), 0u) << capture.summary_since(connected);
  const auto sa_after = host.stats();
  ASSERT_TRUE(sa_before && sa_after);
  EXPECT_GT(sa_after->tx_bytes, sa_before->tx_bytes);
  EXPECT_GT(sa_after->rx_bytes, sa_before->rx_bytes);

  // The responder rekeys within 10 s of the SA's start; the probes go on round after round.
  const auto rekeying = capture.mark();
  const bool rekeyed = vr_test::eventually(
      [&] {
        for (const auto& probe : probes) (void)probe.send();
        return rig.host_sas().find("verrinvpn: #2, ESTABLISHED") != std::string::npos;
      },
      30s);
  EXPECT_TRUE(rekeyed) << rig.host_sas();
  for (const auto& probe : probes) EXPECT_EQ(probe.send(), probe.answered) << probe.what << " after the rekey";
  EXPECT_EQ(capture.plain_since(rekeying), 0u) << capture.summary_since(rekeying);
  EXPECT_EQ(host.health(), Health::up());
  EXPECT_EQ(capture.dropped(), 0u);
  host.down();
}

INSTANTIATE_TEST_SUITE_P(Servers, Ikev2LeakRealPeer, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "DualStack" : "Ipv4Only";
                         });

}  // namespace
}  // namespace vr_tunnel::linux
