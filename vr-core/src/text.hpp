// Small text readers shared by the profile, version and timestamp parsers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vr_core::text {

// Length in bytes of the Unicode white-space character at the start of `s`, or 0. Invalid
// UTF-8 is never white space.
std::size_t space_length(std::string_view s);

// `s` without Unicode white space at either end.
std::string_view trim_space(std::string_view s);

// A decimal number: digits only with one optional leading "+", not empty, at most `max`.
// Leading zeros are allowed.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max);

}  // namespace vr_core::text
