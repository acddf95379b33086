#include "ovpn_words.hpp"

#include "text.hpp"

#include <fmt/format.h>

namespace vr_core::profile {
namespace {

using namespace std::string_view_literals;

enum class Quote : std::uint8_t { None, Double, Single };

bool starts_comment(char c) { return c == '#' || c == ';'; }

// What openvpn takes after a backslash outside single quotes.
bool may_follow_backslash(char c) { return c == '\\' || c == '"' || is_ovpn_blank(c); }

bool needs_quotes(std::string_view word) {
  if (word.empty() || starts_comment(word.front())) return true;
  for (char c : word) {
    if (is_ovpn_blank(c) || c == '"' || c == '\'' || c == '\\') return true;
  }
  return false;
}

// `body` as one word without quotes, each blank, `"` and `\` after a backslash; none where
// openvpn would read its start otherwise (a quote that opens, a comment) or for a line break.
std::optional<std::string> escaped_bare(std::string_view body) {
  if (body.empty() || body.front() == '\'' || starts_comment(body.front())) return std::nullopt;
  std::string out;
  for (char c : body) {
    if (c == '\0' || c == '\r' || c == '\n') return std::nullopt;
    if (is_ovpn_blank(c) || c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool is_ovpn_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

vr_core::Result<std::vector<OvpnWord>> read_ovpn_words(std::string_view line) {
  std::vector<OvpnWord> words;
  std::optional<OvpnWord> word;  // the word being read
  Quote quote = Quote::None;
  bool escaped = false;  // the character before was a backslash that takes this one
  for (const char c : line) {
    if (!escaped && c == '\\' && quote != Quote::Single) {
      escaped = true;
      if (word) word->bare = false;
      continue;
    }
    const bool taken_as_is = escaped;
    escaped = false;
    if (!word) {
      // Between words: blanks are skipped, escaped or not, and a comment ends the line.
      if (is_ovpn_blank(c)) continue;
      if (starts_comment(c)) break;
    }
    if (taken_as_is && !may_follow_backslash(c)) {
      return Error(fmt::format("backslash before {}", text::debug_quoted(std::string_view(&c, 1))));
    }
    if (!word) {
      word.emplace(OvpnWord{"", !taken_as_is});
      if (!taken_as_is && (c == '"' || c == '\'')) {
        quote = c == '"' ? Quote::Double : Quote::Single;
        word->bare = false;
        continue;
      }
      word->text.push_back(c);
      continue;
    }
    const bool ends = quote == Quote::None   ? !taken_as_is && is_ovpn_blank(c)
                      : quote == Quote::Double ? !taken_as_is && c == '"'
                                               : c == '\'';
    if (!ends) {
      word->text.push_back(c);
      continue;
    }
    words.push_back(std::move(*word));
    word.reset();
    quote = Quote::None;
  }
  if (escaped) return Error("backslash at the end of the line");
  if (quote != Quote::None) return Error(quote == Quote::Double ? "no closing \"" : "no closing '");
  if (word) words.push_back(std::move(*word));
  if (words.size() > kMaxOvpnWords) {
    return Error(fmt::format("more than {} words, which openvpn does not all read", kMaxOvpnWords));
  }
  return words;
}

std::optional<std::string> write_ovpn_words(std::span<const std::string> words) {
  std::string line;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (!line.empty()) line.push_back(' ');
    // Only a backslash before the line end puts a line break into a word, and only into the last.
    if (i + 1 == words.size() && (word.ends_with('\n') || word.ends_with('\r'))) {
      auto body = escaped_bare(word.substr(0, word.size() - 1));
      if (!body) return std::nullopt;
      line += *body;
      line.push_back('\\');
      if (word.back() == '\r') line.push_back('\r');
      continue;
    }
    if (word.find_first_of("\0\r\n"sv) != std::string::npos) return std::nullopt;
    if (!needs_quotes(word)) {
      line += word;
      continue;
    }
    line.push_back('"');
    for (char c : word) {
      if (c == '"' || c == '\\') line.push_back('\\');
      line.push_back(c);
    }
    line.push_back('"');
  }
  return line;
}

}  // namespace vr_core::profile
