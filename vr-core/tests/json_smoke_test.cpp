/*
 * Runs one parse-and-write pass over a small described record, then checks the error texts for a
 * repeated key and for an array given where an object is expected.
 */
#include "json/record.hpp"
#include "json/value.hpp"

#include <gtest/gtest.h>

namespace vr_core::json {
namespace {

struct Point {
  std::uint32_t x = 0;
  std::optional<std::string> label;
  bool flag = false;
};

}  // namespace

template <>
struct Describe<Point> {
  static constexpr std::string_view name = "Point";
  static constexpr auto fields =
      std::make_tuple(field("x", &Point::x), field("label", &Point::label, Presence::Optional),
                      field("flag", &Point::flag, Presence::Defaulted));
};

namespace {

TEST(JsonSmoke, Basics) {
  auto p = from_text<Point>(R"({"label":"a","x":5})");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->x, 5u);
  // Text output follows the field order given in Describe (x, label, flag) rather than the input
  // order, and it writes the defaulted flag even though the input left it out.
  EXPECT_EQ(to_text(*p), R"({"x":5,"label":"a","flag":false})");
  auto bad = from_text<Point>(R"({"x":5,"x":6})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "duplicate field `x` at line 1 column 10");
  // Going through a value tree sorts the keys instead.
  EXPECT_EQ(dump(to_value(*p)), R"({"flag":false,"label":"a","x":5})");
  EXPECT_EQ(from_text<Point>("[1]").error().to_string(),
            "invalid length 1, expected struct Point with 3 elements at line 1 column 3");
}

}  // namespace
}  // namespace vr_core::json
