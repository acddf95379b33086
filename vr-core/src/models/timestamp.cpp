#include "models/timestamp.hpp"

#include "text.hpp"

namespace vr_core::models {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number in `text[pos, pos + width)` when every byte is a digit.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t width) {
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::optional<int> in_range(std::optional<int> value, int low, int high) {
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

// Days from 1970-01-01 to the given civil date, proleptic Gregorian; the computing year starts
// in March so that a leap day falls at its end. A day past its month's end rolls over.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t year_of_era = y - era * 400;
  const std::int64_t day_of_year = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The zone's offset east of UTC in seconds: "Z", "z" or "+hh:mm" / "-hh:mm", nothing else.
std::optional<std::int64_t> zone_offset(std::string_view zone) {
  if (zone == "Z" || zone == "z") return 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
    return std::nullopt;
  }
  auto hours = digits(zone, 1, 2);
  auto minutes = digits(zone, 4, 2);
  if (!hours || !minutes) return std::nullopt;
  const std::int64_t offset = *hours * 3600 + *minutes * 60;
  return zone[0] == '+' ? offset : -offset;
}

}  // namespace

std::optional<std::int64_t> unix_seconds(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.size() < 20) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') return std::nullopt;
  if (t[10] != ' ' && t[10] != 'T' && t[10] != 't') return std::nullopt;
  const auto year = digits(t, 0, 4);
  const auto month = in_range(digits(t, 5, 2), 1, 12);
  const auto day = in_range(digits(t, 8, 2), 1, 31);
  const auto hour = in_range(digits(t, 11, 2), 0, 23);
  const auto minute = in_range(digits(t, 14, 2), 0, 59);
  const auto second = in_range(digits(t, 17, 2), 0, 60);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;

  std::string_view rest = t.substr(19);
  if (rest.starts_with('.')) {
    std::size_t end = 1;
    while (end < rest.size() && is_digit(rest[end])) ++end;
    if (end == 1) return std::nullopt;
    rest.remove_prefix(end);
  }
  const auto offset = zone_offset(rest);
  if (!offset) return std::nullopt;

  return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second -
         *offset;
}

}  // namespace vr_core::models
