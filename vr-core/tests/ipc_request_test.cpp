/*
 * Feeds request lines to Envelope::deserialize and checks the results: lines that read must give
 * the expected Envelope, and lines that fail must give an exact error text with line and column.
 * The helpers env, patch, full_patch and clearing_patch build the expected values. Further tests
 * cover the nesting limit, that each command's index and word read alike, and the is<> check.
 */
#include "ipc/request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vr_core::ipc {
namespace {

using models::Locale;
using settings::SpecificServer;

struct ReadCase {
  const char* name;
  std::string line;
  // Holds both the id and the command with its arguments, compared whole.
  Envelope expected;
};

class RequestLinesThatRead : public testing::TestWithParam<ReadCase> {};

TEST_P(RequestLinesThatRead, GiveTheEnvelope) {
  // On failure the error text is printed to show why the line was refused.
  auto envelope = Envelope::deserialize(GetParam().line);
  ASSERT_TRUE(envelope) << envelope.error().to_string();
  // Equality takes in the id and the full command, arguments included.
  EXPECT_EQ(*envelope, GetParam().expected);
}

// Wraps one command and its id the way a read line is expected to.
Envelope env(std::uint64_t id, Request::Command command) {
  return Envelope{id, Request{std::move(command)}};
}

// Every patch case uses id 1 and the set_settings command.
Envelope patch(SettingsPatch p) { return env(1, Request::SetSettings{std::move(p)}); }

// Every field set, matching both the object and the array form of FullPatch.
SettingsPatch full_patch() {
  SettingsPatch p;
  // An engaged outer optional holding a value: set the locale.
  p.locale = std::optional<Locale>(Locale::En);
  p.connect_on_start = true;
  p.favorites = std::vector<std::string>{"sg-1", "id-2"};
  p.specific_server = std::optional<SpecificServer>(SpecificServer{"sg-1", 42});
  p.notify_updates = false;
  return p;
}

// locale and specific_server get an engaged outer optional holding an empty one, which is what a
// JSON null gives them: clear the value. The other fields stay disengaged, as when absent, because
// a null for them reads the same as leaving them out.
SettingsPatch clearing_patch() {
  SettingsPatch p;
  p.locale = std::optional<Locale>();
  p.specific_server = std::optional<SpecificServer>();
  return p;
}

// cmd may be a word or an index from 0 to 16, keys may come in any order with white space around
// the object, and unknown keys are ignored even when repeated. id takes the whole u64 range and
// service_id the whole i64 range, and a null or missing optional argument gives the default. A
// patch may be an object or an array read by position as locale, connect_on_start, favorites,
// specific_server, notify_updates. A shorter array leaves the rest unset, so four nulls clear only
// locale and specific_server.
INSTANTIATE_TEST_SUITE_P(
    Ipc, RequestLinesThatRead,
    testing::Values(
        ReadCase{"Status", R"({"id":1,"cmd":"status"})", env(1, Request::Status{})},
        ReadCase{"MemberOrderFree", R"({"cmd":"status","id":1})", env(1, Request::Status{})},
        ReadCase{"ExtraKeysIgnored", R"({"id":1,"cmd":"status","refresh":true,"refresh":1})",
                 env(1, Request::Status{})},
        ReadCase{"ByIndex", R"({"id":1,"cmd":8,"refresh":false})",
                 env(1, Request::Locations{false})},
        ReadCase{"LastIndex", R"({"id":3,"cmd":16})", env(3, Request::UpdateDownload{})},
        ReadCase{"LargestId", R"({"id":18446744073709551615,"cmd":"subscribe"})",
                 env(18446744073709551615u, Request::Subscribe{})},
        ReadCase{"WhiteSpaceAround", " \t{ \"id\" : 0 , \"cmd\" : \"logout\" }\r\n ",
                 env(0, Request::Logout{})},
        ReadCase{"Hello", R"({"id":2,"cmd":"hello","client":"tray","version":"1.2"})",
                 env(2, Request::Hello{"tray", "1.2"})},
        ReadCase{"RequestCode", R"({"id":2,"cmd":"request_code","email":"a@b.c","locale":"id"})",
                 env(2, Request::RequestCode{"a@b.c", Locale::Id})},
        ReadCase{"RequestCodeNullLocale",
                 R"({"id":2,"cmd":"request_code","email":"a@b.c","locale":null})",
                 env(2, Request::RequestCode{"a@b.c", std::nullopt})},
        ReadCase{
            "Verify",
            R"({"id":2,"cmd":"verify","code":"123456","email":"a@b.c","device_name":"laptop"})",
            env(2, Request::Verify{"a@b.c", "123456", "laptop"})},
        ReadCase{"SelectServiceNegative",
                 R"({"id":2,"cmd":"select_service","service_id":-9223372036854775808})",
                 env(2, Request::SelectService{INT64_MIN})},
        ReadCase{"ConnectWithoutLocation", R"({"id":1,"cmd":"connect"})",
                 env(1, Request::Connect{})},
        ReadCase{"ConnectNullLocation", R"({"id":1,"cmd":"connect","location_id":null})",
                 env(1, Request::Connect{})},
        ReadCase{"ConnectToLocation", R"({"id":1,"cmd":"connect","location_id":"sg-1"})",
                 env(1, Request::Connect{"sg-1"})},
        ReadCase{"Logs", R"({"id":1,"cmd":"logs","lines":200})", env(1, Request::Logs{200})},
        ReadCase{"LogsWithoutCount", R"({"id":1,"cmd":"logs","lines":null})",
                 env(1, Request::Logs{})},
        ReadCase{"UpdatePackage", R"({"id":1,"cmd":"update_download","package":"deb"})",
                 env(1, Request::UpdateDownload{"deb"})},
        ReadCase{"EmptyPatch", R"({"id":1,"cmd":"set_settings","patch":{}})", patch({})},
        ReadCase{
            "NullsClearOnlyThreeStateFields",
            R"({"id":1,"cmd":"set_settings","patch":{"locale":null,"connect_on_start":null,"favorites":null,"specific_server":null,"notify_updates":null,"x":[]}})",
            patch(clearing_patch())},
        ReadCase{
            "FullPatch",
            R"({"id":1,"cmd":"set_settings","patch":{"notify_updates":false,"specific_server":{"server_id":42,"location_id":"sg-1"},"favorites":["sg-1","id-2"],"connect_on_start":true,"locale":"en"}})",
            patch(full_patch())},
        ReadCase{
            "PatchAsArray",
            R"({"id":1,"cmd":"set_settings","patch":["en",true,["sg-1","id-2"],["sg-1",42],false]})",
            patch(full_patch())},
        ReadCase{"ShortPatchArray",
                 R"({"id":1,"cmd":"set_settings","patch":[null,null,null,null]})",
                 patch(clearing_patch())},
        ReadCase{"EmptyPatchArray", R"({"id":1,"cmd":"set_settings","patch":[]})", patch({})}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailCase {
  const char* name;
  std::string line;
  std::string message;
};

class RequestLinesThatFail : public testing::TestWithParam<FailCase> {};

TEST_P(RequestLinesThatFail, GiveTheExactMessage) {
  auto envelope = Envelope::deserialize(GetParam().line);
  ASSERT_FALSE(envelope);
  // to_string() carries the message plus line and column.
  EXPECT_EQ(envelope.error().to_string(), GetParam().message);
}

// Errors in id come at the last character read of the bad value, such as column 8 for the 1 in
// {"id":-1, or at the opening bracket for an array. Problems with cmd or the arguments, missing
// fields, and repeats of cmd, an argument or a patch key come at the final closing brace.
// {"cmd":"status"} is 16 characters and reports column 16, so a missing id wins over a bad
// command. A repeated id instead points at its second key's closing quote, column 12. A number
// past the u64 range is read as floating point and refused as such.
INSTANTIATE_TEST_SUITE_P(
    Ipc, RequestLinesThatFail,
    testing::Values(
        FailCase{
            "Index17", R"({"id":1,"cmd":17})",
            R"(invalid value: integer `17`, expected variant index 0 <= i < 17 at line 1 column 17)"},
        FailCase{
            "WordsAreCaseSensitive", R"({"id":1,"cmd":"Status"})",
            R"(unknown variant `Status`, expected one of `hello`, `status`, `request_code`, `verify`, `logout`, `account`, `select_service`, `unselect_service`, `locations`, `connect`, `disconnect`, `dismiss_error`, `get_settings`, `set_settings`, `logs`, `subscribe`, `update_download` at line 1 column 23)"},
        FailCase{
            "UnknownCommand", R"({"id":1,"cmd":"reboot","x":1})",
            R"(unknown variant `reboot`, expected one of `hello`, `status`, `request_code`, `verify`, `logout`, `account`, `select_service`, `unselect_service`, `locations`, `connect`, `disconnect`, `dismiss_error`, `get_settings`, `set_settings`, `logs`, `subscribe`, `update_download` at line 1 column 29)"},
        FailCase{"CmdNegative", R"({"id":1,"cmd":-1})",
                 R"(invalid type: integer `-1`, expected variant identifier at line 1 column 17)"},
        FailCase{
            "CmdBoolean", R"({"id":1,"cmd":true})",
            R"(invalid type: boolean `true`, expected variant identifier at line 1 column 19)"},
        FailCase{"CmdNull", R"({"id":1,"cmd":null})",
                 R"(invalid type: null, expected variant identifier at line 1 column 19)"},
        FailCase{
            "CmdFloat", R"({"id":1,"cmd":1.5})",
            R"(invalid type: floating point `1.5`, expected variant identifier at line 1 column 18)"},
        FailCase{"CmdObject", R"({"id":1,"cmd":{}})",
                 R"(invalid type: map, expected variant identifier at line 1 column 17)"},
        FailCase{"IdNegative", R"({"id":-1,"cmd":"status"})",
                 R"(invalid value: integer `-1`, expected u64 at line 1 column 8)"},
        FailCase{"IdNull", R"({"id":null,"cmd":"status"})",
                 R"(invalid type: null, expected u64 at line 1 column 10)"},
        FailCase{"IdString", R"({"id":"1","cmd":"status"})",
                 R"(invalid type: string "1", expected u64 at line 1 column 9)"},
        FailCase{"IdFloat", R"({"id":1.5,"cmd":"status"})",
                 R"(invalid type: floating point `1.5`, expected u64 at line 1 column 9)"},
        FailCase{
            "IdTooBig", R"({"id":18446744073709551616,"cmd":"status"})",
            R"(invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 26)"},
        FailCase{"IdArray", R"({"id":[1],"cmd":"status"})",
                 R"(invalid type: sequence, expected u64 at line 1 column 6)"},
        FailCase{"IdBoolean", R"({"id":true,"cmd":"status"})",
                 R"(invalid type: boolean `true`, expected u64 at line 1 column 10)"},
        FailCase{"MissingId", R"({"cmd":"status"})", R"(missing field `id` at line 1 column 16)"},
        FailCase{"MissingIdBeforeBadCommand", R"({"cmd":"nope"})",
                 R"(missing field `id` at line 1 column 14)"},
        FailCase{"MissingCmd", R"({"id":1})", R"(missing field `cmd` at line 1 column 8)"},
        FailCase{"MissingArgument", R"({"id":1,"cmd":"locations"})",
                 R"(missing field `refresh` at line 1 column 26)"},
        FailCase{"MissingArgumentAfterSpaces",
                 R"({ "id" : 1 , "cmd" : "verify" , "email" : "a@b.c" }  )",
                 R"(missing field `code` at line 1 column 51)"},
        FailCase{"MissingPatch", R"({"id":1,"cmd":13})",
                 R"(missing field `patch` at line 1 column 17)"},
        FailCase{"DuplicateId", R"({"id":1,"id":2,"cmd":"status"})",
                 R"(duplicate field `id` at line 1 column 12)"},
        FailCase{"DuplicateCmd", R"({"id":1,"cmd":"status","cmd":"status"})",
                 R"(duplicate field `cmd` at line 1 column 38)"},
        FailCase{"DuplicateArgument",
                 R"({"id":1,"cmd":"verify","email":"a","code":"c","email":"b"})",
                 R"(duplicate field `email` at line 1 column 58)"},
        FailCase{"DuplicatePatchKey",
                 R"({"id":1,"cmd":"set_settings","patch":{"locale":"en","locale":null}})",
                 R"(duplicate field `locale` at line 1 column 67)"},
        FailCase{"TrailingObject", R"({"id":1,"cmd":"status"}{"id":2})",
                 R"(trailing characters at line 1 column 24)"},
        FailCase{"TrailingText", R"({"id":1,"cmd":"status"} x)",
                 R"(trailing characters at line 1 column 25)"},
        FailCase{"Empty", R"()", R"(EOF while parsing a value at line 1 column 0)"},
        FailCase{"Blank", R"( 	)", R"(EOF while parsing a value at line 1 column 2)"},
        FailCase{"NotAnObject", R"([1,"status"])",
                 R"(invalid type: sequence, expected struct Envelope at line 1 column 0)"},
        FailCase{"StringLine", R"("status")",
                 R"(invalid type: string "status", expected struct Envelope at line 1 column 8)"},
        FailCase{"Unterminated", R"({"id":1,"cmd":"status")",
                 R"(EOF while parsing an object at line 1 column 22)"},
        FailCase{"TextArgumentType", R"({"id":1,"cmd":"hello","client":5,"version":"1"})",
                 R"(invalid type: integer `5`, expected a string at line 1 column 47)"},
        FailCase{"TextArgumentNull", R"({"id":1,"cmd":"hello","client":null,"version":"1"})",
                 R"(invalid type: null, expected a string at line 1 column 50)"},
        FailCase{"BooleanArgument", R"({"id":1,"cmd":"locations","refresh":"yes"})",
                 R"(invalid type: string "yes", expected a boolean at line 1 column 42)"},
        FailCase{
            "ServiceIdOutOfRange",
            R"({"id":1,"cmd":"select_service","service_id":9223372036854775808})",
            R"(invalid value: integer `9223372036854775808`, expected i64 at line 1 column 64)"},
        FailCase{"ServiceIdFloat", R"({"id":1,"cmd":"select_service","service_id":2.0})",
                 R"(invalid type: floating point `2.0`, expected i64 at line 1 column 48)"},
        FailCase{"LinesNegative", R"({"id":1,"cmd":"logs","lines":-1})",
                 R"(invalid value: integer `-1`, expected usize at line 1 column 32)"},
        FailCase{"UnknownLocale", R"({"id":1,"cmd":"request_code","email":"a","locale":"de"})",
                 R"(unknown variant `de`, expected `id` or `en` at line 1 column 55)"},
        FailCase{"PatchNotAnObject", R"({"id":1,"cmd":"set_settings","patch":"x"})",
                 R"(invalid type: string "x", expected struct SettingsPatch at line 1 column 41)"},
        FailCase{"PatchTooLong",
                 R"({"id":1,"cmd":"set_settings","patch":[null,null,null,null,null,null]})",
                 R"(invalid length 6, expected 5 elements in sequence at line 1 column 69)"},
        FailCase{"FavoritesNotAList", R"({"id":1,"cmd":"set_settings","patch":{"favorites":"a"}})",
                 R"(invalid type: string "a", expected a sequence at line 1 column 55)"},
        FailCase{"FavoriteNotText",
                 R"({"id":1,"cmd":"set_settings","patch":{"favorites":["a",2]}})",
                 R"(invalid type: integer `2`, expected a string at line 1 column 59)"},
        FailCase{"PinWithoutServer",
                 R"({"id":1,"cmd":"set_settings","patch":{"specific_server":{"location_id":"x"}}})",
                 R"(missing field `server_id` at line 1 column 77)"},
        FailCase{
            "PinTooShort", R"({"id":1,"cmd":"set_settings","patch":{"specific_server":["x"]}})",
            R"(invalid length 1, expected struct SpecificServer with 2 elements at line 1 column 63)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds a status line whose ignored x key holds arrays nested the given number deep, so 2 gives
// "x":[[]].
std::string nested_status_line(int arrays) {
  return R"({"id":1,"cmd":"status","x":)" + std::string(arrays, '[') + std::string(arrays, ']') +
         "}";
}

TEST(RequestLines, NestingOf127LevelsReadsAnd128Fail) {
  EXPECT_TRUE(Envelope::deserialize(nested_status_line(126)));  // the object is the first level
  // 127 arrays inside the object make 128 levels, one past the limit; only message() is compared,
  // without a position.
  auto deep = Envelope::deserialize(nested_status_line(127));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
}

TEST(RequestLines, CommandWordsFollowTheirIndices) {
  const char* words[] = {"hello",          "status",       "request_code",   "verify",
                         "logout",         "account",      "select_service", "unselect_service",
                         "locations",      "connect",      "disconnect",     "dismiss_error",
                         "get_settings",   "set_settings", "logs",           "subscribe",
                         "update_download"};
  // Index i must map to the i-th word for all 17 commands.
  for (std::size_t i = 0; i < std::size(words); ++i) {
    // Every argument any command needs, so each index reads.
    const std::string args =
        R"(,"client":"c","version":"v","email":"e","code":"1","service_id":1,"refresh":true,"patch":{})";
    // The same line is built twice, with cmd as the number i and as the i-th word.
    auto by_index = Envelope::deserialize(R"({"id":1,"cmd":)" + std::to_string(i) + args + "}");
    auto by_word =
        Envelope::deserialize(R"({"id":1,"cmd":")" + std::string(words[i]) + "\"" + args + "}");
    ASSERT_TRUE(by_index) << i << ": " << by_index.error().to_string();
    ASSERT_TRUE(by_word) << words[i] << ": " << by_word.error().to_string();
    // The variant's index in the command equals the position in words, so the list order is the
    // wire index order.
    EXPECT_EQ(by_index->request.command.index(), i);
    EXPECT_EQ(*by_index, *by_word);
    // word() gives back the word the line was read from.
    EXPECT_EQ(by_word->request.word(), words[i]);
  }
}

TEST(RequestLines, SubscribeIsRecognised) {
  auto envelope = Envelope::deserialize(R"({"id":5,"cmd":"subscribe"})");
  ASSERT_TRUE(envelope);
  // is<> tells which command the request holds.
  EXPECT_TRUE(envelope->request.is<Request::Subscribe>());
  EXPECT_FALSE(envelope->request.is<Request::Status>());
}

}  // namespace
}  // namespace vr_core::ipc
