/*
 * Tests the untyped reader `parse` and the typed `from_text<T>` for how they report errors and
 * what they keep. Error messages must match exactly, including where each error is placed.
 * Containers may nest 127 deep. Numbers keep an unsigned, signed or floating kind. Escapes decode
 * to UTF-8. Nodes carry line and column positions, and duplicate keys are kept. A parsed Document
 * owns its text and keeps node addresses across a move. `read_error` turns the three entry points
 * into one string, so that a single table can hold every failure case.
 */
#include "json/reader.hpp"

#include "json_test_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vr_core::json {
namespace {

using testing::Point;
using testing::Probe;

// Picks the entry point `read_error` uses: `parse` for an untyped tree, or `from_text` for the
// shared Point or Probe test records.
enum class As { Value, Point, Probe };

// One table row: the input text, the route used to read it, and the exact expected message. The
// message includes the " at line L column C" suffix; a successful read gives "ok".
struct Case {
  std::string input;
  As as;
  std::string message;
};

// Every success collapses to "ok" and every failure to its full text, so each row compares with a
// single string equality. The final "?" is reached only if `as` holds a value outside the three
// enumerators.
std::string read_error(const std::string& input, As as) {
  switch (as) {
    case As::Value: {
      auto r = parse(input);
      return r ? "ok" : r.error().to_string();
    }
    case As::Point: {
      auto r = from_text<Point>(input);
      return r ? "ok" : r.error().to_string();
    }
    case As::Probe: {
      auto r = from_text<Probe>(input);
      return r ? "ok" : r.error().to_string();
    }
  }
  return "?";
}

// Every message form with its exact position: for syntax errors the byte where reading stopped,
// for type errors the end of the offending value (the start of an array or object).
const Case kCases[] = {
    {"", As::Value, "EOF while parsing a value at line 1 column 0"},
    {"  \n ", As::Value, "EOF while parsing a value at line 2 column 1"},
    {"[", As::Value, "EOF while parsing a list at line 1 column 1"},
    {"[1, 2", As::Value, "EOF while parsing a list at line 1 column 5"},
    {"{", As::Value, "EOF while parsing an object at line 1 column 1"},
    {R"({"a")", As::Value, "EOF while parsing an object at line 1 column 4"},
    {R"({"a":1,)", As::Value, "EOF while parsing a value at line 1 column 7"},
    {R"({"a":)", As::Value, "EOF while parsing a value at line 1 column 5"},
    {R"("abc)", As::Value, "EOF while parsing a string at line 1 column 4"},
    {R"("ab\)", As::Value, "EOF while parsing a string at line 1 column 4"},
    {R"({"a" 1})", As::Value, "expected `:` at line 1 column 6"},
    {"[1 2]", As::Value, "expected `,` or `]` at line 1 column 4"},
    {"[1}", As::Value, "expected `,` or `]` at line 1 column 3"},
    {R"({"a":1 "b":2})", As::Value, "expected `,` or `}` at line 1 column 8"},
    {"nul", As::Value, "EOF while parsing a value at line 1 column 3"},
    {"nulx", As::Value, "expected ident at line 1 column 4"},
    {"[tru]", As::Value, "expected ident at line 1 column 5"},
    {"x", As::Value, "expected value at line 1 column 1"},
    {"[,1]", As::Value, "expected value at line 1 column 2"},
    {R"("\x")", As::Value, "invalid escape at line 1 column 3"},
    {R"("\u12x4")", As::Value, "invalid escape at line 1 column 7"},
    {R"("\u12)", As::Value, "EOF while parsing a string at line 1 column 5"},
    {"01", As::Value, "invalid number at line 1 column 2"},
    {"-", As::Value, "EOF while parsing a value at line 1 column 1"},
    {"-x", As::Value, "invalid number at line 1 column 2"},
    {"1.", As::Value, "EOF while parsing a value at line 1 column 2"},
    {"1.x", As::Value, "invalid number at line 1 column 3"},
    {"1e", As::Value, "EOF while parsing a value at line 1 column 2"},
    {"1e+", As::Value, "EOF while parsing a value at line 1 column 3"},
    {"1ex", As::Value, "invalid number at line 1 column 3"},
    {"[1e400]", As::Value, "number out of range at line 1 column 6"},
    {"-1.5e309", As::Value, "number out of range at line 1 column 8"},
    {"1e99999999999", As::Value, "number out of range at line 1 column 12"},
    {"1.8e308", As::Value, "number out of range at line 1 column 7"},
    {"0.000001e315", As::Value, "number out of range at line 1 column 12"},
    {"1" + std::string(400, '0'), As::Value, "number out of range at line 1 column 401"},
    {"\"\xff\"", As::Value, "invalid unicode code point at line 1 column 3"},
    {"\"a\xed\xa0\x80\"", As::Value, "invalid unicode code point at line 1 column 6"},
    {"\"\xc0\xaf\"", As::Value, "invalid unicode code point at line 1 column 4"},
    {"\"\xf4\x90\x80\x80\"", As::Value, "invalid unicode code point at line 1 column 6"},
    {"\"\xe2\x82\"", As::Value, "invalid unicode code point at line 1 column 4"},
    {"\"a\tb\"", As::Value,
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"a\nb\"", As::Value,
     "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"{1:2}", As::Value, "key must be a string at line 1 column 2"},
    {R"({"a":1,2:3})", As::Value, "key must be a string at line 1 column 8"},
    {R"("\udc00")", As::Value, "lone leading surrogate in hex escape at line 1 column 7"},
    {R"("\ud800\u0041")", As::Value, "lone leading surrogate in hex escape at line 1 column 13"},
    {R"("\ud800")", As::Value, "unexpected end of hex escape at line 1 column 8"},
    {R"("\ud800\n")", As::Value, "unexpected end of hex escape at line 1 column 9"},
    {"[1,]", As::Value, "trailing comma at line 1 column 4"},
    {R"({"a":1 , })", As::Value, "trailing comma at line 1 column 10"},
    {"1 2", As::Value, "trailing characters at line 1 column 3"},
    {"{}\r\n\t}", As::Value, "trailing characters at line 2 column 2"},
    {R"({"id":1}{"id":2})", As::Value, "trailing characters at line 1 column 9"},
    {"[\n  1,\n  x]", As::Value, "expected value at line 3 column 3"},
    {std::string(128, '['), As::Value, "recursion limit exceeded at line 1 column 128"},
    {[] {
       // Builds 128 nested `{"a":` openers of 5 bytes each. The 128th `{` is byte 127*5 = 635
       // counting from zero, so column 636 once columns count the bytes read on the line. The
       // arrays row above follows the same rule, failing at column 128 on the 128th `[`.
       std::string s;
       for (int i = 0; i < 128; ++i) s += R"({"a":)";
       return s;
     }(),
     As::Value, "recursion limit exceeded at line 1 column 636"},
    // Types and values.
    {R"({"u":"a\"b\\c\n\u0001é"})", As::Probe,
     R"(invalid type: string "a\"b\\c\n\u{1}é", expected u64 at line 1 column 24)"},
    {R"({"u":[1]})", As::Probe, "invalid type: sequence, expected u64 at line 1 column 5"},
    {R"({"u": {}})", As::Probe, "invalid type: map, expected u64 at line 1 column 6"},
    {R"({"u":null})", As::Probe, "invalid type: null, expected u64 at line 1 column 9"},
    {R"({"u":true})", As::Probe, "invalid type: boolean `true`, expected u64 at line 1 column 9"},
    {R"({"u":-1})", As::Probe, "invalid value: integer `-1`, expected u64 at line 1 column 7"},
    {R"({"u":1.0})", As::Probe,
     "invalid type: floating point `1.0`, expected u64 at line 1 column 8"},
    {R"({"u":1e16})", As::Probe,
     "invalid type: floating point `1e16`, expected u64 at line 1 column 9"},
    {R"({"u":18446744073709551616})", As::Probe,
     "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 25"},
    {R"({"i":9223372036854775808})", As::Probe,
     "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
    {R"({"i":-9223372036854775809})", As::Probe,
     "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 25"},
    {R"({"i":"1"})", As::Probe, R"(invalid type: string "1", expected i64 at line 1 column 8)"},
    {R"({"b":300})", As::Probe, "invalid value: integer `300`, expected u8 at line 1 column 8"},
    {R"({"b":-1})", As::Probe, "invalid value: integer `-1`, expected u8 at line 1 column 7"},
    {R"({"n":-5})", As::Probe, "invalid value: integer `-5`, expected usize at line 1 column 7"},
    {R"({"f":"x"})", As::Probe, R"(invalid type: string "x", expected f64 at line 1 column 8)"},
    {R"({"s":5})", As::Probe, "invalid type: integer `5`, expected a string at line 1 column 6"},
    {R"({"o":0})", As::Probe, "invalid type: integer `0`, expected a boolean at line 1 column 6"},
    {R"({"v":{"a":1}})", As::Probe, "invalid type: map, expected a sequence at line 1 column 5"},
    {R"({"v":[1,70000]})", As::Probe,
     "invalid value: integer `70000`, expected u16 at line 1 column 13"},
    {R"({"pt":"p"})", As::Probe,
     R"(invalid type: string "p", expected struct Point at line 1 column 9)"},
    {R"({"pt":{"x":1,"x":2}})", As::Probe, "duplicate field `x` at line 1 column 16"},
    {R"({"pt":{"flag":true}})", As::Probe, "missing field `x` at line 1 column 19"},
    {R"({"u":1,"u":1})", As::Probe, "duplicate field `u` at line 1 column 10"},
    // Word enums: the string form, the {"word": null} form, anything else.
    {R"({"l":"de"})", As::Probe,
     "unknown variant `de`, expected `id` or `en` at line 1 column 9"},
    {R"({"p":"WireGuard"})", As::Probe,
     "unknown variant `WireGuard`, expected one of `wireguard`, `ikev2`, `openvpn` at line 1 "
     "column 16"},
    {R"({"p":""})", As::Probe,
     "unknown variant ``, expected one of `wireguard`, `ikev2`, `openvpn` at line 1 column 7"},
    {R"({"l":{"de":null}})", As::Probe,
     "unknown variant `de`, expected `id` or `en` at line 1 column 10"},
    {R"({"l":{"en":null,"id":null}})", As::Probe, "expected value at line 1 column 15"},
    {R"({"l":{"en":1}})", As::Probe,
     "invalid type: integer `1`, expected unit at line 1 column 12"},
    {R"({"l":{}})", As::Probe, "expected value at line 1 column 7"},
    {R"({"l":5})", As::Probe, "expected value at line 1 column 6"},
    {R"({"l":null})", As::Probe, "expected value at line 1 column 6"},
    // Records: missing keys at the closing brace, the array form.
    {"{\n}", As::Point, "missing field `x` at line 2 column 1"},
    {"5", As::Point, "invalid type: integer `5`, expected struct Point at line 1 column 1"},
    {"[1]", As::Point, "invalid length 1, expected struct Point with 3 elements at line 1 column 3"},
    {"[]", As::Point, "invalid length 0, expected struct Point with 3 elements at line 1 column 2"},
    {"[1, null, true, 4]", As::Point, "trailing characters at line 1 column 17"},
    {R"(["1"])", As::Point, R"(invalid type: string "1", expected u32 at line 1 column 4)"},
};

// Each row runs on its own; the streamed input names the failing row, since rows have no names of
// their own.
TEST(JsonReader, MessageTable) {
  for (const Case& c : kCases) {
    EXPECT_EQ(read_error(c.input, c.as), c.message) << "input: " << c.input;
  }
}

// This is the passing side of the two recursion-limit rows: 127 levels of arrays and 127 levels of
// objects parse, while 128 fail. The object chain ends in the value 1 and then 127 closing braces.
TEST(JsonReader, DepthLimitIs127) {
  const std::string arrays = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(arrays));
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += R"({"a":)";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(parse(objects));
  // Depth is restored after each container closes.
  const std::string inner = std::string(126, '[') + std::string(126, ']');
  // Each sibling sits 1 + 126 = 127 deep. If closing a container did not lower the depth, the
  // second sibling would count past the limit and fail.
  EXPECT_TRUE(parse("[" + inner + "," + inner + "]"));
}

// A plain integer that fits u64 stays U64, and a negative one that fits i64 stays I64. Anything
// with a fraction or exponent, any integer out of range, and "-0" become F64. Values too small for
// a double round to zero without error, whereas the too-large rows in the message table fail.
TEST(JsonReader, NumbersKeepTheirKind) {
  struct Row {
    const char* text;
    Kind kind;
    double value;
  };
  // `2.4e-324` is below half the smallest subnormal (4.9e-324) and reads as 0.
  // `1.7976931348623158e308` still rounds to the largest double, while `1.8e308` in the table is
  // out of range. `0e99999999999` is 0 because a zero mantissa never overflows, unlike
  // `1e99999999999`.
  const Row rows[] = {
      {"0", Kind::U64, 0},
      {"18446744073709551615", Kind::U64, 18446744073709551615.0},
      {"18446744073709551616", Kind::F64, 18446744073709551616.0},
      {"-1", Kind::I64, -1},
      {"-9223372036854775808", Kind::I64, -9223372036854775808.0},
      {"-9223372036854775809", Kind::F64, -9223372036854775809.0},
      {"-0", Kind::F64, -0.0},
      {"1.0", Kind::F64, 1},
      {"0.1", Kind::F64, 0.1},
      {"2.5E+3", Kind::F64, 2500},
      {"1e-400", Kind::F64, 0},
      {"-0.0001e-400", Kind::F64, -0.0},
      {"2.4e-324", Kind::F64, 0},
      {"1.7976931348623158e308", Kind::F64, 1.7976931348623157e308},
      {"0e99999999999", Kind::F64, 0},
      {"4.9e-324", Kind::F64, 4.9e-324},
      {"1.7976931348623157e308", Kind::F64, 1.7976931348623157e308},
  };
  // `EXPECT_EQ` on doubles treats -0.0 and 0.0 as equal, so the sign of "-0" is checked separately
  // at the end.
  for (const Row& r : rows) {
    auto doc = parse(r.text);
    ASSERT_TRUE(doc) << r.text << ": " << doc.error().to_string();
    EXPECT_EQ(doc->root().kind(), r.kind) << r.text;
    EXPECT_EQ(doc->root().to_double(), r.value) << r.text;
  }
  // Checked through the integer accessors because 18446744073709551615 has no exact double. Its
  // row above compares against 2^64 after rounding, so that row cannot tell it apart from the F64
  // case.
  EXPECT_EQ(parse("18446744073709551615")->root().as_u64(), 18446744073709551615u);
  EXPECT_EQ(parse("-9223372036854775808")->root().as_i64(), INT64_MIN);
  EXPECT_TRUE(std::signbit(parse("-0")->root().as_f64()));
}

TEST(JsonReader, StringsDecodeEscapesAndKeepUtf8) {
  auto doc = parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00", "é€😀", ""])");
  ASSERT_TRUE(doc) << doc.error().to_string();
  auto items = doc->root().items();
  EXPECT_EQ(items[0].as_string(), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(items[1].as_string(), "é€😀");
  EXPECT_EQ(items[2].as_string(), "é€😀");
  EXPECT_EQ(items[3].as_string(), "");
  // A NUL written as an escape is text like any other.
  EXPECT_EQ(parse(R"("a\u0000b")")->root().as_string(), std::string_view("a\0b", 3));
}

TEST(JsonReader, PositionsAndMembers) {
  auto doc = parse("{\"a\": [1, \"x\"],\n \"a\": {}, \"b\":null }");
  ASSERT_TRUE(doc);
  const Node& root = doc->root();
  ASSERT_EQ(root.members().size(), 3u);  // duplicates are kept, in text order
  const Member& first = root.members()[0];
  EXPECT_EQ(first.key, "a");
  EXPECT_EQ(first.key_end, (Pos{1, 4}));
  EXPECT_EQ(first.value.begin(), (Pos{1, 6}));
  EXPECT_EQ(first.value.end(), (Pos{1, 14}));
  EXPECT_EQ(first.value.items()[1].end(), (Pos{1, 13}));
  EXPECT_EQ(root.members()[1].key_end, (Pos{2, 4}));
  EXPECT_EQ(root.end(), (Pos{2, 20}));
  // With duplicate keys, `find` returns the first member's value; it returns null when no key
  // matches.
  EXPECT_EQ(root.find("a"), &first.value);
  EXPECT_EQ(root.find("c"), nullptr);
  EXPECT_TRUE(root.find("b")->is_null());
}

// The text is overwritten and destroyed before anything is read, so keys and strings must be held
// by the Document itself. The root's address is compared across the move, so references taken
// before a move stay valid.
TEST(JsonReader, DocumentOutlivesItsText) {
  // Starts as a failure value so the Result can be declared outside the scope that owns the text.
  Result<Document> doc = Error();
  {
    std::string text = R"({"key":"value"})";
    doc = parse(text);
    // Overwriting before the string goes out of scope makes any view still pointing into the text
    // read "x" bytes instead of the expected words.
    text.assign(text.size(), 'x');
  }
  ASSERT_TRUE(doc);
  const Node& root = doc->root();
  Document moved = std::move(*doc);
  EXPECT_EQ(&moved.root(), &root);
  EXPECT_EQ(moved.root().members()[0].key, "key");
  EXPECT_EQ(moved.root().members()[0].value.as_string(), "value");
}

}  // namespace
}  // namespace vr_core::json
