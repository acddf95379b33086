// Client profiles in the shapes that VPN providers publish, for the real server of
// openvpn_server.hpp (10.99.0.1, UDP 1194): inline CA, certificate and key; tls-auth by
// key-direction or by "tls-auth [inline] 1"; tls-crypt; tls-crypt-v2; auth-user-pass with
// auth-nocache; the lines written for other systems' openvpn (setenv opt, ignore-unknown-option);
// pull-filter; route-nopull with routes; verb, mute, explicit-exit-notify, compress; CRLF line
// ends and a byte-order mark. The key material is made by openssl and openvpn in `dir`.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "openvpn_server.hpp"

namespace vr_test::openvpn_profiles {

struct Profile {
  std::string name;
  std::string text;
};

// The server's side of the tls-auth profiles: "tls-auth <file> 0" for its configuration.
inline std::filesystem::path tls_auth_key(const std::filesystem::path& dir) { return dir / "ta.key"; }

// Makes the static keys beside the PKI of `openvpn_server::prepare` in `dir`.
inline void prepare_keys(const std::filesystem::path& dir) {
  const auto log = dir / "keys.log";
  const std::vector<std::vector<std::string>> steps = {
      {"openvpn", "--genkey", "secret", tls_auth_key(dir).string()},
      {"openvpn", "--genkey", "secret", (dir / "tc.key").string()},
      {"openvpn", "--genkey", "tls-crypt-v2-server", (dir / "tc2-server.key").string()},
      {"openvpn", "--tls-crypt-v2", (dir / "tc2-server.key").string(), "--genkey", "tls-crypt-v2-client",
       (dir / "tc2-client.key").string()},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(openvpn_server::run(step, log)) << step[2] << ":\n" << read_file(log);
  }
}

inline std::string block(const std::string& tag, const std::string& content) {
  return "<" + tag + ">\n" + content + (content.ends_with('\n') ? "" : "\n") + "</" + tag + ">\n";
}

inline std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The profiles, by name. "tls-auth inline with direction" and "CRLF and a mark, lines for other
// systems" connect to a server of `openvpn_server::Server` (the first with tls-auth on).
inline std::vector<Profile> realistic(const std::filesystem::path& dir) {
  const auto ca = block("ca", read_file(dir / "ca.crt"));
  const std::string head = "client\ndev tun\nproto udp\nremote " + std::string(openvpn_server::kServerAddress) +
                           " 1194\nresolv-retry infinite\nnobind\npersist-key\npersist-tun\n"
                           "remote-cert-tls server\nverb 3\n";
  return {
      {"inline CA, certificate and key",
       head + "cipher AES-256-GCM\nauth SHA256\nauth-user-pass\n" + ca + block("cert", read_file(dir / "server.crt")) +
           block("key", read_file(dir / "server.key"))},
      {"tls-auth by key-direction",
       head + "auth-user-pass\nkey-direction 1\n" + ca + block("tls-auth", read_file(tls_auth_key(dir)))},
      {"tls-auth inline with direction",
       head + "auth-user-pass\ndata-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\ntls-auth [inline] 1\n" + ca +
           block("tls-auth", read_file(tls_auth_key(dir)))},
      {"tls-crypt", head + "auth-user-pass\n" + ca + block("tls-crypt", read_file(dir / "tc.key"))},
      {"tls-crypt-v2", head + "auth-user-pass\n" + ca + block("tls-crypt-v2", read_file(dir / "tc2-client.key"))},
      {"credentials not cached",
       head + "auth-user-pass\nauth-nocache\nreneg-sec 0\nmute-replay-warnings\n" + ca},
      {"routes of its own",
       head + "auth-user-pass\nroute-nopull\nroute 10.8.0.0 255.255.255.0\nroute 192.168.77.0 255.255.255.0 vpn_gateway\n"
              "pull-filter ignore \"dhcp-option\"\npull-filter ignore \"route-ipv6\"\n" + ca},
      {"chatty and compressing",
       head + "auth-user-pass\nverb 4\nmute 20\nexplicit-exit-notify 2\ncompress lz4-v2\nping 10\nping-restart 60\n" + ca},
      {"CRLF and a mark, lines for other systems",
       "\xEF\xBB\xBF" + with_crlf("# exported for all platforms\n" + head +
                                  "auth-user-pass\nsetenv opt block-outside-dns\n"
                                  "ignore-unknown-option block-outside-dns register-dns\nblock-outside-dns\n"
                                  "register-dns\n" + ca)},
  };
}

}  // namespace vr_test::openvpn_profiles
