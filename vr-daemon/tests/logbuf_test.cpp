/*
 * Tests the log buffer module. scrub() redacts long key- or token-like words, to_valid_utf8()
 * replaces bad bytes with the replacement character, and LogBuffer keeps the newest kCapacity
 * lines. push() trims, scrubs and drops empty lines before storing them. push_text() splits raw
 * bytes into lines and pushes each one, and tail(n) copies the newest n lines, oldest first,
 * without removing them. Copies of a LogBuffer share one ring, which the thread test relies on
 * when each lambda captures the buffer by value.
 */
#include "logbuf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vr_daemon::logbuf {
namespace {

using Lines = std::vector<std::string>;

// A word of n copies of c; the scrub cases use lengths around 60 to find where redaction starts.
std::string run(std::size_t n, char c = 'a') { return std::string(n, c); }

struct ScrubCase {
  std::string input;
  std::string expected;
};

TEST(Scrub, ReplacesKeyAndTokenLikeWordsOnly) {
  const std::string key44 = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq8E=";  // a 32-byte key
  const std::string sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  // A run of 60 word characters is redacted and 59 is not. Words ending in "=" are redacted at 43
  // and 44 characters, but not at 42, and not at 43 without the "=". Dots, colons, spaces, quotes
  // and non-ASCII bytes end a word, while "+", "/", "=", "_" and "-" belong to it. So "token="
  // plus 54 letters is one 60-character word and is redacted, but "token = " plus 54 is not.
  const ScrubCase cases[] = {
      {"", ""},
      {run(60), "[redacted]"},
      {run(59), run(59)},
      {run(42) + "=", "[redacted]"},
      {run(41) + "=", run(41) + "="},
      {run(43), run(43)},
      {run(59) + "=", "[redacted]"},
      {"key " + key44 + " set", "key [redacted] set"},
      {"hash " + sha256, "hash [redacted]"},
      {run(30) + "." + run(30), run(30) + "." + run(30)},
      {run(59) + "\xC3\xA9" + run(5), run(59) + "\xC3\xA9" + run(5)},
      {run(60) + "\xC3\xA9", "[redacted]\xC3\xA9"},
      {run(60) + ": " + run(60, 'b'), "[redacted]: [redacted]"},
      {"token=" + run(54), "[redacted]"},
      {"token = " + run(54), "token = " + run(54)},
      {"a+/=_-" + run(54), "[redacted]"},
      {"'" + run(60) + "'", "'[redacted]'"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub(c.input), c.expected) << c.input;
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  // Each invalid byte or maximal subpart becomes one replacement character. A truncated three-byte
  // sequence gives one, while an overlong lead, a surrogate and a sequence above the range give
  // one per byte.
  const ScrubCase cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFFz", "a" + r + "z"},
      {"a\xE2\x82", "a" + r},  // truncated: one maximal subpart
      {"\xE2\x82z", r + "z"},
      {"\xC0\xAF", r + r},                  // overlong lead
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80", r},
  };
  for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.input), c.expected) << c.input;
}

TEST(LogBuffer, KeepsTheLastTwoThousandLines) {
  LogBuffer buffer;
  for (int i = 1; i <= 2001; ++i) buffer.push("line " + std::to_string(i));
  const auto all = buffer.tail(5000);
  ASSERT_EQ(all.size(), kCapacity);
  EXPECT_EQ(all.front(), "line 2");
  EXPECT_EQ(all.back(), "line 2001");
}

TEST(LogBuffer, TailCopiesTheNewestLinesOldestFirst) {
  LogBuffer buffer;
  for (auto line : {"one", "two", "three"}) buffer.push(line);
  // tail(0) gives an empty list, not every line.
  EXPECT_EQ(buffer.tail(0), Lines{});
  EXPECT_EQ(buffer.tail(2), (Lines{"two", "three"}));
  EXPECT_EQ(buffer.tail(5000), (Lines{"one", "two", "three"}));
  EXPECT_EQ(buffer.tail(5000).size(), 3u) << "tail removes nothing";
}

TEST(LogBuffer, StoresLinesTrimmedAndScrubbedAndNeverEmpty) {
  LogBuffer buffer;
  // Blank and empty pushes store nothing. Trailing spaces, tabs and a non-ASCII blank are trimmed,
  // and the long run after "secret" is redacted inside the line.
  buffer.push("   \t ");
  buffer.push("");
  buffer.push("trailing blanks  \t\xC2\xA0");
  buffer.push("secret " + run(60) + "  ");
  buffer.push(run(60));  // becomes "[redacted]", which is not empty
  EXPECT_EQ(buffer.tail(10), (Lines{"trailing blanks", "secret [redacted]", "[redacted]"}));
}

TEST(LogBuffer, CopiesShareOneRing) {
  LogBuffer a;
  // Copying shares the ring, not the lines, so a push through b shows in a; a buffer built fresh
  // starts with its own empty ring.
  LogBuffer b = a;
  b.push("from b");
  EXPECT_EQ(a.tail(10), Lines{"from b"});
  EXPECT_EQ(LogBuffer{}.tail(10), Lines{});
}

struct TextCase {
  std::string bytes;
  Lines lines;
};

TEST(LogBuffer, RawTextIsPushedLineByLine) {
  // Lines split on "\n" with an optional "\r" before it. A lone "\r" stays inside the line, blank
  // lines are dropped, a last line with no newline is kept, and invalid bytes become replacement
  // characters.
  const TextCase cases[] = {
      {"first\nsecond\n", {"first", "second"}},     {"first\r\nsecond", {"first", "second"}},
      {"first\n\n  \nsecond", {"first", "second"}}, {"cr\rinside\n", {"cr\rinside"}},
      {"bad \xFF byte", {"bad \xEF\xBF\xBD byte"}}, {"\n", {}},
  };
  for (const auto& c : cases) {
    LogBuffer buffer;
    buffer.push_text(c.bytes);
    EXPECT_EQ(buffer.tail(10), c.lines) << c.bytes;
  }
}

TEST(LogBuffer, ThreadsPushConcurrently) {
  LogBuffer buffer;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own copy of the buffer, and all copies share one ring. So the 4000
    // pushes land in the same ring, which ends full at kCapacity.
    threads.emplace_back([buffer, t] {
      for (int i = 0; i < 1000; ++i) buffer.push("thread " + std::to_string(t));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(buffer.tail(5000).size(), kCapacity);
}

}  // namespace
}  // namespace vr_daemon::logbuf
