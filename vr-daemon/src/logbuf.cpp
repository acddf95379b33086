#include "logbuf.hpp"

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
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    push(line);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
}

std::vector<std::string> LogBuffer::tail(std::size_t n) const {
  std::lock_guard lock(ring_->mutex);
  const auto count = std::min(n, ring_->lines.size());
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

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or the length of its maximal
// invalid subpart, negated (at least one byte).
int utf8_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return -1;
  }
  int len = 1;
  for (int k = 0; k < need; ++k, ++len) {
    if (static_cast<std::size_t>(len) >= s.size()) return -len;
    const auto b = static_cast<unsigned char>(s[len]);
    const auto low = k == 0 ? lo : 0x80;
    const auto high = k == 0 ? hi : 0xBF;
    if (b < low || b > high) return -len;
  }
  return len;
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

}  // namespace vr_daemon::logbuf
