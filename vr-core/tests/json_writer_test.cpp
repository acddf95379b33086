/*
 * Pins the writer's output byte for byte: float layout, which characters the compact writer
 * escapes, replacement of invalid UTF-8, pretty indentation, and key sorting in values built from
 * writer events.
 */
#include "json/float.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vr_core::json {
namespace {

TEST(JsonWriter, FloatLayout) {
  struct Row {
    double x;
    const char* text;
  };
  // Whole numbers keep a trailing .0. Magnitudes from 1e-5 up to just below 1e16 are written as
  // plain decimals. Outside that range an exponent is used, with no plus sign or padding, as in
  // 1e16 and 1e-6.
  const Row rows[] = {
      {12.0, "12.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {-1.25, "-1.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {2.5e16, "2.5e16"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const Row& r : rows) EXPECT_EQ(format_float(r.x), r.text);
}

TEST(JsonWriter, CompactEscapesOnlyWhatItMust) {
  TextWriter w;
  w.begin_object();
  w.key("k\"\\");
  w.string("\"\\/\b\f\n\r\t\x01\x1f\x7f é€😀");
  w.key("n");
  w.begin_array();
  w.number(std::uint64_t{18446744073709551615u});
  w.number(std::int64_t{-5});
  w.number(1.5);
  w.number(std::numeric_limits<double>::infinity());
  w.boolean(false);
  w.null();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.end_object();
  // Only the quote, the backslash and controls below 0x20 are escaped. The slash, 0x7f and
  // non-ASCII text pass through as raw bytes, and infinity is written as null.
  EXPECT_EQ(w.text(),
            "{\"k\\\"\\\\\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é€😀\","
            "\"n\":[18446744073709551615,-5,1.5,null,false,null,{},[]]}");
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacters) {
  const std::string cases[] = {"a\xff" "b", "\xe2\x82", "\xe2\x82z", "\xed\xa0\x80", "\xc0\xaf",
                               "\xf4\x90\x80\x80", "ok\xf0\x9f\x98"};
  for (const std::string& s : cases) {
    const nlohmann::json v = s;
    // For each malformed sequence, the output must match nlohmann's replace handler, which
    // substitutes U+FFFD for the invalid bytes.
    EXPECT_EQ(dump(v), v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << s;
  }
  EXPECT_EQ(dump(nlohmann::json("a\xff" "b")), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonWriter, PrettyMatchesTwoSpaceIndentation) {
  const auto v = nlohmann::json::parse(R"({"b":[1,{"c":null,"d":[]},"x\n"],"a":{},"e":{"f":true},
                                          "g":-3,"h":[[]]})");
  // Nested empty containers must match nlohmann's two-space layout too, and they stay on one line.
  EXPECT_EQ(dump(v, Layout::Pretty), v.dump(2));
  EXPECT_EQ(dump(nlohmann::json::object(), Layout::Pretty), "{}");
  EXPECT_EQ(dump(nlohmann::json::parse(R"({"a":[1]})"), Layout::Pretty),
            "{\n  \"a\": [\n    1\n  ]\n}");
}

TEST(JsonWriter, ValuesBuiltFromEventsSortTheirKeys) {
  ValueBuilder b;
  b.begin_object();
  b.key("z");
  b.number(1.0);
  b.key("a");
  b.begin_array();
  b.number(std::uint64_t{1});
  b.number(std::nan(""));
  b.end_array();
  b.end_object();
  // The keys come out sorted although z was given first, and the NaN becomes null. The double 1.0
  // keeps its .0, while the unsigned 1 has none.
  EXPECT_EQ(dump(std::move(b).take()), R"({"a":[1,null],"z":1.0})");
}

}  // namespace
}  // namespace vr_core::json
