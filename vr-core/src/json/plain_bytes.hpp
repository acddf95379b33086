// The bytes that a JSON string holds as they are, both when it is read and when it is written:
// printable ASCII but for the quote and the backslash.
#pragma once

#include <array>

namespace vr_core::json::detail {

inline constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

}  // namespace vr_core::json::detail
