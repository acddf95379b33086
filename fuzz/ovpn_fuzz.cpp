// The OpenVPN filter on arbitrary text: it must never crash, and what it lets through must hold
// only options that the table keeps, files only as "[inline]", blocks only of tags the table
// keeps inline, no "none" cipher or digest and no proxy credential file, as openvpn 2.6 itself
// reads the lines: C-locale blanks; words split at blanks, a word starting with "#" or ";"
// beginning a comment; quotes and backslashes taken out of a word; one leading "--" taken off a
// name; a line whose only word is "<tag>" opening an inline block, which the first line starting
// with "</tag>" after blanks closes; <connection> lines read as options; lines cut at 255 bytes;
// a leading mark skipped.
// The filter's output must also pass the filter again unchanged.
#include "ovpn.hpp"
#include "ovpn_options.hpp"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vr_core::profile::find_openvpn_option;
using vr_core::profile::opens_inline_block;
using vr_core::profile::OptionUse;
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

// openvpn's words of a line, unquoted (roughly: quote characters and backslashes dropped).
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  for (line = left_trim(line); !line.empty(); line = left_trim(line)) {
    if (line.front() == '#' || line.front() == ';') break;
    std::string word;
    while (!line.empty() && !blank(line.front())) {
      if (line.front() != '"' && line.front() != '\'' && line.front() != '\\') word.push_back(line.front());
      line.remove_prefix(1);
    }
    out.push_back(std::move(word));
  }
  return out;
}

bool no_protection(const std::string& value) {
  for (std::size_t start = 0; start <= value.size();) {
    auto end = value.find(':', start);
    if (end == std::string::npos) end = value.size();
    std::string entry = value.substr(start, end - start);
    for (auto& c : entry) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (entry == "none" || entry == "null") return true;
    start = end + 1;
  }
  return false;
}

// One option line; true when it opens an inline block, whose tag goes to `tag`.
bool check_option(std::string_view line, std::string& tag) {
  const auto w = words(line);
  if (w.empty()) return false;
  std::string_view bare = w.front();
  if (bare.starts_with("--")) bare.remove_prefix(2);
  if (w.size() == 1 && bare.size() >= 2 && bare.front() == '<' && bare.back() == '>') {
    tag = bare.substr(1, bare.size() - 2);
    if (!opens_inline_block(tag)) fail("inline block of a tag not kept inline", line);
    return true;
  }
  while (bare.starts_with("--")) bare.remove_prefix(2);
  const auto* option = find_openvpn_option(bare);
  if (!option) fail("unknown option kept", line);
  switch (option->use) {
    case OptionUse::Dropped:
    case OptionUse::BlockOnly:
      fail("dropped option kept", line);
    case OptionUse::InlineOnly:
      if (w.size() < 2 || w[1] != "[inline]") fail("option reading a file kept", line);
      break;
    case OptionUse::KeptUnlessNone:
      for (std::size_t i = 1; i < w.size(); ++i) {
        if (no_protection(w[i])) fail("unprotected data channel kept", line);
      }
      break;
    case OptionUse::Kept:
    case OptionUse::KeptOrBlock:
      break;
  }
  if ((bare == "http-proxy" || bare == "socks-proxy") && w.size() > 3) fail("proxy credential file kept", line);
  return false;
}

// openvpn's reading of the kept text, done independently of the filter's own line reader.
void check_as_openvpn(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) fail("leading byte-order mark", text.substr(0, 16));
  std::optional<std::string> open;  // the tag of the block we are in
  while (!text.empty()) {
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) fail("kept text does not end in a line feed", text);
    const std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    if (line.size() > 255) fail("line longer than 255 bytes", line);
    if (line.find('\0') != std::string_view::npos) fail("NUL byte", line);

    if (open) {
      if (left_trim(line).starts_with("</" + *open + ">")) {
        open.reset();
      } else if (*open == "connection") {
        std::string inner;
        if (check_option(line, inner)) fail("inline block inside <connection>", line);
      }
      continue;
    }
    std::string tag;
    if (check_option(line, tag)) open = tag;
  }
  if (open) fail("unterminated inline block kept", *open);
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
