// A WireGuard server for tests inside the sandbox (sandbox.hpp; its private /run keeps
// wireguard-go's control socket the test's own):
//
//   here "vrfar0" 192.168.77.1/24, fd77::1/64  <-- veth -->  "far" 192.168.77.2/24, fd77::2/64
//   far: wireguard-go on "wg1", port 51820, 10.77.0.1/24 and fd00:77::1/64 in the tunnel, our
//        key as its one peer (10.77.0.2, fd00:77::2); dnsmasq answering kTestName on 10.77.0.1;
//        the IPv6 probe's address 2606:4700:4700::1111 on its loopback; iperf3 on demand.
//
// Neither side has a route out unless a test asks for one (`route_out`, for leak tests).
// Traffic through the tunnel shows in the counters of the far end's "wg1", which nothing else
// moves.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "leak_capture.hpp"
#include "sandbox.hpp"

namespace vr_test::rig {

inline constexpr const char* kFarIp4 = "192.168.77.2";
inline constexpr const char* kFarIp6 = "fd77::2";
inline constexpr const char* kTunnelFar4 = "10.77.0.1";
inline constexpr const char* kTunnelFar6 = "fd00:77::1";
inline constexpr const char* kTestName = "far.verrinvpn.test";
inline constexpr const char* kProbeAddress = "2606:4700:4700::1111";

// Standard output and error of a shell command.
inline std::string sh_out(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The exit code of a shell command run quietly (-1 when it did not exit).
inline int sh(const std::string& cmd) {
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
  return s;
}

// Why the rig cannot run here, if it cannot (checked in the parent, before the sandbox).
inline std::optional<std::string> missing() {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  for (const char* program : {"wireguard-go", "wg", "dnsmasq", "iperf3", "socat"})
    if (sh(std::string("command -v ") + program) != 0) return std::string(program) + " is missing";
  return std::nullopt;
}

// `vr_test::in_sandbox` for tests that use the rig: in the parent it first skips the test when
// the rig cannot run here.
inline bool in_sandbox() {
  if (auto why = missing()) {
    skip(*why);
    return false;
  }
  return vr_test::in_sandbox();
}

// A system bus of the sandbox's own (its socket lies in the private /run) that lets anyone own
// and call anything.
class PrivateSystemBus {
 public:
  PrivateSystemBus() {
    std::filesystem::create_directories("/run/dbus");
    write_file("/run/bus.conf",
               "<busconfig><type>system</type><listen>unix:path=/run/dbus/system_bus_socket</listen>"
               "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>");
    bus_.emplace(start_program({"dbus-daemon", "--config-file=/run/bus.conf", "--nofork"}));
    EXPECT_TRUE(eventually([] { return std::filesystem::exists("/run/dbus/system_bus_socket"); }))
        << bus_->err_so_far();
  }

 private:
  std::optional<Running> bus_;
};

// The folder of Debian's systemd-resolved package that scripts/setup.sh downloads (it is never
// installed: that would replace the host's /etc/resolv.conf).
inline std::filesystem::path resolved_deb_dir() {
  const char* dir = std::getenv("VR_TEST_DEB_DIR");
  return dir ? dir : "/var/cache/vr-test-debs";
}

// The real systemd-resolved, unpacked from its package into the sandbox's scratch folder and run
// on the private system bus as its own user (added to the sandbox's /etc).
class SystemdResolved {
 public:
  // Why it cannot run here, if it cannot (checked in the parent).
  static std::optional<std::string> missing() {
    if (sh("command -v dbus-daemon") != 0) return "dbus-daemon is missing";
    if (sh("ls " + resolved_deb_dir().string() + "/systemd-resolved_*.deb") != 0)
      return "no systemd-resolved package in " + resolved_deb_dir().string() + " (scripts/setup.sh)";
    return std::nullopt;
  }

  SystemdResolved() {
    const auto root = scratch() / "resolved";
    EXPECT_EQ(sh("dpkg-deb -x " + resolved_deb_dir().string() + "/systemd-resolved_*.deb " + root.string()), 0);
    EXPECT_EQ(sh("grep -q ^systemd-resolve: /etc/passwd || "
                 "(echo 'systemd-resolve:x:990:990::/:/usr/sbin/nologin' >> /etc/passwd && "
                 "echo 'systemd-resolve:x:990:' >> /etc/group)"),
              0);
    std::filesystem::create_directories("/run/systemd");
    resolved_.emplace(start_program({(root / "lib/systemd/systemd-resolved").string()}));
    EXPECT_TRUE(eventually([] { return std::filesystem::exists("/run/systemd/resolve/io.systemd.Resolve"); },
                           std::chrono::seconds(15)))
        << resolved_->err_so_far();
  }

 private:
  PrivateSystemBus bus_;
  std::optional<Running> resolved_;
};

class WireguardFarEnd {
 public:
  // Builds the far end; a failed step is a test failure (see `ok`).
  WireguardFarEnd() : far_("far", "vrfar0", "192.168.77.1/24", "v1", "192.168.77.2/24") {
    our_private_ = trimmed(sh_out("wg genkey"));
    our_public_ = trimmed(sh_out("echo " + our_private_ + " | wg pubkey"));
    write_file("/run/far.key", trimmed(sh_out("wg genkey")) + "\n");
    far_public_ = trimmed(sh_out("wg pubkey < /run/far.key"));
    real_ip({"addr", "add", "fd77::1/64", "dev", "vrfar0", "nodad"});
    real_ip({"-n", "far", "addr", "add", "fd77::2/64", "dev", "v1", "nodad"});
    real_ip({"-n", "far", "addr", "add", std::string(kProbeAddress) + "/128", "dev", "lo"});
    ok_ = !::testing::Test::HasFailure() && start_wireguard() && start_dnsmasq();
  }
  WireguardFarEnd(const WireguardFarEnd&) = delete;
  WireguardFarEnd& operator=(const WireguardFarEnd&) = delete;

  bool ok() const { return ok_; }
  const FarEnd& far() const { return far_; }
  const std::string& our_private_key() const { return our_private_; }
  const std::string& our_public_key() const { return our_public_; }
  const std::string& far_public_key() const { return far_public_; }

  // The service's connect answer for this far end. `dns` and `allowed` are JSON arrays; a
  // `peer_key` other than the far end's makes every handshake fail.
  std::string connect_answer(const std::string& endpoint = "192.168.77.2:51820",
                             const std::string& allowed = R"(["0.0.0.0/0","::/0"])",
                             const std::string& dns = R"(["10.77.0.1"])",
                             const std::optional<std::string>& peer_key = std::nullopt) const {
    return R"({"protocol":"wireguard","server":{"id":11,"host":"far.example","ip":"192.168.77.2","label":"Far",)"
           R"("online":true,"location_id":"sg-sin","country_code":"SG"},"profile":{"interface":{"private_key":")" +
           our_private_ + R"(","address":["10.77.0.2/24","fd00:77::2/64"],"dns":)" + dns +
           R"(},"peer":{"public_key":")" + peer_key.value_or(far_public_) + R"(","endpoint":")" + endpoint +
           R"(","allowed_ips":)" + allowed + R"(,"persistent_keepalive":25}}})";
  }

  // Bytes the far end's "wg1" received and sent (only the tunnel moves them).
  std::uint64_t rx_bytes() const { return far_.counters("wg1").rx_bytes; }
  std::uint64_t tx_bytes() const { return far_.counters("wg1").tx_bytes; }

  // Default routes of both families out over "vrfar0" to this far end, which holds the outside
  // addresses (see leak_capture.hpp). Once per far end, before the tunnel comes up.
  const leak::Outside& route_out() { return outside_.emplace(far_); }

  // The tunnel's own traffic on "vrfar0", for a `leak::Capture` there.
  static std::vector<leak::TunnelFlow> tunnel_flows() { return leak::wireguard(kFarIp4, 51820); }

  // Runs a shell command inside the far end; its exit code.
  int sh_far(const std::string& cmd) const { return sh("ip netns exec far sh -c '" + cmd + "'"); }

  // An iperf3 server on the far end's tunnel address for one client run.
  bool start_iperf(const char* address = kTunnelFar4) {
    iperf_.emplace(start_program(far_.command({"iperf3", "-s", "-1", "-B", address})));
    return eventually([&] { return sh_far("ss -tln | grep -q :5201") == 0; }, std::chrono::seconds(15));
  }

  // wireguard-go anew (a far end that lost its sessions), with `peer_settings` for our peer
  // ("endpoint", "IP:PORT").
  bool restart_wireguard(const std::vector<std::string>& peer_settings = {}) {
    wireguard_.reset();
    ::unlink("/run/wireguard/wg1.sock");
    return start_wireguard(peer_settings);
  }

 private:
  bool start_wireguard(const std::vector<std::string>& peer_settings = {}) {
    wireguard_.emplace(start_program(far_.command({"wireguard-go", "-f", "wg1"}), {{"WG_PROCESS_FOREGROUND", "1"}}));
    if (!eventually([] { return ::access("/run/wireguard/wg1.sock", F_OK) == 0; }, std::chrono::seconds(15))) {
      ADD_FAILURE() << "wireguard-go did not start: " << wireguard_->err_so_far();
      return false;
    }
    std::vector<std::string> set_args{"wg",   "set", "wg1",       "listen-port",  "51820",
                                      "private-key", "/run/far.key", "peer", our_public_, "allowed-ips",
                                      "10.77.0.2/32,fd00:77::2/128"};
    set_args.insert(set_args.end(), peer_settings.begin(), peer_settings.end());
    const auto set = run_program(far_.command(set_args));
    EXPECT_EQ(set.exit_code, 0) << set.err;
    real_ip({"-n", "far", "addr", "add", "10.77.0.1/24", "dev", "wg1"});
    real_ip({"-n", "far", "addr", "add", "fd00:77::1/64", "dev", "wg1", "nodad"});
    real_ip({"-n", "far", "link", "set", "wg1", "up"});
    return set.exit_code == 0 && !::testing::Test::HasFailure();
  }

  bool start_dnsmasq() {
    dnsmasq_.emplace(start_program(far_.command(
        {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
         "--listen-address=10.77.0.1", "--user=root", "--pid-file=/run/dnsmasq-far.pid",
         std::string("--address=/") + kTestName + "/10.77.0.1"})));
    if (!eventually([&] { return sh_far("ss -uln | grep -q 10.77.0.1:53") == 0; }, std::chrono::seconds(15))) {
      ADD_FAILURE() << "dnsmasq did not start: " << dnsmasq_->err_so_far();
      return false;
    }
    return true;
  }

  FarEnd far_;
  bool ok_ = false;
  std::string our_private_, our_public_, far_public_;
  // Killed and reaped in reverse order when the far end goes.
  std::optional<Running> wireguard_, dnsmasq_, iperf_;
  std::optional<leak::Outside> outside_;
};

}  // namespace vr_test::rig
