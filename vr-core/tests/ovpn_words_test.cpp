#include "ovpn_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vr_core::profile {
namespace {

// The words joined by "|", each bare one marked "=", or the error's message.
std::string reading(std::string_view line) {
  const auto words = read_ovpn_words(line);
  if (!words) return "error: " + words.error().message();
  std::string out;
  for (const auto& word : *words) out += (word.bare ? "=" : "") + word.text + "|";
  return out;
}

// What the installed openvpn 2.6 took from these lines ("remote <host> <port>" shows in its
// option dump), and the lines it refused to read.
TEST(OvpnWords, ReadsALineAsOpenvpnDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"remote srv1 1194 udp", "=remote|=srv1|=1194|=udp|"},
      {"  --remote\ta\v b\r", "=--remote|=a|=b|"},
      {"remote \"a b\" 11", "=remote|a b|=11|"},
      {"remote a\\ b \"1\\\"2\"", "=remote|a b|1\"2|"},
      {"remote 'x\\y' 12", "=remote|x\\y|=12|"},
      {"remote \\\"q", "=remote|\"q|"},
      {"remote x\\\\y \"x\\\\y\"", "=remote|x\\y|x\\y|"},
      {"remote 'a\"b' '", "error: no closing '"},
      {"remote 'x\\' 40", "=remote|x\\|=40|"},
      // A quote inside a word is an ordinary character; a word that starts with one ends at the
      // closing one, and what follows starts the next word.
      {"remote a\"b a'b", "=remote|=a\"b|=a'b|"},
      {"remote \"18080\"/etc/shadow", "=remote|18080|=/etc/shadow|"},
      {"remote \"x\"y\"z\" 'x'\"y\"", "=remote|x|=y\"z\"|x|y|"},
      {"remote \"\" 15", "=remote||=15|"},
      // Comments start where a word would, also after a backslash or a closing quote.
      {"remote srv#x 14 ;y", "=remote|=srv#x|=14|"},
      {"remote a;b \"a;b\"", "=remote|=a;b|a;b|"},
      {"remote x \\#y", "=remote|=x|"},
      {"remote x 33 \"udp\"#c", "=remote|=x|=33|udp|"},
      {"remote x 38 udp # \"unclosed", "=remote|=x|=38|=udp|"},
      {"# remote x", ""},
      {"", ""},
      // A backslash before anything but a backslash, a quote or a blank ends openvpn's reading.
      {"remote x\\y 20", "error: backslash before \"y\""},
      {"remote \"x\\y\" 20", "error: backslash before \"y\""},
      {"remote x\\' 39", "error: backslash before \"'\""},
      {"remote x 21 udp\\", "error: backslash at the end of the line"},
      // Before the line end it takes the line feed (or the carriage return) into the word, as any
      // blank; between words it takes nothing.
      {"remote x 21 udp\\\n", "=remote|=x|=21|udp\n|"},
      {"remote x 21 \\\n", "=remote|=x|=21|"},
      {"remote x\\\r\n", "=remote|x\r|"},
      {"remote x 21\n", "=remote|=x|=21|"},
      {"remote \"x 29", "error: no closing \""},
      {"a 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", "=a|=2|=3|=4|=5|=6|=7|=8|=9|=10|=11|=12|=13|=14|=15|=16|"},
      {"a 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", "error: more than 16 words, which openvpn does not all read"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(reading(line), want) << line;
}

// Each word list is written as one line that reads back to the same words.
TEST(OvpnWords, WritesALineThatReadsBackWordForWord) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"remote", "srv1", "1194"}, "remote srv1 1194"},
      {{"http-proxy", "p q", ""}, "http-proxy \"p q\" \"\""},
      {{"x", "a\"b", "c\\d", "'", "#e", ";f", "g#h"}, "x \"a\\\"b\" \"c\\\\d\" \"'\" \"#e\" \";f\" g#h"},
      {{"x", "\t\v\f", "\u00a0"}, "x \"\t\v\f\" \u00a0"},
      {{}, ""},
      // The last word may end in the line break a trailing backslash gives.
      {{"x", "a b\"c\\\n"}, "x a\\ b\\\"c\\\\\\"},
      {{"x", "\"q'\r"}, "x \\\"q'\\\r"},
  };
  for (const auto& [words, want] : cases) {
    const auto line = write_ovpn_words(words);
    ASSERT_TRUE(line) << want;
    EXPECT_EQ(*line, want);
    const auto back = read_ovpn_words(*line + "\n");
    ASSERT_TRUE(back) << *line;
    std::vector<std::string> texts;
    for (const auto& word : *back) texts.push_back(word.text);
    EXPECT_EQ(texts, words) << *line;
  }
  for (const std::string word : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                                  std::string("a\n\n"), std::string("'a\n"), std::string("#a\n"), std::string("\n")}) {
    EXPECT_EQ(write_ovpn_words(std::vector<std::string>{"remote", word}), std::nullopt) << word;
  }
  EXPECT_EQ(write_ovpn_words(std::vector<std::string>{"remote", "a\n", "b"}), std::nullopt);
}

}  // namespace
}  // namespace vr_core::profile
