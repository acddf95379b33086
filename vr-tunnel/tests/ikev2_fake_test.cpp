// The IKEv2 backend against the fake charon at /run/charon.vici, inside the sandbox: the exact
// commands of up and down, up's failures, what each flag makes down undo, and the health and
// statistics rules.
#include "linux/ikev2.hpp"

#include "linux/factory.hpp"
#include "linux/net.hpp"

#include "blocking_calls.hpp"
#include "coro.hpp"
#include "dns_support.hpp"
#include "fake_charon.hpp"
#include "log_capture.hpp"
#include "sandbox.hpp"
#include "async/clock.hpp"
#include "async/task.hpp"
#include "settings.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace vr_tunnel::linux {
namespace {

using namespace std::chrono_literals;
using vici::Msg;
using vr_testing::FakeCharon;
using Script = FakeCharon::Script;

constexpr const char* kCa1 =
    "-----BEGIN CERTIFICATE-----\r\nQUFB\r\nQkJC\r\n-----END CERTIFICATE-----\r\n";
constexpr const char* kCa2 = "-----BEGIN CERTIFICATE-----\nQ0ND\n-----END CERTIFICATE-----\n";

ProgressSender no_progress() { return vr_core::async::Mpsc<Progress>::make().first; }

Ikev2Settings profile() { return {"198.51.100.7", "vpn.example.net", "alice@example.net", "alice", "pa ss\"word"}; }

Msg sa_event(std::string_view state, std::vector<std::pair<std::string, Msg>> children) {
  Msg kids;
  for (auto& [name, child] : children) kids.section(name, std::move(child));
  return Msg().section("verrinvpn", Msg().pair("state", state).section("child-sas", std::move(kids)));
}

// A child SA as charon lists it; by default its remote selectors are what up asks for.
Msg child(std::string_view state, std::string_view in = "0", std::string_view out = "0",
          std::initializer_list<std::string_view> remote_ts = {"0.0.0.0/0", "::/0"}) {
  return Msg().pair("state", state).pair("bytes-in", in).pair("bytes-out", out).list("remote-ts", remote_ts);
}

// A child as charon lists it with the client's own selectors `local_ts`.
Msg child_with_local(std::string_view state, std::initializer_list<std::string_view> local_ts) {
  return child(state).list("local-ts", local_ts);
}

// An established SA that gave the client `vips`, with one child.
Msg sa_with_vips(std::initializer_list<std::string_view> vips, Msg only_child) {
  return Msg().section("verrinvpn", Msg()
                                        .pair("state", "ESTABLISHED")
                                        .list("local-vips", vips)
                                        .section("child-sas", Msg().section("vr-1", std::move(only_child))));
}

// An established SA of charon's unique id `id` whose IKE side waits for the server's answer to
// `task` ("" for none).
Msg sa_awaiting(std::string_view task, std::string_view id = "1") {
  Msg ike = Msg().pair("uniqueid", id).pair("state", "ESTABLISHED");
  if (!task.empty()) ike.list("tasks-active", {task});
  return Msg().section("verrinvpn", std::move(ike).section("child-sas", Msg().section("vr-1", child("INSTALLED"))));
}

// An SA of unique id `id` whose first exchange waits for the server.
Msg sa_connecting(std::string_view id) {
  return Msg().section("verrinvpn",
                       Msg().pair("uniqueid", id).pair("state", "CONNECTING").list("tasks-active", {"IKE_INIT"}));
}

Script list_answer(std::vector<Msg> events) {
  Script s;
  for (auto& e : events) s.push_back(FakeCharon::event("list-sa", e));
  s.push_back(FakeCharon::ok());
  return s;
}

// charon's routing rule, which health looks for.
void add_table_220_rule() {
  if (vr_test::run_program({"/sbin/ip", "rule", "show", "table", "220"}).out.empty()) {
    vr_test::real_ip({"rule", "add", "table", "220", "priority", "220"});
  }
}

// The sandbox with a fake charon, a small CA bundle (a comment, CR LF) and "vrike0" made as a
// TUN device, since this kernel has no dummy links.
class Rig {
 public:
  explicit Rig(std::shared_ptr<const vr_core::async::Clock> clock = vr_core::async::real_clock())
      : backend(std::move(clock)) {
    std::filesystem::create_directories("/etc/ssl/certs");
    vr_test::write_file("/etc/ssl/certs/ca-certificates.crt",
                        std::string("# comment before\r\n") + kCa1 + "junk between\n" + kCa2 + "-----BEGIN CERTIFICATE-----\nhalf\n");
    vr_test::script_dummy_as_tuntap();
    add_table_220_rule();
    charon.on("list-sas", list_answer({sa_event("ESTABLISHED", {{"vr-1", child("INSTALLED")}})}));
    // charon records the pushed DNS servers once the SA is up, through the installed drop-in.
    charon.on("initiate", [](const Msg&) {
      vr_test::write_file(vr_core::settings::daemon_runtime_dir() / "ikev2-resolv.conf",
                          "nameserver 10.64.0.1\nnameserver fd00::1\n");
      return Script{FakeCharon::ok()};
    });
  }

  UpResult up(const TunnelConfig& config) { return vr_test::run_coro(backend.up(config, no_progress())); }
  UpResult up() { return up(TunnelConfig(profile())); }
  void down() { (void)vr_test::run_coro(backend.down()); }
  Health health() { return vr_test::run_coro(backend.health()); }
  std::optional<Stats> stats() { return vr_test::run_coro(backend.stats()); }

  FakeCharon charon{"/run/charon.vici"};
  LinuxIkev2 backend;
};

bool logged(const vr_test::LogCapture& logs, const std::string& line) {
  const auto lines = logs.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string shown(const UpResult& r) { return r ? "up " + r->interface : r.error().display(); }

const std::vector<std::string> kUnload = {"terminate", "unload-conn", "unload-shared"};

TEST(Ikev2Fake, UpSendsTheConfigurationInOrderAndDownUndoesIt) {
  if (!vr_test::in_sandbox()) return;
  Rig rig;
  rig.charon.on("load-cert", [](const Msg& m) {
    return m.str("data") == kCa2 ? Script{FakeCharon::refuse("duplicate")} : Script{FakeCharon::ok()};
  });
  vr_test::LogCapture logs;
  auto r = rig.up();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (UpInfo{"vrike0", 0, std::nullopt}));
  EXPECT_EQ(rig.backend.flags(), (LinuxIkev2::Flags{true, true, true, true}));

  EXPECT_EQ(rig.charon.commands(), (std::vector<std::string>{"load-cert", "load-cert", "load-shared", "load-conn",
                                                             "initiate", "list-sas"}));
  const auto certs = rig.charon.requests("load-cert");
  EXPECT_EQ(certs[0], Msg().pair("type", "X509").pair("flag", "CA").pair("data",
            "-----BEGIN CERTIFICATE-----\nQUFB\nQkJC\n-----END CERTIFICATE-----\n"));
  EXPECT_EQ(certs[1].str("data"), kCa2);
  EXPECT_EQ(rig.charon.requests("load-shared")[0],
            Msg().pair("id", "verrinvpn-eap").pair("type", "EAP").pair("data", "pa ss\"word").list("owners", {"alice"}));
  const Msg child_vr = Msg()
                           .list("remote_ts", {"0.0.0.0/0", "::/0"})
                           .list("esp_proposals", {"aes256gcm16", "aes256-sha256", "aes256-sha1", "aes128-sha256",
                                                   "aes128-sha1", "default"})
                           .pair("start_action", "none")
                           .pair("dpd_action", "clear")
                           .pair("close_action", "none");
  const Msg conn =
      Msg()
          .pair("version", "2")
          .list("remote_addrs", {"198.51.100.7"})
          .list("vips", {"0.0.0.0", "::"})
          .list("proposals", {"aes256-sha256-modp2048", "aes256gcm16-prfsha256-ecp256", "aes256-sha256-ecp256",
                              "aes256-sha1-modp2048", "aes128-sha256-modp2048", "aes256-sha1-modp1024", "default"})
          .pair("mobike", "yes")
          .pair("dpd_delay", "10s")
          .pair("keyingtries", "1")
          .pair("unique", "no")
          .section("local-eap", Msg().pair("auth", "eap").pair("id", "alice@example.net").pair("eap_id", "alice"))
          .section("remote-cert", Msg().pair("auth", "pubkey").pair("id", "vpn.example.net"))
          .section("children", Msg().section("vr", child_vr));
  EXPECT_EQ(rig.charon.requests("load-conn")[0], Msg().section("verrinvpn", conn));
  EXPECT_EQ(rig.charon.requests("initiate")[0],
            Msg().pair("ike", "verrinvpn").pair("child", "vr").pair("timeout", "15000").pair("init-limits", "no"));
  EXPECT_EQ(rig.charon.requests("list-sas")[0], Msg().pair("ike", "verrinvpn").pair("noblock", "yes"));

  // The pushed IPv4 server reaches the resolver; the password reaches no log line.
  EXPECT_NE(vr_test::read_file("/etc/resolv.conf").find("nameserver 10.64.0.1"), std::string::npos);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("pa ss"), std::string::npos) << line;
  EXPECT_TRUE(logged(logs, "DEBUG ikev2: 1 CA certificates loaded into charon"));
  EXPECT_TRUE(vr_test::run_program({"/sbin/ip", "link", "show", "vrike0"}).exit_code == 0);
  EXPECT_NE(vr_test::run_program({"/sbin/ip", "-6", "rule", "show", "priority", "31801"}).out, "");

  const auto before = rig.charon.commands().size();
  rig.down();
  auto after = rig.charon.commands();
  EXPECT_EQ(std::vector<std::string>(after.begin() + before, after.end()), kUnload);
  EXPECT_EQ(rig.charon.requests("terminate")[0], Msg().pair("ike", "verrinvpn").pair("force", "yes").pair("timeout", "3000"));
  EXPECT_EQ(rig.charon.requests("unload-conn")[0], Msg().pair("name", "verrinvpn"));
  EXPECT_EQ(rig.charon.requests("unload-shared")[0], Msg().pair("id", "verrinvpn-eap"));
  EXPECT_EQ(rig.backend.flags(), LinuxIkev2::Flags{});
  EXPECT_NE(vr_test::run_program({"/sbin/ip", "link", "show", "vrike0"}).exit_code, 0);
  EXPECT_EQ(vr_test::run_program({"/sbin/ip", "-6", "rule", "show", "priority", "31801"}).out, "");
  EXPECT_EQ(vr_test::read_file("/etc/resolv.conf").find("10.64.0.1"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(vr_core::settings::daemon_runtime_dir() / "ikev2-resolv.conf"));
}

// What charon sent since `before` commands.
std::vector<std::string> commands_since(const FakeCharon& charon, std::size_t before) {
  const auto all = charon.commands();
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
}

// The ways charon makes an up fail once the secret may be in it, so that down must unload it.
struct UpFailure {
  const char* what;
  std::string command;  // the scripted command
  Script script;
  std::string error;
};

void PrintTo(const UpFailure& c, std::ostream* os) { *os << c.what; }

std::vector<UpFailure> up_failures() {
  return {
      {"load-shared refused", "load-shared", {FakeCharon::refuse("no secret")}, "setup failed: VICI: no secret"},
      {"load-conn without an answer text", "load-conn", {FakeCharon::answer(Msg())},
       "setup failed: VICI: command failed"},
      {"initiate timed out", "initiate", {FakeCharon::refuse("establishing CHILD_SA 'vr' timed out")},
       "timed out: establishing CHILD_SA 'vr' timed out"},
      {"initiate failed", "initiate", {FakeCharon::refuse("establishing CHILD_SA 'vr' failed")},
       "handshake failed: establishing CHILD_SA 'vr' failed"},
      {"SA connecting", "list-sas", list_answer({sa_event("CONNECTING", {})}),
       "handshake failed: IKE SA not established: state \"CONNECTING\", children [], bytes in 0 out 0"},
      {"no SA", "list-sas", list_answer({Msg().section("other", Msg().pair("state", "ESTABLISHED"))}),
       "handshake failed: IKE SA not established: no IKE SA named verrinvpn"},
      // The rest of IPv4 would leave outside the SA.
      {"narrowed selectors", "list-sas",
       list_answer({sa_event("ESTABLISHED", {{"vr-1", child("INSTALLED", "0", "0", {"10.124.0.0/24", "::/0"})}})}),
       "setup failed: the server narrowed the traffic selectors to [10.124.0.0/24, ::/0], not all of 0.0.0.0/0"},
      // Only TCP from the client's address would pass; the rest would have no way through.
      {"the client's selectors narrowed", "list-sas",
       list_answer({sa_with_vips({"10.123.0.1"}, child_with_local("INSTALLED", {"10.123.0.1/32[tcp]"}))}),
       "setup failed: the server narrowed the client's traffic selectors to [10.123.0.1/32[tcp]], not all traffic "
       "from 10.123.0.1"},
  };
}

TEST(Ikev2Fake, UpFailures) {
  if (!vr_test::in_sandbox()) return;
  for (const auto& c : up_failures()) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.charon.on(c.command, c.script);
    EXPECT_EQ(shown(rig.up()), c.error);
    EXPECT_EQ(rig.backend.flags(), (LinuxIkev2::Flags{true, false, false, false}));
    const auto before = rig.charon.commands().size();
    rig.down();
    EXPECT_EQ(commands_since(rig.charon, before), kUnload);
  }
}

// Up's own checks that fail the attempt as a set-up failure rather than report a tunnel that
// leaks: charon's table-220 rule missing (found before anything is loaded into charon), and DNS
// that cannot be set (the SA is up then; down unloads it and leaves resolv.conf as it was).
TEST(Ikev2Fake, UpFailsWithoutTheTable220RuleOrAWritableResolvConf) {
  if (!vr_test::in_sandbox()) return;
  {
    SCOPED_TRACE("no table-220 rule");
    Rig rig;
    vr_test::real_ip({"rule", "del", "table", "220"});
    EXPECT_EQ(shown(rig.up()), "setup failed: strongSwan's routing rule (table 220) is missing: charon adds it only "
                               "when it starts (restart strongSwan)");
    EXPECT_EQ(rig.charon.commands(), std::vector<std::string>{});
    EXPECT_EQ(rig.backend.flags(), LinuxIkev2::Flags{});
    add_table_220_rule();
  }
  {
    SCOPED_TRACE("read-only resolv.conf");
    Rig rig;
    const auto original = vr_test::read_file("/etc/resolv.conf");
    ASSERT_EQ(::mount("/etc", "/etc", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    const auto result = rig.up();
    EXPECT_TRUE(shown(result).starts_with("setup failed: dns: ")) << shown(result);
    const auto before = rig.charon.commands().size();
    rig.down();
    EXPECT_EQ(commands_since(rig.charon, before), kUnload);
    EXPECT_EQ(rig.backend.flags(), LinuxIkev2::Flags{});
    EXPECT_EQ(::umount2("/etc", MNT_DETACH), 0);
    EXPECT_EQ(vr_test::read_file("/etc/resolv.conf"), original);
  }
}

// charon answering "terminate" after 7 s, past its 6 s limit, which closes that connection:
// down still unloads the connection and the secret, and ends within the 10 s the manager gives
// a tunnel to stop. After each of up's failures, and after an up that succeeded (no script).
class Ikev2SlowTerminateRealPeer : public testing::TestWithParam<UpFailure> {};

TEST_P(Ikev2SlowTerminateRealPeer, DownStillUnloadsWithinTheStopBudget) {
  if (!vr_test::in_sandbox()) return;
  Rig rig;
  rig.charon.on("terminate", Script{FakeCharon::wait(7s), FakeCharon::ok()});
  rig.charon.on(GetParam().command, GetParam().script);
  EXPECT_EQ(shown(rig.up()), GetParam().error);
  const auto before = rig.charon.commands().size();
  const auto started = std::chrono::steady_clock::now();
  rig.down();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(commands_since(rig.charon, before), kUnload);
  EXPECT_GE(took, 5900ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(rig.backend.flags(), LinuxIkev2::Flags{});
}

std::vector<UpFailure> up_failures_and_success() {
  auto cases = up_failures();
  cases.push_back({"connected", "", {}, "up vrike0"});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(UpOutcomes, Ikev2SlowTerminateRealPeer, testing::ValuesIn(up_failures_and_success()),
                         [](const testing::TestParamInfo<UpFailure>& info) {
                           std::string name = info.param.what;
                           std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return name;
                         });

TEST(Ikev2Fake, UpRefusesBeforeReachingCharon) {
  if (!vr_test::in_sandbox()) return;
  // Ahead of the rig's stand-in for dummy links, so that this one answers.
  vr_test::script_ip("link add vrike0 *", {.exit_code = 2, .err = "Error: Unknown device type.\n"});
  Rig rig;
  EXPECT_EQ(shown(rig.up(TunnelConfig(OpenvpnSettings{"remote x", "u", "p", std::nullopt}))),
            "setup failed: not an IKEv2 profile");
  EXPECT_EQ(rig.charon.connections(), 0);
  EXPECT_EQ(vr_test::ip_calls(), std::vector<std::string>{});

  const auto r = rig.up();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), UpError::Kind::Setup);
  EXPECT_EQ(r.error().text(), "vrike0: ip link add vrike0 type dummy: Error: Unknown device type.");
  EXPECT_EQ(rig.charon.connections(), 0);
}

TEST(Ikev2Fake, OnlyAnIdentityOfOneServerReachesCharon) {
  if (!vr_test::in_sandbox()) return;
  struct Case {
    const char* id;
    bool refused;
  };
  const Case cases[] = {
      // What strongSwan reads as any identity.
      {"", true}, {"%any", true}, {"%any6", true}, {"0.0.0.0", true}, {"::", true}, {"0::0", true},
      {"@", true}, {"fqdn:", true}, {"ipv4:0.0.0.0", true},
      // Its wildcards: every name under a domain, every user of one, any value of a DN part.
      {"*", true}, {"@*", true}, {"*.test", true}, {"@*.test", true}, {"fqdn:*.test", true}, {"user@*", true},
      {"*@vpn.test", true}, {"CN=*", true}, {"C=CH, O=verrin, CN=*", true},
      // The same, as charon reads hex: "*" and "CN=*".
      {"fqdn:#2a", true}, {"asn1dn:#300c310a300806035504030c012a", true},
      // Subnets and ranges of addresses.
      {"10.99.0.0/24", true}, {"0.0.0.0/0", true}, {"::/0", true}, {"10.99.0.1-10.99.0.9", true},
      // One server each.
      {"vpn.test", false}, {"@vpn.test", false}, {"fqdn:vpn.test", false}, {"vpn-1.test", false},
      {"10.99.0.2", false}, {"fd00::2", false}, {"C=CH, O=verrin, CN=vpn.test", false},
  };
  Rig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto p = profile();
    p.remote_id = c.id;
    const auto connections = rig.charon.connections();
    const auto loaded = rig.charon.requests("load-conn").size();
    vr_test::clear_ip_calls();
    if (c.refused) {
      EXPECT_EQ(shown(rig.up(TunnelConfig(p))), "setup failed: IKEv2 profile names no server identity");
      EXPECT_EQ(rig.charon.connections(), connections);
      EXPECT_EQ(vr_test::ip_calls(), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(shown(rig.up(TunnelConfig(p))), "up vrike0");
    const auto conns = rig.charon.requests("load-conn");
    ASSERT_EQ(conns.size(), loaded + 1);
    const Msg* conn = conns.back().sub("verrinvpn");
    ASSERT_NE(conn, nullptr);
    ASSERT_NE(conn->sub("remote-cert"), nullptr);
    EXPECT_EQ(conn->sub("remote-cert")->str("id"), std::optional<std::string>(c.id));
    rig.down();
  }
}

TEST(Ikev2Fake, UpWithoutCharonOrBundle) {
  if (!vr_test::in_sandbox()) return;
  vr_test::script_dummy_as_tuntap();
  LinuxIkev2 backend;
  EXPECT_EQ(shown(vr_test::run_coro(backend.up(TunnelConfig(profile()), no_progress()))),
            "setup failed: strongSwan VICI socket not found (is strongswan running?)");
  vr_test::write_file("/run/charon.vici", "");
  EXPECT_EQ(shown(vr_test::run_coro(backend.up(TunnelConfig(profile()), no_progress()))),
            "setup failed: VICI connect: Connection refused");
  std::filesystem::remove("/run/charon.vici");
  {
    FakeCharon busy("/run/charon.vici", FakeCharon::FullQueue{});
    EXPECT_EQ(shown(vr_test::run_coro(backend.up(TunnelConfig(profile()), no_progress()))),
              "setup failed: VICI connect timed out");
  }

  // No CA bundle: no load-cert, and the up goes on.
  std::filesystem::remove("/etc/ssl/certs/ca-certificates.crt");
  std::filesystem::remove("/etc/pki/tls/certs/ca-bundle.crt");
  Rig rig;
  std::filesystem::remove("/etc/ssl/certs/ca-certificates.crt");
  vr_test::LogCapture logs;
  EXPECT_EQ(shown(rig.up()), "up vrike0");
  EXPECT_EQ(rig.charon.requests("load-cert").size(), 0u);
  EXPECT_TRUE(logged(logs, "DEBUG ikev2: 0 CA certificates loaded into charon"));
}

TEST(Ikev2Fake, PushedDnsMissingFallsBackWithWarnings) {
  if (!vr_test::in_sandbox()) return;
  Rig rig;
  rig.charon.on("initiate", Script{FakeCharon::ok()});
  // systemd-resolved's resolvconf, in a writable layer over the host's programs.
  vr_test::overlay("/usr/sbin");
  ASSERT_EQ(std::filesystem::canonical("/sbin"), "/usr/sbin");
  vr_test::write_file("/sbin/resolvconf", "#!/bin/sh\n");
  vr_test::LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(shown(rig.up()), "up vrike0");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
  const auto lines = logs.lines();
  const auto hand_off = std::find(lines.begin(), lines.end(), "WARN ikev2: strongSwan gave the pushed DNS to /sbin/resolvconf");
  const auto fallback = std::find(lines.begin(), lines.end(),
                                  "WARN ikev2: the server pushed no DNS (is /etc/strongswan.d/verrinvpn.conf "
                                  "installed?); using public resolvers through the tunnel");
  ASSERT_NE(hand_off, lines.end());
  ASSERT_NE(fallback, lines.end());
  EXPECT_LT(hand_off, fallback);
  EXPECT_NE(vr_test::read_file("/etc/resolv.conf").find("nameserver 1.1.1.1"), std::string::npos);
}

// Without kernel-libipsec's device (kernel IPsec), the routes name the outside link and the
// policies alone take traffic in: a pushed server on one of the IKE server's own addresses (the
// profile's, or the one charon talks to) is left out, and with none left the public resolvers
// through the tunnel are used.
TEST(Ikev2Fake, KernelIpsecLeavesOutTheServersOwnAddress) {
  if (!vr_test::in_sandbox()) return;
  ASSERT_FALSE(net::link_exists("ipsec0"));
  const auto warn = [](const std::string& address) {
    return "WARN ikev2: DNS server " + address + " is the IKE server's own address, outside the tunnel; left out";
  };
  const struct {
    const char* name;
    const char* pushed;
    std::string resolv_conf;
    std::vector<std::string> warnings;
  } rows[] = {
      {"a server inside", "nameserver 10.64.0.1\n", vr_test::dns::generated({"10.64.0.1"}), {}},
      {"the profile's server address beside one inside", "nameserver 198.51.100.7\nnameserver 10.64.0.1\n",
       vr_test::dns::generated({"10.64.0.1"}), {warn("198.51.100.7")}},
      {"the address charon talks to, alone", "nameserver 203.0.113.9\n", vr_test::dns::generated({"1.1.1.1", "8.8.8.8"}),
       {warn("203.0.113.9"), "WARN ikev2: no DNS server left; using public resolvers through the tunnel"}},
  };
  Rig rig;
  rig.charon.on("list-sas", list_answer({Msg().section(
                                "verrinvpn", Msg()
                                                 .pair("remote-host", "203.0.113.9")
                                                 .pair("state", "ESTABLISHED")
                                                 .section("child-sas", Msg().section("vr-1", child("INSTALLED"))))}));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rig.charon.on("initiate", [pushed = std::string(row.pushed)](const Msg&) {
      vr_test::write_file(vr_core::settings::daemon_runtime_dir() / "ikev2-resolv.conf", pushed);
      return Script{FakeCharon::ok()};
    });
    vr_test::LogCapture logs;
    ASSERT_EQ(shown(rig.up()), "up vrike0");
    EXPECT_EQ(vr_test::read_file("/etc/resolv.conf"), row.resolv_conf);
    std::vector<std::string> warnings;
    for (const auto& line : logs.lines()) {
      if (line.starts_with("WARN ikev2: DNS") || line.starts_with("WARN ikev2: no DNS")) warnings.push_back(line);
    }
    EXPECT_EQ(warnings, row.warnings);
    rig.down();
  }
}

// Another program's /etc/resolv.conf (a DHCP client's renewal) is taken back by the next look.
TEST(Ikev2Fake, HealthKeepsTheTunnelsDns) {
  if (!vr_test::in_sandbox()) return;
  Rig rig;
  ASSERT_EQ(shown(rig.up()), "up vrike0");
  const auto tunnels = vr_test::dns::generated({"10.64.0.1"});
  ASSERT_EQ(vr_test::read_file("/etc/resolv.conf"), tunnels);
  vr_test::dns::put_file("/etc/resolv.conf", "nameserver 192.168.1.1\n");
  EXPECT_EQ(rig.health(), Health::up());
  EXPECT_EQ(vr_test::read_file("/etc/resolv.conf"), tunnels);
  rig.down();
  EXPECT_EQ(vr_test::read_file("/etc/resolv.conf"), "nameserver 192.168.1.1\n");
}

// An up as the tunnel worker runs it, a task of its own, here on a runtime of its own so that
// the test can abort it where it chooses, as a cancelled connect does. Ends with the up.
class UpTask {
 public:
  explicit UpTask(LinuxIkev2& backend)
      : task_(vr_core::async::spawn(io_.get_executor(), run(backend), "ikev2 up")), thread_([this] { io_.run(); }) {}
  ~UpTask() {
    vr_test::wait_for_blocking_calls();
    thread_.join();
  }
  void abort() const { task_.abort(); }

 private:
  static boost::asio::awaitable<void> run(LinuxIkev2& backend) {
    const TunnelConfig config(profile());
    (void)co_await backend.up(config, no_progress());
  }
  boost::asio::io_context io_;
  vr_core::async::TaskHandle task_;
  std::thread thread_;
};

// The write end of the FIFO at `path` once a reader waits on it, or -1 after 10 s.
int fifo_reader_waits(const char* path) {
  int fd = -1;
  vr_test::eventually([&] { return (fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
  return fd;
}

void write_and_close(int fd, std::string_view text) {
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST(Ikev2Fake, AnAbandonedUpLeavesNeitherSecretNorDns) {
  if (!vr_test::in_sandbox()) return;
  {
    SCOPED_TRACE("between load-shared and load-conn");
    Rig rig;
    rig.charon.on("load-conn", FakeCharon::silence());
    {
      UpTask up(rig.backend);
      EXPECT_TRUE(vr_test::eventually([&] { return !rig.charon.requests("load-conn").empty(); }));
      up.abort();
    }
    EXPECT_EQ(rig.backend.flags(), (LinuxIkev2::Flags{true, false, false, false}));
    const auto before = rig.charon.commands().size();
    rig.down();
    EXPECT_EQ(commands_since(rig.charon, before), kUnload);
  }
  {
    SCOPED_TRACE("during dns::set");
    Rig rig;
    // A FIFO in place of resolv.conf holds up's readers until the test writes: first the
    // drop-in check, then dns::set keeping a backup.
    std::filesystem::remove("/etc/resolv.conf");
    ASSERT_EQ(::mkfifo("/etc/resolv.conf", 0644), 0);
    const std::string original = "nameserver 192.0.2.1\n";
    vr_test::LogCapture logs;
    {
      UpTask up(rig.backend);
      write_and_close(fifo_reader_waits("/etc/resolv.conf"), "# written by strongSwan\n");
      EXPECT_TRUE(vr_test::eventually([&] {
        return logged(logs, "WARN ikev2: strongSwan wrote to /etc/resolv.conf (drop-in "
                            "/etc/strongswan.d/verrinvpn.conf not applied?)");
      }));
      const int set_reads = fifo_reader_waits("/etc/resolv.conf");
      up.abort();
      write_and_close(set_reads, original);
    }
    EXPECT_TRUE(rig.backend.flags().dns_set);
    EXPECT_NE(vr_test::read_file("/etc/resolv.conf").find("nameserver 10.64.0.1"), std::string::npos);
    const auto before = rig.charon.commands().size();
    rig.down();
    EXPECT_EQ(vr_test::read_file("/etc/resolv.conf"), original);
    EXPECT_EQ(commands_since(rig.charon, before), kUnload);
  }
}

TEST(Ikev2Fake, DownOnAFreshBackendSendsNothing) {
  if (!vr_test::in_sandbox()) return;
  Rig rig;
  vr_test::write_file(vr_core::settings::daemon_runtime_dir() / "ikev2-resolv.conf", "nameserver 10.0.0.1\n");
  vr_test::clear_ip_calls();
  rig.down();
  EXPECT_EQ(rig.charon.connections(), 0);
  EXPECT_EQ(vr_test::ip_calls(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(vr_core::settings::daemon_runtime_dir() / "ikev2-resolv.conf"));
  EXPECT_EQ(rig.health(), Health::down("not up"));
}

TEST(Ikev2Fake, HealthAndStatsFollowTheSa) {
  if (!vr_test::in_sandbox()) return;
  struct Case {
    const char* what;
    Script list;
    Health health;
    std::optional<Stats> stats;
  };
  const Case cases[] = {
      {"installed child",
       list_answer({sa_event("ESTABLISHED", {{"vr-1", child("INSTALLED", "100", "7")}, {"vr-2", child("x", "+5", "x")}})}),
       Health::up(), Stats{false, 0, 105, 7}},
      {"rekeying with an installed child", list_answer({sa_event("REKEYING", {{"vr-1", child("INSTALLED")}})}),
       Health::up(), Stats{}},
      {"rekeyed with a rekeying child", list_answer({sa_event("REKEYED", {{"vr-1", child("REKEYING")}})}), Health::up(),
       Stats{}},
      {"only a replaced child", list_answer({sa_event("ESTABLISHED", {{"vr-1", child("REKEYED")}})}),
       Health::network_lost(), Stats{}},
      {"no usable child", list_answer({sa_event("ESTABLISHED", {{"vr-1", child("CREATED")}})}), Health::network_lost(),
       Stats{}},
      {"connecting", list_answer({sa_event("CONNECTING", {{"vr-1", child("INSTALLED", "3", "4")}})}),
       Health::network_lost(), Stats{false, 0, 3, 4}},
      {"another state", list_answer({sa_event("DELETING", {})}), Health::taken_over(), Stats{}},
      {"no SA", list_answer({}), Health::taken_over(), std::nullopt},
      {"narrowed by a rekey",
       list_answer({sa_event("ESTABLISHED", {{"vr-1", child("INSTALLED", "1", "2", {"0.0.0.0/1", "10.0.0.0/8"})}})}),
       Health::down("the server narrowed the traffic selectors to [0.0.0.0/1, 10.0.0.0/8], not all of 0.0.0.0/0"),
       Stats{false, 0, 1, 2}},
      // The replaced child's 0.0.0.0/0 carries nothing any more, nor does one being deleted.
      {"narrowed while the old child goes",
       list_answer({sa_event("ESTABLISHED", {{"vr-1", child("REKEYED")},
                                             {"vr-2", child("INSTALLED", "0", "0", {"10.0.0.0/8"})},
                                             {"vr-3", child("DELETING")}})}),
       Health::down("the server narrowed the traffic selectors to [10.0.0.0/8], not all of 0.0.0.0/0"), Stats{}},
      {"the client's own side narrowed",
       list_answer({sa_with_vips({"10.123.0.1", "fd00:123::1"},
                                 child_with_local("INSTALLED", {"10.123.0.1/32", "fd00:123::1/128[tcp]"}))}),
       Health::down("the server narrowed the client's traffic selectors to [10.123.0.1/32, fd00:123::1/128[tcp]], "
                    "not all traffic from fd00:123::1"),
       Stats{}},
      {"the client's own side whole",
       list_answer({sa_with_vips({"10.123.0.1", "fd00:123::1"},
                                 child_with_local("INSTALLED", {"10.123.0.1/32", "fd00:123::1/128"}))}),
       Health::up(), Stats{}},
      {"all of IPv4 in two halves",
       list_answer({sa_event("ESTABLISHED", {{"vr-1", child("INSTALLED", "0", "0", {"0.0.0.0/1", "128.0.0.0/1"})}})}),
       Health::up(), Stats{}},
      {"list-sas unknown", {FakeCharon::type_only(FakeCharon::PacketType::CmdUnknown)},
       Health::down("VICI: VICI: unknown command list-sas"), std::nullopt},
  };
  Rig rig;
  ASSERT_EQ(shown(rig.up()), "up vrike0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig.charon.on("list-sas", c.list);
    EXPECT_EQ(rig.health(), c.health);
    EXPECT_EQ(rig.stats(), c.stats);
  }
}

// A server that stops answering: once an exchange of charon's (its liveness check) has waited
// 10 s on the looks, the network counts as lost and a new SA is initiated beside the silent one
// (whose routes keep the traffic in the tunnel meanwhile), without waiting for the outcome; a
// new SA that gets no answer for 10 s is ended and another initiated. The first SA that carries
// traffic again is the tunnel back (the silent one itself, if it answers), and the other goes.
// An SA that ends by itself is still a take-over.
TEST(Ikev2Fake, ASilentServerGetsANewSaBesideTheSilentOne) {
  if (!vr_test::in_sandbox()) return;
  auto clock = std::make_shared<vr_core::async::ManualClock>();
  Rig rig(clock);
  ASSERT_EQ(shown(rig.up()), "up vrike0");
  struct Look {
    const char* what;
    std::chrono::seconds later;
    Script list;
    Health health;
    std::size_t initiates;  // "initiate" requests since up's
    std::vector<std::string> ended;  // the unique ids of the SAs terminated so far
  };
  const Look looks[] = {
      {"answered", 0s, list_answer({sa_awaiting("")}), Health::up(), 0, {}},
      {"a liveness check out", 2s, list_answer({sa_awaiting("IKE_DPD")}), Health::up(), 0, {}},
      {"unanswered for 9 s", 9s, list_answer({sa_awaiting("IKE_DPD")}), Health::up(), 0, {}},
      {"unanswered for 10 s", 1s, list_answer({sa_awaiting("IKE_DPD")}), Health::network_lost(), 1, {}},
      {"the new SA unanswered", 2s, list_answer({sa_awaiting("IKE_DPD"), sa_connecting("2")}), Health::network_lost(),
       1, {}},
      {"the new SA unanswered for 10 s", 8s, list_answer({sa_awaiting("IKE_DPD"), sa_connecting("2")}),
       Health::network_lost(), 2, {"2"}},
      {"the next one carries traffic", 2s, list_answer({sa_awaiting("IKE_DPD"), sa_awaiting("", "3")}), Health::up(), 2,
       {"2", "1"}},
      {"another exchange out", 2s, list_answer({sa_awaiting("IKE_MOBIKE", "3")}), Health::up(), 2, {"2", "1"}},
      {"unanswered for 12 s", 12s, list_answer({sa_awaiting("IKE_MOBIKE", "3")}), Health::network_lost(), 3,
       {"2", "1"}},
      {"the silent one answers again", 2s, list_answer({sa_connecting("4"), sa_awaiting("", "3")}), Health::up(), 3,
       {"2", "1", "4"}},
      {"an SA that ends by itself", 2s, list_answer({}), Health::taken_over(), 3, {"2", "1", "4"}},
  };
  vr_test::LogCapture logs;
  for (const auto& look : looks) {
    SCOPED_TRACE(look.what);
    clock->advance(look.later);
    rig.charon.on("list-sas", look.list);
    EXPECT_EQ(rig.health(), look.health);
    EXPECT_EQ(rig.charon.requests("initiate").size(), 1 + look.initiates);
    std::vector<std::string> ended;
    for (const auto& request : rig.charon.requests("terminate")) ended.push_back(request.str("ike-id").value_or(""));
    EXPECT_EQ(ended, look.ended);
  }
  // Ended at once, and initiated without waiting: health must not sit on charon's exchanges.
  EXPECT_EQ(rig.charon.requests("terminate").back(), Msg().pair("ike-id", "4").pair("force", "yes").pair("timeout", "-1"));
  EXPECT_EQ(rig.charon.requests("initiate").back(),
            Msg().pair("ike", "verrinvpn").pair("child", "vr").pair("timeout", "-1").pair("init-limits", "no"));
  const auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "WARN ikev2: the server has not answered for 10s; initiating a new IKE SA beside the silent one"),
            3);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO ikev2: the server answers again; the tunnel carries traffic"), 2);
}

TEST(Ikev2Fake, AnSaCharonStillHoldsIsAskedForAgain) {
  if (!vr_test::in_sandbox()) return;
  Rig rig;
  // charon leaves out an SA in use: right after "initiate" it answers, and around each exchange.
  auto asked = std::make_shared<std::atomic<int>>(0);
  rig.charon.on("list-sas", [asked](const Msg&) {
    return ++*asked % 3 == 0 ? list_answer({sa_event("ESTABLISHED", {{"vr-1", child("INSTALLED")}})}) : list_answer({});
  });
  EXPECT_EQ(shown(rig.up()), "up vrike0");
  EXPECT_EQ(rig.health(), Health::up());
  EXPECT_EQ(rig.charon.requests("list-sas").size(), 6u);
}

TEST(Ikev2Fake, HealthRestoresTheIpv6BlockAndNoticesRoutingAndCharon) {
  if (!vr_test::in_sandbox()) return;
  Rig rig;
  ASSERT_EQ(shown(rig.up()), "up vrike0");
  {
    vr_test::LogCapture logs;
    vr_test::real_ip({"-6", "rule", "del", "priority", "31801"});
    EXPECT_EQ(rig.health(), Health::up());
    EXPECT_TRUE(logged(logs, "WARN IPv6 block was changed by the system; restoring it"));
    EXPECT_NE(vr_test::run_program({"/sbin/ip", "-6", "rule", "show", "priority", "31801"}).out, "");
  }
  {
    vr_test::LogCapture logs;
    vr_test::real_ip({"rule", "del", "table", "220"});
    EXPECT_EQ(rig.health(), Health::down("routing rule removed"));
    EXPECT_TRUE(
        logged(logs, "WARN ikev2: strongSwan's routing rule (table 220) was removed by the system; ending the tunnel"));
    add_table_220_rule();
  }
  // charon gone: its socket with it.
  std::filesystem::rename("/run/charon.vici", "/run/charon.vici.gone");
  EXPECT_EQ(rig.health(), Health::down("setup failed: strongSwan VICI socket not found (is strongswan running?)"));
  EXPECT_EQ(rig.stats(), std::nullopt);
  {
    // charon too busy to accept: a stuck charon, not a failed write later.
    FakeCharon busy("/run/charon.vici", FakeCharon::FullQueue{});
    EXPECT_EQ(rig.health(), Health::down("setup failed: VICI connect timed out"));
  }
  std::filesystem::rename("/run/charon.vici.gone", "/run/charon.vici");
  // `ip` that cannot run: the IPv6 check counts as missing, table 220 as present.
  vr_test::script_ip("* rule show *", {.exit_code = 1, .err = "broken\n"});
  EXPECT_EQ(rig.health(), Health::up());
}

TEST(Ikev2Fake, TheFactoryOffersIkev2WhileASocketExists) {
  if (!vr_test::in_sandbox()) return;
  const LinuxFactory factory(true);
  // OpenVPN, when installed, is listed last whatever charon does.
  const auto with_openvpn = [](std::vector<std::string> names) {
    if (net::have_binary("openvpn")) names.emplace_back("openvpn");
    return names;
  };
  EXPECT_EQ(factory.available(), with_openvpn({"wireguard-userspace"}));
  const auto refused = factory.create(Protocol::Ikev2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "strongSwan (charon) is not running: install strongswan-swanctl and charon-systemd");

  FakeCharon charon("/run/charon.vici");
  EXPECT_EQ(factory.available(), with_openvpn({"wireguard-userspace", "ikev2-strongswan"}));
  const auto made = factory.create(Protocol::Ikev2);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->name(), "ikev2-strongswan");
  EXPECT_EQ((*made)->protocol(), Protocol::Ikev2);
}

}  // namespace
}  // namespace vr_tunnel::linux
