/*
 * Pins down the exact text of outgoing IPC lines: replies with data or an error, a status event,
 * key order, escaping and UTF-8 handling. It also covers the key-sorted value forms of IpcError
 * and UiSettings, and when two errors compare equal.
 */
#include "ipc/message.hpp"

#include <gtest/gtest.h>

namespace vr_core::ipc {
namespace {

using Json = nlohmann::json;

// An error with only its three required fields; retry_after and pay_url stay unset.
IpcError plain_error() {
  return IpcError{"bad_request", "Permintaan tidak valid.", "Invalid request: x"};
}

struct LineCase {
  const char* name;
  Message message;
  std::string line;
};

class MessageLines : public testing::TestWithParam<LineCase> {};

TEST_P(MessageLines, WriteByteForByte) { EXPECT_EQ(GetParam().message.text(), GetParam().line); }

IpcError full_error() {
  IpcError e = plain_error();
  e.retry_after = 30;
  e.pay_url = "https://pay.example/x";
  return e;
}

INSTANTIATE_TEST_SUITE_P(
    Ipc, MessageLines,
    testing::Values(
        LineCase{"EmptySuccess", Message::success(7, Json::object()),
                 R"({"id":7,"ok":true,"data":{}})"},
        LineCase{
            "Failure", Message::failure(7, plain_error()),
            R"({"id":7,"ok":false,"error":{"code":"bad_request","message_id":"Permintaan tidak valid.","message_en":"Invalid request: x"}})"},
        LineCase{
            "FailureWithRetryAndPayment", Message::failure(0, full_error()),
            R"({"id":0,"ok":false,"error":{"code":"bad_request","message_id":"Permintaan tidak valid.","message_en":"Invalid request: x","retry_after":30,"pay_url":"https://pay.example/x"}})"},
        LineCase{"ReplyWithoutDataOrError",
                 Message{Message::Reply{18446744073709551615u, true, {}, {}}},
                 R"({"id":18446744073709551615,"ok":true})"},
        LineCase{
            "DataKeysSorted",
            Message::success(1, Json{{"zeta", 1}, {"alpha", Json{{"b", nullptr}, {"a", true}}}}),
            R"({"id":1,"ok":true,"data":{"alpha":{"a":true,"b":null},"zeta":1}})"},
        LineCase{"StatusEvent",
                 Message::status_event(Json{{"state", "connected"}, {"daemon_version", "0.1.6"}}),
                 R"({"event":"status","data":{"daemon_version":"0.1.6","state":"connected"}})"},
        LineCase{"EscapesStayOnOneLine",
                 Message::success(2, Json{{"t", "a\"b\\c\nd\te\x01\x1f\b\f\r/"}}),
                 R"({"id":2,"ok":true,"data":{"t":"a\"b\\c\nd\te\u0001\u001f\b\f\r/"}})"},
        LineCase{"NonAsciiUnescaped",
                 Message::success(3, Json{{"t", "Sambungan gagal — coba lagi ✓"}}),
                 R"({"id":3,"ok":true,"data":{"t":"Sambungan gagal — coba lagi ✓"}})"},
        LineCase{"InvalidUtf8Replaced", Message::success(4, Json{{"t", "a\xff"}}),
                 "{\"id\":4,\"ok\":true,\"data\":{\"t\":\"a\xEF\xBF\xBD\"}}"}),
    [](const auto& info) { return std::string(info.param.name); });

// to_value sorts keys, so message_en comes before message_id here, unlike the order in a written
// line, and unset optional fields are left out.
TEST(IpcError, ValueFormSortsKeysAndLeavesOutAbsentOnes) {
  EXPECT_EQ(
      plain_error().to_value().dump(),
      R"({"code":"bad_request","message_en":"Invalid request: x","message_id":"Permintaan tidak valid."})");
  EXPECT_EQ(
      full_error().to_value().dump(),
      R"({"code":"bad_request","message_en":"Invalid request: x","message_id":"Permintaan tidak valid.","pay_url":"https://pay.example/x","retry_after":30})");
}

TEST(IpcError, EqualOnlyWhenEveryFieldIs) {
  EXPECT_EQ(plain_error(), plain_error());
  IpcError retry = plain_error();
  // A retry_after of 0 is not the same as none.
  retry.retry_after = 0;
  EXPECT_NE(plain_error(), retry);
  IpcError pay = plain_error();
  // An empty pay_url is likewise not the same as none.
  pay.pay_url = "";
  EXPECT_NE(plain_error(), pay);
  IpcError english = plain_error();
  english.message_en = "Invalid request: y";
  EXPECT_NE(plain_error(), english);
}

TEST(UiSettings, ValueFormHasAllEightKeysSorted) {
  UiSettings automatic;
  automatic.effective_locale = models::Locale::Id;
  // Unset locale, last location and pinned server show as null and empty lists as [], so all eight
  // keys appear even here.
  automatic.notify_updates = true;
  EXPECT_EQ(
      automatic.to_value().dump(),
      R"({"connect_on_start":false,"effective_locale":"id","favorites":[],"last_location_id":null,)"
      R"("locale":null,"notify_updates":true,"recent":[],"specific_server":null})");

  UiSettings chosen;
  chosen.locale = models::Locale::En;
  chosen.effective_locale = models::Locale::En;
  chosen.connect_on_start = true;
  chosen.favorites = {"sg-1"};
  chosen.recent = {"id-2", "sg-1"};
  chosen.last_location_id = "id-2";
  // A pinned server becomes an object with location_id and server_id.
  chosen.specific_server = settings::SpecificServer{"sg-1", 9};
  // Wrapped in a reply, the settings object appears as data with its keys still sorted.
  EXPECT_EQ(
      Message::success(4, chosen.to_value()).text(),
      R"({"id":4,"ok":true,"data":{"connect_on_start":true,"effective_locale":"en","favorites":["sg-1"],)"
      R"("last_location_id":"id-2","locale":"en","notify_updates":false,"recent":["id-2","sg-1"],)"
      R"("specific_server":{"location_id":"sg-1","server_id":9}}})");
}

}  // namespace
}  // namespace vr_core::ipc
