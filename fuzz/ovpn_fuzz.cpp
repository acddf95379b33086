// The OpenVPN filter on arbitrary text: it must never crash, and what it lets through must hold
// only options that the table keeps, files only as blocks, blocks only of tags the table
// keeps inline, no "none" cipher or digest, no proxy credential file, no route by another
// gateway than the tunnel's and no compression algorithm, as openvpn 2.6 itself reads the lines:
// C-locale blanks; the words of openvpn's tokeniser (ovpn_words.hpp); one leading "--" taken off
// a name; a line whose only word is "<tag>" opening an inline block, which the first line
// starting with "</tag>" after blanks closes; <connection> lines read as options; lines cut at
// 255 bytes with the line feed; a leading mark skipped.
// Every line of the input that the tokeniser reads is written back and read again: the words
// must come back unchanged, on one line. The filter's output must also pass the filter again
// unchanged.
#include "ovpn.hpp"
#include "ovpn_options.hpp"
#include "ovpn_words.hpp"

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
using vr_core::profile::read_ovpn_words;
using vr_core::profile::sanitize_ovpn;
using vr_core::profile::write_ovpn_words;

[[noreturn]] void fail(const char* what, std::string_view line) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(line.size()), line.data());
  std::abort();
}

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view left_trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  return s;
}

// openvpn's words of a kept line, which it must read as written.
std::vector<std::string> words(std::string_view line) {
  auto read = read_ovpn_words(std::string(line) + "\n");
  if (!read) fail("kept line that openvpn does not read", line);
  std::vector<std::string> out;
  for (auto& word : *read) out.push_back(std::move(word.text));
  return out;
}

// A line's words, written back and read again, are the same words.
void check_round_trip(std::string_view line) {
  const auto read = read_ovpn_words(std::string(line) + "\n");
  if (!read) return;
  std::vector<std::string> judged;
  for (const auto& word : *read) judged.push_back(word.text);
  const auto written = write_ovpn_words(judged);
  if (!written) {
    for (const auto& word : judged) {
      if (word.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return;
    }
    fail("words that no line carries, without a line break", line);
  }
  if (written->find('\n') != std::string::npos) fail("written line with a line feed", *written);
  const auto again = read_ovpn_words(*written + "\n");
  if (!again) fail("written line not read back", *written);
  std::vector<std::string> back;
  for (const auto& word : *again) back.push_back(word.text);
  if (back != judged) fail("written line read back as other words", *written);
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
    case OptionUse::KeptUnlessNone:
      for (std::size_t i = 1; i < w.size(); ++i) {
        if (no_protection(w[i])) fail("unprotected data channel kept", line);
      }
      break;
    case OptionUse::KeptIntoTunnel: {
      const std::size_t at = bare == "route-ipv6" ? 2 : 3;
      if (w.size() > at && !w[at].empty() && w[at] != "default" && w[at] != "vpn_gateway") {
        fail("route by another gateway kept", line);
      }
      break;
    }
    case OptionUse::FramingOnly:
      if (bare == "comp-lzo" ? w.size() != 2 || w[1] != "no"
                             : w.size() > 1 && w[1] != "stub" && w[1] != "stub-v2") {
        fail("compression kept", line);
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
    if (line.size() > 254) fail("line longer than 255 bytes with its line feed", line);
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
  for (std::string_view rest = input; !rest.empty();) {
    const auto lf = rest.find('\n');
    check_round_trip(rest.substr(0, lf));
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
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
