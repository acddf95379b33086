// A real OpenVPN server for the backend's tests: Debian's openvpn in the sandbox's far end
// ("vrsrv", 10.99.0.1) joined to the test's namespace (10.99.0.2) by a veth pair, with
// a test CA and server certificate made by openssl for the occasion. Clients have no
// certificate; an auth-user-pass-verify script accepts one user name and password. The server
// pushes the IPv4 default route through the tunnel (redirect-gateway def1, or plain
// redirect-gateway, which has the client replace its default route), DNS servers (by default
// 10.8.0.1, where `serve_dns` answers, and 10.8.0.53) and a domain; and "ping 1",
// "ping-restart 3". IPv6 only on request: an IPv6 network in the tunnel (fd08::/64, the client
// fd08::1000) and the IPv6 routes asked for, never a default.
// Runs only inside a test sandbox.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "leak_capture.hpp"
#include "sandbox.hpp"

namespace vr_test::openvpn_server {

inline constexpr const char* kUser = "al\"ice\\";
inline constexpr const char* kPassword = "pa\"ss\\word";
inline constexpr const char* kServerAddress = "10.99.0.1";

inline std::string read_text(const std::filesystem::path& path) { return read_file(path); }

inline void write_text(const std::filesystem::path& path, const std::string& text) { write_file(path, text); }

// Runs `argv` to its end; true when it exits with 0. What it printed goes to `log`.
inline bool run(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  const auto finished = run_program(argv);
  write_file(log, finished.out + finished.err);
  return finished.exit_code == 0;
}

// The far end's namespace and link.
inline FarEnd far_end() { return FarEnd("vrsrv", "vrtest0", "10.99.0.2/24", "vrtest1", "10.99.0.1/24"); }

// The tunnel's own traffic to a server of `proto` ("udp" or "tcp-server") at `port`, for a
// `leak::Capture` on `far_end().near_link()`; `leak::Outside` on that far end gives the link
// its routes out.
inline std::vector<leak::TunnelFlow> tunnel_flows(const std::string& proto, int port) {
  return leak::openvpn(kServerAddress, proto == "tcp-server", std::uint16_t(port));
}

// Traffic from here to the outside addresses of `leak::Outside`: IPv4 answered through the
// tunnel when `tunnel_works`, IPv6 never (the server pushes none); not one plain frame on the
// captured link meanwhile, and tunnel frames when it works.
inline void expect_no_plain_traffic(leak::Capture& capture, bool tunnel_works) {
  const auto mark = capture.mark();
  const auto tunnel_before = capture.tunnel_frames();
  EXPECT_EQ(leak::ping(leak::kOutside4), tunnel_works);
  EXPECT_EQ(leak::udp(leak::kOutside4), tunnel_works);
  EXPECT_EQ(leak::tcp(leak::kOutside4), tunnel_works);
  EXPECT_EQ(leak::lookup(leak::kOutside4), tunnel_works);
  EXPECT_FALSE(leak::ping(leak::kOutside6, 1));
  EXPECT_FALSE(leak::udp(leak::kOutside6));
  EXPECT_FALSE(leak::tcp(leak::kOutside6));
  EXPECT_FALSE(leak::lookup(leak::kOutside6));
  EXPECT_EQ(capture.plain_since(mark), 0u) << capture.summary_since(mark);
  if (tunnel_works) {
    EXPECT_GT(capture.tunnel_frames(), tunnel_before);
  }
  EXPECT_EQ(capture.dropped(), 0u);
}

// The PKI and the credential check in `dir`. Fails the test when a step fails.
inline void prepare(const std::filesystem::path& dir) {
  const auto log = dir / "setup.log";
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", (dir / "ca.key").string(), "-out", (dir / "ca.crt").string(), "-days", "2", "-subj",
       "/CN=verrinvpn test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       (dir / "server.key").string(), "-out", (dir / "server.csr").string(), "-subj", "/CN=server"},
  };
  for (const auto& step : steps) ASSERT_TRUE(run(step, log)) << step[0] << " " << step[1] << ":\n" << read_text(log);
  write_text(dir / "server.ext",
             "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=serverAuth\n");
  ASSERT_TRUE(run({"openssl", "x509", "-req", "-in", (dir / "server.csr").string(), "-CA", (dir / "ca.crt").string(),
                   "-CAkey", (dir / "ca.key").string(), "-CAcreateserial", "-out", (dir / "server.crt").string(),
                   "-days", "2", "-extfile", (dir / "server.ext").string()},
                  log))
      << read_text(log);
  // via-file: the file holds the user name and the password on two lines.
  write_text(dir / "verify.sh",
             "#!/bin/sh\n"
             "[ \"$(sed -n 1p \"$1\")\" = 'al\"ice\\' ] && [ \"$(sed -n 2p \"$1\")\" = 'pa\"ss\\word' ]\n");
  std::filesystem::permissions(dir / "verify.sh", std::filesystem::perms::owner_all);
}

// Configuration lines that give the tunnel IPv6 and push each of `routes` as route-ipv6; none:
// the tunnel has no IPv6.
inline std::string ipv6_pushes(const std::vector<std::string>& routes) {
  if (routes.empty()) return "";
  std::string lines = "server-ipv6 fd08::/64\n";
  for (const auto& route : routes) lines += "push \"route-ipv6 " + route + "\"\n";
  return lines;
}

// How the server's redirect-gateway takes the client's default: beside it, or in its place; or
// no redirect-gateway at all.
enum class Redirect { Def1, ReplacingTheDefault, None };

// The DNS servers a server pushes unless told otherwise.
inline const std::vector<std::string> kPushedDns = {"10.8.0.1", "10.8.0.53"};

// One openvpn server in the far end. `proto` "udp" or "tcp-server"; `extra`: further lines of
// its configuration, each ending in a line feed; `dns`: the DNS servers it pushes.
class Server {
 public:
  Server(const FarEnd& far, const std::filesystem::path& dir, const std::string& name, const std::string& proto,
         int port, Redirect redirect = Redirect::Def1, const std::string& extra = "",
         const std::vector<std::string>& dns = kPushedDns)
      : far_(far), dir_(dir), process_(start(far, dir, name, proto, port, redirect, extra, dns)) {
    EXPECT_TRUE(eventually([&] { return log().find("Initialization Sequence Completed") != std::string::npos; },
                           std::chrono::seconds(10)))
        << log();
  }

  void stop() {
    dns_.reset();
    process_.reset();
  }
  std::string log() const { return process_ ? process_->out_so_far() + process_->err_so_far() : ""; }

  // Stops or resumes the server (SIGSTOP, SIGCONT): a server that hangs, socket and all.
  void freeze(bool frozen) const { ::kill(process_->pid(), frozen ? SIGSTOP : SIGCONT); }

  // dnsmasq on the server's tunnel address, answering probe.vpn.test with 10.8.0.1.
  void serve_dns() {
    dns_.emplace(start_program(far_.command({"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                             "--bind-interfaces", "--listen-address=10.8.0.1",
                                             "--address=/probe.vpn.test/10.8.0.1",
                                             "--pid-file=" + (dir_ / "dnsmasq.pid").string()})));
  }

 private:
  static std::string redirect_line(Redirect redirect) {
    switch (redirect) {
      case Redirect::Def1: return "push \"redirect-gateway def1\"\n";
      case Redirect::ReplacingTheDefault: return "push \"redirect-gateway\"\n";
      case Redirect::None: break;
    }
    return "";
  }
  static Running start(const FarEnd& far, const std::filesystem::path& dir, const std::string& name,
                       const std::string& proto, int port, Redirect redirect, const std::string& extra,
                       const std::vector<std::string>& dns) {
    std::string dns_pushes;
    for (const auto& server : dns) dns_pushes += "push \"dhcp-option DNS " + server + "\"\n";
    const auto config = dir / (name + ".conf");
    write_text(config, "dev tun\n"
                       "dev-type tun\n"
                       "topology subnet\n"
                       "server 10.8.0.0 255.255.255.0\n"
                       "proto " + proto + "\n"
                       "port " + std::to_string(port) + "\n"
                       "ca " + (dir / "ca.crt").string() + "\n"
                       "cert " + (dir / "server.crt").string() + "\n"
                       "key " + (dir / "server.key").string() + "\n"
                       "dh none\n"
                       "verify-client-cert none\n"
                       "username-as-common-name\n"
                       "script-security 2\n"
                       "auth-user-pass-verify " + (dir / "verify.sh").string() + " via-file\n"
                       + redirect_line(redirect) + dns_pushes +
                       "push \"dhcp-option DOMAIN vpn.test\"\n"
                       "keepalive 1 3\n"
                       "verb 3\n" + extra);
    return start_program(far.command({"openvpn", "--config", config.string()}));
  }

  const FarEnd& far_;
  std::filesystem::path dir_;
  std::optional<Running> process_;
  std::optional<Running> dns_;
};

// A client profile for the server at `port`, the CA inline.
inline std::string client_profile(const std::filesystem::path& dir, const std::string& remote_proto, int port) {
  return "client\n"
         "dev tun\n"
         "remote " + std::string(kServerAddress) + " " + std::to_string(port) + " " + remote_proto + "\n"
         "remote-cert-tls server\n"
         "nobind\n"
         "<ca> # the test CA\n" + read_text(dir / "ca.crt") + "</ca>\n";
}

}  // namespace vr_test::openvpn_server
