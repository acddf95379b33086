// Two real strongSwan charons for IKEv2 tests, inside the sandbox: a responder in a far-end
// namespace of its own (network, mount, /run, STRONGSWAN_CONF) and the host's charon beside the
// code under test, serving /run/charon.vici and reading the drop-in the installer writes.
//
//   if (!vr_test::in_sandbox()) return;
//   if (auto why = vr_test::CharonRig::missing()) return vr_test::skip(*why);
//   vr_test::CharonRig rig(dropin_text);
//   ... LinuxIkev2 with rig.profile() ...
//
// The responder holds an RSA certificate made here (SAN DNS "vpn.test" and IP 10.99.0.2,
// server and IKE intermediate EKUs) under a CA that is appended to the overlaid system bundle,
// authenticates "alice" by EAP-MSCHAPv2 and hands out 10.123.0.0/24 and fd00:123::/120 with
// DNS (kPushedDns, on the outside link's network, unless the options say otherwise). No ESP
// here: both use kernel-libipsec. Each charon logs to a file of its own.
#pragma once

#include "child_process.hpp"
#include "coro.hpp"
#include "leak_capture.hpp"
#include "sandbox.hpp"
#include "vici/client.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vr_test {

class CharonRig {
 public:
  static constexpr const char* kServer = "10.99.0.2";
  static constexpr const char* kIdentity = "vpn.test";
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "s3cret pass";
  static constexpr const char* kPushedDns = "10.99.0.53";
  // An address of the far end reached only through the tunnel.
  static constexpr const char* kInside = "10.200.0.1";

  // Why the rig cannot be made on this machine, if it cannot.
  static std::optional<std::string> missing() {
    for (const char* program : {"/usr/sbin/charon-systemd", "/usr/sbin/swanctl", "/usr/bin/openssl"}) {
      if (!std::filesystem::exists(program)) return std::string(program) + " is missing";
    }
    for (const char* plugin : {"libstrongswan-kernel-libipsec.so", "libstrongswan-eap-mschapv2.so",
                               "libstrongswan-openssl.so"}) {
      if (!std::filesystem::exists(std::filesystem::path("/usr/lib/ipsec/plugins") / plugin)) {
        return std::string("strongSwan plugin ") + plugin + " is missing";
      }
    }
    return std::nullopt;
  }

  struct Options {
    bool start_host = true;
    // Non-zero: the responder rekeys the IKE SA that often (up to a tenth sooner), not every 4 h.
    std::chrono::seconds ike_rekey{0};
    // Whether the responder hands out an IPv6 address (and so carries IPv6) besides IPv4.
    bool ipv6_pool = true;
    // The responder's own traffic selectors: what it grants of the client's 0.0.0.0/0 and ::/0.
    std::string granted = "0.0.0.0/0, ::/0";
    // What it grants of the client's own side ("dynamic[tcp]": only TCP from the client's virtual
    // IP); empty for charon's default, all of the client's virtual IP.
    std::string client_granted;
    // The DNS server the IPv4 pool pushes (the IPv6 pool's is fd00:99::53); empty: neither
    // pool pushes any.
    std::string pushed_dns = kPushedDns;
  };

  // `dropin`: the installer's /etc/strongswan.d/verrinvpn.conf.
  explicit CharonRig(const std::string& dropin) : CharonRig(dropin, Options{}) {}
  CharonRig(const std::string& dropin, const Options& options)
      : dir_(scratch() / "charon"), far_("ikefar", "vike-near", "10.99.0.1/24", "vike-far", "10.99.0.2/24") {
    make_pki();
    real_ip({"-n", "ikefar", "addr", "add", std::string(kInside) + "/32", "dev", "lo"});
    real_ip({"-n", "ikefar", "addr", "add", "fd00:99::2/64", "dev", "vike-far", "nodad"});
    start_responder(options);
    write_file("/etc/strongswan.d/verrinvpn.conf", dropin);
    trust_ca(true);
    if (options.start_host) start_host();
  }

  // Whether the system CA bundle that up loads into the host's charon holds the responder's CA
  // (it does from the start). charon keeps a CA once it was loaded, so distrust only before the
  // first up.
  void trust_ca(bool trusted) const {
    write_file(kBundle, trusted ? bundle_ + read_file(dir_ / "resp/x509ca/ca.crt") : bundle_);
  }

  // Stops or resumes the host's charon (SIGSTOP, SIGCONT): a charon that hangs, socket and all.
  void freeze_host(bool frozen) const { ::kill(host_->pid(), frozen ? SIGSTOP : SIGCONT); }
  // The same for the responder, whose ESP runs in it too: a server that goes silent.
  void freeze_responder(bool frozen) const { ::kill(responder_->pid(), frozen ? SIGSTOP : SIGCONT); }

  CharonRig(const CharonRig&) = delete;
  CharonRig& operator=(const CharonRig&) = delete;

  ~CharonRig() {
    stop_host();
    responder_.reset();
  }

  void start_host() {
    write_file(dir_ / "host.conf", charon_conf(dir_ / "host.log", "", true));
    host_.emplace(start_program({"/usr/sbin/charon-systemd"}, {{"STRONGSWAN_CONF", (dir_ / "host.conf").string()}}));
    if (!eventually([] { return std::filesystem::exists("/run/charon.vici"); })) {
      ADD_FAILURE() << "the host's charon did not start:\n" << host_log();
    }
  }

  void stop_host() {
    if (!host_) return;
    ::kill(host_->pid(), SIGTERM);
    host_->wait();
    host_.reset();
  }

  // A command of swanctl against the host's charon or the responder.
  Finished swanctl_host(std::vector<std::string> args) const { return swanctl(std::move(args), "/run/charon.vici"); }
  Finished swanctl_responder(std::vector<std::string> args) const {
    return swanctl(std::move(args), (dir_ / "resp.vici").string());
  }

  // The responder's view of its SAs ("swanctl --list-sas").
  std::string responder_sas() const { return swanctl_responder({"--list-sas"}).out; }
  std::string host_sas() const { return swanctl_host({"--list-sas"}).out; }

  // The CA certificates the host's charon holds, one "subject / serial" line each: swanctl's
  // listing also says how many hours each has left, which changes between two calls.
  std::string host_cas() const {
    std::string cas;
    std::istringstream listing(swanctl_host({"--list-certs", "--type", "x509", "--flag", "ca"}).out);
    for (std::string line; std::getline(listing, line);) {
      const auto start = line.find_first_not_of(' ');
      if (start == std::string::npos) continue;
      if (line.compare(start, 8, "subject:") == 0) cas += line.substr(start);
      if (line.compare(start, 7, "serial:") == 0) cas += " / " + line.substr(start) + "\n";
    }
    return cas;
  }

  // The ids of the shared secrets the host's charon holds; "get-shared" has no swanctl form.
  static std::vector<std::string> host_shared_ids() {
    using namespace std::chrono_literals;
    return run_coro([]() -> boost::asio::awaitable<std::vector<std::string>> {
      auto vici = co_await vr_tunnel::vici::Vici::connect("/run/charon.vici", 5s, 3s);
      if (!vici) co_return std::vector<std::string>{"no charon: " + vici.error().message()};
      auto answer = co_await vici->request("get-shared", vr_tunnel::vici::Msg());
      if (!answer) co_return std::vector<std::string>{"get-shared: " + answer.error().message()};
      const auto* keys = answer->find("keys");
      if (keys == nullptr) co_return std::vector<std::string>{};
      const auto* list = std::get_if<vr_tunnel::vici::List>(&keys->value);
      co_return list == nullptr ? std::vector<std::string>{} : *list;
    }());
  }

  // The tunnel's own traffic on the far end's link, for a `leak::Capture` on
  // `far().near_link()`; `leak::Outside(far())` gives that link its routes out.
  static std::vector<leak::TunnelFlow> tunnel_flows() { return leak::ikev2(kServer); }

  std::string host_log() const { return read_file(dir_ / "host.log"); }
  std::string responder_log() const { return read_file(dir_ / "resp.log"); }
  const FarEnd& far() const { return far_; }

 private:
  static std::string charon_conf(const std::filesystem::path& log, const std::string& vici_socket, bool host) {
    std::string conf =
        "charon {\n"
        "  load_modular = yes\n"
        "  plugins {\n"
        "    include /etc/strongswan.d/charon/*.conf\n"
        "  }\n"
        "}\n";
    if (host) conf += "include /etc/strongswan.d/*.conf\n";
    conf += "charon {\n"
            "  plugins {\n"
            "    kernel-libipsec { load = yes }\n";
    if (!vici_socket.empty()) conf += "    vici { socket = unix://" + vici_socket + " }\n";
    conf += "  }\n"
            "  filelog {\n"
            "    log {\n"
            "      path = " + log.string() + "\n"
            "      default = 1\n"
            "      ike = 2\n"
            "      cfg = 2\n"
            "      flush_line = yes\n"
            "    }\n"
            "  }\n"
            "}\n";
    return conf;
  }

  Finished swanctl(std::vector<std::string> args, const std::string& socket) const {
    std::vector<std::string> argv{"/usr/sbin/swanctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--uri", "unix://" + socket});
    return run_program(argv);
  }

  void openssl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto done = run_program(argv);
    if (done.exit_code != 0) ADD_FAILURE() << "openssl: " << done.err;
  }

  void make_pki() const {
    const auto resp = dir_ / "resp";
    for (const char* sub : {"x509", "x509ca", "private"}) std::filesystem::create_directories(resp / sub);
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir_ / "ca.key").string(), "-out",
             (resp / "x509ca/ca.crt").string(), "-days", "2", "-subj", "/CN=verrinVPN Test CA", "-addext",
             "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", (resp / "private/server.key").string(), "-out",
             (dir_ / "server.csr").string(), "-subj", std::string("/CN=") + kIdentity});
    write_file(dir_ / "ext.cnf", std::string("subjectAltName=DNS:") + kIdentity + ",IP:" + kServer +
                                     "\nextendedKeyUsage=serverAuth,1.3.6.1.5.5.8.2.2\n"
                                     "keyUsage=digitalSignature,keyEncipherment\n");
    openssl({"x509", "-req", "-in", (dir_ / "server.csr").string(), "-CA", (resp / "x509ca/ca.crt").string(), "-CAkey",
             (dir_ / "ca.key").string(), "-CAcreateserial", "-out", (resp / "x509/server.crt").string(), "-days", "2",
             "-extfile", (dir_ / "ext.cnf").string()});
  }

  void start_responder(const Options& options) {
    const auto resp = dir_ / "resp";
    write_file(dir_ / "resp.conf", charon_conf(dir_ / "resp.log", (dir_ / "resp.vici").string(), false));
    write_file(resp / "swanctl.conf",
               std::string("connections {\n"
                           "  rw {\n"
                           "    version = 2\n"
                           "    local_addrs = ") + kServer + "\n"
               "    pools = " + (options.ipv6_pool ? "v4, v6" : "v4") + "\n" +
               (options.ike_rekey.count() > 0 ? "    rekey_time = " + std::to_string(options.ike_rekey.count()) + "s\n"
                                              : "") +
               "    send_certreq = no\n"
               "    local {\n"
               "      auth = pubkey\n"
               "      certs = server.crt\n"
               "      id = " + kIdentity + "\n"
               "    }\n"
               "    remote {\n"
               "      auth = eap-mschapv2\n"
               "      eap_id = %any\n"
               "    }\n"
               "    children {\n"
               "      net {\n"
               "        local_ts = " + options.granted + "\n" +
               (options.client_granted.empty() ? "" : "        remote_ts = " + options.client_granted + "\n") +
               "      }\n"
               "    }\n"
               "  }\n"
               "}\n"
               "pools {\n"
               "  v4 {\n"
               "    addrs = 10.123.0.0/24\n" +
               (options.pushed_dns.empty() ? "" : "    dns = " + options.pushed_dns + "\n") +
               "  }\n"
               "  v6 {\n"
               "    addrs = fd00:123::/120\n" +
               (options.pushed_dns.empty() ? "" : "    dns = fd00:99::53\n") +
               "  }\n"
               "}\n"
               "secrets {\n"
               "  eap-alice {\n"
               "    id = " + kUser + "\n"
               "    secret = \"" + kPassword + "\"\n"
               "  }\n"
               "}\n");
    // Its own mount namespace with a private /run, so nothing of it meets the host's charon.
    responder_.emplace(start_program(
        far_.command({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                      "mount -t tmpfs tmpfs /run && exec /usr/sbin/charon-systemd"}),
        {{"STRONGSWAN_CONF", (dir_ / "resp.conf").string()}}));
    if (!eventually([&] { return std::filesystem::exists(dir_ / "resp.vici"); })) {
      ADD_FAILURE() << "the responder did not start:\n" << responder_log();
      return;
    }
    const auto loaded = swanctl_responder({"--load-all", "--noprompt", "--file", (resp / "swanctl.conf").string()});
    if (loaded.exit_code != 0) ADD_FAILURE() << "swanctl --load-all: " << loaded.out << loaded.err;
  }

  static constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";

  std::filesystem::path dir_;
  std::string bundle_ = read_file(kBundle);  // the system's own
  FarEnd far_;
  std::optional<Running> responder_;
  std::optional<Running> host_;
};

}  // namespace vr_test
