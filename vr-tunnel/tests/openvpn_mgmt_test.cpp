// Management lines and the up-script environment below were captured from Debian's openvpn
// 2.6.14 talking to a real server.
#include "openvpn_mgmt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vr_tunnel::openvpn_mgmt {
namespace {

using Kind = MgmtEvent::Kind;

ConfigAdditions full_additions() {
  return {.dev_name = "vrovpn0",
          .management_path = "/run/verrinvpn/openvpn-mgmt.sock",
          .up_command = "/usr/local/lib/verrinvpn/verrinvpnd hook-ovpn-up",
          .pid_path = "/run/verrinvpn/openvpn.pid",
          .runtime_dir = "/run/verrinvpn",
          .named_dev = true};
}

// The profile text comes first unchanged, then a blank line and the marker line, then the daemon's
// options in a fixed order. With every field of full_additions set, the block also holds "dev-type
// tun", the setenv of the runtime folder, "script-security 2", the up line with its command in
// single quotes, and writepid.
TEST(OpenvpnBuildConfig, AppendsTheWholeBlockByteForByte) {
  EXPECT_EQ(build_config("client\nremote vpn.example 1194 udp\n", full_additions()),
            "client\n"
            "remote vpn.example 1194 udp\n"
            "\n"
            "# --- added by verrinvpnd ---\n"
            "dev vrovpn0\n"
            "dev-type tun\n"
            "ignore-unknown-option disable-dco\n"
            "disable-dco\n"
            "auth-user-pass\n"
            "auth-nocache\n"
            "auth-retry interact\n"
            "management /run/verrinvpn/openvpn-mgmt.sock unix\n"
            "management-query-passwords\n"
            "management-hold\n"
            "management-query-remote\n"
            "pull-filter ignore \"block-outside-dns\"\n"
            "allow-compression no\n"
            "connect-retry 2 2\n"
            "connect-timeout 30\n"
            "persist-tun\n"
            "setenv VR_RUNTIME_DIR /run/verrinvpn\n"
            "script-security 2\n"
            "up '/usr/local/lib/verrinvpn/verrinvpnd hook-ovpn-up'\n"
            "writepid /run/verrinvpn/openvpn.pid\n"
            "verb 3\n");
}

TEST(OpenvpnBuildConfig, OptionalPartsAndTheProfileEnd) {
  // The block when no up command, pid path or runtime folder is given: "script-security 1" stands
  // in place of "script-security 2", and there is no setenv, up or writepid line.
  const std::string tail =
      "ignore-unknown-option disable-dco\n"
      "disable-dco\n"
      "auth-user-pass\n"
      "auth-nocache\n"
      "auth-retry interact\n"
      "management /m unix\n"
      "management-query-passwords\n"
      "management-hold\n"
      "management-query-remote\n"
      "pull-filter ignore \"block-outside-dns\"\n"
      "allow-compression no\n"
      "connect-retry 2 2\n"
      "connect-timeout 30\n"
      "persist-tun\n"
      "script-security 1\n"
      "verb 3\n";
  // With named_dev false the device line is "dev tun" and dev_name is not used, so no "dev-type"
  // line follows either.
  const ConfigAdditions bare{.dev_name = "vrovpn0", .management_path = "/m", .named_dev = false};
  const std::string head = "\n# --- added by verrinvpnd ---\ndev tun\n";
  // A profile without a final line feed gets one, a profile that ends in one gets none added, and
  // an empty profile still gets a line feed before the blank line.
  EXPECT_EQ(build_config("client", bare), "client\n" + head + tail);
  EXPECT_EQ(build_config("client\n", bare), "client\n" + head + tail);
  EXPECT_EQ(build_config("", bare), "\n" + head + tail);

  // Single quotes in the up command are dropped, not escaped: "/opt/it's/'verrinvpnd'
  // hook-ovpn-up" is written as '/opt/its/verrinvpnd hook-ovpn-up'.
  auto quoted = full_additions();
  quoted.up_command = "/opt/it's/'verrinvpnd' hook-ovpn-up";
  const auto text = build_config("client\n", quoted);
  EXPECT_NE(text.find("\nup '/opt/its/verrinvpnd hook-ovpn-up'\n"), std::string::npos) << text;
}

// One raw management line and the event that parse_line must make of it.
struct LineCase {
  std::string line;
  MgmtEvent want;
};

TEST(OpenvpnParseLine, CapturedAndEdgeLines) {
  // A trailing "\r\n" or "\n" is cut first. INFO and LOG lines keep their whole text, prefix
  // included. SUCCESS and ERROR keep only what follows "SUCCESS: " or "ERROR: ". FATAL keeps what
  // follows "FATAL:", its blank included. Prefixes match case by case, so "success:" is Other.
  // Only the complete "Need 'Auth' username/password" line is NeedAuth.
  const std::vector<LineCase> cases = {
      {">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n",
       {Kind::Info, ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info"}},
      {">HOLD:Waiting for hold release:0\r\n", {Kind::Hold}},
      {"SUCCESS: real-time state notification set to ON\r\n",
       {Kind::Success, "real-time state notification set to ON"}},
      {"SUCCESS: 'Auth' password entered, but not yet verified\r\n",
       {Kind::Success, "'Auth' password entered, but not yet verified"}},
      {">PASSWORD:Need 'Auth' username/password\r\n", {Kind::NeedAuth}},
      {">PASSWORD:Need 'Auth\r\n", {Kind::Other, ">PASSWORD:Need 'Auth"}},
      {">PASSWORD:Verification Failed: 'Auth'\r\n", {Kind::AuthFailed}},
      {">PASSWORD:Need 'Private Key' password\r\n",
       {Kind::Other, ">PASSWORD:Need 'Private Key' password"}},
      {">STATE:1797423009,WAIT,,,,,,\r\n", {Kind::State, "WAIT"}},
      {">STATE:1797423009,ASSIGN_IP,,10.8.0.2,,,,\r\n", {Kind::State, "ASSIGN_IP", "10.8.0.2"}},
      {">STATE:1797423009,CONNECTED,SUCCESS,10.8.0.6,10.99.0.1,1194,,\r\n",
       {Kind::State, "CONNECTED", "10.8.0.6", "10.99.0.1", "1194"}},
      {">STATE:1797552226,CONNECTED,SUCCESS,10.8.0.2,127.0.0.1,443,127.0.0.1,47226\r\n",
       {Kind::State, "CONNECTED", "10.8.0.2", "127.0.0.1", "443"}},
      {">REMOTE:127.0.0.1,443,tcp-client\r\n", {Kind::Remote, "tcp-client", std::nullopt, "127.0.0.1", "443"}},
      {">REMOTE:10.99.0.1,1194,udp\r\n", {Kind::Remote, "udp", std::nullopt, "10.99.0.1", "1194"}},
      {">REMOTE:fd00::1,1194,udp6", {Kind::Remote, "udp6", std::nullopt, "fd00::1", "1194"}},
      {">REMOTE:,,", {Kind::Remote, ""}},
      {">REMOTE:udp", {Kind::Remote}},
      {">STATE:1797423016,EXITING,auth-failure,,,,,\r\n", {Kind::State, "EXITING"}},
      {">STATE:1797423009", {Kind::State, ""}},
      {">STATE:1, CONNECTED ,x,", {Kind::State, " CONNECTED "}},
      {">FATAL: Cannot open TUN/TAP dev /dev/net/tun\n",
       {Kind::Fatal, " Cannot open TUN/TAP dev /dev/net/tun"}},
      {">LOG:1797423009,I,Initialization Sequence Completed\r\n",
       {Kind::Info, ">LOG:1797423009,I,Initialization Sequence Completed"}},
      {">LOG:", {Kind::Info, ">LOG:"}},
      {"ERROR: unknown command, enter 'help' for more options\r\n",
       {Kind::Error, "unknown command, enter 'help' for more options"}},
      {"SUCCESS: signal SIGTERM thrown\r\n", {Kind::Success, "signal SIGTERM thrown"}},
      {">BYTECOUNT:100,200\r\n", {Kind::Other, ">BYTECOUNT:100,200"}},
      {">NEED-OK:Need 'token-insertion-request' confirmation MSG:x",
       {Kind::Other, ">NEED-OK:Need 'token-insertion-request' confirmation MSG:x"}},
      {"END\r\n", {Kind::Other, "END"}},
      {"success: lower case", {Kind::Other, "success: lower case"}},
      {"\r\n", {Kind::Other, ""}},
      {"", {Kind::Other, ""}},
  };
  // The input line is printed with a failure, because the cases are many and share one loop.
  for (const auto& c : cases) EXPECT_EQ(parse_line(c.line), c.want) << c.line;
}

TEST(OpenvpnParseLine, DebugRenderingEscapesTheText) {
  EXPECT_EQ(parse_line(">PASSWORD:Verification Failed: 'Auth'").debug(), "AuthFailed");
  EXPECT_EQ(parse_line(">FATAL:bad \"dev\" \\ x").debug(), "Fatal(\"bad \\\"dev\\\" \\\\ x\")");
  EXPECT_EQ(parse_line("ERROR: a\tb").debug(), "Error(\"a\\tb\")");
}

TEST(OpenvpnAuthReply, QuotesBothValues) {
  EXPECT_EQ(auth_reply("al\"ice\\", "pa\"ss\\word"),
            "username \"Auth\" \"al\\\"ice\\\\\"\npassword \"Auth\" \"pa\\\"ss\\\\word\"\n");
  EXPECT_EQ(auth_reply("u", ""), "username \"Auth\" \"u\"\npassword \"Auth\" \"\"\n");
}

// The word after "password", "auth-token" or "auth-token-user" becomes [redacted], and it ends at
// a blank, a comma or a quote. A keyword at the very end with only a blank after it still gets
// [redacted] appended. "passwords" is not a keyword and is left alone.
TEST(OpenvpnRedactLogLine, HidesTokensAndPasswords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PUSH: Received control message: 'PUSH_REPLY,route-gateway 10.8.0.1,auth-token "
       "SESS_ID_AT_0123abc,peer-id 0'",
       "PUSH: Received control message: 'PUSH_REPLY,route-gateway 10.8.0.1,auth-token "
       "[redacted],peer-id 0'"},
      {"auth-token-user dXNlcg== x", "auth-token-user [redacted] x"},
      {"password one auth-token two'", "password [redacted] auth-token [redacted]'"},
      {"ends with password ", "ends with password [redacted]"},
      {"Initialization Sequence Completed", "Initialization Sequence Completed"},
      {"passwords cached", "passwords cached"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_log_line(in), out) << in;
}

// The environment openvpn 2.6.14 gave its up script (trimmed of certificate details).
const UpHookInfo::Environment kCapturedUpEnv = {
    {"PWD", "/tmp/ovcap"},
    {"VR_RUNTIME_DIR", "/run/vr-test"},
    {"common_name", "server"},
    {"dev", "vrovpn0"},
    {"dev_type", "tun"},
    {"foreign_option_1", "dhcp-option DNS 10.8.0.1"},
    {"foreign_option_2", "dhcp-option DNS 10.8.0.2"},
    {"foreign_option_3", "dhcp-option DOMAIN vpn.test"},
    {"ifconfig_local", "10.8.0.2"},
    {"script_type", "up"},
    {"tun_mtu", "1500"},
};

// One named environment and the UpHookInfo that from_env must build from it.
struct EnvCase {
  std::string name;
  UpHookInfo::Environment env;
  UpHookInfo want;
};

TEST(OpenvpnUpHookInfo, FromEnv) {
  const std::vector<EnvCase> cases = {
      {"captured", kCapturedUpEnv, {"vrovpn0", {"10.8.0.1", "10.8.0.2"}, {"vpn.test"}}},
      {"empty", {}, {"", {}, {}}},
      {"numeric order, not environment order",
       {{"foreign_option_2", "dhcp-option DNS 10.8.0.2"},
        {"foreign_option_10", "dhcp-option DNS 10.8.0.10"},
        {"foreign_option_9", "dhcp-option DNS 10.8.0.9"},
        {"foreign_option_1", "dhcp-option DNS 10.8.0.1"}},
       {"", {"10.8.0.1", "10.8.0.2", "10.8.0.9", "10.8.0.10"}, {}}},
      {"equal numbers sort by value",
       {{"foreign_option_1", "dhcp-option DNS 10.0.0.2"},
        {"foreign_option_+1", "dhcp-option DNS 10.0.0.1"}},
       {"", {"10.0.0.1", "10.0.0.2"}, {}}},
      {"words",
       {{"foreign_option_1", "  dhcp-option   DOMAIN-SEARCH  corp.test  "},
        {"foreign_option_2", "dhcp-option DOMAIN"},
        {"foreign_option_3", "dhcp-option dns 10.8.0.1"},
        {"foreign_option_4", "dhcp-option DNS6 fd00::1"},
        {"foreign_option_5", "dhcp-option DNS 10.8.0.1 extra"},
        {"foreign_option_6", "route 10.0.0.0 255.0.0.0"},
        {"foreign_option_7", "dhcp-option DOMAIN a.test"},
        {"foreign_option_8", "dhcp-option DOMAIN a.test"}},
       {"", {"fd00::1", "10.8.0.1"}, {"corp.test", "a.test", "a.test"}}},
      {"bad numbers ignored",
       {{"foreign_option_", "dhcp-option DNS 1.1.1.1"},
        {"foreign_option_+", "dhcp-option DNS 1.1.1.2"},
        {"foreign_option_-1", "dhcp-option DNS 1.1.1.3"},
        {"foreign_option_x1", "dhcp-option DNS 1.1.1.4"},
        {"foreign_option_4294967296", "dhcp-option DNS 1.1.1.5"},
        {"foreign_option_4294967295", "dhcp-option DNS 1.1.1.6"},
        {"foreign_option_+3", "dhcp-option DNS 1.1.1.7"},
        {"FOREIGN_OPTION_1", "dhcp-option DNS 1.1.1.8"}},
       {"", {"1.1.1.7", "1.1.1.6"}, {}}},
      {"dns option first, adjacent repeats once",
       {{"foreign_option_1", "dhcp-option DNS 10.8.0.1"},
        {"dns_server_0_address_1", "10.8.0.1"},
        {"dns_server_0_port_1", "53"}},
       {"", {"10.8.0.1"}, {}}},
      {"repeats apart are kept",
       {{"foreign_option_1", "dhcp-option DNS 10.8.0.2"},
        {"foreign_option_2", "dhcp-option DNS 10.8.0.1"},
        {"dns_server_0_address_1", "10.8.0.1"}},
       {"", {"10.8.0.1", "10.8.0.2", "10.8.0.1"}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(UpHookInfo::from_env(c.env), c.want) << c.name;
}

TEST(OpenvpnUpHookInfo, FileFormAndReader) {
  const UpHookInfo info{"vrovpn0", {"10.8.0.1", "fd00::1"}, {"a\"b.test"}};
  // to_json writes the keys dev, dns, domains in that order, with a quote in a string escaped. An
  // empty info still writes all three keys with empty values.
  EXPECT_EQ(info.to_json(),
            R"({"dev":"vrovpn0","dns":["10.8.0.1","fd00::1"],"domains":["a\"b.test"]})");
  EXPECT_EQ(UpHookInfo{}.to_json(), R"({"dev":"","dns":[],"domains":[]})");
  EXPECT_EQ(UpHookInfo::from_json(info.to_json()), info);
  // The reader takes blanks around the object, keys in any order, and keys it does not know.
  EXPECT_EQ(UpHookInfo::from_json(" {\"extra\":1,\"domains\":[],\"dns\":[\"x\"],\"dev\":\"\"}\n"),
            (UpHookInfo{"", {"x"}, {}}));
  // It refuses a missing key, text that is not JSON, text after the object, an array entry that is
  // not a string, and empty input.
  for (const auto* bad : {R"({"dev":"","dns":[]})", "not json", R"({"dev":"","dns":[],"domains":[]} x)",
                          R"({"dev":"","dns":[1],"domains":[]})", ""}) {
    EXPECT_EQ(UpHookInfo::from_json(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vr_tunnel::openvpn_mgmt
