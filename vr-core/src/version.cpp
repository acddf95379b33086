/*
 * Compares version texts by their numbers. Each text is trimmed of Unicode white space, leading
 * "v"s and everything from the first "-", then split at dots into numbers, and the shorter list is
 * treated as padded with zeros.
 */
#include "version.hpp"

#include "text.hpp"

#include <cstdint>
#include <vector>

namespace vr_core::version {
namespace {

std::vector<std::uint64_t> numbers(std::string_view text) {
  text = text::trim(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find('-'));
  std::vector<std::uint64_t> out;
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    const auto number = text::parse_decimal<std::uint64_t>(part);
    // A part that is empty or not plain decimal reads as 0: "1.x.3" gives {1, 0, 3}, and "" gives
    // {0}.
    out.push_back(number ? *number : 0);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

std::strong_ordering compare(std::string_view a, std::string_view b) {
  const auto left = numbers(a);
  const auto right = numbers(b);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const std::uint64_t x = i < left.size() ? left[i] : 0;
    const std::uint64_t y = i < right.size() ? right[i] : 0;
    // The first unequal part decides, numerically: "1.10" against "1.9" compares 10 with 9 and
    // gives greater.
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

}  // namespace vr_core::version
