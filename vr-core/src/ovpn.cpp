#include "ovpn.hpp"

#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vr_core::profile {
namespace {

using namespace std::string_view_literals;
using text::parse_decimal;
using text::space_length;
using text::trim;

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

constexpr std::array<std::string_view, 2> kRefusedBlocks{"auth-user-pass",
                                                         "http-proxy-user-pass"};

// openvpn cuts option and block lines at this length and reads the rest as a new line.
constexpr std::size_t kMaxLine = 255;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

ProfileError refuse(std::string message) { return ProfileError{"ovpn", std::move(message)}; }

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off the first white-space separated word of `rest` (which starts with no blank).
std::string_view next_word(std::string_view& rest) {
  while (auto n = space_length(rest)) rest.remove_prefix(n);
  std::size_t end = 0;
  while (end < rest.size() && space_length(rest.substr(end)) == 0) ++end;
  auto word = rest.substr(0, end);
  rest.remove_prefix(end);
  return word;
}

bool has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (space_length(s.substr(i))) return true;
  }
  return false;
}

std::string_view directive_name(std::string_view first_word) {
  while (first_word.starts_with("--")) first_word.remove_prefix(2);
  return first_word;
}

// The tag of an inline-block opening line: "<tag>" standing alone, with nothing but ASCII
// blanks around it, since openvpn trims only those before it looks for a block.
std::optional<std::string_view> block_opening(std::string_view raw, std::string_view t) {
  if (t.size() < 2 || t.front() != '<' || t.back() != '>') return std::nullopt;
  if (trim_ascii_space(raw) != t || has_space(t)) return std::nullopt;
  auto tag = t.substr(1, t.size() - 2);
  if (tag.starts_with('/')) return std::nullopt;
  return tag;
}

std::optional<Remote> read_remote(std::string_view rest) {
  auto host = next_word(rest);
  if (host.empty()) return std::nullopt;
  Remote remote{std::string(host), std::nullopt, std::nullopt};
  if (auto port = next_word(rest); !port.empty()) {
    if (auto n = parse_decimal(port, 65535)) remote.port = static_cast<std::uint16_t>(*n);
  }
  if (auto proto = next_word(rest); !proto.empty()) remote.proto = std::string(proto);
  return remote;
}

}  // namespace

bool is_denied_directive(std::string_view name) {
  return std::find(kDenied.begin(), kDenied.end(), name) != kDenied.end();
}

Result<SanitizedOvpn, ProfileError> sanitize_ovpn(std::string_view input) {
  // openvpn skips a byte-order mark that this reader would take as part of the first name.
  if (input.starts_with(kByteOrderMark)) return refuse("byte-order mark at the start");

  SanitizedOvpn out;
  out.text.reserve(input.size() + 1);
  std::optional<std::string> close_tag;  // set while inside an inline block
  std::size_t line_number = 0;

  auto keep = [&](std::string_view raw) {
    out.text.append(raw);
    out.text.push_back('\n');
  };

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
    const std::string_view t = trim(raw);

    if (close_tag) {
      if (t == *close_tag) {
        close_tag.reset();
      } else if (t.starts_with(*close_tag)) {
        // openvpn ends the block at this line; the rest of it would escape the filter.
        return refuse(fmt::format("text after {} in line {}", *close_tag, line_number));
      }
      keep(raw);
      continue;
    }

    if (t.empty() || t.starts_with('#') || t.starts_with(';')) {
      keep(raw);
      continue;
    }

    std::string_view words = t;
    const std::string_view first = next_word(words);
    // openvpn unquotes and unescapes the name; no real directive needs either.
    if (first.find_first_of("\"'\\"sv) != std::string_view::npos) {
      return refuse(fmt::format("quote or backslash in the directive name of line {}",
                                line_number));
    }

    if (auto tag = block_opening(raw, t)) {
      if (std::find(kRefusedBlocks.begin(), kRefusedBlocks.end(), *tag) != kRefusedBlocks.end()) {
        return refuse(fmt::format("inline <{}> is not allowed", *tag));
      }
      close_tag = fmt::format("</{}>", *tag);
      keep(raw);
      continue;
    }

    const std::string_view name = directive_name(first);
    if (is_denied_directive(name)) {
      out.removed.emplace_back(name);
      continue;
    }
    if (name == "remote") {
      if (auto remote = read_remote(words)) out.remotes.push_back(std::move(*remote));
    }
    keep(raw);
  }

  if (close_tag) return refuse("unterminated inline block");
  if (out.remotes.empty()) return refuse("no remote");
  return out;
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
