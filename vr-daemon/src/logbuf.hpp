// The in-memory ring of recent log lines that the apps fetch with the "logs" request. The
// lines leave the daemon, so every line is scrubbed of key- and token-like words on the way in.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vr_daemon::logbuf {

// The most lines a ring holds; pushing more drops the oldest.
inline constexpr std::size_t kCapacity = 2000;

// A cheap-to-copy handle: every copy shares the one ring. The mutex is held only for one
// append or one tail copy, so any thread may push or read.
class LogBuffer {
 public:
  // A handle on a new, empty ring.
  LogBuffer();

  // Stores one line: trailing white space removed, then scrubbed; an empty result is not
  // stored. The line must not hold a line break (use `push_text` for raw text).
  void push(std::string_view line) const;

  // Stores raw text line by line: invalid UTF-8 becomes U+FFFD, lines end at "\n" (a "\r"
  // right before it is dropped) and a final "\n" gives no empty last line.
  void push_text(std::string_view bytes) const;

  // Copies of the last min(n, stored) lines, oldest first; nothing is removed.
  std::vector<std::string> tail(std::size_t n) const;

 private:
  struct Ring;
  std::shared_ptr<Ring> ring_;
};

// The text with every word (a maximal run of ASCII letters, digits and "+/=_-") that is 60
// characters or longer, or 43 to 59 long and ending in "=", replaced by "[redacted]". Every
// other character is kept as it is.
std::string scrub(std::string_view text);

// The text with every invalid UTF-8 sequence (each maximal invalid subpart) replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace vr_daemon::logbuf
