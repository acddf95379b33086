// Cuts the byte stream of one IPC connection into request lines. Plain code over byte buffers:
// the connection feeds what it reads and takes out the lines.
//
// A line ends at "\n" (a "\r" right before it is removed); a last line without "\n" counts at
// the end of the stream. Lines that are empty or only white space are skipped. Reading stops
// for good at a line that is not valid UTF-8 or that is longer than kMaxLine bytes. A line is
// held only up to that limit: beyond it the rest is just checked for white space (a line of
// blanks of any length is skipped like a short one), so an endless line costs no memory.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "ipc_server/utf8.hpp"

namespace vr_daemon::ipc_server {

class LineReader {
 public:
  static constexpr std::size_t kMaxLine = 65536;

  // Takes the next bytes of the stream. Nothing is taken once stopped.
  void feed(std::string_view bytes);
  // The end of the stream: a pending last line is completed.
  void finish();

  // The next complete line (valid UTF-8, not blank, at most kMaxLine bytes), in stream order.
  std::optional<std::string> next();
  // True once reading must stop: an invalid or over-long line, or finish(). Lines completed
  // before that are still returned by next().
  bool stopped() const { return stopped_; }

 private:
  void end_line(bool newline);
  void hold(std::string_view piece);
  void scan_long(std::string_view piece);

  std::string line_;
  bool long_ = false;  // past the limit: line_ is no longer kept, only checked for white space
  std::string long_tail_;  // of a long line: a character cut by the end of a read (< 4 bytes)
  bool stopped_ = false;
  std::deque<std::string> ready_;
};

}  // namespace vr_daemon::ipc_server
