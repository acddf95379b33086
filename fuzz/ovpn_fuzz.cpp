// The OpenVPN filter on arbitrary text: it must never crash, and what it lets through must hold
// no denied directive as openvpn itself would read the lines (ASCII blanks, inline blocks that
// close at a line starting with the close tag, lines cut at 255 bytes, a leading mark skipped).
// The filter's output must also pass the filter again unchanged.
#include "ovpn.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

using vr_core::profile::is_denied_directive;
using vr_core::profile::ovpn_mgmt_quote;
using vr_core::profile::sanitize_ovpn;

[[noreturn]] void fail(const char* what, std::string_view line) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(line.size()), line.data());
  std::abort();
}

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view left_trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = left_trim(s);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// openvpn's reading of the kept text, done independently of the filter's own line reader.
void check_as_openvpn(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) fail("leading byte-order mark", text.substr(0, 16));
  std::optional<std::string> close;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) fail("kept text does not end in a line feed", text);
    const std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    if (line.size() > 255) fail("line longer than 255 bytes", line);
    if (line.find('\0') != std::string_view::npos) fail("NUL byte", line);

    if (close) {
      if (left_trim(line).starts_with(*close)) close.reset();
      continue;
    }
    const std::string_view t = trim(line);
    if (t.empty() || t.front() == '#' || t.front() == ';') continue;
    std::size_t end = 0;
    while (end < t.size() && !blank(t[end])) ++end;
    const std::string_view name = t.substr(0, end);
    if (end == t.size() && name.size() >= 2 && name.front() == '<' && name.back() == '>' &&
        name[1] != '/') {
      close = "</" + std::string(name.substr(1, name.size() - 2)) + ">";
      continue;
    }
    // openvpn drops the quotes and escaping backslashes of a name.
    std::string unquoted;
    for (char c : name) {
      if (c != '"' && c != '\'' && c != '\\') unquoted.push_back(c);
    }
    std::string_view bare = unquoted;
    while (bare.starts_with("--")) bare.remove_prefix(2);
    if (is_denied_directive(bare)) fail("denied directive kept", line);
  }
}

void check_quote(std::string_view value) {
  const std::string quoted = ovpn_mgmt_quote(value);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') fail("unquoted", quoted);
  if (quoted.find_first_of("\r\n") != std::string::npos) fail("line break in quoted", quoted);
  // Inside, every quote and backslash is escaped.
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '\\') {
      ++i;
      if (i + 1 >= quoted.size() || (quoted[i] != '\\' && quoted[i] != '"')) fail("bad escape", quoted);
    } else if (quoted[i] == '"') {
      fail("bare quote", quoted);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_quote(input);
  auto result = sanitize_ovpn(input);
  if (!result) return 0;
  if (result->remotes.empty()) fail("accepted without a remote", input);
  check_as_openvpn(result->text);

  auto again = sanitize_ovpn(result->text);
  if (!again) fail("kept text refused on a second pass", again.error().display());
  if (again->text != result->text || !again->removed.empty() ||
      again->remotes != result->remotes) {
    fail("second pass changed the text", result->text);
  }
  return 0;
}
