/*
 * Tests mapping C++ records to and from JSON through `Describe` specializations. Each one gives a
 * name and a tuple of fields with presence and absent-value rules, and `flatten` merges a nested
 * record's fields into the parent object. A hand-written `Codec` for a variant shows a custom
 * codec chaining `find_tag`, `decode_variant_identifier` and `decode_members` on decode, and
 * `encode_members` on encode. The tests cover the object and array forms, errors without positions
 * that the caller places, field order and absent rules on output, flattened fields, and
 * nlohmann::json values.
 */
#include "json/record.hpp"
#include "json/value.hpp"

#include "json_test_records.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace vr_core::json {
namespace testing {

// A record with a flattened part, fields that always write null / always leave out, and the
// generic value and secret codecs.
struct Inner {
  std::string state;
  std::optional<std::string> reason;
};
struct Outer {
  std::string name;
  Inner inner;
  std::optional<std::string> always_null;
  std::optional<std::string> never_null;
  std::optional<models::Secret> token;
  // Declared Defaulted in `Describe<Outer>`; it accepts any JSON, as the test reading `[1]` into
  // it shows.
  nlohmann::json raw;
};

// An internally tagged value, as a custom codec builds it from the helpers.
struct Circle {
  double r = 0;
};
struct Square {
  std::uint32_t side = 0;
};
using Shape = std::variant<Circle, Square>;

}  // namespace testing

// Because `reason` is Omit, an empty value is left out of the output. This holds even when the
// caller passes `Absent::Null`, as the second `to_text` in the encoding test shows.
template <>
struct Describe<testing::Inner> {
  using R = testing::Inner;
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::make_tuple(
      field("state", &R::state), field("reason", &R::reason, Presence::Optional,
                                       FieldAbsent::Omit));
};

template <>
struct Describe<testing::Outer> {
  using R = testing::Outer;
  static constexpr std::string_view name = "Outer";
  // Field order here fixes the output order. Flattened `inner` writes `state` and `reason` right
  // after `name`. `always_null` writes null even under default options, and `token`, with no rule
  // of its own, is left out when empty under default options.
  static constexpr auto fields = std::make_tuple(
      field("name", &R::name), flatten(&R::inner),
      field("always_null", &R::always_null, Presence::Optional, FieldAbsent::Null),
      field("never_null", &R::never_null, Presence::Optional, FieldAbsent::Omit),
      field("token", &R::token, Presence::Optional),
      field("raw", &R::raw, Presence::Defaulted));
};

template <>
struct Describe<testing::Circle> {
  static constexpr std::string_view name = "Circle";
  static constexpr auto fields = std::make_tuple(field("r", &testing::Circle::r));
};

template <>
struct Describe<testing::Square> {
  static constexpr std::string_view name = "Square";
  static constexpr auto fields = std::make_tuple(field("side", &testing::Square::side));
};

template <>
struct Codec<testing::Shape> {
  // Indexed in the same order as the variant's alternatives, so `v.index()` on encode and the
  // decoded index on decode both address the same word.
  static constexpr std::string_view kinds[] = {"circle", "square"};

  static Result<testing::Shape> decode(const Node& node, const DecodeContext& ctx) {
    // Only an object can carry the tag; any other kind is rejected before the tag is looked up.
    if (node.kind() != Kind::Object) return invalid_type(node, "internally tagged enum Shape", ctx);
    // Searches the whole object, so "kind" may come after the content, as in
    // `{"side":3,"kind":"square"}`. A missing key fails at the object's closing brace and a
    // repeated one at the end of the second key.
    auto tag = find_tag(node, "kind", ctx);
    if (!tag) return tag.error();
    auto index = decode_variant_identifier((*tag)->value, kinds, ctx);
    if (!index) return index.error();
    // The variant is read from the whole object, set aside: its errors take the object's end.
    auto content = ctx.without_positions();
    // Stamps the object's end only when the caller wants positions. With
    // `{"kind":"circle","r":"x"}`, the bad "x" is reported at column 25, the closing brace, rather
    // than at 24, where "x" ends.
    auto with_end = [&](Error e) { return ctx.positions ? std::move(e).at(node.end()) : e; };
    if (*index == 0) {
      testing::Circle c;
      // The "kind" member also reaches `decode_members`; the object-form test shows unknown keys
      // are skipped, and the tagged tests decode with it present.
      if (auto e = decode_members(node, c, content)) return with_end(std::move(*e));
      return testing::Shape(c);
    }
    testing::Square s;
    if (auto e = decode_members(node, s, content)) return with_end(std::move(*e));
    return testing::Shape(s);
  }

  // Writes the tag first and then the alternative's fields in declared order, so
  // `{"side":3,"kind":"square"}` comes back as `{"kind":"square","side":3}`.
  static void encode(const testing::Shape& v, Sink& out, const EncodeOptions& opts) {
    out.begin_object();
    out.key("kind");
    out.string(kinds[v.index()]);
    std::visit([&](const auto& r) { encode_members(r, out, opts); }, v);
    out.end_object();
  }
};

namespace {

using testing::Outer;
using testing::Point;
using testing::Probe;
using testing::Shape;

// Reduces any Result to "ok" or its error text so the tests can compare with a single string.
std::string message(const auto& result) { return result ? "ok" : result.error().to_string(); }

// Unknown keys are skipped whatever they hold, and keys may come in any order. A null `label`
// reads as empty, and a missing `flag` reads as false.
TEST(JsonRecord, ObjectFormReadsKeysInAnyOrderAndSkipsUnknownOnes) {
  auto p = from_text<Point>(R"({"junk":{"deep":[1,{"x":"no"}]},"flag":true,"x":7})");
  ASSERT_TRUE(p) << message(p);
  EXPECT_EQ(*p, (Point{7, std::nullopt, true}));
  EXPECT_EQ(*from_text<Point>(R"({"x":1,"label":null})"), (Point{1, std::nullopt, false}));
  EXPECT_EQ(*from_text<Point>(R"({"x":1,"label":"a"})"), (Point{1, "a", false}));
}

// In the array form, values fill fields by position in the order declared for Point.
TEST(JsonRecord, ArrayFormTakesValuesInDeclaredOrder) {
  EXPECT_EQ(*from_text<Point>(R"([1,"a"])"), (Point{1, "a", false}));
  EXPECT_EQ(*from_text<Point>("[1,null,true]"), (Point{1, std::nullopt, true}));
  // An optional value still has to be there; only a defaulted one may be left out.
  EXPECT_EQ(message(from_text<Point>("[1]")),
            "invalid length 1, expected struct Point with 3 elements at line 1 column 3");
  // The tail of an array, after a value the caller took.
  auto doc = parse(R"(["tag", 4, "b", false, 9])");
  // The same `p` is reused: the first call must fill it from items 1 to 3.
  Point p;
  auto items = doc->root().items();
  EXPECT_FALSE(decode_elements(items.subspan(1, 3), doc->root().end(), p, {}));
  EXPECT_EQ(p, (Point{4, "b", false}));
  // Four items are given for three fields. The error lands at column 24, where the surplus 9 ends,
  // not at the root end passed in.
  EXPECT_EQ(decode_elements(items.subspan(1), doc->root().end(), p, {})->to_string(),
            "trailing characters at line 1 column 24");
}

// `DecodeContext{false}` drops the position suffix and can change the wording, for example "3
// elements in sequence" instead of "struct Point with 3 elements". `Error::at` then adds a
// position chosen by the caller.
TEST(JsonRecord, WithoutPositionsTheCallerPlacesTheError) {
  auto doc = parse(R"([{"flag":true}, [1,null,false,0], {"l":5}, {"l":{"en":null,"id":null}},
                      {"l":{"id":null}}, {"l":[]}])");
  ASSERT_TRUE(doc);
  const DecodeContext none{false};
  auto items = doc->root().items();
  auto missing = decode<Point>(items[0], none);
  EXPECT_EQ(message(missing), "missing field `x`");
  EXPECT_EQ(std::move(missing).error().at(Pos{1, 40}).to_string(),
            "missing field `x` at line 1 column 40");
  EXPECT_EQ(message(decode<Point>(items[1], none)),
            "invalid length 4, expected 3 elements in sequence");
  EXPECT_EQ(message(decode<Probe>(items[2], none)),
            "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(message(decode<Probe>(items[3], none)),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(decode<Probe>(items[4], none)->l, models::Locale::Id);
  EXPECT_EQ(message(decode<Probe>(items[5], none)),
            "invalid type: sequence, expected string or map");
}

// Words match exactly and case-sensitively, so "Status" is unknown and "logs" gives index 2. An
// integer index, here 1, is accepted only with positions off, and only if it lies in [0, count).
// Otherwise an integer is a type error.
TEST(JsonRecord, VariantIdentifiers) {
  const std::string_view words[] = {"hello", "status", "logs"};
  auto doc = parse(R"(["logs", 1, 3, -1, true, "Status"])");
  ASSERT_TRUE(doc);
  auto items = doc->root().items();
  const DecodeContext set_aside{false};
  EXPECT_EQ(*decode_variant_identifier(items[0], words, {}), 2u);
  EXPECT_EQ(*decode_variant_identifier(items[1], words, set_aside), 1u);
  EXPECT_EQ(message(decode_variant_identifier(items[1], words, {})),
            "invalid type: integer `1`, expected variant identifier at line 1 column 10");
  EXPECT_EQ(message(decode_variant_identifier(items[2], words, set_aside)),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(message(decode_variant_identifier(items[3], words, set_aside)),
            "invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(message(decode_variant_identifier(items[4], words, set_aside)),
            "invalid type: boolean `true`, expected variant identifier");
  EXPECT_EQ(message(decode_variant_identifier(items[5], words, set_aside)),
            "unknown variant `Status`, expected one of `hello`, `status`, `logs`");
}

// Decoding and encoding go only through the hand-written `Codec` above, and each error column
// traces to the object's end or to the key or value at fault.
TEST(JsonRecord, TaggedValuesThroughACustomCodec) {
  auto square = from_text<Shape>(R"({"side":3,"kind":"square"})");
  ASSERT_TRUE(square) << message(square);
  EXPECT_EQ(std::get<testing::Square>(*square).side, 3u);
  EXPECT_EQ(to_text(*square), R"({"kind":"square","side":3})");
  EXPECT_EQ(message(from_text<Shape>(R"({"side":3})")),
            "missing field `kind` at line 1 column 10");
  EXPECT_EQ(message(from_text<Shape>(R"({"kind":"circle","kind":"circle"})")),
            "duplicate field `kind` at line 1 column 23");
  EXPECT_EQ(message(from_text<Shape>(R"({"kind":"circle","r":"x"})")),
            R"(invalid type: string "x", expected f64 at line 1 column 25)");
  EXPECT_EQ(message(from_text<Shape>(R"({"kind":"oval"})")),
            "unknown variant `oval`, expected `circle` or `square` at line 1 column 14");
}

// The raw object is written with keys "a" before "b", the order of the nlohmann object, not the
// parsed order. `to_value` yields an nlohmann value whose dump sorts every key by its bytes.
TEST(JsonRecord, EncodingFollowsDeclaredOrderAndAbsentRules) {
  Outer o{"n", {"error", "tunnel_lost"}, std::nullopt, std::nullopt, std::nullopt,
          nlohmann::json::parse(R"({"b":[1,2.5,null],"a":"x"})")};
  EXPECT_EQ(to_text(o),
            R"({"name":"n","state":"error","reason":"tunnel_lost","always_null":null,)"
            R"("raw":{"a":"x","b":[1,2.5,null]}})");
  o.inner.reason.reset();
  o.token = models::Secret("t0k");
  EXPECT_EQ(to_text(o, Layout::Compact, {Absent::Null}),
            R"({"name":"n","state":"error","always_null":null,"token":"t0k",)"
            R"("raw":{"a":"x","b":[1,2.5,null]}})");
  // As a generic value: keys sorted by their bytes.
  EXPECT_EQ(dump(to_value(o)),
            R"({"always_null":null,"name":"n","raw":{"a":"x","b":[1,2.5,null]},"state":"error",)"
            R"("token":"t0k"})");
}

// `state` is read from the same object as `name`. The missing-field error for it lands at column
// 12, the closing brace of `{"name":"n"}`.
TEST(JsonRecord, FlattenedFieldsReadFromTheSameObject) {
  auto o = from_text<Outer>(R"({"state":"up","name":"n","token":"s","raw":[1]})");
  ASSERT_TRUE(o) << message(o);
  EXPECT_EQ(o->inner.state, "up");
  EXPECT_EQ(o->token->expose(), "s");
  EXPECT_EQ(o->raw, nlohmann::json::parse("[1]"));
  EXPECT_EQ(message(from_text<Outer>(R"({"name":"n"})")),
            "missing field `state` at line 1 column 12");
}

// Decoding into nlohmann::json keeps unsigned, signed and float kinds, and the float 1.0 is dumped
// as "1.0". `from_value` decodes a record from such a value, and its errors carry no position.
TEST(JsonRecord, GenericValuesKeepNumberKinds) {
  auto v = from_text<nlohmann::json>(R"({"u":1,"i":-1,"f":1.0,"big":1e300,"s":"é","a":[]})");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_TRUE((*v)["i"].is_number_integer());
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_EQ(dump(*v), R"({"a":[],"big":1e300,"f":1.0,"i":-1,"s":"é","u":1})");
  auto p = from_value<Point>(nlohmann::json::parse(R"({"x":2,"label":"l"})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Point{2, "l", false}));
  EXPECT_EQ(message(from_value<Point>(nlohmann::json::object())), "missing field `x`");
}

}  // namespace
}  // namespace vr_core::json
