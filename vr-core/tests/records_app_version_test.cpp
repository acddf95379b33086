/*
 * Tests reading the app version answer and the API error body: required and optional fields, the
 * object and positional array forms, numeric ranges and unknown keys. read_error gives the error
 * text, which is empty when the input reads. The remaining tests check how these records print
 * through debug_form and json::to_value, and how lists of alternatives compare.
 */
#include "models/app_version.hpp"

#include "json/value.hpp"
#include "records_test_util.hpp"

#include <gtest/gtest.h>

namespace vr_core::models {
namespace {

using testing::read_error;
using testing::read_ok;

// Only the three required fields, so every other field has to take its default.
constexpr std::string_view kMinimal =
    R"({"platform":"linux","min_version":"0.1.0","latest_version":"0.2.0"})";

// Equality with a record naming only three fields shows that the rest read as absent or empty.
TEST(AppVersionAnswer, MinimalObjectTakesAbsentAndEmpty) {
  const auto v = read_ok<AppVersion>(kMinimal);
  EXPECT_EQ(
      v,
      (AppVersion{.platform = Platform::Linux, .min_version = "0.1.0", .latest_version = "0.2.0"}));
}

// size_bytes takes the full u64 range, up to 2^64 − 1. released_at is any text and is not parsed
// as a date. An alternative without sha256 compares equal to one built with an empty {} for it.
TEST(AppVersionAnswer, FullObject) {
  const auto v = read_ok<AppVersion>(
      R"({"platform":"linux","min_version":"0.1.0","latest_version":"0.2.0",)"
      R"("download_url":"https://dl.example.com/a.deb","sha256":"ab","size_bytes":18446744073709551615,)"
      R"("released_at":"yesterday","alt_downloads":[{"label":"rpm","url":"https://dl.example.com/a.rpm","size_bytes":5}]})");
  EXPECT_EQ(v.download_url, "https://dl.example.com/a.deb");
  EXPECT_EQ(v.size_bytes, 18446744073709551615u);
  EXPECT_EQ(v.released_at, "yesterday");
  ASSERT_EQ(v.alt_downloads.size(), 1u);
  EXPECT_EQ(v.alt_downloads[0], (AltDownload{"rpm", "https://dl.example.com/a.rpm", {}, 5}));
}

TEST(AppVersionAnswer, ReadErrorsAsTable) {
  struct Case {
    const char* name;
    std::string error;
    std::string want;  // "" reads
  };
  // Shared openings that each case completes with one field and the closing brace.
  const std::string head = R"({"platform":"linux","min_version":"0.1.0","latest_version":"0.2.0",)";
  const std::string error_head =
      R"({"error":"device_limit","message_id":"Batas","message_en":"Limit",)";
  // A null alt_downloads is refused even though leaving it out is allowed. max_devices reads as
  // u32, so 4294967295 is the largest accepted. The error body's status takes the same four
  // variants as a service. Length errors name the full element count, 8 or 4, even where fewer
  // would read.
  const Case cases[] = {
      {"no latest_version", read_error<AppVersion>(R"({"platform":"linux","min_version":"0.1.0"})"),
       "missing field `latest_version`"},
      {"alt_downloads null", read_error<AppVersion>(head + R"("alt_downloads":null})"),
       "invalid type: null, expected a sequence"},
      {"min_version null",
       read_error<AppVersion>(
           R"({"platform":"linux","min_version":null,"latest_version":"0.2.0"})"),
       "invalid type: null, expected a string"},
      {"unknown keys",
       read_error<AppVersion>(
           head + R"("x":{"y":[1,null]},"alt_downloads":[{"label":"a","url":"u","z":[]}]})"),
       ""},
      {"alternative without url",
       read_error<AppVersion>(head + R"("alt_downloads":[{"label":"a"}]})"), "missing field `url`"},
      {"negative size", read_error<AppVersion>(head + R"("size_bytes":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {"key twice", read_error<AppVersion>(head + R"("sha256":"a","sha256":"b"})"),
       "duplicate field `sha256`"},
      {"unknown platform",
       read_error<AppVersion>(R"({"platform":"beos","min_version":"0","latest_version":"0"})"),
       "unknown variant `beos`, expected one of `ios`, `ipados`, `macos`, `android`, `windows`, "
       "`linux`"},
      {"body a string", read_error<AppVersion>(R"("x")"),
       R"(invalid type: string "x", expected struct AppVersion)"},
      {"text after the body", read_error<AppVersion>(std::string(kMinimal) + " 1"),
       "trailing characters"},
      // The array form: values up to the last one without a default must be given.
      {"array of four", read_error<AppVersion>(R"(["linux","0.1","0.2",null])"), ""},
      {"array of three", read_error<AppVersion>(R"(["linux","0.1","0.2"])"),
       "invalid length 3, expected struct AppVersion with 8 elements"},
      {"array of eight",
       read_error<AppVersion>(R"(["linux","0.1","0.2","u","s",1,"r",[["a","u"]]])"), ""},
      {"array of nine", read_error<AppVersion>(R"(["linux","0.1","0.2","u","s",1,"r",[],1])"),
       "trailing characters"},
      {"alternative array of two", read_error<AltDownload>(R"(["a","u"])"), ""},
      {"alternative array of one", read_error<AltDownload>(R"(["a"])"),
       "invalid length 1, expected struct AltDownload with 4 elements"},
      {"alternative as a number", read_error<AltDownload>("1"),
       "invalid type: integer `1`, expected struct AltDownload"},
      {"error body minimal", read_error<ApiErrorBody>(error_head + R"("status":null})"), ""},
      {"error body without message_en",
       read_error<ApiErrorBody>(R"({"error":"device_limit","message_id":"Batas"})"),
       "missing field `message_en`"},
      {"error body with an unknown status",
       read_error<ApiErrorBody>(error_head + R"("status":"expired"})"),
       "unknown variant `expired`, expected one of `pending`, `active`, `suspended`, `terminated`"},
      {"error body with negative max_devices",
       read_error<ApiErrorBody>(error_head + R"("max_devices":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {"error body with max_devices beyond 32 bits",
       read_error<ApiErrorBody>(error_head + R"("max_devices":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"error body with the largest max_devices",
       read_error<ApiErrorBody>(error_head + R"("max_devices":4294967295})"), ""},
      {"error body unknown keys", read_error<ApiErrorBody>(error_head + R"("trace":[{"a":1}]})"),
       ""},
      {"error body array of three", read_error<ApiErrorBody>(R"(["e","i","n"])"), ""},
      {"error body array of two", read_error<ApiErrorBody>(R"(["e","i"])"),
       "invalid length 2, expected struct ApiErrorBody with 8 elements"},
      {"error body as null", read_error<ApiErrorBody>("null"),
       "invalid type: null, expected struct ApiErrorBody"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.want) << c.name;
}

// debug_form lists every field in declaration order, absent ones as None and present ones as
// Some(...), with strings quoted and escaped and enum variants by their type's name, such as
// Suspended.
TEST(ApiErrorBodies, DebugFormListsEveryField) {
  const auto body = read_ok<ApiErrorBody>(
      R"({"error":"payment_required","message_id":"Bayar \"dulu\"","message_en":"Pay","pay_url":"https://pay.example.com",)"
      R"("status":"suspended","service_id":-4,"max_devices":3})");
  EXPECT_EQ(
      debug_form(body),
      R"(ApiErrorBody { error: "payment_required", message_id: "Bayar \"dulu\"", message_en: "Pay", )"
      R"(field: None, pay_url: Some("https://pay.example.com"), status: Some(Suspended), )"
      R"(service_id: Some(-4), max_devices: Some(3) })");
}

// Absent optionals dump as null among keys sorted by bytes; lists of alternatives compare in
// order, so the same two elements swapped are unequal.
TEST(AltDownloadValues, SortedKeysNullsAndOrderedEquality) {
  const AltDownload bare{"rpm", "https://dl.example.com/a.rpm", {}, {}};
  EXPECT_EQ(
      json::dump(json::to_value(bare)),
      R"({"label":"rpm","sha256":null,"size_bytes":null,"url":"https://dl.example.com/a.rpm"})");
  const AltDownload full{"deb", "u", "ff", 10};
  EXPECT_EQ(json::dump(json::to_value(std::vector<AltDownload>{full})),
            R"([{"label":"deb","sha256":"ff","size_bytes":10,"url":"u"}])");
  EXPECT_NE((std::vector<AltDownload>{bare, full}), (std::vector<AltDownload>{full, bare}));
  EXPECT_EQ((std::vector<AltDownload>{bare, full}), (std::vector<AltDownload>{bare, full}));
}

}  // namespace
}  // namespace vr_core::models
