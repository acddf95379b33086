/*
 * UTF-8-aware string helpers: trimming and measuring Unicode whitespace, cutting to a number of
 * characters, parsing unsigned decimals under a ceiling, replacing or escaping bad bytes, and
 * splitting text into lines and words. Decoding goes through json::utf8::check, which reports
 * validity, code point and length of one sequence. The trimmers, first_chars, lines, words and
 * word_after return views into their input, so the input must outlive them.
 */
#include "text.hpp"

#include "json/utf8.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vr_core::text {

// The Unicode White_Space set: tab to carriage return, space, next line, no-break space, ogham
// space mark, U+2000 to U+200A, the line and paragraph separators, narrow no-break, medium
// mathematical and ideographic space.
bool is_whitespace(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  // Nothing between 0x21 and 0x84 qualifies, so most ASCII skips the switch.
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    auto seq = json::utf8::check(p + i, s.size() - i);
    // Stops at the first invalid sequence, leaving it and all that follows in place.
    if (!seq.valid || !is_whitespace(seq.code_point)) break;
    i += seq.length;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (p[start] & 0xC0) == 0x80) --start;
    auto seq = json::utf8::check(p + start, end - start);
    // The length check stops trimming where the decoded sequence does not end exactly at end, as
    // with stray continuation bytes after a character.
    if (!seq.valid || seq.length != end - start || !is_whitespace(seq.code_point)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Counts a character per lead byte plus its following continuation bytes, without validating.
// Example: "héllo" with n 2 gives "hé", three bytes.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < s.size() && chars < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return s.substr(0, i);
}

// The byte length of a whitespace character at the very start, else 0.
std::size_t space_length(std::string_view s) {
  if (s.empty()) return 0;  // check() reads the first byte
  auto seq = json::utf8::check(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return seq.valid && is_whitespace(seq.code_point) ? seq.length : 0;
}

std::string_view message(ParseIntError e) {
  switch (e) {
    case ParseIntError::Empty: return "cannot parse integer from empty string";
    case ParseIntError::InvalidDigit: return "invalid digit found in string";
    case ParseIntError::PosOverflow: return "number too large to fit in target type";
  }
  // Reached only by a value outside the enum.
  return "invalid digit found in string";
}

boost::system::result<std::uint64_t, ParseIntError> parse_decimal_u64(std::string_view s,
                                                                      std::uint64_t max) {
  if (s.empty()) return ParseIntError::Empty;
  // One leading plus is accepted, a minus is not: "+" alone gives InvalidDigit, "-1" too.
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return ParseIntError::InvalidDigit;
  // Digit by digit, like the standard parsers: the first digit that overflows ends the read,
  // whatever follows it.
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return ParseIntError::InvalidDigit;
    // Example with max 255: "256" reads 25, then 256 exceeds max and gives PosOverflow; "256x"
    // gives the same before the x is seen.
    if (__builtin_mul_overflow(v, 10, &v) ||
        __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v) || v > max) {
      return ParseIntError::PosOverflow;
    }
  }
  return v;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
  auto r = parse_decimal_u64(s, max);
  if (!r) return std::nullopt;
  return *r;
}

std::string join(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const auto& word : words) {
    // Compares addresses, not text, so repeated words still get separators; an empty list gives
    // "".
    if (&word != &words.front()) out += separator;
    out += word;
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto seq = json::utf8::check(p + i, bytes.size() - i);
    if (seq.valid) {
      out.append(bytes.substr(i, seq.length));
    } else {
      // Each invalid sequence, as far as check measures it, becomes one U+FFFD.
      json::utf8::append(0xFFFD, out);
    }
    i += seq.length;
  }
  return out;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    auto seq = json::utf8::check(p + i, s.size() - i);
    const char32_t c = seq.valid ? seq.code_point : 0xFFFD;
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          json::utf8::append(c, out);
        }
    }
    i += seq.length;
  }
  out += '"';
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A carriage return is dropped only before a newline. "a\n" gives {"a"}, "a\n\nb" gives {"a",
    // "", "b"}, and empty text gives nothing.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::vector<std::string_view> words(std::string_view line) {
  // ASCII blanks only, unlike is_whitespace; runs of blanks yield no empty words.
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  std::vector<std::string_view> out;
  for (auto start = line.find_first_not_of(kBlanks); start != std::string_view::npos;
       start = line.find_first_not_of(kBlanks, start)) {
    // The last word has no blank after it, and min turns npos into the line's end.
    const auto end = std::min(line.find_first_of(kBlanks, start), line.size());
    out.push_back(line.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string_view word_after(const std::vector<std::string_view>& words, std::string_view key) {
  const auto at = std::find(words.begin(), words.end(), key);
  return at != words.end() && at + 1 != words.end() ? *(at + 1) : std::string_view();
}

}  // namespace vr_core::text
