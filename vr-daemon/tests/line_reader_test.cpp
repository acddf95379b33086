/*
 * Checks how LineReader splits a byte stream into lines. frame() feeds the stream in chunks,
 * drains next() after each feed, and then calls finish() so that a last line without a newline
 * still comes out. The table test runs each case at chunk sizes 1, 7 and 8192, so a line split
 * across reads must frame the same as a line read whole. The second test shows that a very long
 * run of blanks before a newline does not make the reader stop.
 */
#include "ipc_server/line_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vr_daemon::ipc_server {
namespace {

struct Framed {
  std::vector<std::string> lines;
  bool stopped_early = false;  // stopped before the end of the stream
};

// Feeds the stream in chunks of `chunk` bytes, the way reads of a socket deliver it.
Framed frame(const std::string& stream, std::size_t chunk = 8192) {
  LineReader reader;
  Framed framed;
  // The loop ends as soon as the reader reports stopped(), so bytes after a rejected line are
  // never fed. The cases name those lines "never" and check that they do not appear.
  for (std::size_t at = 0; at < stream.size() && !reader.stopped(); at += chunk) {
    reader.feed(std::string_view(stream).substr(at, chunk));
    while (auto line = reader.next()) framed.lines.push_back(*line);
  }
  // This is read before finish(), so stopped_early shows only what feeding did. A trailing
  // over-long or truncated last line is dropped at finish without counting as an early stop.
  framed.stopped_early = reader.stopped();
  // finish() marks the end of the stream, which lets a last line with no newline, such as "y" in
  // "x\ny", come out of next().
  reader.finish();
  while (auto line = reader.next()) framed.lines.push_back(*line);
  return framed;
}

// A line of exactly LineReader::kMaxLine bytes, the longest the cases accept; one more byte before
// the newline stops the reader.
const std::string kMax(LineReader::kMaxLine, 'a');

TEST(LineReader, FramesLinesAndStopsWhereTheConnectionMust) {
  struct Case {
    std::string name;
    std::string stream;
    std::vector<std::string> lines;
    bool stopped_early;
  };
  // Each case gives the stream, the lines it must yield in order, and whether the reader must stop
  // before the stream ends.
  const std::vector<Case> cases = {
      {"newline and crlf", "a\nb\r\nc", {"a", "b", "c"}, false},
      {"blank lines skipped", "\n  \n\t\r\n\xe3\x80\x80\na\n", {"a"}, false},
      {"a lone cr is kept inside", "a\rb\n", {"a\rb"}, false},
      {"last line without newline", "x\ny", {"x", "y"}, false},
      {"exactly the limit", kMax + "\n", {kMax}, false},
      {"the limit with crlf", kMax + "\r\n", {kMax}, false},
      {"the limit as last line", kMax, {kMax}, false},
      {"one byte over", "first\n" + kMax + "b\nnever\n", {"first"}, true},
      {"over the limit as last line", kMax + "b", {}, false},
      {"very long blank line skipped", std::string(70000, ' ') + "\nafter\n", {"after"}, false},
      {"very long blank then text", std::string(70000, ' ') + "x\nnever\n", {}, true},
      {"invalid utf-8 stops", "ok\n\xff\nnever\n", {"ok"}, true},
      {"truncated utf-8 at the end", "ok\n\xe3\x80", {"ok"}, false},
      {"surrogate is invalid", "\xed\xa0\x80\nnever\n", {}, true},
  };
  for (const auto& c : cases) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{8192}}) {
      // Streams over 1000 bytes are not fed one byte at a time; chunk sizes 7 and 8192 still cover
      // them.
      if (chunk == 1 && c.stream.size() > 1000) continue;
      const auto framed = frame(c.stream, chunk);
      EXPECT_EQ(framed.lines, c.lines) << c.name << " chunk " << chunk;
      EXPECT_EQ(framed.stopped_early, c.stopped_early) << c.name << " chunk " << chunk;
    }
  }
}

// Four MiB of blanks with no newline must neither stop the reader nor block the next line, so
// blank bytes do not count toward kMaxLine.
TEST(LineReader, EndlessLineIsNotHeld) {
  LineReader reader;
  const std::string blanks(1 << 20, ' ');
  for (int i = 0; i < 4; ++i) reader.feed(blanks);  // 4 MiB of one blank line
  EXPECT_FALSE(reader.stopped());
  reader.feed("\n{\"id\":1}\n");
  // The blank line ends at the first newline and is skipped, so the first line returned is the
  // JSON request.
  EXPECT_EQ(reader.next(), "{\"id\":1}");
}

}  // namespace
}  // namespace vr_daemon::ipc_server
