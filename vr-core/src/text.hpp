// Small text helpers: Unicode white space and trimming of UTF-8 text, and the decimal reading
// of unsigned numbers that the daemon's command line, environment and answers use.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

namespace vr_core::text {

// The White_Space set of Unicode (U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_whitespace(char32_t c);

// `s` without leading / trailing Unicode white space. Bytes that are not valid UTF-8 are never
// white space, so they stop the trimming.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Lines ending at "\n" with a "\r" right before it removed; a last line without "\n" counts.
std::vector<std::string_view> lines(std::string_view text);

// The words of `line`: the runs between ASCII white space (space, \t, \n, \v, \f, \r), as `ip`
// prints them and openvpn reads them.
std::vector<std::string_view> words(std::string_view line);

// The word after `key` among `words`; empty when `key` is missing or the last word.
std::string_view word_after(const std::vector<std::string_view>& words, std::string_view key);

// The first `n` characters (not bytes) of UTF-8 text; a cut never splits a character.
std::string_view first_chars(std::string_view s, std::size_t n);

// A text quoted for messages: quote, backslash and control characters escaped (`\n`, `\0`,
// `\u{7f}`: lower-case hex without padding), invalid UTF-8 shown as U+FFFD.
std::string debug_quoted(std::string_view s);

// The words with `separator` between them.
std::string join(const std::vector<std::string>& words, std::string_view separator);

// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD (one per maximal subpart).
std::string lossy_utf8(std::string_view bytes);

// Length in bytes of the white-space character at the start of `s`, or 0.
std::size_t space_length(std::string_view s);

enum class ParseIntError : std::uint8_t {
  Empty,        // "cannot parse integer from empty string"
  InvalidDigit, // "invalid digit found in string"
  PosOverflow,  // "number too large to fit in target type"
};
std::string_view message(ParseIntError e);

// Unsigned decimal text with at most one leading "+": "+5" and "007" read, "", "+", "-1", " 1"
// and "1 " do not; a value above the type's range is PosOverflow.
boost::system::result<std::uint64_t, ParseIntError> parse_decimal_u64(std::string_view s,
                                                                      std::uint64_t max);

template <std::unsigned_integral U>
boost::system::result<U, ParseIntError> parse_decimal(std::string_view s) {
  auto r = parse_decimal_u64(s, std::numeric_limits<U>::max());
  if (!r) return r.error();
  return static_cast<U>(*r);
}

// `parse_decimal_u64` where only success matters.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max);

}  // namespace vr_core::text
