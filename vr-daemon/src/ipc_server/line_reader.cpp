#include "ipc_server/line_reader.hpp"

#include "text.hpp"

namespace vr_daemon::ipc_server {
namespace {

// Held bytes beyond which a line is too long whatever follows: the limit plus a "\r" that a
// "\n" might still remove.
constexpr std::size_t kHeldAtMost = LineReader::kMaxLine + 1;

}  // namespace

void LineReader::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (stopped_) return;
    if (c == '\n') {
      end_line(true);
    } else if (long_) {
      scan_long(static_cast<unsigned char>(c));
    } else {
      line_.push_back(c);
      if (line_.size() > kHeldAtMost) {
        // Too long to be a request: only a line of white space may still go on.
        long_ = true;
        for (const char held : line_) {
          scan_long(static_cast<unsigned char>(held));
          if (stopped_) break;
        }
        line_.clear();
        line_.shrink_to_fit();
      }
    }
  }
}

void LineReader::scan_long(unsigned char byte) {
  switch (long_decoder_.feed(byte)) {
    case utf8::Decoder::Step::NeedMore: return;
    case utf8::Decoder::Step::Invalid: stopped_ = true; return;
    case utf8::Decoder::Step::Char:
      if (!vr_core::text::is_whitespace(long_decoder_.last())) stopped_ = true;
      return;
  }
}

void LineReader::end_line(bool newline) {
  if (long_) {
    long_ = false;
    if (long_decoder_.mid_char()) stopped_ = true;
    long_decoder_ = {};
    return;
  }
  std::string line = std::move(line_);
  line_.clear();
  if (newline && !line.empty() && line.back() == '\r') line.pop_back();
  if (!utf8::valid(line)) {
    stopped_ = true;
  } else if (vr_core::text::trim(line).empty()) {
    // skipped, also when longer than the limit
  } else if (line.size() > kMaxLine) {
    stopped_ = true;
  } else {
    ready_.push_back(std::move(line));
  }
}

void LineReader::finish() {
  if (!stopped_ && (long_ || !line_.empty())) end_line(false);
  stopped_ = true;
}

std::optional<std::string> LineReader::next() {
  if (ready_.empty()) return std::nullopt;
  std::string line = std::move(ready_.front());
  ready_.pop_front();
  return line;
}

}  // namespace vr_daemon::ipc_server
