// UTF-8 sequence checking shared by the reader, the writer and the text helpers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vr_core::json::utf8 {

struct Sequence {
  std::size_t length;  // bytes of a valid sequence, or of the invalid maximal subpart (>= 1)
  bool valid;
  char32_t code_point;  // when valid
};

// Checks the sequence that starts at p (avail >= 1 bytes) by the well-formed byte table of
// Unicode 3.9 (no overlongs, no surrogates, nothing above U+10FFFF). An invalid one reports the
// length of its maximal subpart, the unit that one U+FFFD replaces.
inline Sequence check(const unsigned char* p, std::size_t avail) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {1, true, b0};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false, 0};
  }
  for (std::size_t j = 1; j < need; ++j) {
    if (j >= avail) return {j, false, 0};
    const unsigned char b = p[j];
    if (b < lo || b > hi) return {j, false, 0};
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {need, true, cp};
}

inline void append(char32_t cp, auto& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace vr_core::json::utf8
