#include "ipc_server/line_reader.hpp"

#include "json/utf8.hpp"
#include "text.hpp"

#include <utility>

namespace vr_daemon::ipc_server {
namespace {

// Held bytes beyond which a line is too long whatever follows: the limit plus a "\r" that a
// "\n" might still remove.
constexpr std::size_t kHeldAtMost = LineReader::kMaxLine + 1;

}  // namespace

void LineReader::feed(std::string_view bytes) {
  while (!bytes.empty() && !stopped_) {
    const auto newline = bytes.find('\n');
    const auto piece = bytes.substr(0, newline);
    if (long_) {
      scan_long(piece);
    } else {
      hold(piece);
    }
    if (newline == std::string_view::npos || stopped_) return;
    end_line(true);
    bytes.remove_prefix(newline + 1);
  }
}

void LineReader::hold(std::string_view piece) {
  line_.append(piece);
  if (line_.size() <= kHeldAtMost) return;
  // Too long to be a request: only a line of white space may still go on.
  long_ = true;
  const std::string held = std::move(line_);
  line_.clear();
  line_.shrink_to_fit();
  scan_long(held);
}

void LineReader::scan_long(std::string_view piece) {
  std::string joined;
  if (!long_tail_.empty()) {
    joined = std::exchange(long_tail_, {});
    joined.append(piece);
    piece = joined;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  std::size_t left = piece.size();
  while (left > 0) {
    const auto seq = vr_core::json::utf8::check(p, left);
    if (!seq.valid) {
      // Cut short by the end of this read: judged again with the bytes that follow.
      if (seq.length == left) long_tail_.assign(reinterpret_cast<const char*>(p), left);
      else stopped_ = true;
      return;
    }
    if (!vr_core::text::is_whitespace(seq.code_point)) {
      stopped_ = true;
      return;
    }
    p += seq.length;
    left -= seq.length;
  }
}

void LineReader::end_line(bool newline) {
  if (long_) {
    long_ = false;
    if (!long_tail_.empty()) stopped_ = true;
    long_tail_.clear();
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
