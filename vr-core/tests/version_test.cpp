/*
 * Table tests for two lenient parsers: version::compare, which orders dotted version strings three
 * ways, and models::unix_seconds, which reads timestamps into seconds since the Unix epoch or
 * none. Each row runs in a loop, so one failing case does not hide the others.
 */
#include "models/timestamp.hpp"
#include "version.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vr_core {
namespace {

struct VersionCase {
  std::string a;
  std::string b;
  std::strong_ordering want;
};

TEST(VersionCompare, Table) {
  const auto less = std::strong_ordering::less;
  const auto equal = std::strong_ordering::equal;
  const auto greater = std::strong_ordering::greater;
  // The rows fix the rules. Missing parts count as zero. Surrounding whitespace and any number of
  // lowercase leading v are dropped. Text from '-' on is ignored. A part that does not read as a
  // number counts as zero. So "V1" equals "0", and "99999999999999999999.1" sorts below "0.2"
  // while the 64-bit maximum still compares.
  const VersionCase cases[] = {
      {"1.2", "1.2.0", equal},
      {"v1.10", "1.9", greater},
      {" 0.1.6\t", "0.1.6", equal},
      {"1.2.3-beta", "1.2.3", equal},
      {"vv2", "2", equal},
      {"V1", "0", equal},
      {"1.x", "1.0", equal},
      {"", "0", equal},
      {"", "0.0.1", less},
      {"+3", "3", equal},
      {"99999999999999999999.1", "0.2", less},
      {"18446744073709551615", "18446744073709551614", greater},
      {"1.2.", "1.2", equal},
      {"1. 2", "1.0", equal},
      {"0.1.6", "0.1.7", less},
      {"0.2.0", "0.1.99", greater},
      {"1-2.5", "1", equal},
  };
  for (const auto& c : cases) {
    // The two strings are streamed so that a failing row names its inputs.
    EXPECT_TRUE(version::compare(c.a, c.b) == c.want) << "'" << c.a << "' vs '" << c.b << "'";
  }
}

TEST(UnixSeconds, Table) {
  // The offset is subtracted from local time, so +07:00 gives 1704067200 - 25200 = 1704042000.
  // Days past the month's end roll over, second 60 rolls into the next minute, and +99:99 is taken
  // as is. A missing zone, an empty fraction, a one-digit or out-of-range field, or an offset
  // without a colon gives none.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"2024-01-01T00:00:00Z", 1704067200},
      {"2024-01-01 00:00:00+07:00", 1704042000},
      {"2024-01-01t00:00:00.123456789z", 1704067200},
      {"1970-01-01T00:00:00-01:30", 5400},
      {" 2024-01-01T00:00:00Z\n", 1704067200},
      {"1969-12-31T23:59:59Z", -1},
      {"0000-03-01T00:00:00Z", -62162035200},
      {"2024-02-29T12:00:00Z", 1709208000},
      {"2024-02-31T00:00:00Z", 1709337600},  // as 2024-03-02
      {"2024-03-02T00:00:00Z", 1709337600},
      {"2023-12-31T23:59:60Z", 1704067200},
      {"2024-01-01T00:00:00+99:99", 1704067200 - 99 * 3600 - 99 * 60},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-01-00T00:00:00Z", std::nullopt},
      {"2024-01-32T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:60:00Z", std::nullopt},
      {"2024-01-01T00:00:61Z", std::nullopt},
      {"2024-1-01T00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00+0700", std::nullopt},
      {"2024-01-01T00:00:00ZZ", std::nullopt},
      {"2024-01-01X00:00:00Z", std::nullopt},
      {"+024-01-01T00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00+07:0a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(models::unix_seconds(text), want) << text;
}

}  // namespace
}  // namespace vr_core
