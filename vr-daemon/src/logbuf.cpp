/*
 * Keeps a mutex-guarded deque of at most kCapacity lines, shared by every LogBuffer copy. push
 * trims trailing Unicode white space, scrubs long token-like words and appends, dropping the
 * oldest line when full. push_text first repairs UTF-8 and splits the text on newlines, then
 * pushes each line. tail copies the newest lines under the lock.
 */
#include "logbuf.hpp"

#include "json/utf8.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace vr_daemon::logbuf {

struct LogBuffer::Ring {
  std::mutex mutex;
  std::deque<std::string> lines;
};

LogBuffer::LogBuffer() : ring_(std::make_shared<Ring>()) {}

namespace {

// Unicode White_Space, in UTF-8.
constexpr std::string_view kSpaces[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

std::string_view trim_end(std::string_view line) {
  // Passes repeat until one removes nothing, so a mixed run such as tab, space, then no-break
  // space is stripped whatever its order.
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (auto space : kSpaces) {
      if (line.ends_with(space)) {
        line.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return line;
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=' || c == '_' || c == '-';
}

// A padded 32-byte key in Base64 is 44 characters ending in "="; a SHA-256 in hex is 64.
bool looks_secret(std::string_view word) {
  // A 43-character word ending in "=" is redacted, and so is any 60-character word; a 42-character
  // one is kept.
  return word.size() >= 60 || (word.size() >= 43 && word.back() == '=');
}

}  // namespace

void LogBuffer::push(std::string_view line) const {
  std::string clean = scrub(trim_end(line));
  if (clean.empty()) return;
  std::lock_guard lock(ring_->mutex);
  if (ring_->lines.size() == kCapacity) ring_->lines.pop_front();
  ring_->lines.push_back(std::move(clean));
}

void LogBuffer::push_text(std::string_view bytes) const {
  const std::string text = to_valid_utf8(bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The "\r" is dropped only before a "\n"; a final lone "\r" is still removed by trim_end in
    // push.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    push(line);
    // With "a\r\nb\n", the pushes are "a" and "b"; the final "\n" leaves rest empty and the loop
    // ends.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
}

std::vector<std::string> LogBuffer::tail(std::size_t n) const {
  std::lock_guard lock(ring_->mutex);
  const auto count = std::min(n, ring_->lines.size());
  // count is at most the size, so the start iterator stays inside the deque; tail(0) returns
  // nothing.
  return {ring_->lines.end() - static_cast<std::ptrdiff_t>(count), ring_->lines.end()};
}

std::string scrub(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_token_char(text[i])) {
      out += text[i++];
      continue;
    }
    const auto start = i;
    while (i < text.size() && is_token_char(text[i])) ++i;
    const auto word = text.substr(start, i - start);
    out += looks_secret(word) ? std::string_view("[redacted]") : word;
  }
  return out;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto seq = vr_core::json::utf8::check(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                bytes.size());
    if (seq.valid) {
      out.append(bytes.substr(0, seq.length));
    } else {
      // Each rejected sequence becomes one U+FFFD, and the checker's length in bytes is skipped.
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(seq.length);
  }
  return out;
}

}  // namespace vr_daemon::logbuf
