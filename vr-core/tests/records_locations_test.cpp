/*
 * Checks how the locations answer is read, a list of locations each holding its servers, from text
 * and from an already parsed value, and how it is written back. Text reads use the shared
 * read_error and read_ok helpers, where an empty message means success. locations_from_value reads
 * the cache's parsed list, and its errors carry no text position. The value tests check sorted-key
 * output, a round trip through to_value and locations_from_value, and that equality compares
 * servers in order and field by field.
 */
#include "models/locations.hpp"

#include "json/value.hpp"
#include "records_test_util.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vr_core::models {
namespace {

using testing::read_error;
using testing::read_ok;

// A server with all five required keys, in the same order as the array-form rows (id, host, ip,
// label, online).
constexpr std::string_view kLocationServer =
    R"({"id":7,"host":"sg1.example.net","ip":"203.0.113.7","label":"SG 1","online":true})";

// A full location around the given servers text; `extra` is spliced in just before the servers key
// and must end with a comma, so passing a city key produces a repeated key after the first city.
std::string location_with(std::string_view servers, std::string_view extra = "") {
  return std::string(R"({"id":"sg-sin","country_code":"SG","city":"Singapore",)") +
         R"("name_id":"Singapura","name_en":"Singapore","country_name_id":"Singapura",)" +
         R"("country_name_en":"Singapore","recommended":true,"online":true,)" + std::string(extra) +
         R"("servers":)" + std::string(servers) + "}";
}

// Wraps one location's text as the only entry of the locations list.
std::string answer_with(const std::string& location) {
  return R"({"locations":[)" + location + "]}";
}

// Rows cover missing and duplicate keys, the i64 range of ids, strict types (no float, text or
// integer in place of a boolean or an id), unknown keys of any type at every level, and the array
// form. Example: the missing-key row has only servers, city and id, and the error names
// country_code, the first missing key in declared order rather than text order. A surplus value in
// a top-level server array is reported as trailing characters, and an empty array fails Locations'
// one-element length.
TEST(LocationsAnswer, ReadErrorsAsTable) {
  struct Case {
    const char* name;
    std::string error;
    std::string want;  // "" reads
  };
  const Case cases[] = {
      {"empty server list", read_error<Location>(location_with("[]")), ""},
      {"no servers key",
       read_error<Location>(
           R"({"id":"a","country_code":"SG","city":"c","name_id":"n","name_en":"n","country_name_id":"c","country_name_en":"c","recommended":false,"online":false})"),
       "missing field `servers`"},
      {"first missing key in declared order",
       read_error<Location>(R"({"servers":[],"city":"c","id":"a"})"),
       "missing field `country_code`"},
      {"servers null", read_error<Location>(location_with("null")),
       "invalid type: null, expected a sequence"},
      {"largest id",
       read_error<Server>(
           R"({"id":9223372036854775807,"host":"h","ip":"i","label":"l","online":true})"),
       ""},
      {"id beyond i64",
       read_error<Server>(
           R"({"id":9223372036854775808,"host":"h","ip":"i","label":"l","online":true})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"negative id",
       read_error<Server>(R"({"id":-5,"host":"h","ip":"i","label":"l","online":true})"), ""},
      {"id as a float",
       read_error<Server>(R"({"id":7.0,"host":"h","ip":"i","label":"l","online":true})"),
       "invalid type: floating point `7.0`, expected i64"},
      {"id as text",
       read_error<Server>(R"({"id":"7","host":"h","ip":"i","label":"l","online":true})"),
       R"(invalid type: string "7", expected i64)"},
      {"one server without a label spoils the answer",
       read_error<Locations>(
           answer_with(location_with(std::string("[") + std::string(kLocationServer) +
                                     R"(,{"id":8,"host":"h","ip":"i","online":true}])"))),
       "missing field `label`"},
      {"unknown keys of any type",
       read_error<Locations>(
           R"({"x":[{"y":null}],"locations":[)" +
           location_with(
               R"([{"z":{},"id":1,"host":"h","ip":"i","label":"l","online":false,"w":[1,2]}])",
               R"("extra":{"a":[true]},)") +
           R"(],"v":1.5})"),
       ""},
      {"recommended as 1",
       read_error<Location>(
           R"({"id":"a","country_code":"SG","city":"c","name_id":"n","name_en":"n","country_name_id":"c","country_name_en":"c","recommended":1,"online":false,"servers":[]})"),
       "invalid type: integer `1`, expected a boolean"},
      {"server as an array", read_error<Server>(R"([7,"h","i","l",true])"), ""},
      {"server short array", read_error<Server>(R"([7,"h","i","l"])"),
       "invalid length 4, expected struct Server with 5 elements"},
      {"server long array", read_error<Server>(R"([7,"h","i","l",true,1])"), "trailing characters"},
      {"location short array", read_error<Location>(R"(["a","SG"])"),
       "invalid length 2, expected struct Location with 10 elements"},
      {"locations empty array", read_error<Locations>("[]"),
       "invalid length 0, expected struct Locations with 1 element"},
      {"locations as a string", read_error<Locations>(R"("x")"),
       R"(invalid type: string "x", expected struct Locations)"},
      {"server as a number", read_error<Server>("5"),
       "invalid type: integer `5`, expected struct Server"},
      {"repeated key in the answer",
       read_error<Locations>(answer_with(location_with("[]", R"("city":"x",)"))),
       "duplicate field `city`"},
      {"text after the answer", read_error<Locations>(R"({"locations":[]} x)"),
       "trailing characters"},
      {"blanks after the answer", read_error<Locations>("{\"locations\":[]}\r\n"), ""},
  };
  // Each row is compared separately and labelled, so one failure does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(c.error, c.want) << c.name;
}

TEST(LocationsAnswer, ErrorsCarryTheirPosition) {
  auto r = json::from_text<Locations>("{\"locations\":[]}\n x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "trailing characters at line 2 column 2");
}

// The cache file is first parsed as a generic value, so that parser has already resolved duplicate
// keys and the later one wins, as the final check on city Old shows. locations_from_value then
// applies the record's types and required keys.
TEST(LocationsCache, ReadFromAValue) {
  struct Case {
    const char* name;
    std::string file;  // the cache's list, parsed the way the file is
    std::string want;  // "" reads
  };
  const Case cases[] = {
      // The file's reader already let the later key win.
      {"repeated key: the later value", "[" + location_with("[]", R"("city":"Old",)") + "]", ""},
      {"missing key", R"([{"id":"a"}])", "missing field `country_code`"},
      {"wrong type",
       "[" + location_with(R"([{"id":"7","host":"h","ip":"i","label":"l","online":true}])") + "]",
       R"(invalid type: string "7", expected i64)"},
      {"null list", "null", "invalid type: null, expected a sequence"},
      {"unknown keys", "[" + location_with("[]", R"("new":{"k":[1]},)") + "]", ""},
  };
  for (const auto& c : cases) {
    // ASSERT stops the whole test if a row's text cannot be parsed as a generic value at all.
    auto value = json::from_text<nlohmann::json>(c.file);
    ASSERT_TRUE(value) << c.name;
    auto r = locations_from_value(*value);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.want) << c.name;
    // A value read has no source text, so its errors must carry no position.
    if (!r) {
      EXPECT_FALSE(r.error().pos()) << c.name << ": a value has no text positions";
    }
  }
  auto value = json::from_text<nlohmann::json>("[" + location_with("[]", R"("city":"Old",)") + "]");
  auto list = locations_from_value(*value);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0).city, "Old");
}

// Writing sorts keys at every level, including inside each server, and reading that value back
// through locations_from_value gives an equal location.
TEST(LocationValues, SortedKeysAndARoundTrip) {
  const auto location =
      read_ok<Location>(location_with(std::string("[") + std::string(kLocationServer) + "]"));
  const std::string text = json::dump(json::to_value(location));
  EXPECT_EQ(
      text,
      R"({"city":"Singapore","country_code":"SG","country_name_en":"Singapore",)"
      R"("country_name_id":"Singapura","id":"sg-sin","name_en":"Singapore","name_id":"Singapura",)"
      R"("online":true,"recommended":true,"servers":[{"host":"sg1.example.net","id":7,)"
      R"("ip":"203.0.113.7","label":"SG 1","online":true}]})");
  EXPECT_EQ(json::dump(json::to_value(std::optional<Location>())), "null");

  auto back = locations_from_value(json::to_value(std::vector<Location>{location}));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->at(0), location);
}

// Equality covers the server list in order and every field of each server: swapping two servers or
// clearing one online flag makes the locations differ.
TEST(LocationValues, Equality) {
  const Server a{1, "a", "1.1.1.1", "A", true};
  const Server b{2, "b", "2.2.2.2", "B", true};
  Location one{.id = "x", .servers = {a, b}};
  Location other = one;
  EXPECT_EQ(one, other);
  other.servers = {b, a};
  EXPECT_NE(one, other);
  other.servers = {a, b};
  other.servers[1].online = false;
  EXPECT_NE(one, other);
}

}  // namespace
}  // namespace vr_core::models
