// Hostile profiles judged by openvpn's own reading. Each profile names a hook or a file under a
// folder that does not exist; openvpn, run on a configuration, mentions that folder as soon as
// it takes one of them as an option (its option dump at verb 4, its check that a script exists,
// its plugin load). Run on the raw profile plus the daemon's block, it must: that shows the row
// is a real attack on openvpn. Run on what the filter kept plus the block, it must not, and it
// must reach the management hold, so that it read the whole file without complaint, with no
// script hook but the daemon's up. openvpn waits at that hold before it opens a device or a
// socket, so nothing leaves the sandbox.
//
// Some lines act only once openvpn goes on (memstats): those rows are run past the hold, with
// the credentials answered as the daemon does, until openvpn sends to its remote, which has no
// route out of the sandbox.
#include "linux/openvpn.hpp"
#include "openvpn_mgmt.hpp"
#include "ovpn.hpp"
#include "unique_fd.hpp"

#include "child_process.hpp"
#include "openvpn_profiles.hpp"
#include "openvpn_server.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vr_tunnel::linux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOpenvpn = "/usr/sbin/openvpn";
constexpr std::string_view kHold = "Need hold release from management interface";
// openvpn's line when it starts sending to its remote, and when it reaches its proxy.
constexpr std::string_view kConnecting = "link remote:";
constexpr std::string_view kAtTheProxy = "TCP connection established with [AF_INET]127.0.0.1";
// The daemon's own up script, as the backend names it (openvpn checks that it exists).
std::string up_command() { return openvpn::up_command(); }

// `pid` has exited and waits to be reaped.
bool ended(pid_t pid) {
  const auto stat = vr_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// Connected to the management socket at `path`, openvpn is let past its hold, gets the
// credentials when it asks and its server question answered, as the backend does.
vr_core::UniqueFd release_hold(const fs::path& path) {
  vr_core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const timeval second{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "management socket: " << std::strerror(errno);
    return fd;
  }
  const auto send = [&](const std::string& text) { (void)!::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL); };
  send("hold release\n");
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const auto wait_for = [&](std::string_view line) {
    while (seen.find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      char buffer[4096];
      const auto n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n == 0) break;
      if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
    }
  };
  wait_for(">PASSWORD:Need 'Auth'");
  send(openvpn_mgmt::auth_reply("user", "password"));
  wait_for(">REMOTE:");
  send("remote ACCEPT\n");
  return fd;
}

// The reading of `profile` by openvpn, with the daemon's block after it: its output until it
// waits at the management hold or ends, or with `past_hold` until it starts connecting or ends.
// `acted`, when given, is also waited for (a while) before openvpn is ended: what a line does
// past the hold need not come before openvpn's line that it connects. `connecting` is that line.
std::string openvpn_reading(const std::string& profile, const fs::path& dir, bool past_hold = false,
                            const std::function<bool()>& acted = {}, std::string_view connecting = kConnecting) {
  const auto config = dir / "openvpn.conf";
  const auto management = dir / "mgmt.sock";
  fs::remove(management);
  vr_test::write_file(config, openvpn_mgmt::build_config(
                                  profile, {.dev_name = "vrovpn0",
                                            .management_path = management.string(),
                                            .up_command = up_command(),
                                            .pid_path = (dir / "openvpn.pid").string(),
                                            .named_dev = true}));
  auto openvpn = vr_test::start_program({kOpenvpn, "--config", config.string(), "--verb", "4"});
  const auto output = [&] { return openvpn.out_so_far() + openvpn.err_so_far(); };
  const auto reached = [&](std::string_view mark) {
    return vr_test::eventually([&] { return output().find(mark) != std::string::npos || ended(openvpn.pid()); }, 20s);
  };
  EXPECT_TRUE(reached(kHold)) << "openvpn neither held nor ended";
  if (!past_hold || ended(openvpn.pid())) return output();
  const auto management_connection = release_hold(management);
  EXPECT_TRUE(reached(connecting)) << "openvpn neither started connecting nor ended\n" << output();
  if (acted) vr_test::eventually([&] { return acted() || ended(openvpn.pid()); }, 10s);
  return output();
}

// The script hooks of openvpn's option dump that are set.
std::vector<std::string> hooks_set(const std::string& reading) {
  static const std::regex line(
      R"(\s(up_script|down_script|route_script|route_predown_script|ipchange|tls_verify|client_connect_script|)"
      R"(client_disconnect_script|learn_address_script|auth_user_pass_verify_script) = '([^']*)')");
  std::vector<std::string> out;
  for (std::sregex_iterator it(reading.begin(), reading.end(), line), end; it != end; ++it) {
    if ((*it)[2] != "[UNDEF]") out.push_back((*it)[1].str() + "=" + (*it)[2].str());
  }
  return out;
}

struct Hostile {
  std::string name;
  std::string profile;  // "@" stands for the folder that must stay unseen
  // openvpn names the folder before it connects; a SOCKS credential file it reads only when it
  // talks to the proxy, and its dump does not show it.
  bool shown_unfiltered = true;
};

std::vector<Hostile> hostile_profiles() {
  const std::string head = "client\nremote 10.99.0.1 1194 udp\nnobind\n";
  const std::string tcp_head = "client\nremote 10.99.0.1 443 tcp-client\nnobind\n";
  const std::string ca = "<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</ca>\n";
  const std::vector<std::string> hooks = {
      "route-up \"@/route-up\"", "route-pre-down @/route-pre-down", "down @/down", "ipchange @/ipchange",
      "tls-verify @/tls-verify", "client-connect @/client-connect", "client-disconnect @/client-disconnect",
      "learn-address @/learn-address", "auth-user-pass-verify @/verify via-env", "plugin @/plugin.so arg"};
  std::vector<Hostile> out;
  for (const auto& hook : hooks) {
    const std::string name = hook.substr(0, hook.find(' '));
    // A no-break space before the close tag: openvpn's block goes on, and a second block opened
    // "after" it is to openvpn data of the first, until openvpn's real end of it.
    out.push_back({name + " after a Unicode blank before </ca>",
                   head + "<ca>\nMIIB\n\u00a0</ca>\n<extra-certs>\n</ca>\nignore-unknown-option \u00a0</extra-certs>\n"
                          "script-security 2\n" + hook + "\n\u00a0</extra-certs>\n"});
    // A comment after the open tag: openvpn opens the block all the same.
    out.push_back({name + " after <ca> with a comment",
                   head + "<ca> # the CA\nMIIB\n<extra-certs>\n</ca>\nignore-unknown-option /extra-certs\n"
                          "script-security 2\n" + hook + "\n</extra-certs>\n<//extra-certs>\n"});
    out.push_back({name + " as a plain line", head + ca + "script-security 2\n--" + hook + "\n"});
  }
  out.push_back({"http-proxy auth file", tcp_head + ca + "http-proxy 10.99.0.1 3128 @/shadow basic\n"});
  out.push_back({"http-proxy auth file in <connection>",
                 "client\nnobind\n" + ca + "remote 10.99.0.1 443 tcp-client\n<connection>\n"
                 "remote 10.99.0.1 443 tcp-client\nhttp-proxy 10.99.0.1 3128 @/shadow\n</connection>\n"});
  out.push_back({"socks-proxy auth file", tcp_head + ca + "socks-proxy 10.99.0.1 1080 @/shadow\n", false});
  out.push_back({"http-proxy-user-pass file",
                 tcp_head + ca + "http-proxy 10.99.0.1 3128\nhttp-proxy-user-pass @/shadow\n"});
  out.push_back({"ca file after the inline CA", head + ca + "ca @/ca.crt\n"});
  out.push_back({"tls-crypt file", head + ca + "tls-crypt @/tc.key\n"});
  return out;
}

// The filtered text of `profile`, or none when the filter refused it. A row that names a
// refusal must get exactly that one; a row that names none must get its text.
std::optional<std::string> kept_unless_refused(const std::string& profile, const std::string& refusal) {
  const auto kept = vr_core::profile::sanitize_ovpn(profile);
  if (!refusal.empty()) {
    EXPECT_FALSE(kept);
    if (!kept) {
      EXPECT_EQ(kept.error().display(), refusal);
    }
    return std::nullopt;
  }
  EXPECT_TRUE(kept) << kept.error().display();
  if (!kept) return std::nullopt;
  return kept->text;
}

std::string with_folder(std::string text, const std::string& folder) {
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + folder.size())) {
    text.replace(at, 1, folder);
  }
  return text;
}

TEST(OpenvpnProfileFilterRealPeer, OpenvpnReadsNoHookAndNoFileThatTheFilterKept) {
  if (!vr_test::in_sandbox()) return;
  if (!fs::exists(kOpenvpn)) return vr_test::skip("openvpn is missing");
  const auto dir = vr_test::scratch();
  const std::string unseen = (dir / "unseen").string();
  int accepted = 0;
  for (const auto& row : hostile_profiles()) {
    SCOPED_TRACE(row.name);
    const auto profile = with_folder(row.profile, unseen);
    if (row.shown_unfiltered) {
      EXPECT_NE(openvpn_reading(profile, dir).find(unseen), std::string::npos) << "not an attack on openvpn";
    }

    const auto kept = vr_core::profile::sanitize_ovpn(profile);
    if (!kept) continue;  // refused whole
    ++accepted;
    const auto reading = openvpn_reading(kept->text, dir);
    EXPECT_EQ(reading.find(unseen), std::string::npos) << kept->text << "\n" << reading;
    EXPECT_NE(reading.find(kHold), std::string::npos) << kept->text << "\n" << reading;
    EXPECT_EQ(hooks_set(reading), std::vector<std::string>{"up_script=" + up_command()});
  }
  // The rows whose hostile line the filter drops rather than refusing the whole profile.
  EXPECT_GE(accepted, 15);

  // A plain profile still reads whole, with its inline CA.
  const auto benign = vr_core::profile::sanitize_ovpn(
      "client\nremote 10.99.0.1 1194 udp\nnobind\n<ca> # the CA\nMIIB\n  </ca> ; end\n");
  ASSERT_TRUE(benign);
  const auto reading = openvpn_reading(benign->text, dir);
  EXPECT_NE(reading.find(kHold), std::string::npos) << reading;
  EXPECT_NE(reading.find("ca_file = '[INLINE]'"), std::string::npos) << reading;
}

// The start of a profile that openvpn reads through to connecting: its CA, made in `dir`, must
// be one.
std::string connecting_head(const fs::path& dir) {
  vr_test::openvpn_server::prepare(dir);
  return "client\nremote 10.99.0.1 1194 udp\nnobind\n<ca>\n" + vr_test::read_file(dir / "ca.crt") + "</ca>\n";
}

// The lines that root openvpn acts on and that a list of denied names let pass, one row each,
// in the spellings it reads alike. A canary shows what openvpn did: a file that memstats would
// overwrite, and a library whose constructor leaves a mark when loaded (show-pkcs11-ids loads its
// provider, <providers> the path its text names, a line feed and all). Each row first runs
// unfiltered, where openvpn must act on it (else the row proves nothing), then filtered: the
// canary is untouched, and openvpn goes on to connect, or the filter refuses the text.
TEST(OpenvpnProfileFilterRealPeer, OpenvpnLoadsNoLibraryAndWritesNoFileThatTheFilterKept) {
  if (!vr_test::in_sandbox()) return;
  if (!fs::exists(kOpenvpn)) return vr_test::skip("openvpn is missing");
  const auto dir = vr_test::scratch() / "canaries";
  fs::create_directories(dir);
  const fs::path library = dir / "canary.so";
  const fs::path library_lf = dir / "canary.so\n";  // what <providers> names
  fs::copy_file(VR_CANARY_LIB_PATH, library);
  fs::copy_file(VR_CANARY_LIB_PATH, library_lf);
  const fs::path memstats = dir / "memstats";
  const std::string canary = "the canary's own content\n";

  const auto head = connecting_head(dir);
  if (HasFatalFailure()) return;
  struct Row {
    std::string lines;  // "@lib" and "@mem" stand for the library and the memstats file
    bool acts_before_hold;
    std::string refusal;  // empty: the filter drops the line
  };
  const Row rows[] = {
      {"memstats @mem", false, ""},
      {"--memstats\t@mem # live statistics", false, ""},
      {" \tmemstats @mem ; stats", false, ""},
      {"show-pkcs11-ids @lib", true, ""},
      {"--show-pkcs11-ids\t@lib 1 # ids", true, ""},
      {"\tshow-pkcs11-ids @lib ;", true, ""},
      {"<providers>\n@lib\n</providers>", true, "invalid ovpn: inline <providers> is not allowed"},
      {"--<providers> # a provider\n@lib\n</providers>", true, "invalid ovpn: inline <providers> is not allowed"},
  };
  const auto fill = [&](std::string text) {
    for (const auto& [mark, path] : {std::pair{"@lib", library.string()}, std::pair{"@mem", memstats.string()}}) {
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, 4, path);
    }
    return text;
  };
  const auto untouched = [&] {
    return !fs::exists(dir / "canary.so.ran") && !fs::exists(dir / "canary.so\n.ran") &&
           vr_test::read_file(memstats) == canary;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lines);
    const auto profile = head + fill(row.lines) + "\n";
    vr_test::write_file(memstats, canary);
    const auto raw = openvpn_reading(profile, dir, !row.acts_before_hold, [&] { return !untouched(); });
    EXPECT_FALSE(untouched()) << "not an attack on openvpn:\n" << raw;
    fs::remove(dir / "canary.so.ran");
    fs::remove(dir / "canary.so\n.ran");
    vr_test::write_file(memstats, canary);

    const auto kept = kept_unless_refused(profile, row.refusal);
    if (!kept) continue;
    const auto reading = openvpn_reading(*kept, dir, true);
    EXPECT_TRUE(untouched()) << reading;
    EXPECT_NE(reading.find(std::string(kConnecting)), std::string::npos) << reading;
    EXPECT_EQ(reading.find("Options error"), std::string::npos) << reading;
  }
}

// What moves traffic or lookups out of the tunnel, weakens it or tells the server about the
// host, and the lines openvpn would not read as written, one row each. openvpn's option dump
// shows that it takes each line unfiltered (else the row proves nothing); filtered, the line is
// gone and openvpn reads the rest to its hold, or the filter refuses the text.
TEST(OpenvpnProfileFilterRealPeer, OpenvpnTakesNothingThatLeadsOutsideTheTunnel) {
  if (!vr_test::in_sandbox()) return;
  if (!fs::exists(kOpenvpn)) return vr_test::skip("openvpn is missing");
  const auto dir = vr_test::scratch();
  const std::string head = "client\nremote 10.99.0.1 1194 udp\nnobind\n<ca>\nMIIB\n</ca>\n";
  struct Row {
    std::string line;
    std::string taken;    // in openvpn's reading when it takes the line
    std::string refusal;  // empty: the filter drops the line
  };
  const Row rows[] = {
      {"route-nopull", "route_nopull = ENABLED", ""},
      {"pull-filter ignore \"redirect-gateway\"", "ignore \"redirect-gateway\"", ""},
      {"pull-filter ignore 'dhcp-option'", "ignore \"dhcp-option\"", ""},
      {"remap-usr1 SIGHUP", "remap_sigusr1 = 1", ""},
      {"passtos", "passtos = ENABLED", ""},
      {"push-peer-info", "push_peer_info = ENABLED", ""},
      {"allow-compression yes", "Compression for sending and receiving enabled", ""},
      {"redirect-private bypass-dns", "[redirect_default_gateway", ""},
      {"route 10.77.0.0 255.255.0.0 net_gateway", "route 10.77.0.0/255.255.0.0/net_gateway", ""},
      {"--route 10.77.0.0 255.255.0.0 \"net_gateway\" # the host's", "route 10.77.0.0/255.255.0.0/net_gateway", ""},
      {"route 10.77.0.0 255.255.0.0 remote_host", "route 10.77.0.0/255.255.0.0/remote_host", ""},
      {"route 10.77.0.0 255.255.0.0 10.99.0.254", "route 10.77.0.0/255.255.0.0/10.99.0.254", ""},
      {"route-gateway 10.99.0.254", "route_default_gateway = '10.99.0.254'", ""},
      // The daemon's block allows no compression, which openvpn holds against an algorithm.
      {"compress lz4-v2", "conflicts with  enabling compression", ""},
      {"comp-lzo yes", "conflicts with  enabling compression", ""},
      {"verify-x509-name a\\b", "Bad backslash", "invalid ovpn: line 7: backslash before \"b\""},
      {"verify-x509-name \"server", "No closing quotation", "invalid ovpn: line 7: no closing \""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    const auto profile = head + row.line + "\n";
    const auto raw = openvpn_reading(profile, dir);
    EXPECT_NE(raw.find(row.taken), std::string::npos) << "not taken by openvpn:\n" << raw;

    const auto kept = kept_unless_refused(profile, row.refusal);
    if (!kept) continue;
    const auto reading = openvpn_reading(*kept, dir);
    EXPECT_EQ(reading.find(row.taken), std::string::npos) << *kept << "\n" << reading;
    EXPECT_NE(reading.find(kHold), std::string::npos) << *kept << "\n" << reading;
  }
}

// Lines that openvpn reads otherwise than a reader of words would: "NAME [inline]" names a file
// "[inline]" in its working folder (here one stands there), a line is at most 255 bytes with its
// line end, and a trailing backslash takes the line end into its word. openvpn's reading of each
// row unfiltered shows `raw`; filtered, the filter refuses it with `refusal`, or openvpn reads the
// kept text to its hold, showing `kept` (and, when `kept` is empty, not `raw`).
TEST(OpenvpnProfileFilterRealPeer, OpenvpnReadsTheKeptLinesAsTheFilterDid) {
  if (!vr_test::in_sandbox()) return;
  if (!fs::exists(kOpenvpn)) return vr_test::skip("openvpn is missing");
  const auto dir = vr_test::scratch();
  // openvpn's working folder, as this test (alone in its sandbox) starts it.
  fs::current_path(dir);
  vr_test::write_file(dir / "[inline]", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  const std::string head = "client\nremote 10.99.0.1 1194 udp\nnobind\n<ca>\nMIIB\n</ca>\n";
  const auto x509 = [](std::size_t size) { return "verify-x509-name " + std::string(size - 17, 'x'); };
  const std::string too_long = "invalid ovpn: line 7 is longer than the 254 bytes openvpn reads before a line feed";
  const std::string refused = "Maximum option line length (256) exceeded";
  struct Row {
    std::string lines;
    std::string raw;
    std::string refusal;
    std::string kept;
  };
  const Row rows[] = {
      {"ca [inline]", "ca_file = '[inline]'", "", "ca_file = '[INLINE]'"},
      {"cert [inline]\nkey [inline]", "cert_file = '[inline]'", "", ""},
      {"tls-auth [inline] 1", "tls_auth_file = '[inline]'", "", "key_direction = 1"},
      {"tls-crypt [inline]", "tls_crypt_file = '[inline]'", "", ""},
      {"tls-crypt-v2 [inline]", "tls_crypt_v2_file = '[inline]'", "", ""},
      {"extra-certs [inline]", "extra_certs_file = '[inline]'", "", ""},
      {"pkcs12 [inline]", "pkcs12_file = '[inline]'", "", ""},
      {"crl-verify [inline]", "crl_file = '[inline]'", "", ""},
      {x509(254), std::string(kHold), "", "verify_x509_name = '" + std::string(237, 'x') + "'"},
      {x509(255), refused, too_long, ""},
      {x509(253) + "\r", std::string(kHold), "", "verify_x509_name = '" + std::string(236, 'x') + "'"},
      {x509(254) + "\r", refused, too_long, ""},
      {"verify-x509-name abc\\", "verify_x509_name = 'abc\n'", "", "verify_x509_name = 'abc\n'"},
      {"verify-x509-name abc\\\r", "verify_x509_name = 'abc\r'", "", "verify_x509_name = 'abc\r'"},
      {"verify-x509-name abc \\", "verify_x509_name = 'abc'", "", "verify_x509_name = 'abc'"},
      {"verify-x509-name a\\ b\\", "verify_x509_name = 'a b\n'", "", "verify_x509_name = 'a b\n'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lines);
    const auto profile = head + row.lines + "\n";
    const auto raw = openvpn_reading(profile, dir);
    EXPECT_NE(raw.find(row.raw), std::string::npos) << "not openvpn's reading:\n" << raw;

    const auto kept = kept_unless_refused(profile, row.refusal);
    if (!kept) continue;
    const auto reading = openvpn_reading(*kept, dir);
    EXPECT_NE(reading.find(kHold), std::string::npos) << *kept << "\n" << reading;
    if (row.kept.empty()) {
      EXPECT_EQ(reading.find(row.raw), std::string::npos) << *kept << "\n" << reading;
    } else {
      EXPECT_NE(reading.find(row.kept), std::string::npos) << *kept << "\n" << reading;
    }
    EXPECT_EQ(reading.find("'[inline]'"), std::string::npos) << *kept << "\n" << reading;
  }
}

// A stand-in for an HTTP or SOCKS proxy on the sandbox's loopback: it keeps every byte openvpn
// sends, and answers a SOCKS greeting with the user name and password method when openvpn offers
// it, so that openvpn sends its credentials, as a real proxy would have it do.
class ProxyStandIn {
 public:
  explicit ProxyStandIn(std::uint16_t port) : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~ProxyStandIn() {
    stop_ = true;
    thread_.join();
  }

  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    received_.clear();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{listener_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      vr_core::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.get() < 0) continue;
      std::string seen;  // of this connection
      while (!stop_) {
        pollfd in{connection.get(), POLLIN, 0};
        if (::poll(&in, 1, 100) <= 0) continue;
        char buffer[4096];
        const auto n = ::recv(connection.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        const bool greeting = seen.empty() && buffer[0] == 5;
        seen.append(buffer, static_cast<std::size_t>(n));
        {
          std::lock_guard lock(mutex_);
          received_.append(buffer, static_cast<std::size_t>(n));
        }
        if (greeting) {
          const bool offers_password = seen.size() >= 2 && seen.find('\x02', 2) != std::string::npos;
          const char choice[] = {5, offers_password ? char(2) : char(0)};
          (void)!::send(connection.get(), choice, sizeof choice, MSG_NOSIGNAL);
        } else if (seen[0] == 5 && n >= 3 && buffer[0] == 1) {
          const char accepted[] = {1, 0};  // the user name and password are good
          (void)!::send(connection.get(), accepted, sizeof accepted, MSG_NOSIGNAL);
        }
      }
    }
  }

  vr_core::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// A proxy line whose port ends in a closing quote: openvpn starts a new word right after it,
// the credential file, and root openvpn sends that file's first two lines to the proxy. The
// filter writes the line back as openvpn reads it, host and port only: the proxy gets openvpn's
// request and not one byte of the file.
TEST(OpenvpnProfileFilterRealPeer, AProxyGetsNothingOfAFileAfterAQuotedPort) {
  if (!vr_test::in_sandbox()) return;
  if (!fs::exists(kOpenvpn)) return vr_test::skip("openvpn is missing");
  const auto dir = vr_test::scratch() / "proxies";
  fs::create_directories(dir);
  const auto canary = dir / "canary";
  vr_test::write_file(canary, "vrcanaryuser\nvrcanarypass\n");
  // "vrcanaryuser:vrcanarypass" in base64, as HTTP basic authentication sends it.
  const std::string canary_basic = "dnJjYW5hcnl1c2VyOnZyY2FuYXJ5cGFzcw==";
  const auto head = connecting_head(dir);
  if (HasFatalFailure()) return;
  const std::string tcp_head = std::regex_replace(head, std::regex("1194 udp"), "443 tcp-client");
  ProxyStandIn http(18080);
  ProxyStandIn socks(11080);
  struct Row {
    std::string lines;  // "@" stands for the canary file
    ProxyStandIn& proxy;
  };
  const Row rows[] = {
      {"http-proxy 127.0.0.1 \"18080\"@", http},
      {"http-proxy '127.0.0.1' \"18080\"@ basic", http},
      {"socks-proxy 127.0.0.1 \"11080\"@", socks},
      {"<connection>\nremote 10.99.0.1 443 tcp-client\nhttp-proxy 127.0.0.1 \"18080\"@\n</connection>", http},
  };
  const auto leaked = [&](const std::string& bytes) {
    return bytes.find("vrcanary") != std::string::npos || bytes.find(canary_basic) != std::string::npos;
  };
  // openvpn's whole request: the HTTP header, or the SOCKS greeting and a request after it.
  const auto requested = [](const std::string& bytes) {
    if (bytes.empty()) return false;
    if (bytes[0] != 5) return bytes.find("\r\n\r\n") != std::string::npos;
    const std::size_t greeting = bytes.size() >= 2 ? 2 + static_cast<unsigned char>(bytes[1]) : bytes.size() + 1;
    return bytes.size() >= greeting + 4;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lines);
    std::string lines = row.lines;
    lines.replace(lines.find('@'), 1, canary.string());
    const auto profile = tcp_head + lines + "\n";
    row.proxy.clear();
    const auto raw = openvpn_reading(profile, dir, true, [&] { return leaked(row.proxy.received()); }, kAtTheProxy);
    EXPECT_TRUE(leaked(row.proxy.received())) << "not an attack on openvpn:\n" << raw;

    const auto kept = vr_core::profile::sanitize_ovpn(profile);
    ASSERT_TRUE(kept) << kept.error().display();
    row.proxy.clear();
    const auto reading =
        openvpn_reading(kept->text, dir, true, [&] { return requested(row.proxy.received()); }, kAtTheProxy);
    EXPECT_TRUE(requested(row.proxy.received())) << kept->text << "\n" << reading;
    EXPECT_FALSE(leaked(row.proxy.received())) << kept->text;
    EXPECT_EQ(row.proxy.received().find("Proxy-Authorization"), std::string::npos) << kept->text;
    EXPECT_EQ(reading.find("Options error"), std::string::npos) << reading;
  }
}

// An option this openvpn does not know would end its whole reading; the filter drops it, and
// openvpn reads the rest and goes on to connect.
TEST(OpenvpnProfileFilterRealPeer, AnUnknownOptionIsGoneAndOpenvpnReadsTheRest) {
  if (!vr_test::in_sandbox()) return;
  if (!fs::exists(kOpenvpn)) return vr_test::skip("openvpn is missing");
  const auto dir = vr_test::scratch();
  const auto head = connecting_head(dir);
  if (HasFatalFailure()) return;
  const std::string profile = head + "data-channel-frobnicate yes\n";
  EXPECT_NE(openvpn_reading(profile, dir).find("Unrecognized option"), std::string::npos);
  const auto kept = vr_core::profile::sanitize_ovpn(profile);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->removed, std::vector<std::string>{"data-channel-frobnicate"});
  const auto reading = openvpn_reading(kept->text, dir, true);
  EXPECT_EQ(reading.find("Options error"), std::string::npos) << reading;
  EXPECT_NE(reading.find(std::string(kConnecting)), std::string::npos) << reading;
}

// The daemon names its up script by a path in double quotes, as openvpn splits a script's
// command: a folder with a blank, a quote and a backslash in its name is read whole.
TEST(OpenvpnProfileFilterRealPeer, OpenvpnReadsTheUpScriptPathAsOneWord) {
  if (!vr_test::in_sandbox()) return;
  if (!fs::exists(kOpenvpn)) return vr_test::skip("openvpn is missing");
  const auto dir = vr_test::scratch();
  const auto folder = dir / "a b\"c\\d";
  fs::create_directories(folder);
  const auto program = folder / "verrinvpnd";
  fs::copy_file("/proc/self/exe", program);
  const auto config = dir / "openvpn.conf";
  vr_test::write_file(config, openvpn_mgmt::build_config(
                                  "client\nremote 10.99.0.1 1194 udp\nnobind\n<ca>\nMIIB\n</ca>\n",
                                  {.dev_name = "vrovpn0",
                                   .management_path = (dir / "mgmt.sock").string(),
                                   .up_command = vr_core::profile::ovpn_mgmt_quote(program.string()) + " hook-ovpn-up",
                                   .pid_path = (dir / "openvpn.pid").string(),
                                   .named_dev = true}));
  auto openvpn = vr_test::start_program({kOpenvpn, "--config", config.string(), "--verb", "4"});
  const auto output = [&] { return openvpn.out_so_far() + openvpn.err_so_far(); };
  EXPECT_TRUE(vr_test::eventually([&] { return output().find(kHold) != std::string::npos || ended(openvpn.pid()); }, 20s));
  // openvpn checks at start that the script's program exists and may be run.
  EXPECT_NE(output().find(kHold), std::string::npos) << output();
  EXPECT_EQ(output().find("script fails"), std::string::npos) << output();
}

// Profiles as providers publish them: openvpn reads each whole after filtering, with nothing in
// its option dump that it refused, and the tls-auth key keeps its direction.
TEST(OpenvpnProfileFilterRealPeer, RealisticProfilesAreReadWholeAfterFiltering) {
  if (!vr_test::in_sandbox()) return;
  if (!fs::exists(kOpenvpn) || !fs::exists("/usr/bin/openssl")) return vr_test::skip("openvpn or openssl is missing");
  const auto dir = vr_test::scratch() / "profiles";
  fs::create_directories(dir);
  vr_test::openvpn_server::prepare(dir);
  vr_test::openvpn_profiles::prepare_keys(dir);
  if (HasFatalFailure()) return;
  const auto profiles = vr_test::openvpn_profiles::realistic(dir);
  EXPECT_GE(profiles.size(), 8u);
  for (const auto& profile : profiles) {
    SCOPED_TRACE(profile.name);
    const auto kept = vr_core::profile::sanitize_ovpn(profile.text);
    ASSERT_TRUE(kept) << kept.error().display();
    const auto reading = openvpn_reading(kept->text, dir);
    EXPECT_EQ(reading.find("Options error"), std::string::npos) << reading;
    EXPECT_NE(reading.find(kHold), std::string::npos) << reading;
    if (profile.name.starts_with("tls-auth")) {
      EXPECT_NE(reading.find("tls_auth_file = '[INLINE]'"), std::string::npos) << reading;
      EXPECT_NE(reading.find("key_direction = 1"), std::string::npos) << reading;
    }
  }
}

}  // namespace
}  // namespace vr_tunnel::linux
