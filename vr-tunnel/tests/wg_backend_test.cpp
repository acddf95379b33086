// The WireGuard backend on the userspace engine against wireguard-go, in the sandbox: bring-up
// with routes and DNS, the endpoint lookup, the handshake bound, health, the IPv6 probe, and the
// leftovers of earlier tunnels; and the leak capture of the rigs, shown on this backend. Tests with long waits (the 12 s handshake bound, the 8 s lookup
// limit) run alongside the rest under `ctest -j`: nothing here locks a shared resource.
#include "linux/net.hpp"
#include "linux/wg.hpp"

#include "cidr.hpp"
#include "event_loop.hpp"
#include "leak_capture.hpp"
#include "log_capture.hpp"
#include "sandbox.hpp"
#include "site.hpp"
#include "wg_rig.hpp"

#include <gtest/gtest.h>


#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <thread>

namespace vr_tunnel::linux {
namespace {

namespace asio = boost::asio;
namespace leak = vr_test::leak;
namespace rig = vr_test::rig;
using namespace std::chrono_literals;
using vr_core::profile::Cidr;
using vr_core::profile::IpAddr;
using vr_core::profile::Key32;
using vr_core::profile::WgConfig;

using vr_test::cidr;
Key32 key(const std::string& base64) { return std::move(*Key32::from_base64(base64)); }

std::string ip_out(const std::string& args) { return rig::sh_out("/sbin/ip " + args); }
// Table 51820's IPv6 routes; empty also when IPv6 never had that table.
std::string ipv6_table() { return rig::trimmed(rig::sh_out("(/sbin/ip -6 route show table 51820 2>/dev/null)")); }

class WireguardBackendRealPeer : public ::testing::Test {
 protected:

  // The parent skips or reports; the copy in the sandbox gets the far end and a running loop.
  bool enter() {
    if (!rig::in_sandbox()) return false;
    far_.emplace();
    if (!far_->ok()) return false;
    loop_.emplace();
    backend_ = std::make_unique<LinuxWireguard>(true);
    return true;
  }

  WgConfig config(std::string endpoint_host = rig::kFarIp4,
                  std::vector<Cidr> allowed = {cidr("0.0.0.0/0"), cidr("::/0")},
                  std::vector<IpAddr> dns = {*IpAddr::parse(rig::kTunnelFar4)}) const {
    return WgConfig{key(far_->our_private_key()),
                    {cidr("10.77.0.2/24"), cidr("fd00:77::2/64")},
                    std::move(dns),
                    std::nullopt,
                    key(far_->far_public_key()),
                    std::nullopt,
                    std::move(endpoint_host),
                    51820,
                    std::move(allowed),
                    25};
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return loop_->run(std::move(op));
  }

  UpResult up(WgConfig c, LinuxWireguard* backend = nullptr) {
    TunnelConfig tunnel = WireguardSettings{std::make_unique<WgConfig>(std::move(c))};
    auto [tx, rx] = vr_core::async::Mpsc<Progress>::make();
    return run((backend ? backend : backend_.get())->up(tunnel, std::move(tx)));
  }
  void down(LinuxWireguard* backend = nullptr) { (void)run((backend ? backend : backend_.get())->down()); }
  Health health() { return run(backend_->health()); }

  // The IPv6 probe's target answers, so that IPv6 stays through the tunnel.
  // Each probe connection leaves kProbeAnswered behind (the far end shares the sandbox's /run).
  void answer_probe() {
    std::filesystem::remove(kProbeAnswered);
    probe_target_.emplace(vr_test::start_program(far_->far().command(
        {"socat", "-u", "TCP6-LISTEN:443,bind=[2606:4700:4700::1111],fork,reuseaddr",
         std::string("CREATE:") + kProbeAnswered})));
    EXPECT_TRUE(vr_test::eventually([&] { return far_->sh_far("ss -tln | grep -q :443") == 0; }));
  }

  // The probe runs a little after up; a disturbance while it connects rightly blocks IPv6.
  static bool probe_answered() {
    return vr_test::eventually([] { return std::filesystem::exists(kProbeAnswered); }, std::chrono::seconds(30));
  }

  static constexpr const char* kProbeAnswered = "/run/probe.answered";

  std::size_t logged(const std::string& line) const {
    const auto lines = logs_.lines();
    return std::size_t(std::count(lines.begin(), lines.end(), line));
  }

  std::optional<rig::WireguardFarEnd> far_;
  std::optional<vr_test::Running> probe_target_;
  vr_test::LogCapture logs_;
  std::optional<vr_test::EventLoop> loop_;
  std::unique_ptr<LinuxWireguard> backend_;  // released before the loop stops
};

TEST_F(WireguardBackendRealPeer, UpCarriesBothFamiliesAndDownPutsTheHostBack) {
  if (!enter()) return;
  const std::string rules4 = ip_out("-4 rule show"), rules6 = ip_out("-6 rule show");
  const std::string resolv = vr_test::read_file("/etc/resolv.conf");
  answer_probe();

  auto info = up(config());
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->interface, "vrwg0");
  EXPECT_EQ(logged("INFO wireguard-userspace: endpoint 192.168.77.2 resolved"), 1u);
  EXPECT_NE(ip_out("-4 rule show priority 31801").find("not from all fwmark 0xca6c lookup 51820"), std::string::npos);
  EXPECT_NE(ip_out("-6 rule show priority 31800").find("suppress_prefixlength 0"), std::string::npos);
  EXPECT_NE(ip_out("-6 route show table 51820").find("default dev vrwg0"), std::string::npos);
  EXPECT_EQ(vr_test::read_file("/etc/resolv.conf"),
            "# Generated by verrinvpnd while the VPN is connected. The original is restored on disconnect.\n"
            "nameserver 10.77.0.1\n");

  // Counted at the far end: only the tunnel moves these.
  const auto before = far_->rx_bytes();
  EXPECT_EQ(rig::sh("ping -c 2 -i 0.2 -W 2 10.77.0.1"), 0);
  EXPECT_EQ(rig::sh("ping -6 -c 2 -i 0.2 -W 2 fd00:77::1"), 0);
  EXPECT_GE(far_->rx_bytes(), before + 4 * 84);
  // The far end's name server answers through the tunnel.
  EXPECT_NE(rig::sh_out(std::string("getent hosts ") + rig::kTestName).find("10.77.0.1"), std::string::npos);
  EXPECT_EQ(health(), Health::up());

  down();
  EXPECT_EQ(ip_out("-4 rule show"), rules4);
  EXPECT_EQ(ip_out("-6 rule show"), rules6);
  EXPECT_EQ(ip_out("-4 route show table 51820"), "");
  EXPECT_FALSE(net::link_exists("vrwg0"));
  EXPECT_EQ(vr_test::read_file("/etc/resolv.conf"), resolv);
  EXPECT_FALSE(std::filesystem::exists(vr_test::state_dir() / "resolv.conf.backup"));
  EXPECT_EQ(health(), Health::down("interface gone"));
  down();  // again: nothing left, still fine
}

// The leak capture itself (leak_capture.hpp): with no tunnel, traffic of each kind to the
// outside addresses leaves in plain and is counted both ways; with the tunnel up, the same
// traffic is only the tunnel's own, and the far end's "wg1" counts it in.
TEST_F(WireguardBackendRealPeer, LeakCaptureCountsPlainTrafficAndNotTheTunnels) {
  if (!enter()) return;
  ASSERT_TRUE(far_->route_out().ok());
  leak::Capture capture(far_->far().near_link(), rig::WireguardFarEnd::tunnel_flows());
  const std::pair<const char*, std::function<bool()>> kinds[] = {
      {"ping IPv4", [] { return leak::ping(leak::kOutside4); }},
      {"ping IPv6", [] { return leak::ping(leak::kOutside6); }},
      {"UDP IPv4", [] { return leak::udp(leak::kOutside4); }},
      {"UDP IPv6", [] { return leak::udp(leak::kOutside6); }},
      {"TCP IPv4", [] { return leak::tcp(leak::kOutside4); }},
      {"TCP IPv6", [] { return leak::tcp(leak::kOutside6); }},
      {"lookup IPv4", [] { return leak::lookup(leak::kOutside4); }},
      {"lookup IPv6", [] { return leak::lookup(leak::kOutside6); }},
  };
  for (const auto& [name, send] : kinds) {
    const auto mark = capture.mark();
    EXPECT_TRUE(send()) << name << " in plain";
    EXPECT_GE(capture.plain_since(mark), 2u) << name << ":\n" << capture.summary_since(mark);
  }
  EXPECT_EQ(capture.tunnel_frames(), 0u);

  answer_probe();
  auto info = up(config());
  ASSERT_TRUE(info) << info.error().display();
  for (const auto& [name, send] : kinds) {
    const auto mark = capture.mark();
    const auto tunnel_before = capture.tunnel_frames();
    const auto before = far_->far().counters("wg1");
    EXPECT_TRUE(send()) << name << " through the tunnel";
    EXPECT_EQ(capture.plain_since(mark), 0u) << name << ":\n" << capture.summary_since(mark);
    EXPECT_GE(capture.tunnel_frames(), tunnel_before + 2) << name;
    const auto after = far_->far().counters("wg1");
    EXPECT_GT(after.rx_bytes, before.rx_bytes) << name;
    EXPECT_GT(after.tx_bytes, before.tx_bytes) << name;
  }
  down();
  capture.stop();
  EXPECT_EQ(capture.dropped(), 0u);
}

TEST_F(WireguardBackendRealPeer, EndpointLiteralsAndNames) {
  if (!enter()) return;
  // A name whose first address is IPv6: the first IPv4 address is used.
  vr_test::write_file("/etc/hosts", "fd77::2 far.hosts.test\n192.168.77.2 far.hosts.test\n");
  struct Case {
    std::string host;
    std::string endpoint;  // as the far end sees us
  };
  const Case cases[] = {{"192.168.77.2", "192.168.77.1:"}, {"fd77::2", "[fd77::1]:"}, {"far.hosts.test", "192.168.77.1:"}};
  for (const auto& c : cases) {
    auto info = up(config(c.host));
    ASSERT_TRUE(info) << c.host << ": " << info.error().display();
    EXPECT_EQ(logged("INFO wireguard-userspace: endpoint " + c.host + " resolved"), 1u) << c.host;
    const std::string seen = rig::sh_out("ip netns exec far wg show wg1 endpoints");
    EXPECT_NE(seen.find(c.endpoint), std::string::npos) << c.host << ": " << seen;
    down();
    ASSERT_TRUE(far_->restart_wireguard());
  }
  auto unknown = up(config("nonexistent.invalid"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), UpError::handshake("endpoint: cannot resolve nonexistent.invalid"));
}

// IPv6 switched off in the sandbox's namespace (the far end keeps its own): the dual-stack
// profile comes up as an IPv4 tunnel, and down leaves the host as it was.
TEST_F(WireguardBackendRealPeer, DualStackProfileOnAHostWithoutIpv6CarriesIpv4) {
  if (!enter()) return;
  vr_test::write_file("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
  ASSERT_FALSE(net::host_has_ipv6());
  const std::string rules4 = ip_out("-4 rule show"), rules6 = ip_out("-6 rule show");
  const std::string resolv = vr_test::read_file("/etc/resolv.conf");

  auto info = up(config());
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(logged("INFO wireguard-userspace: IPv6 is disabled on this host; interface address "
                   "fd00:77::2/64 left out, the tunnel carries IPv4 only"),
            1u);
  EXPECT_EQ(rig::trimmed(ip_out("-o addr show dev vrwg0 | awk '{print $3, $4}'")), "inet 10.77.0.2/24");
  EXPECT_NE(ip_out("-4 route show table 51820").find("default dev vrwg0"), std::string::npos);
  EXPECT_EQ(ip_out("-6 rule show"), rules6);
  EXPECT_EQ(ipv6_table(), "");
  EXPECT_NE(vr_test::read_file("/etc/resolv.conf").find("nameserver 10.77.0.1\n"), std::string::npos);
  const auto before = far_->rx_bytes();
  EXPECT_EQ(rig::sh("ping -c 3 -i 0.2 -W 2 10.77.0.1"), 0);
  EXPECT_GE(far_->rx_bytes(), before + 3 * 84);
  EXPECT_NE(rig::sh_out(std::string("getent hosts ") + rig::kTestName).find("10.77.0.1"), std::string::npos);
  EXPECT_EQ(health(), Health::up());

  down();
  EXPECT_EQ(ip_out("-4 rule show"), rules4);
  EXPECT_EQ(ip_out("-4 route show table 51820"), "");
  EXPECT_FALSE(net::link_exists("vrwg0"));
  EXPECT_EQ(vr_test::read_file("/etc/resolv.conf"), resolv);
}

// A read-only /etc whose resolv.conf is a link into a tmpfs: DNS goes in through the link, names
// resolve through the tunnel, and down writes the host's bytes back behind the same link.
TEST_F(WireguardBackendRealPeer, ReadOnlyEtcWithALinkIntoATmpfsGetsDnsInPlace) {
  if (!enter()) return;
  const std::string behind = "/run/resolvconf/resolv.conf", host = "nameserver 192.0.2.53\n";
  std::filesystem::create_directories("/run/resolvconf");
  vr_test::write_file(behind, host);
  std::filesystem::remove("/etc/resolv.conf");
  std::filesystem::create_symlink(behind, "/etc/resolv.conf");
  ASSERT_EQ(::mount("/etc", "/etc", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

  auto info = up(config());
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_NE(vr_test::read_file(behind).find("nameserver 10.77.0.1\n"), std::string::npos);
  EXPECT_NE(rig::sh_out(std::string("getent hosts ") + rig::kTestName).find("10.77.0.1"), std::string::npos);
  down();
  EXPECT_EQ(std::filesystem::read_symlink("/etc/resolv.conf"), behind);
  EXPECT_EQ(vr_test::read_file(behind), host);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(vr_test::state_dir() / "resolv.conf.backup")));
}

TEST_F(WireguardBackendRealPeer, SlowEndpointLookupEndsAfterEightSeconds) {
  if (!enter()) return;
  // A name server that reads every question and answers none.
  auto mute = vr_test::start_program(far_->far().command({"socat", "-u", "UDP-RECV:53,bind=192.168.77.2", "/dev/null"}));
  ASSERT_TRUE(vr_test::eventually([&] { return far_->sh_far("ss -uln | grep -q 192.168.77.2:53") == 0; }));
  // The resolver's own limit lies far beyond the backend's 8 s: an unbounded lookup takes 20 s.
  vr_test::write_file("/etc/resolv.conf", "nameserver 192.168.77.2\noptions timeout:20 attempts:1\n");
  const auto start = std::chrono::steady_clock::now();
  auto result = up(config("mute.example"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), UpError::handshake("endpoint: DNS lookup timed out"));
  EXPECT_GE(took, 8s);
  EXPECT_LT(took, 14s);
}

TEST_F(WireguardBackendRealPeer, WrongPeerKeyFailsWhenTheTwelveSecondWaitEnds) {
  if (!enter()) return;
  WgConfig c = config();
  c.peer_public_key = key(rig::trimmed(rig::sh_out("wg genkey | wg pubkey")));
  const auto start = std::chrono::steady_clock::now();
  auto result = up(std::move(c));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), UpError::handshake("no handshake within 12s"));
  EXPECT_GT(took, 12s);
  EXPECT_LT(took, 18s);  // half the wait again: a second wait or a late poll ends past it
  // up undoes nothing: the link stays for the worker's down.
  EXPECT_TRUE(net::link_exists("vrwg0"));
  down();
  EXPECT_FALSE(net::link_exists("vrwg0"));
}

TEST_F(WireguardBackendRealPeer, PokeLeavesAsTheseBytesFromAnUnmarkedSocket) {
  if (!enter()) return;
  for (const std::string server : {"192.168.77.2", "fd77::2"}) {
    const std::string bind = server.find(':') == std::string::npos ? server : "[" + server + "]";
    const std::string family = server.find(':') == std::string::npos ? "UDP4" : "UDP6";
    std::filesystem::remove("/run/poke.bin");
    auto listener = vr_test::start_program(
        far_->far().command({"socat", "-u", family + "-RECV:53,bind=" + bind, "CREATE:/run/poke.bin"}));
    ASSERT_TRUE(vr_test::eventually([&] { return far_->sh_far("ss -uln | grep -qF " + bind + ":53") == 0; }));
    ASSERT_TRUE(run(net::poke_dns(*IpAddr::parse(server))));
    ASSERT_TRUE(vr_test::eventually([] {
      std::error_code ec;
      return std::filesystem::file_size("/run/poke.bin", ec) > 0 && !ec;
    }));
    std::string expected = std::string("vr\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    std::string_view name = vr_core::site::kServiceDomain;
    for (std::size_t dot; !name.empty(); name = dot == name.npos ? "" : name.substr(dot + 1)) {
      dot = name.find('.');
      expected += char(name.substr(0, dot).size());
      expected += name.substr(0, dot);
    }
    expected += std::string("\x00\x00\x01\x00\x01", 5);
    EXPECT_EQ(vr_test::read_file("/run/poke.bin"), expected) << server;
  }
}

// Whatever of the policy routes goes (a rule of either family and priority, a table's routes,
// the link's routes and IPv6 address with the link), health adds back exactly that, deletes nothing, and goes
// on to the traffic rule; with nothing missing it only looks.
TEST_F(WireguardBackendRealPeer, HealthRestoresWhatIsMissingAndRemovesNothing) {
  if (!enter()) return;
  answer_probe();
  ASSERT_TRUE(up(config()));
  ASSERT_TRUE(probe_answered());
  const std::string warn = "WARN routing rules were removed by the system (network change?); restoring them";
  const auto whole = [] {
    return ip_out("-4 rule show") + ip_out("-6 rule show") + ip_out("-4 route show table 51820") + ipv6_table() +
           ip_out("-o addr show dev vrwg0 scope global");
  };
  const std::string in_place = whole();
  vr_test::clear_ip_calls();
  EXPECT_EQ(health(), Health::up());
  // The policy routes and the whole routing that the judgement of where packets go reads come
  // over rtnetlink: a look with nothing missing runs no command.
  EXPECT_EQ(vr_test::ip_calls(), std::vector<std::string>{});
  const char* disturbances[] = {
      "-4 rule del priority 31801", "-4 rule del priority 31800", "-6 rule del priority 31801",
      "-6 rule del priority 31800", "-4 route flush table 51820", "-6 route flush table 51820",
      "link set vrwg0 down; /sbin/ip link set vrwg0 up", "link set vrwg0 down"};
  for (const std::string disturbance : disturbances) {
    ASSERT_EQ(rig::sh("/sbin/ip " + disturbance), 0) << disturbance;
    const auto before = logged(warn);
    vr_test::clear_ip_calls();
    EXPECT_EQ(health(), Health::up()) << disturbance;
    EXPECT_EQ(logged(warn), before + 1) << disturbance;
    EXPECT_EQ(whole(), in_place) << disturbance;
    for (const auto& call : vr_test::ip_calls()) {
      EXPECT_EQ(call.find(" del"), std::string::npos) << disturbance << ": " << call;
      EXPECT_EQ(call.find(" flush"), std::string::npos) << disturbance << ": " << call;
    }
  }
  // A restore that fails: the routes cannot go back through a link that is refused.
  vr_test::script_ip("-4 route replace *", {.exit_code = 2, .err = "RTNETLINK answers: No buffer space\n"});
  ASSERT_EQ(rig::sh("/sbin/ip -4 route flush table 51820"), 0);
  EXPECT_EQ(health(), Health::down("cannot restore routes: ip -4 route replace 0.0.0.0/0 dev vrwg0 table 51820: "
                                   "RTNETLINK answers: No buffer space"));
  ASSERT_EQ(rig::sh("/sbin/ip link del vrwg0"), 0);
  EXPECT_EQ(health(), Health::down("interface gone"));
}

// Another program's change that sends everything out by the host's link, which no restore
// undoes (a rule to a table whose default is by that link, a goto past the tunnel's rules): the
// look ends the tunnel on its reading alone, before any command, so nothing is put back; with a
// piece of the tunnel's own gone as well, that piece goes back first and the leak still ends it.
TEST_F(WireguardBackendRealPeer, AnotherProgramsLeakEndsTheLookBeforeAnyCommand) {
  if (!enter()) return;
  ASSERT_TRUE(far_->route_out().ok());
  answer_probe();  // so that no block of the probe's runs beside the looks
  ASSERT_TRUE(up(config()));
  ASSERT_TRUE(probe_answered());
  const auto& far = far_->far();
  struct Case {
    std::string leak, undo;
    const char* also;                // a piece of the tunnel's taken as well
    std::vector<std::string> calls;  // of the look
  };
  const std::string main_rule = "-4 rule add table main suppress_prefixlength 0 priority 31800";
  const Case cases[] = {
      {"route add default via " + far.far_address() + " dev " + far.near_link() +
           " table 100 && /sbin/ip rule add priority 100 table 100",
       "rule del priority 100 && /sbin/ip route flush table 100", nullptr, {}},
      {"-4 rule add priority 31000 goto 32766", "-4 rule del priority 31000", nullptr, {}},
      {"-4 rule add priority 31000 goto 32766", "-4 rule del priority 31000", "-4 rule del priority 31800", {main_rule}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leak + (c.also ? std::string(", ") + c.also : std::string()));
    ASSERT_EQ(rig::sh("/sbin/ip " + c.leak), 0);
    if (c.also) {
      ASSERT_EQ(rig::sh(std::string("/sbin/ip ") + c.also), 0);
    }
    vr_test::clear_ip_calls();
    const auto ended = health();
    EXPECT_EQ(ended.kind(), Health::Kind::Down);
    EXPECT_EQ(ended.reason().rfind("IPv4 leaves outside the tunnel: ", 0), 0u) << ended.reason();
    EXPECT_EQ(vr_test::ip_calls(), c.calls);
    ASSERT_EQ(rig::sh("/sbin/ip " + c.undo), 0);
    EXPECT_EQ(health(), Health::up());
  }
}

TEST_F(WireguardBackendRealPeer, ALeftoverInterfaceIsRemovedFirst) {
  if (!enter()) return;
  ASSERT_EQ(rig::sh("/sbin/ip link add vrwg0 type veth peer name vrwg0peer"), 0);
  auto info = up(config());
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(rig::sh("ping -c 1 -W 2 10.77.0.1"), 0);
}

// IPv6 outside a tunnel that carries none fails at once (no probe needed), and a host without
// IPv6 gets no IPv6 piece at all.
TEST_F(WireguardBackendRealPeer, Ipv4OnlyAllowedIpsBlockIpv6WithoutAProbe) {
  if (!enter()) return;
  ASSERT_EQ(rig::sh("/sbin/ip -n far addr del 2606:4700:4700::1111/128 dev lo"), 0);  // a probe would fail
  ASSERT_TRUE(up(config(rig::kFarIp4, {cidr("0.0.0.0/0")})));
  EXPECT_NE(ip_out("-6 rule show priority 31801").find("not from all fwmark 0xca6c lookup 51820"), std::string::npos);
  EXPECT_NE(ip_out("-6 rule show priority 31800").find("suppress_prefixlength 0"), std::string::npos);
  EXPECT_EQ(ipv6_table().rfind("unreachable default", 0), 0u) << ipv6_table();
  EXPECT_NE(rig::sh("ping -6 -c 1 -W 2 fd00:77::1"), 0);
  EXPECT_EQ(rig::sh("ping -6 -c 1 -W 2 fd77::2"), 0) << "the local network through rule 31800";
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(logged("INFO IPv6 through the tunnel does not work; IPv6 now fails fast (R7.6)"), 0u);
  down();

  vr_test::write_file("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
  vr_test::clear_ip_calls();
  WgConfig ipv4_only = config(rig::kFarIp4, {cidr("0.0.0.0/0")});
  ipv4_only.addresses = {cidr("10.77.0.2/24")};
  ASSERT_TRUE(up(std::move(ipv4_only)));
  for (const auto& call : vr_test::ip_calls()) EXPECT_FALSE(call.starts_with("-6 r") && call.find(" add") != call.npos) << call;
  EXPECT_EQ(ipv6_table(), "");
  EXPECT_EQ(health(), Health::up());
  vr_test::write_file("/proc/sys/net/ipv6/conf/all/disable_ipv6", "0");
}

TEST_F(WireguardBackendRealPeer, Ipv6ProbeKeepsAWorkingRouteAndBlocksABrokenOneThroughRestores) {
  if (!enter()) return;
  const std::string line = "INFO IPv6 through the tunnel does not work; IPv6 now fails fast (R7.6)";
  answer_probe();
  ASSERT_TRUE(up(config()));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(logged(line), 0u);
  EXPECT_NE(ip_out("-6 route show table 51820").find("default dev vrwg0"), std::string::npos);
  down();

  // Without the address the far end has no route for it: the connect fails.
  ASSERT_EQ(rig::sh("/sbin/ip -n far addr del 2606:4700:4700::1111/128 dev lo"), 0);
  ASSERT_TRUE(up(config()));
  EXPECT_TRUE(vr_test::eventually([&] { return logged(line) == 1; }, 8s));
  EXPECT_TRUE(vr_test::eventually([] { return ipv6_table().rfind("unreachable default", 0) == 0; }));
  // A restore puts back what this tunnel had: the block, not the tunnel's IPv6 route.
  for (const char* disturbance : {"-6 rule del priority 31801", "-6 route flush table 51820"}) {
    ASSERT_EQ(rig::sh(std::string("/sbin/ip ") + disturbance), 0);
    EXPECT_EQ(health(), Health::up());
    EXPECT_EQ(ipv6_table().rfind("unreachable default", 0), 0u) << disturbance << ": " << ipv6_table();
  }
}

// down ends the probe of its tunnel first, so that a reconnect's tunnel keeps working IPv6 and
// nothing of the old one is left behind.
TEST_F(WireguardBackendRealPeer, DownEndsTheProbeAndTheNextTunnelKeepsItsIpv6) {
  if (!enter()) return;
  ASSERT_EQ(rig::sh("/sbin/ip -n far addr del 2606:4700:4700::1111/128 dev lo"), 0);
  ASSERT_EQ(rig::sh("/sbin/ip -n far -6 route add blackhole 2606:4700:4700::1111/128"), 0);  // the probe hangs
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(up(config()));
  std::this_thread::sleep_for(2500ms);  // the first probe is connecting now
  down();
  EXPECT_EQ(ipv6_table(), "");
  EXPECT_FALSE(net::link_exists("vrwg0"));
  ASSERT_EQ(rig::sh("/sbin/ip -n far -6 route del blackhole 2606:4700:4700::1111/128"), 0);
  ASSERT_EQ(rig::sh("/sbin/ip -n far addr add 2606:4700:4700::1111/128 dev lo"), 0);
  answer_probe();
  LinuxWireguard next(true);
  ASSERT_TRUE(up(config(), &next));
  // Past the first probe's 2 s + 4 s.
  std::this_thread::sleep_until(start + 7500ms);
  EXPECT_EQ(ipv6_table().rfind("default dev vrwg0", 0), 0u) << ipv6_table();
  EXPECT_EQ(rig::sh("ping -6 -c 1 -W 2 fd00:77::1"), 0);
  EXPECT_EQ(logged("INFO IPv6 through the tunnel does not work; IPv6 now fails fast (R7.6)"), 0u);
  down(&next);
}

// A harness run by hand, not part of the suite (it only prints figures):
//   GTEST_ALSO_RUN_DISABLED_TESTS=1 VR_TIMINGS_OUT=/tmp/t.txt vr_tunnel_tests --gtest_filter='*HealthTimings'
// Ten health checks of a dual-stack tunnel with nothing missing (the `ip` runs of each and their
// wall time), and ten with rule 31801 of IPv4 deleted before (the restore, from the check's first
// look to its last command; reading the counters after it takes microseconds).
TEST_F(WireguardBackendRealPeer, DISABLED_HealthTimings) {
  if (!enter()) return;
  answer_probe();
  ASSERT_TRUE(up(config()));
  const auto timed = [&] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(health(), Health::up());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> idle, restore;
  std::size_t idle_runs = 0, restore_runs = 0;
  for (int i = 0; i < 10; ++i) {
    vr_test::clear_ip_calls();
    idle.push_back(timed());
    idle_runs = vr_test::ip_calls().size();
  }
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(rig::sh("/sbin/ip -4 rule del priority 31801"), 0);
    vr_test::clear_ip_calls();
    restore.push_back(timed());
    restore_runs = vr_test::ip_calls().size();
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return (v[4] + v[5]) / 2;
  };
  const std::string report = fmt::format(
      "health, nothing missing: {} ip runs, median {:.1f} ms (min {:.1f}, max {:.1f})\n"
      "health restoring IPv4 rule 31801: {} ip runs, median {:.1f} ms (min {:.1f}, max {:.1f})\n",
      idle_runs, median(idle), *std::min_element(idle.begin(), idle.end()), *std::max_element(idle.begin(), idle.end()),
      restore_runs, median(restore), *std::min_element(restore.begin(), restore.end()),
      *std::max_element(restore.begin(), restore.end()));
  // The sandbox's parent shows a passing copy's output to no one: VR_TIMINGS_OUT names a file.
  if (const char* out = std::getenv("VR_TIMINGS_OUT")) vr_test::write_file(out, report);
}

}  // namespace
}  // namespace vr_tunnel::linux

namespace vr_tunnel::linux {
namespace {

// systemd-resolved's part played by the recording stand-in on a private system bus; it
// refuses the methods named in `refused`.
class ResolvedStandIn {
 public:
  explicit ResolvedStandIn(std::vector<std::string> refused) {
    std::filesystem::create_directories("/run/systemd/resolve");
    vr_test::write_file("/run/systemd/resolve/stub-resolv.conf", "nameserver 127.0.0.53\n");
    std::vector<std::string> argv{VR_FAKE_RESOLVE1_PATH, log_.string()};
    argv.insert(argv.end(), refused.begin(), refused.end());
    resolve1_.emplace(vr_test::start_program(argv));
    EXPECT_TRUE(vr_test::eventually([&] { return resolve1_->out_so_far().find("ready") != std::string::npos; }))
        << resolve1_->err_so_far();
  }
  // The methods called so far, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    std::istringstream in(vr_test::read_file(log_));
    for (std::string sender, method, rest; in >> sender >> method && std::getline(in, rest);) out.push_back(method);
    return out;
  }

 private:
  std::filesystem::path log_ = "/run/resolve1.log";
  vr_test::rig::PrivateSystemBus bus_;
  std::optional<vr_test::Running> resolve1_;
};

// A set refused half-way still leaves settings on the link: the down after it reverts them.
TEST_F(WireguardBackendRealPeer, ADnsSetThatFailedIsRevertedByDown) {
  if (vr_test::rig::sh("command -v dbus-daemon") != 0) {
    vr_test::skip("dbus-daemon is missing");
    return;
  }
  if (!enter()) return;
  ResolvedStandIn resolved({"SetLinkDefaultRoute"});
  auto result = up(config());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), UpError::setup("dns: resolve1.SetLinkDefaultRoute"));
  down();
  const auto methods = resolved.methods();
  EXPECT_NE(std::find(methods.begin(), methods.end(), "SetLinkDNS"), methods.end());
  EXPECT_NE(std::find(methods.begin(), methods.end(), "RevertLink"), methods.end()) << ::testing::PrintToString(methods);
}

}  // namespace
}  // namespace vr_tunnel::linux
