#include "ovpn.hpp"
#include "ovpn_options.hpp"

#include "child_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

namespace vr_core::profile {
namespace {

struct Case {
  std::string input;
  std::string want;  // see outcome()
};

// "text" | removed names | remotes as host:port:proto, or the error's display text.
std::string outcome(std::string_view input) {
  auto r = sanitize_ovpn(input);
  if (!r) return r.error().display();
  std::string out = r->text + "|";
  for (const auto& name : r->removed) out += name + ",";
  out += "|";
  for (const auto& remote : r->remotes) {
    out += remote.host + ":" + (remote.port ? std::to_string(*remote.port) : "-") + ":" +
           remote.proto.value_or("-") + ",";
  }
  return out;
}

const std::string kRemote = "remote srv1 1194 udp\n";
const std::string kRemoteOut = "remote srv1 1194 udp\n";

TEST(SanitizeOvpn, KeepsDropsAndRecords) {
  const Case cases[] = {
      {"client\nremote srv1 1194 udp\n", "client\nremote srv1 1194 udp\n||srv1:1194:udp,"},
      {"remote srv1\n", "remote srv1\n||srv1:-:-,"},
      {"remote srv1 abc tcp\n", "remote srv1 abc tcp\n||srv1:-:tcp,"},
      {"remote srv1 +443 tcp-client extra\n", "remote srv1 +443 tcp-client extra\n||srv1:443:tcp-client,"},
      {"remote srv1 65536\n", "remote srv1 65536\n||srv1:-:-,"},
      {"remote\n" + kRemote, "remote\n" + kRemoteOut + "||srv1:1194:udp,"},
      {"--remote  a\tb\nremote c\n", "--remote a b\nremote c\n||a:-:-,c:-:-,"},
      {"--up /tmp/x.sh\nup /tmp/x.sh\n" + kRemote, kRemoteOut + "|up,up,|srv1:1194:udp,"},
      {"----up x\n-up x\nUp x\nupx\n" + kRemote, kRemoteOut + "|up,-up,Up,upx,|srv1:1194:udp,"},
      {"script-security 2\nmanagement 127.0.0.1 7505\nplugin x.so\ndev tun0\n"
       "auth-user-pass creds.txt\n" + kRemote,
       kRemoteOut + "|script-security,management,plugin,dev,auth-user-pass,|srv1:1194:udp,"},
      {"setenv FOO 1\nignore-unknown-option foo\nproviders legacy\nengine x\n"
       "pkcs11-providers p.so\nreplay-persist f\ntls-export-cert d\ntls-crypt-v2-verify c\n"
       "genkey secret k\ndns-updown /x\n" + kRemote,
       kRemoteOut + "|setenv,ignore-unknown-option,providers,engine,pkcs11-providers,"
                    "replay-persist,tls-export-cert,tls-crypt-v2-verify,genkey,dns-updown,|"
                    "srv1:1194:udp,"},
      {"# up x\n; up x\n  #up x\n" + kRemote,
       "\n\n\n" + kRemoteOut + "||srv1:1194:udp,"},
      {"log a\nlog b\n" + kRemote, kRemoteOut + "|log,log,|srv1:1194:udp,"},
      {"<auth-user-pass>\nu\np\n</auth-user-pass>\n" + kRemote,
       "invalid ovpn: inline <auth-user-pass> is not allowed"},
      {"<http-proxy-user-pass>\n", "invalid ovpn: inline <http-proxy-user-pass> is not allowed"},
      {"<Auth-User-Pass>\n</Auth-User-Pass>\n" + kRemote, "invalid ovpn: inline <Auth-User-Pass> is not allowed"},
      {"<ca>\nMIIB\nup x\nremote inside\n</ca>\n" + kRemote,
       "<ca>\nMIIB\nup x\nremote inside\n</ca>\n" + kRemoteOut + "||srv1:1194:udp,"},
      {"<connection>\nremote srv1 1194\n</connection>\n", "invalid ovpn: no remote"},
      {"<ca>\nMIIB\n" + kRemote, "invalid ovpn: unterminated inline block"},
      {"<ca>\nMIIB\n  </ca>  \n" + kRemote, "<ca>\nMIIB\n  </ca>  \n" + kRemoteOut + "||srv1:1194:udp,"},
      {"<>\nup x\n</>\n" + kRemote, "invalid ovpn: inline <> is not allowed"},
      {"</ca>\n" + kRemote, "invalid ovpn: stray </ca> in line 1"},
      {"client\r\nremote srv1\r\r\n\r\nnobind", "client\nremote srv1\n\nnobind\n||srv1:-:-,"},
      {"client\n", "invalid ovpn: no remote"},
      {"", "invalid ovpn: no remote"},
      {" \u00a0up x\n" + kRemote, "invalid ovpn: unclear directive name in line 1"},
      {std::string(254, '#') + "\n" + kRemote, "\n" + kRemoteOut + "||srv1:1194:udp,"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.want) << "input:\n" << c.input;
}

// openvpn takes a later option over an earlier one, and an option inside a block is not global.
TEST(SanitizeOvpn, KeepsTheLastGlobalProto) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {kRemote, std::nullopt},
      {"proto tcp\n" + kRemote, "tcp"},
      {kRemote + "  --proto\ttcp6-client # over TCP\n", "tcp6-client"},
      {"proto tcp\nproto udp\n" + kRemote, "udp"},
      {"proto\n" + kRemote, std::nullopt},
      {"# proto tcp\n;proto tcp\n" + kRemote, std::nullopt},
      {"<connection>\nremote srv2 443\nproto tcp\n</connection>\n" + kRemote, std::nullopt},
      {"<ca>\nproto tcp\n</ca>\n" + kRemote, std::nullopt},
  };
  for (const auto& [text, proto] : cases) {
    const auto sanitized = sanitize_ovpn(text);
    ASSERT_TRUE(sanitized) << text;
    EXPECT_EQ(sanitized->proto, proto) << text;
  }
}

// Attempts to slip a denied directive past the filter; each must be refused or the directive
// removed.
TEST(SanitizeOvpn, DeniedDirectivesDoNotHide) {
  const std::string hidden = "up /tmp/x.sh\n";
  const Case cases[] = {
      {"\"up\" /tmp/x.sh\n" + kRemote,
       "invalid ovpn: quote or backslash in the directive name of line 1"},
      {"'up' /tmp/x.sh\n" + kRemote,
       "invalid ovpn: quote or backslash in the directive name of line 1"},
      {"u\\p /tmp/x.sh\n" + kRemote, "invalid ovpn: line 1: backslash before \"p\""},
      {"u\\ p /tmp/x.sh\n" + kRemote,
       "invalid ovpn: quote or backslash in the directive name of line 1"},
      {"--\"up\" x\n" + kRemote,
       "invalid ovpn: quote or backslash in the directive name of line 1"},
      {"u\"p\" x\n" + kRemote,
       "invalid ovpn: quote or backslash in the directive name of line 1"},
      {"<\"ca\">\n" + hidden + "</ca>\n" + kRemote,
       "invalid ovpn: quote or backslash in the directive name of line 1"},
      // openvpn ends the block at a line starting with the tag, whatever follows it there.
      {"<ca>\n</ca>x\n" + hidden + "</ca>\n" + kRemote, "invalid ovpn: stray </ca> in line 4"},
      {"<ca>\n  </ca> # done\n" + hidden + kRemote, "<ca>\n</ca>\n" + kRemoteOut + "|up,|srv1:1194:udp,"},
      {"<ca>\n</ca> " + hidden + kRemote, "<ca>\n</ca>\n" + kRemoteOut + "||srv1:1194:udp,"},
      // Its blanks are the C locale's: a vertical tab is one, a no-break space is not.
      {"<ca>\nx\n\v</ca>\n" + hidden + kRemote, "<ca>\nx\n\v</ca>\n" + kRemoteOut + "|up,|srv1:1194:udp,"},
      {"<ca>\nx\n\u00a0</ca>\n" + hidden + "</ca>\n" + kRemote,
       "invalid ovpn: unclear end of inline <ca> in line 3"},
      {"<ca>\nx\n</ca >\n" + hidden + "</ca>\n" + kRemote,
       "invalid ovpn: unclear end of inline <ca> in line 3"},
      // One word "<tag>" opens a block, also with a comment after it.
      // (data inside the block, as for openvpn)
      {"<ca> # the CA\nup x\n</ca>\n" + kRemote, "<ca>\nup x\n</ca>\n" + kRemoteOut + "||srv1:1194:udp,"},
      {"\t<ca>\t;\nup x\n</ca>\n" + kRemote, "<ca>\nup x\n</ca>\n" + kRemoteOut + "||srv1:1194:udp,"},
      {"<ca>#c\n" + hidden + kRemote, "invalid ovpn: unclear inline block opening in line 1"},
      // A name that starts like a block and does not open one, as openvpn reads it.
      {"<ca> x\n" + hidden + kRemote, "invalid ovpn: unclear inline block opening in line 1"},
      {"<ca x>\n" + hidden + "</ca x>\n" + kRemote, "invalid ovpn: unclear inline block opening in line 1"},
      {"----<ca>\n" + hidden + "</ca>\n" + kRemote, "invalid ovpn: unclear inline block opening in line 1"},
      // openvpn opens the block after one leading "--".
      {"--<ca>\n" + hidden + "</ca>\n" + kRemote,
       "--<ca>\n" + hidden + "</ca>\n" + kRemoteOut + "||srv1:1194:udp,"},
      {"\u00a0<ca>\n" + hidden + "</ca>\n" + kRemote, "invalid ovpn: unclear directive name in line 1"},
      // The lines of a <connection> block are options.
      {"<connection>\nremote srv2 443 tcp\n" + hidden + "</connection>\n" + kRemote,
       "<connection>\nremote srv2 443 tcp\n</connection>\n" + kRemoteOut + "|up,|srv1:1194:udp,"},
      {"<connection>\n<ca>\n" + hidden + "</ca>\n</connection>\n" + kRemote,
       "invalid ovpn: inline <ca> inside <connection> in line 2"},
      // openvpn would cut this line in a block at 255 bytes and read the rest as a line of its
      // own; it refuses the others.
      {"<ca>\n" + std::string(250, 'A') + "</ca>\n" + hidden + "</ca>\n" + kRemote,
       "invalid ovpn: line 2 is longer than the 254 bytes openvpn reads before a line feed"},
      {"# " + std::string(253, 'x') + hidden + kRemote,
       "invalid ovpn: line 1 is longer than the 254 bytes openvpn reads before a line feed"},
      {std::string(255, ' ') + "\r\n" + kRemote, "invalid ovpn: line 1 is longer than the 254 bytes openvpn reads before a line feed"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFup /tmp/x.sh\n" + kRemote, "invalid ovpn: byte-order mark in line 1"},
      // Once "dev" is dropped the mark would start the file, where openvpn skips it.
      {"dev tun\n\xEF\xBB\xBFup /tmp/x.sh\n" + kRemote, "invalid ovpn: byte-order mark in line 2"},
      {std::string("client\0", 7) + hidden + kRemote, "invalid ovpn: NUL byte in line 1"},
      {"<ca>\n" + std::string("\0", 1) + "</ca>\n" + hidden + kRemote,
       "invalid ovpn: NUL byte in line 2"},
  };
  for (const auto& c : cases) {
    const auto got = outcome(c.input);
    EXPECT_EQ(got, c.want) << "input:\n" << c.input;
    if (!c.input.starts_with("--<ca>")) {
      EXPECT_EQ(got.find("up /tmp"), std::string::npos) << "input:\n" << c.input;
    }
  }
}

// openvpn (root) would read these files and, for a proxy, send their first lines to it.
TEST(SanitizeOvpn, FilesAreReadOnlyInline) {
  const Case cases[] = {
      {"ca /etc/shadow\ncert c\nkey k\ntls-auth t\ntls-crypt t\nhttp-proxy-user-pass f\n"
       "crl-verify f dir\npkcs12 p\nsecret s\n--extra-certs e\ndh d\ntls-crypt-v2 v\n" + kRemote,
       kRemoteOut + "|ca,cert,key,tls-auth,tls-crypt,http-proxy-user-pass,crl-verify,pkcs12,secret,"
                    "extra-certs,dh,tls-crypt-v2,|srv1:1194:udp,"},
      {"http-proxy p 8080 /etc/shadow basic\n" + kRemote,
       "http-proxy p 8080\n" + kRemoteOut + "|http-proxy,|srv1:1194:udp,"},
      {"--http-proxy\tp 8080 stdin\n" + kRemote, "--http-proxy p 8080\n" + kRemoteOut + "|http-proxy,|srv1:1194:udp,"},
      {"socks-proxy p 1080 /etc/shadow\n" + kRemote,
       "socks-proxy p 1080\n" + kRemoteOut + "|socks-proxy,|srv1:1194:udp,"},
      {"http-proxy p 8080\nsocks-proxy p\nhttp-proxy p 8080 # f\n" + kRemote,
       "http-proxy p 8080\nsocks-proxy p\nhttp-proxy p 8080\n" + kRemoteOut + "||srv1:1194:udp,"},
      // openvpn ends a quoted word at its closing quote: the file after it is a word of its own.
      {"http-proxy 127.0.0.1 \"18080\"/etc/shadow\n" + kRemote,
       "http-proxy 127.0.0.1 18080\n" + kRemoteOut + "|http-proxy,|srv1:1194:udp,"},
      {"socks-proxy '127.0.0.1'\"1080\" /etc/shadow\n" + kRemote,
       "socks-proxy 127.0.0.1 1080\n" + kRemoteOut + "|socks-proxy,|srv1:1194:udp,"},
      {"http-proxy \"p q\" 8080 f\n" + kRemote, "http-proxy \"p q\" 8080\n" + kRemoteOut + "|http-proxy,|srv1:1194:udp,"},
      {"socks-proxy p \"1080 f\"\n" + kRemote, "socks-proxy p \"1080 f\"\n" + kRemoteOut + "||srv1:1194:udp,"},
      {"<connection>\nremote srv2 443 tcp\nhttp-proxy p 8080 /etc/shadow\n</connection>\n" + kRemote,
       "<connection>\nremote srv2 443 tcp\nhttp-proxy p 8080\n</connection>\n" + kRemoteOut +
           "|http-proxy,|srv1:1194:udp,"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.want) << "input:\n" << c.input;
}

// A file's content comes only as its block. openvpn 2.6 reads "[inline]" on a line as a file of
// that name in its working folder, so such a line goes like any other; the key direction that a
// tls-auth or secret line gives stays, as key-direction, which openvpn gives the block alike
// (outside <connection>, where it reads no key-direction and a tls-auth line is the entry's own).
TEST(SanitizeOvpn, AFileIsOnlyItsBlock) {
  const Case cases[] = {
      {"ca [inline]\ncert [inline]\nkey [inline]\ntls-crypt [inline]\ntls-crypt-v2 [inline] # c\n"
       "extra-certs [inline]\npkcs12 [inline]\ndh [inline]\ncrl-verify [inline]\nca \"[inline]\"\n"
       "ca [INLINE]\ncert\n" + kRemote,
       kRemoteOut + "|ca,cert,key,tls-crypt,tls-crypt-v2,extra-certs,pkcs12,dh,crl-verify,ca,ca,cert,|srv1:1194:udp,"},
      {"tls-auth [inline] 1\n--secret [inline] 0\ntls-auth /etc/ta.key 0\ntls-auth [inline] /etc/shadow\n"
       "tls-auth [inline] 2\ncrl-verify [inline] dir\n" + kRemote,
       "key-direction 1\nkey-direction 0\nkey-direction 0\n" + kRemoteOut +
           "|tls-auth,secret,tls-auth,tls-auth,tls-auth,crl-verify,|srv1:1194:udp,"},
      {"<connection>\nremote srv2\ntls-auth [inline] 1\n</connection>\n" + kRemote,
       "<connection>\nremote srv2\n</connection>\n" + kRemoteOut + "|tls-auth,|srv1:1194:udp,"},
      {"auth-user-pass [inline]\nhttp-proxy-user-pass [inline]\n" + kRemote,
       kRemoteOut + "|auth-user-pass,http-proxy-user-pass,|srv1:1194:udp,"},
      {"<tls-auth>\nk\n</tls-auth>\nkey-direction 1\n<peer-fingerprint>\nAB:CD\n</peer-fingerprint>\n" + kRemote,
       "<tls-auth>\nk\n</tls-auth>\nkey-direction 1\n<peer-fingerprint>\nAB:CD\n</peer-fingerprint>\n" + kRemoteOut +
           "||srv1:1194:udp,"},
      {"connection x\n" + kRemote, kRemoteOut + "|connection,|srv1:1194:udp,"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.want) << "input:\n" << c.input;
}

// What the table does not keep goes, unknown names included; a block opens only for a tag the
// table keeps inline.
TEST(SanitizeOvpn, KeepsOnlyWhatTheTableKeeps) {
  const Case cases[] = {
      {"memstats /etc/shadow\n--memstats\t/etc/shadow # stats\nshow-pkcs11-ids /x.so\nproviders /x.so\n"
       "server 10.8.0.0 255.255.255.0\npush \"route 1.2.3.4\"\nsetenv-safe A b\ntest-crypto\n" + kRemote,
       kRemoteOut + "|memstats,memstats,show-pkcs11-ids,providers,server,push,setenv-safe,test-crypto,|srv1:1194:udp,"},
      {"frobnicate-tunnel 1\n--route-frob\nverb 4\n" + kRemote,
       kRemoteOut + "|frobnicate-tunnel,route-frob,verb,|srv1:1194:udp,"},
      // What providers publish for other systems' openvpn: gone, without failing the text.
      {"setenv opt block-outside-dns\nignore-unknown-option block-outside-dns\nblock-outside-dns\n" + kRemote,
       kRemoteOut + "|setenv,ignore-unknown-option,block-outside-dns,|srv1:1194:udp,"},
      {"client\ndev tun\nnobind\nauth-user-pass\nauth-nocache\npull-filter ignore \"route\"\n" + kRemote,
       "client\nnobind\n" + kRemoteOut + "|dev,auth-user-pass,auth-nocache,pull-filter,|srv1:1194:udp,"},
      {"<providers>\n/tmp/x.so\n</providers>\n" + kRemote, "invalid ovpn: inline <providers> is not allowed"},
      {"\t--<memstats>\n</memstats>\n" + kRemote, "invalid ovpn: inline <memstats> is not allowed"},
      {"<frob>\n</frob>\n" + kRemote, "invalid ovpn: inline <frob> is not allowed"},
      {"<connection>\nremote srv2\nmemstats /x\n<providers>\n</connection>\n" + kRemote,
       "invalid ovpn: inline <providers> is not allowed"},
      // openvpn skips a mark at the very start.
      {"\xEF\xBB\xBF" "client\r\n" + kRemote, "client\n" + kRemoteOut + "||srv1:1194:udp,"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.want) << "input:\n" << c.input;
}

// The data channel is never in clear nor unauthenticated: such a value refuses the whole text.
TEST(SanitizeOvpn, RefusesAnUnprotectedDataChannel) {
  const Case cases[] = {
      {"cipher none\n" + kRemote, "invalid ovpn: \"cipher none\" in line 1 leaves the data channel in clear"},
      {"client\n--cipher\tNONE # clear\n" + kRemote,
       "invalid ovpn: \"cipher NONE\" in line 2 leaves the data channel in clear"},
      {"data-ciphers AES-256-GCM:none\n" + kRemote,
       "invalid ovpn: \"data-ciphers AES-256-GCM:none\" in line 1 leaves the data channel in clear"},
      {"data-ciphers-fallback none\n" + kRemote,
       "invalid ovpn: \"data-ciphers-fallback none\" in line 1 leaves the data channel in clear"},
      {"ncp-ciphers NULL\n" + kRemote, "invalid ovpn: \"ncp-ciphers NULL\" in line 1 leaves the data channel in clear"},
      {"auth none\n" + kRemote, "invalid ovpn: \"auth none\" in line 1 leaves the data channel unauthenticated"},
      {"<connection>\nremote srv2\nauth none\n</connection>\n" + kRemote,
       "invalid ovpn: \"auth none\" in line 3 leaves the data channel unauthenticated"},
      // openvpn takes the value unquoted.
      {"cipher \"none\"\n" + kRemote, "invalid ovpn: \"cipher none\" in line 1 leaves the data channel in clear"},
      {"data-ciphers 'AES-256-GCM:no'ne\n" + kRemote,
       "data-ciphers AES-256-GCM:no ne\n" + kRemoteOut + "||srv1:1194:udp,"},
      {"auth \"no\\\"ne\"\n" + kRemote, "auth \"no\\\"ne\"\n" + kRemoteOut + "||srv1:1194:udp,"},
      {"auth no\\ne\n" + kRemote, "invalid ovpn: line 1: backslash before \"n\""},
      {"cipher AES-256-GCM\ndata-ciphers AES-256-GCM:CHACHA20-POLY1305\nauth SHA256\nauth-nocache-none\n" + kRemote,
       "cipher AES-256-GCM\ndata-ciphers AES-256-GCM:CHACHA20-POLY1305\nauth SHA256\n" + kRemoteOut +
           "|auth-nocache-none,|srv1:1194:udp,"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.want) << "input:\n" << c.input;
}

// What would move traffic or lookups out of the tunnel, weaken it or tell the server about the
// host goes; a route stays only into the tunnel.
TEST(SanitizeOvpn, DropsWhatLeadsOutsideTheTunnel) {
  const Case cases[] = {
      {"route-nopull\npull-filter ignore \"redirect-gateway\"\nremap-usr1 SIGHUP\nallow-compression yes\n"
       "passtos\npush-peer-info\nredirect-private bypass-dns\nroute-gateway 192.168.1.1\n"
       "route-ipv6-gateway fe80::1\n" + kRemote,
       kRemoteOut + "|route-nopull,pull-filter,remap-usr1,allow-compression,passtos,push-peer-info,"
                    "redirect-private,route-gateway,route-ipv6-gateway,|srv1:1194:udp,"},
      {"route 10.8.0.0 255.255.255.0\nroute 192.168.77.0 255.255.255.0 vpn_gateway 5\n"
       "route 10.9.0.0 255.255.0.0 default 5\nroute 10.10.0.0 255.255.0.0 \"\"\nroute 10.11.0.0\n"
       "route-ipv6 fd00::/8\nroute-ipv6 fd01::/16 default 3\n" + kRemote,
       "route 10.8.0.0 255.255.255.0\nroute 192.168.77.0 255.255.255.0 vpn_gateway 5\n"
       "route 10.9.0.0 255.255.0.0 default 5\nroute 10.10.0.0 255.255.0.0 \"\"\nroute 10.11.0.0\n"
       "route-ipv6 fd00::/8\nroute-ipv6 fd01::/16 default 3\n" + kRemoteOut + "||srv1:1194:udp,"},
      {"route 0.0.0.0 0.0.0.0 net_gateway\nroute 198.51.100.0 255.255.255.0 remote_host\n"
       "route 0.0.0.0 128.0.0.0 192.168.1.1\n--route 128.0.0.0 128.0.0.0 \"net_gateway\" # host's\n"
       "route-ipv6 ::/0 fe80::1\nroute-ipv6 2000::/3 net_gateway\n"
       "<connection>\nremote srv2\nroute 10.0.0.0 255.0.0.0 net_gateway\n</connection>\n" + kRemote,
       "<connection>\nremote srv2\n</connection>\n" + kRemoteOut +
           "|route,route,route,route,route-ipv6,route-ipv6,route,|srv1:1194:udp,"},
      // The daemon allows no compression: a compression line keeps only its framing.
      {"compress lz4-v2\ncompress lzo\ncompress\ncompress stub-v2\ncomp-lzo\ncomp-lzo yes\ncomp-lzo no\n" + kRemote,
       "compress stub-v2\ncompress stub\ncompress\ncompress stub-v2\ncomp-lzo no\ncomp-lzo no\ncomp-lzo no\n" +
           kRemoteOut + "|compress,compress,comp-lzo,comp-lzo,|srv1:1194:udp,"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.want) << "input:\n" << c.input;
}

// Each kept line is written anew from the words openvpn takes; a line it would not read as
// given, or whose words no line can carry, refuses the text.
TEST(SanitizeOvpn, WritesKeptLinesFromTheirWords) {
  const Case cases[] = {
      {"remote 'srv 1' \"1194\"udp # first\n", "remote \"srv 1\" 1194 udp\n||srv 1:1194:udp,"},
      {"remote srv1\nverify-x509-name 'CN=a \"b\"\\c' name\n",
       "remote srv1\nverify-x509-name \"CN=a \\\"b\\\"\\\\c\" name\n||srv1:-:-,"},
      {"remote srv1 \"1194\n", "invalid ovpn: line 1: no closing \""},
      {"remote srv1\nverify-x509-name a\\b\n", "invalid ovpn: line 2: backslash before \"b\""},
      {"remote srv1\nremote \"srv\r2\"\n", "invalid ovpn: line break in a word of line 2"},
      {"remote srv1\nverify-x509-name '" + std::string(120, '"') + "'\n",
       "invalid ovpn: line 2 is longer than the 254 bytes openvpn reads before a line feed once quoted"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.want) << "input:\n" << c.input;
}

// openvpn reads a line of at most 255 bytes with its line end, carriage returns included, and
// refuses a longer one: so does the filter, also for a last line, which gets its line feed.
TEST(SanitizeOvpn, ALineHoldsWhatOpenvpnReads) {
  const std::string too_long = "invalid ovpn: line 1 is longer than the 254 bytes openvpn reads before a line feed";
  const auto x509 = [](std::size_t size) { return "verify-x509-name " + std::string(size - 17, 'x'); };
  const Case cases[] = {
      {x509(254) + "\n" + kRemote, x509(254) + "\n" + kRemoteOut + "||srv1:1194:udp,"},
      {x509(255) + "\n" + kRemote, too_long},
      {x509(253) + "\r\n" + kRemote, x509(253) + "\n" + kRemoteOut + "||srv1:1194:udp,"},
      {x509(254) + "\r\n" + kRemote, too_long},
      {"#" + std::string(253, 'c') + "\n" + kRemote, "\n" + kRemoteOut + "||srv1:1194:udp,"},
      {"#" + std::string(254, 'c') + "\n" + kRemote, too_long},
      {kRemote + x509(254), kRemoteOut + x509(254) + "\n||srv1:1194:udp,"},
      {kRemote + x509(255), "invalid ovpn: line 2 is longer than the 254 bytes openvpn reads before a line feed"},
      {"<ca>\n" + std::string(254, 'A') + "\n</ca>\n" + kRemote,
       "<ca>\n" + std::string(254, 'A') + "\n</ca>\n" + kRemoteOut + "||srv1:1194:udp,"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.want) << "input:\n" << c.input;
}

// A backslash before the line end takes the line feed, or the carriage return before it, into
// the word, as openvpn reads it; between words it takes nothing. The line is written back so
// that openvpn reads the same word.
TEST(SanitizeOvpn, ReadsATrailingBackslashAsOpenvpnDoes) {
  const Case cases[] = {
      {kRemote + "verify-x509-name abc\\\n", kRemoteOut + "verify-x509-name abc\\\n||srv1:1194:udp,"},
      {kRemote + "verify-x509-name abc\\\r\n", kRemoteOut + "verify-x509-name abc\\\r\n||srv1:1194:udp,"},
      {kRemote + "verify-x509-name abc \\\n", kRemoteOut + "verify-x509-name abc\n||srv1:1194:udp,"},
      {kRemote + "verify-x509-name \"a b\"c\\\n", kRemoteOut + "verify-x509-name \"a b\" c\\\n||srv1:1194:udp,"},
      {kRemote + "verify-x509-name a\\ b\\\n", kRemoteOut + "verify-x509-name a\\ b\\\n||srv1:1194:udp,"},
      {kRemote + "verify-x509-name \\\"q\\\n", kRemoteOut + "verify-x509-name \\\"q\\\n||srv1:1194:udp,"},
      // The next line is a line of its own.
      {"remote srv1 1194 udp\\\nup /x\n", "remote srv1 1194 udp\\\n|up,|srv1:1194:udp\n,"},
      {kRemote + "verify-x509-name abc\\", kRemoteOut + "verify-x509-name abc\\\n||srv1:1194:udp,"},
      {kRemote + "verify-x509-name \"abc\\\n", "invalid ovpn: line 2: no closing \""},
      {kRemote + "client\\\n", "invalid ovpn: quote or backslash in the directive name of line 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.want) << "input:\n" << c.input;
}

// Under the address sanitizer: a text ending right at the end of its buffer, as a line that
// ends in a word does, is never read past.
TEST(SanitizeOvpn, ReadsNothingPastItsInput) {
  for (std::string_view text : {"remote srv1", "remote srv1 1194 udp", "<ca>\n</ca>"}) {
    const std::vector<char> exact(text.begin(), text.end());
    (void)sanitize_ovpn(std::string_view(exact.data(), exact.size()));
  }
}

TEST(OpenvpnOptionTable, ComparesNamesExactly) {
  ASSERT_NE(find_openvpn_option("memstats"), nullptr);
  EXPECT_EQ(find_openvpn_option("memstats")->use, OptionUse::Dropped);
  EXPECT_EQ(find_openvpn_option("remote")->use, OptionUse::Kept);
  EXPECT_EQ(find_openvpn_option("tls-auth")->use, OptionUse::BlockOnly);
  for (auto name : {"Remote", "--remote", "remote ", ""}) EXPECT_EQ(find_openvpn_option(name), nullptr) << name;
  for (auto tag : {"ca", "tls-crypt-v2", "peer-fingerprint", "connection"}) EXPECT_TRUE(opens_inline_block(tag)) << tag;
  for (auto tag : {"providers", "auth-user-pass", "remote", "CA", ""}) EXPECT_FALSE(opens_inline_block(tag)) << tag;
  std::set<std::string_view> names;
  for (const auto& option : openvpn_options()) EXPECT_TRUE(names.insert(option.name).second) << option.name;
}

// The installed openvpn lists its options in --help: each must stand in the table, so that a
// newer openvpn's options show up here rather than pass unjudged (they are dropped meanwhile).
TEST(OpenvpnOptionTable, ClassifiesEveryOptionOfTheInstalledOpenvpn) {
  constexpr const char* kOpenvpn = "/usr/sbin/openvpn";
  if (!std::filesystem::exists(kOpenvpn)) GTEST_SKIP() << kOpenvpn << " is missing";
  const auto help = vr_test::run_program({kOpenvpn, "--help"});
  const std::regex option_line(R"((?:^|\n)--([A-Za-z0-9][A-Za-z0-9-]*))");
  std::vector<std::string> unclassified;
  std::size_t listed = 0;
  for (std::sregex_iterator it(help.out.begin(), help.out.end(), option_line), end; it != end; ++it) {
    ++listed;
    if (!find_openvpn_option((*it)[1].str())) unclassified.push_back((*it)[1].str());
  }
  EXPECT_GE(listed, 200u) << help.out << help.err;
  EXPECT_EQ(unclassified, std::vector<std::string>{}) << "options of the installed openvpn that the table lacks";
}

TEST(OvpnMgmtQuote, EscapesAndDropsLineBreaks) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"", "\"\""},
      {"user\r\nsignal SIGTERM", "\"usersignal SIGTERM\""},
      {"p\u00e4ss word", "\"p\u00e4ss word\""},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(ovpn_mgmt_quote(value), want) << value;
}

}  // namespace
}  // namespace vr_core::profile
