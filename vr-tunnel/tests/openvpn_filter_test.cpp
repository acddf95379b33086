// Hostile profiles judged by openvpn's own reading. Each profile names a hook or a file under a
// folder that does not exist; openvpn, run on a configuration, mentions that folder as soon as
// it takes one of them as an option (its option dump at verb 4, its check that a script exists,
// its plugin load). Run on the raw profile plus the daemon's block, it must: that shows the row
// is a real attack on openvpn. Run on what the filter kept plus the block, it must not, and it
// must reach the management hold, so that it read the whole file without complaint, with no
// script hook but the daemon's up. openvpn waits at that hold before it opens a device or a
// socket, so nothing leaves the sandbox.
#include "openvpn_mgmt.hpp"
#include "ovpn.hpp"

#include "child_process.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace vr_tunnel::linux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOpenvpn = "/usr/sbin/openvpn";
constexpr std::string_view kHold = "Need hold release from management interface";
// The daemon's own up script, as the backend names it (openvpn checks that it exists).
std::string up_command() { return fs::read_symlink("/proc/self/exe").string() + " hook-ovpn-up"; }

// `pid` has exited and waits to be reaped.
bool ended(pid_t pid) {
  const auto stat = vr_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// The reading of `profile` by openvpn, with the daemon's block after it: its output until it
// waits at the management hold or ends.
std::string openvpn_reading(const std::string& profile, const fs::path& dir) {
  const auto config = dir / "openvpn.conf";
  vr_test::write_file(config, openvpn_mgmt::build_config(
                                  profile, {.dev_name = "vrovpn0",
                                            .management_path = (dir / "mgmt.sock").string(),
                                            .up_command = up_command(),
                                            .pid_path = (dir / "openvpn.pid").string(),
                                            .named_dev = true}));
  auto openvpn = vr_test::start_program({kOpenvpn, "--config", config.string(), "--verb", "4"});
  const bool held = vr_test::eventually([&] {
    const auto out = openvpn.out_so_far() + openvpn.err_so_far();
    return out.find(kHold) != std::string::npos || ended(openvpn.pid());
  }, 20s);
  EXPECT_TRUE(held) << "openvpn neither held nor ended";
  return openvpn.out_so_far() + openvpn.err_so_far();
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

}  // namespace
}  // namespace vr_tunnel::linux
