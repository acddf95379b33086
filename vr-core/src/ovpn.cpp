#include "ovpn.hpp"

#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vr_core::profile {
namespace {

using namespace std::string_view_literals;
using text::parse_decimal;

constexpr auto kDenied = std::to_array<std::string_view>({
    // programs and plugins
    "up", "down", "route-up", "route-pre-down", "ipchange", "tls-verify",
    "auth-user-pass-verify", "client-connect", "client-disconnect", "learn-address",
    "script-security", "plugin",
    // the management interface
    "management", "management-client", "management-client-auth", "management-client-user",
    "management-client-group", "management-external-key", "management-external-cert",
    "management-forget-disconnect", "management-hold", "management-log-cache",
    "management-query-passwords", "management-query-proxy", "management-query-remote",
    "management-signal", "management-up-down",
    // files written, the process, its directory and device
    "log", "log-append", "status", "status-version", "daemon", "writepid", "cd", "chroot",
    "user", "group", "config", "dev", "dev-type", "dev-node",
    // credentials
    "auth-user-pass", "askpass", "auth-retry", "auth-nocache",
    // host helpers and output formats
    "iproute", "tmp-dir", "block-outside-dns", "register-dns", "service", "show-net-up",
    "machine-readable-output", "errors-to-stderr",
    // environment for scripts, unknown options let through, crypto modules loaded, files
    // written or key material exported, helper programs
    "setenv", "ignore-unknown-option", "providers", "engine", "pkcs11-providers",
    "replay-persist", "tls-export-cert", "tls-crypt-v2-verify", "genkey", "dns-updown",
});

// Options whose argument names a file or folder that openvpn (root) reads. Their content may
// only come inline, as a block, which openvpn prefers to the line form anyway.
constexpr auto kFileOptions = std::to_array<std::string_view>({
    "ca", "capath", "cert", "key", "dh", "extra-certs", "pkcs12", "tls-auth", "tls-crypt",
    "tls-crypt-v2", "secret", "crl-verify", "http-proxy-user-pass", "auth-gen-token-secret",
    "client-config-dir", "ifconfig-pool-persist",
});

constexpr std::array<std::string_view, 2> kRefusedBlocks{"auth-user-pass",
                                                         "http-proxy-user-pass"};

// The one inline block whose lines openvpn reads as options.
constexpr std::string_view kConnection = "connection";

// openvpn cuts option and block lines at this length and reads the rest as a new line.
constexpr std::size_t kMaxLine = 255;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

ProfileError refuse(std::string message) { return ProfileError{"ovpn", std::move(message)}; }

// openvpn's blanks, in words and around block tags alike: the C locale's white space.
// Unicode spaces are ordinary characters to it.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_start_blank(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_blank(std::string_view s) {
  s = trim_start_blank(s);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The words of a line as openvpn splits them: runs of blanks between them, and a word that
// starts with "#" or ";" begins a comment that runs to the end of the line.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  for (line = trim_start_blank(line); !line.empty(); line = trim_start_blank(line)) {
    if (line.front() == '#' || line.front() == ';') break;
    std::size_t end = 0;
    while (end < line.size() && !is_blank(line[end])) ++end;
    words.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return words;
}

bool has_quoting(std::string_view word) {
  return word.find_first_of("\"'\\"sv) != std::string_view::npos;
}

// Real option names are printable ASCII; anything else would be read differently by some
// reader.
bool is_plain_name(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::string_view directive_name(std::string_view first_word) {
  while (first_word.starts_with("--")) first_word.remove_prefix(2);
  return first_word;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

// How many leading words of a proxy line openvpn takes as the proxy's address: the name, the
// host and the port. What follows is the credential file (and an authentication method).
std::optional<std::size_t> proxy_address_words(std::string_view name) {
  if (name == "http-proxy" || name == "socks-proxy") return 3;
  return std::nullopt;
}

std::optional<Remote> read_remote(const std::vector<std::string_view>& words) {
  if (words.size() < 2) return std::nullopt;
  Remote remote{std::string(words[1]), std::nullopt, std::nullopt};
  if (words.size() > 2) {
    if (auto n = parse_decimal(words[2], 65535)) remote.port = static_cast<std::uint16_t>(*n);
  }
  if (words.size() > 3) remote.proto = std::string(words[3]);
  return remote;
}

// One pass over the lines, in openvpn's reading: outside inline blocks every line is an
// option, inside one every line is data until its close tag, except in <connection>, whose
// lines are options again.
class Filter {
 public:
  explicit Filter(std::size_t size) { out_.text.reserve(size + 1); }

  // Line `number` (from 1), without its line end.
  std::optional<ProfileError> line(std::string_view raw, std::size_t number) {
    line_number_ = number;
    if (!tag_) return option(raw, false);
    const std::string close = fmt::format("</{}>", *tag_);
    const std::string_view lead = trim_start_blank(raw);
    if (lead.starts_with(close)) {
      // openvpn ends the block here and ignores whatever follows the tag on this line.
      keep(trim_blank(lead.substr(close.size())).empty() ? raw : std::string_view(close));
      tag_.reset();
      return std::nullopt;
    }
    // Looks like an end to one reader and not to the other (a Unicode blank before it, a
    // misspelt tag): nothing certain can follow.
    if (text::trim(raw).starts_with("</")) {
      return refuse(fmt::format("unclear end of inline <{}> in line {}", *tag_, line_number_));
    }
    if (*tag_ == kConnection) return option(raw, true);
    keep(raw);
    return std::nullopt;
  }

  Result<SanitizedOvpn, ProfileError> finish() && {
    if (tag_) return refuse("unterminated inline block");
    if (out_.remotes.empty()) return refuse("no remote");
    return std::move(out_);
  }

 private:
  void keep(std::string_view raw) {
    out_.text.append(raw);
    out_.text.push_back('\n');
  }

  std::optional<ProfileError> option(std::string_view raw, bool in_connection) {
    const auto words = words_of(raw);
    if (words.empty()) {
      keep(raw);  // blank or a comment
      return std::nullopt;
    }
    const std::string_view first = words.front();
    // openvpn unquotes and unescapes the name ('"<ca>"' opens a block); no real name needs it.
    if (has_quoting(first)) {
      return refuse(
          fmt::format("quote or backslash in the directive name of line {}", line_number_));
    }
    if (!is_plain_name(first)) {
      return refuse(fmt::format("unclear directive name in line {}", line_number_));
    }
    // A single word "<tag>" opens a block, comments after it allowed.
    if (words.size() == 1 && first.size() >= 2 && first.front() == '<' && first.back() == '>') {
      return open_block(raw, first.substr(1, first.size() - 2), in_connection);
    }
    const std::string_view name = directive_name(first);
    if (is_denied_directive(name) || listed(kFileOptions, name)) {
      out_.removed.emplace_back(name);
      return std::nullopt;
    }
    if (const auto address = proxy_address_words(name); address && words.size() > *address) {
      return keep_proxy_address(name, words, *address);
    }
    if (name == "remote" && !in_connection) {
      if (auto remote = read_remote(words)) out_.remotes.push_back(std::move(*remote));
    }
    if (name == "proto" && !in_connection && words.size() > 1) out_.proto = std::string(words[1]);
    keep(raw);
    return std::nullopt;
  }

  std::optional<ProfileError> open_block(std::string_view raw, std::string_view tag,
                                         bool in_connection) {
    if (listed(kRefusedBlocks, tag)) return refuse(fmt::format("inline <{}> is not allowed", tag));
    // openvpn would open a block "/ca" here, which no option takes.
    if (tag.starts_with('/')) {
      return refuse(fmt::format("stray <{}> in line {}", tag, line_number_));
    }
    if (in_connection) {
      return refuse(fmt::format("inline <{}> inside <connection> in line {}", tag, line_number_));
    }
    tag_ = std::string(tag);
    keep(raw);
    return std::nullopt;
  }

  // The proxy's host and port stay; the credential file after them goes.
  std::optional<ProfileError> keep_proxy_address(std::string_view name,
                                                 const std::vector<std::string_view>& words,
                                                 std::size_t address) {
    std::string line(words.front());
    for (std::size_t i = 1; i < address; ++i) {
      // A quote would join words, so that openvpn's words are not these.
      if (has_quoting(words[i])) {
        return refuse(fmt::format("quote or backslash in the {} address of line {}", name,
                                  line_number_));
      }
      line += ' ';
      line += words[i];
    }
    out_.removed.emplace_back(name);
    keep(line);
    return std::nullopt;
  }

  SanitizedOvpn out_;
  std::optional<std::string> tag_;  // set while inside an inline block
  std::size_t line_number_ = 0;
};

}  // namespace

bool is_denied_directive(std::string_view name) { return listed(kDenied, name); }

bool is_file_option(std::string_view name) { return listed(kFileOptions, name); }

Result<SanitizedOvpn, ProfileError> sanitize_ovpn(std::string_view input) {
  // openvpn skips a byte-order mark that this reader would take as part of the first name.
  if (input.starts_with(kByteOrderMark)) return refuse("byte-order mark at the start");

  Filter filter(input.size());
  std::size_t line_number = 0;
  for (std::string_view rest = input; !rest.empty();) {
    ++line_number;
    const auto lf = rest.find('\n');
    std::string_view raw = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);

    if (raw.size() > kMaxLine) {
      return refuse(fmt::format("line {} is longer than {} bytes", line_number, kMaxLine));
    }
    // A mark that is not at the start now can become so once the lines before it are dropped.
    if (raw.find(kByteOrderMark) != std::string_view::npos) {
      return refuse(fmt::format("byte-order mark in line {}", line_number));
    }
    // openvpn's reader would end the line at a NUL byte and take what follows it as unseen.
    if (raw.find('\0') != std::string_view::npos) {
      return refuse(fmt::format("NUL byte in line {}", line_number));
    }
    while (raw.ends_with('\r')) raw.remove_suffix(1);
    if (auto refused = filter.line(raw, line_number)) return std::move(*refused);
  }
  return std::move(filter).finish();
}

std::string ovpn_mgmt_quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char c : value) {
    if (c == '\r' || c == '\n') continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace vr_core::profile
