/*
 * Checks the text helpers: is_whitespace's Unicode set, the trims built on it, the word splitter
 * and word_after, and parse_decimal with its error kinds and message. Most cases are tables of
 * inputs with expected results.
 */
#include "text.hpp"

#include <gtest/gtest.h>

namespace vr_core::text {
namespace {

// Accepted are the ASCII controls from tab to carriage return, space and the Unicode space
// characters. Zero-width and format characters such as U+200B, U+FEFF and U+2060, and control
// U+001F, are not.
TEST(Text, UnicodeWhiteSpace) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680',
                     U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f',
                     U'\u3000'}) {
    EXPECT_TRUE(is_whitespace(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U'\0', U'a', U'\x1f', U'\u200b', U'\u180e', U'\ufeff', U'\u2060'}) {
    EXPECT_FALSE(is_whitespace(c)) << static_cast<std::uint32_t>(c);
  }
}

TEST(Text, Trim) {
  EXPECT_EQ(trim(" \t\n a b \r\n"), "a b");
  // Trimming decodes UTF-8, so multi-byte spaces at either end are removed too.
  EXPECT_EQ(trim("\u3000\u00a0x\u2029"), "x");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim_start("  x "), "x ");
  EXPECT_EQ(trim_end("  x "), "  x");
  // Invalid UTF-8 is not white space and stops the trim.
  EXPECT_EQ(trim(" \xa0 x \x85 "), "\xa0 x \x85");
  // A truncated three-byte sequence at the end is kept; only the ASCII space after it goes.
  EXPECT_EQ(trim("\xe3\x80 "), "\xe3\x80");
}

TEST(Text, WordsAndTheWordAfterAKey) {
  using Words = std::vector<std::string_view>;
  // Runs of tabs, spaces and carriage returns act as one separator, and leading or trailing runs
  // give no empty words.
  EXPECT_EQ(words("  0.0.0.0/1 via\t10.8.0.1  dev vrovpn0 \r"), (Words{"0.0.0.0/1", "via", "10.8.0.1", "dev", "vrovpn0"}));
  EXPECT_EQ(words(" \t "), Words{});
  EXPECT_EQ(words(""), Words{});
  // Only ASCII white space parts words: a no-break space is part of one.
  EXPECT_EQ(words("a\u00a0b c"), (Words{"a\u00a0b", "c"}));
  // word_after uses the first occurrence of the key. A missing key, or a key in last place, gives
  // an empty view.
  const Words route{"default", "via", "fd7e::2", "metric", "1024", "via"};
  EXPECT_EQ(word_after(route, "via"), "fd7e::2");
  EXPECT_EQ(word_after(route, "metric"), "1024");
  EXPECT_EQ(word_after(route, "dev"), "");
  EXPECT_EQ(word_after({"x", "via"}, "via"), "");
}

TEST(Text, PlusDecimal) {
  struct Row {
    const char* text;
    std::optional<std::uint64_t> value;
    ParseIntError error;
  };
  // One optional plus sign, then ASCII digits only. Overflow is reported before a later bad
  // character, as 99999999999999999999x shows, and a lone plus is InvalidDigit, not Empty.
  const Row rows[] = {
      {"5", 5, {}},
      {"+5", 5, {}},
      {"007", 7, {}},
      {"18446744073709551615", 18446744073709551615u, {}},
      {"18446744073709551616", std::nullopt, ParseIntError::PosOverflow},
      {"99999999999999999999x", std::nullopt, ParseIntError::PosOverflow},
      {"", std::nullopt, ParseIntError::Empty},
      {"+", std::nullopt, ParseIntError::InvalidDigit},
      {"++5", std::nullopt, ParseIntError::InvalidDigit},
      {"-1", std::nullopt, ParseIntError::InvalidDigit},
      {"-0", std::nullopt, ParseIntError::InvalidDigit},
      {"1 ", std::nullopt, ParseIntError::InvalidDigit},
      {" 1", std::nullopt, ParseIntError::InvalidDigit},
      {"1_000", std::nullopt, ParseIntError::InvalidDigit},
  };
  for (const Row& r : rows) {
    auto v = parse_decimal<std::uint64_t>(r.text);
    if (r.value) {
      ASSERT_TRUE(v) << r.text;
      EXPECT_EQ(*v, *r.value) << r.text;
    } else {
      ASSERT_FALSE(v) << r.text;
      EXPECT_EQ(v.error(), r.error) << r.text;
    }
  }
  // The limit follows the target type: 65535 fits std::uint16_t and 65536 overflows.
  EXPECT_EQ(*parse_decimal<std::uint16_t>("+65535"), 65535);
  EXPECT_EQ(parse_decimal<std::uint16_t>("65536").error(), ParseIntError::PosOverflow);
  EXPECT_EQ(message(ParseIntError::Empty), "cannot parse integer from empty string");
}

}  // namespace
}  // namespace vr_core::text
