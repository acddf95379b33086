/*
 * Tests the account and session records exchanged with the service. Request bodies must be written
 * as exact JSON text, and answers must either be read or be refused with a precise message.
 * read_error and read_ok come from records_test_util; read_error gives the error text, which is
 * empty when the input reads. Further tests check how records print as generic JSON values, whose
 * object keys come out in byte order, and that equality compares every field.
 */
#include "models/account.hpp"

#include "json/value.hpp"
#include "records_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vr_core::models {
namespace {

using testing::read_error;
using testing::read_ok;

// Bodies keep their fields in declaration order, not sorted. Absent optional fields are left out,
// except a device's model and app_version, which are written as null. Strings are escaped as JSON
// and non-ASCII passes as UTF-8. seconds keeps ".0" when whole and becomes null when NaN or
// infinite.
TEST(RequestBodies, WrittenByteForByteInDeclaredOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The quotes and the newline in the name exercise the string escaping.
  DeviceInfo device{.name = "laptop \"A\"\n", .platform = Platform::Linux};
  // Defaults show in the output: a report given only server_id still writes protocol wireguard and
  // outcome ok, a heartbeat writes only connected false, and exclusions come out in protocol
  // order, not in the order given.
  const Case cases[] = {
      {"code without locale", to_json_text(RequestCodeBody{.email = "a@b.c"}),
       R"({"email":"a@b.c"})"},
      {"code with locale", to_json_text(RequestCodeBody{.email = "a@b.c", .locale = Locale::En}),
       R"({"email":"a@b.c","locale":"en"})"},
      {"verify, device without model: nulls kept",
       to_json_text(VerifyBody{.email = "a@b.c", .code = "123456", .device = device}),
       R"({"email":"a@b.c","code":"123456","device":{"name":"laptop \"A\"\n","platform":"linux","model":null,"app_version":null}})"},
      {"verify, full device",
       to_json_text(VerifyBody{.email = "é@b.c",
                               .code = "1",
                               .device = {.name = "pc",
                                          .platform = Platform::Linux,
                                          .model = "ThinkPad",
                                          .app_version = "0.1.6"}}),
       R"({"email":"é@b.c","code":"1","device":{"name":"pc","platform":"linux","model":"ThinkPad","app_version":"0.1.6"}})"},
      {"connect, location only", to_json_text(ConnectBody{.location_id = "sg-sin"}),
       R"({"location_id":"sg-sin"})"},
      {"connect, server and exclusions in protocol order",
       to_json_text(ConnectBody{.location_id = "sg-sin",
                                .server_id = 7,
                                .exclude_protocols = {Protocol::Openvpn, Protocol::Wireguard}}),
       R"({"location_id":"sg-sin","server_id":7,"exclude_protocols":["wireguard","openvpn"]})"},
      {"connect, negative server", to_json_text(ConnectBody{.location_id = "x", .server_id = -3}),
       R"({"location_id":"x","server_id":-3})"},
      {"heartbeat after the session", to_json_text(HeartbeatBody{}), R"({"connected":false})"},
      {"heartbeat while connected",
       to_json_text(HeartbeatBody{
           .connected = true, .server_id = 12, .protocol = Protocol::Ikev2, .service_id = 99}),
       R"({"connected":true,"server_id":12,"protocol":"ikev2","service_id":99})"},
      {"report, whole seconds",
       to_json_text(ReportBody{.server_id = 12,
                               .protocol = Protocol::Openvpn,
                               .outcome = Outcome::HandshakeFailed,
                               .seconds = 12.0,
                               .service_id = 5}),
       R"({"server_id":12,"protocol":"openvpn","outcome":"handshake_failed","seconds":12.0,"service_id":5})"},
      {"report, fraction", to_json_text(ReportBody{.server_id = 1, .seconds = 0.25}),
       R"({"server_id":1,"protocol":"wireguard","outcome":"ok","seconds":0.25})"},
      {"report, no seconds", to_json_text(ReportBody{.server_id = 1, .outcome = Outcome::NoData}),
       R"({"server_id":1,"protocol":"wireguard","outcome":"no_data"})"},
      {"report, seconds not a number",
       to_json_text(ReportBody{.server_id = 1, .seconds = std::nan("")}),
       R"({"server_id":1,"protocol":"wireguard","outcome":"ok","seconds":null})"},
      {"report, infinite seconds",
       to_json_text(ReportBody{.server_id = 1,
                               .outcome = Outcome::Timeout,
                               .seconds = std::numeric_limits<double>::infinity()}),
       R"({"server_id":1,"protocol":"wireguard","outcome":"timeout","seconds":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.want) << c.name;
}

// A complete customer, reused inside the larger answers below.
constexpr std::string_view kCustomer =
    R"({"id":3,"name":"Sari","email":"sari@example.com","locale":"id"})";
// next_due_date is null and vpn_username is missing, so both ways of being absent appear in one
// service.
constexpr std::string_view kService =
    R"({"id":9,"plan":{"id":1,"slug":"basic","name_id":"Dasar","name_en":"Basic","billing_cycle":"monthly"},)"
    R"("status":"active","expires_at":"2027-01-01T00:00:00Z","next_due_date":null,"wireguard_ready":true})";

// An acknowledgement whose unknown key holds arrays `depth` deep (the object adds one level).
std::string nested(std::size_t depth) {
  // For depth 2 this gives {"ok":true,"x":[[]]}.
  return R"({"ok":true,"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Objects must have every required field once, with no duplicates and nothing after them except
// blanks, while unknown keys are skipped. A positional array must give all fields. Integers are
// checked against their target type, e.g. u64 refuses -1 and 1.5. Nesting is limited: the unknown
// value may go 126 arrays deep, 127 levels with the object, but one more fails.
TEST(AnswerRecords, ReadErrorsAsTable) {
  struct Case {
    const char* name;
    std::string error;
    std::string want;  // "" reads
  };
  const Case cases[] = {
      {"ok", read_error<Ok>(R"({"ok":true})"), ""},
      {"ok then blanks", read_error<Ok>("{\"ok\":true}\n  \t\r\n"), ""},
      {"ok then a second object", read_error<Ok>(R"({"ok":true} {"ok":true})"),
       "trailing characters"},
      {"ok as an integer", read_error<Ok>(R"({"ok":1})"),
       "invalid type: integer `1`, expected a boolean"},
      {"ok missing", read_error<Ok>("{}"), "missing field `ok`"},
      {"geoip as a string", read_error<GeoIp>(R"("1.2.3.4")"),
       R"(invalid type: string "1.2.3.4", expected struct GeoIp)"},
      {"geoip as an empty array", read_error<GeoIp>("[]"),
       "invalid length 0, expected struct GeoIp with 1 element"},
      {"heartbeat zero", read_error<HeartbeatResponse>(R"({"ok":true,"next_heartbeat_seconds":0})"),
       ""},
      {"heartbeat negative",
       read_error<HeartbeatResponse>(R"({"ok":true,"next_heartbeat_seconds":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {"heartbeat fraction",
       read_error<HeartbeatResponse>(R"({"ok":true,"next_heartbeat_seconds":1.5})"),
       "invalid type: floating point `1.5`, expected u64"},
      {"heartbeat short array", read_error<HeartbeatResponse>("[true]"),
       "invalid length 1, expected struct HeartbeatResponse with 2 elements"},
      {"customer id as digits",
       read_error<Customer>(R"({"id":"3","name":"S","email":"e","locale":"id"})"),
       R"(invalid type: string "3", expected i64)"},
      {"customer with an unknown key",
       read_error<Customer>(R"({"id":3,"x":{"deep":[1,{}]},"name":"S","email":"e","locale":"en"})"),
       ""},
      {"customer with email twice",
       read_error<Customer>(R"({"id":3,"name":"S","email":"e","email":"f","locale":"en"})"),
       "duplicate field `email`"},
      {"customer with an unknown locale",
       read_error<Customer>(R"({"id":3,"name":"S","email":"e","locale":"de"})"),
       "unknown variant `de`, expected `id` or `en`"},
      {"customer null", read_error<Customer>("null"),
       "invalid type: null, expected struct Customer"},
      {"customer array", read_error<Customer>(R"([3,"S","e","en"])"), ""},
      {"customer short array", read_error<Customer>(R"([3,"S","e"])"),
       "invalid length 3, expected struct Customer with 4 elements"},
      {"customer long array", read_error<Customer>(R"([3,"S","e","en",1])"), "trailing characters"},
      {"service without the optional texts",
       read_error<Service>(
           R"({"id":9,"plan":{"id":1,"slug":"b","name_id":"D","name_en":"B","billing_cycle":"m"},"status":"pending","wireguard_ready":false})"),
       ""},
      {"service without wireguard_ready",
       read_error<Service>(
           R"({"id":9,"plan":{"id":1,"slug":"b","name_id":"D","name_en":"B","billing_cycle":"m"},"status":"active"})"),
       "missing field `wireguard_ready`"},
      {"service with an unknown status",
       read_error<Service>(
           R"({"id":9,"plan":{"id":1,"slug":"b","name_id":"D","name_en":"B","billing_cycle":"m"},"status":"Active","wireguard_ready":true})"),
       "unknown variant `Active`, expected one of `pending`, `active`, `suspended`, `terminated`"},
      {"service array with every field",
       read_error<Service>(R"([9,[1,"b","D","B","m"],"active",null,null,"u",true])"), ""},
      // Optional fields are not optional in the array form.
      {"service array ending before the optional fields",
       read_error<Service>(R"([9,[1,"b","D","B","m"],"active"])"),
       "invalid length 3, expected struct Service with 7 elements"},
      {"plan short array", read_error<Plan>(R"([1,"b"])"),
       "invalid length 2, expected struct Plan with 5 elements"},
      {"device with an unknown platform",
       read_error<MeDevice>(R"({"id":1,"name":"n","platform":"beos"})"),
       "unknown variant `beos`, expected one of `ios`, `ipados`, `macos`, `android`, `windows`, "
       "`linux`"},
      {"device short array", read_error<MeDevice>(R"([1,"n"])"),
       "invalid length 2, expected struct MeDevice with 3 elements"},
      {"me short array", read_error<Me>("[]"),
       "invalid length 0, expected struct Me with 3 elements"},
      {"verify short array", read_error<VerifyResponse>(R"(["t",1])"),
       "invalid length 2, expected struct VerifyResponse with 3 elements"},
      {"verify without customer", read_error<VerifyResponse>(R"({"token":"t","device_id":1})"),
       "missing field `customer`"},
      {"verify token null",
       read_error<VerifyResponse>(std::string(R"({"token":null,"device_id":1,"customer":)") +
                                  std::string(kCustomer) + "}"),
       "invalid type: null, expected a string"},
      {"unknown value nested to the limit", read_error<Ok>(nested(126)), ""},
      {"unknown value nested beyond the limit", read_error<Ok>(nested(127)),
       "recursion limit exceeded"},
      {"unterminated", read_error<Ok>(R"({"ok":true)"), "EOF while parsing an object"},
  };
  // The case name identifies which row failed.
  for (const auto& c : cases) EXPECT_EQ(c.error, c.want) << c.name;
}

TEST(AnswerRecords, ErrorsFromTextNameThePosition) {
  auto r = json::from_text<Customer>("{\"id\":3,\n\"name\":\"S\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "missing field `email` at line 2 column 11");
}

// A Me with its nested customer, device and service list; null and missing optional texts both
// come out absent.
TEST(AnswerRecords, MeReadsWithItsParts) {
  const auto me = read_ok<Me>(std::string(R"({"customer":)") + std::string(kCustomer) +
                              R"(,"device":{"id":44,"name":"pc","platform":"linux"},"services":[)" +
                              std::string(kService) + "]}");
  EXPECT_EQ(me.customer, (Customer{3, "Sari", "sari@example.com", Locale::Id}));
  EXPECT_EQ(me.device, (MeDevice{44, "pc", Platform::Linux}));
  ASSERT_EQ(me.services.size(), 1u);
  const Service& s = me.services[0];
  EXPECT_EQ(s.plan.name_en, "Basic");
  EXPECT_EQ(s.status, ServiceStatus::Active);
  EXPECT_EQ(s.expires_at, "2027-01-01T00:00:00Z");
  EXPECT_EQ(s.next_due_date, std::nullopt);
  EXPECT_EQ(s.vpn_username, std::nullopt);
  EXPECT_TRUE(s.wireguard_ready);

  // Keys may come in any order, and an empty services list is valid.
  const auto empty =
      read_ok<Me>(std::string(R"({"services":[],"customer":)") + std::string(kCustomer) +
                  R"(,"device":{"id":1,"name":"n","platform":"ios"}})");
  EXPECT_TRUE(empty.services.empty());
}

// The token lands in a secret type, read only through expose(); device_id is signed, so -2 is
// kept.
TEST(AnswerRecords, VerifyKeepsTheTokenAsASecret) {
  const auto v = read_ok<VerifyResponse>(
      std::string(R"({"token":"tok","device_id":-2,"customer":)") + std::string(kCustomer) + "}");
  EXPECT_EQ(v.token.expose(), "tok");
  EXPECT_EQ(v.device_id, -2);
  EXPECT_EQ(v.customer.name, "Sari");
}

// to_value and dump sort keys by bytes, unlike the declared order of request bodies, and write
// absent optional texts as null instead of leaving them out; an absent record is null and an empty
// list is [].
TEST(ValueForms, KeysInByteOrderAndAbsentTextsAsNull) {
  const auto service = read_ok<Service>(kService);
  EXPECT_EQ(
      json::dump(json::to_value(service)),
      R"({"expires_at":"2027-01-01T00:00:00Z","id":9,"next_due_date":null,)"
      R"("plan":{"billing_cycle":"monthly","id":1,"name_en":"Basic","name_id":"Dasar","slug":"basic"},)"
      R"("status":"active","vpn_username":null,"wireguard_ready":true})");
  EXPECT_EQ(json::dump(json::to_value(read_ok<Customer>(kCustomer))),
            R"({"email":"sari@example.com","id":3,"locale":"id","name":"Sari"})");
  EXPECT_EQ(json::dump(json::to_value(std::optional<Customer>())), "null");
  EXPECT_EQ(json::dump(json::to_value(std::optional<Service>())), "null");
  EXPECT_EQ(json::dump(json::to_value(std::vector<Service>())), "[]");
}

TEST(Equality, FieldByField) {
  const auto a = read_ok<Service>(kService);
  Service b = a;  // a deep copy
  EXPECT_EQ(a, b);
  b.plan.name_en = "Basic+";
  EXPECT_NE(a, b);
  b = a;
  b.next_due_date = "";
  EXPECT_NE(a, b);  // absent is not equal to present, even empty
  // Lists compare their lengths as well as their elements.
  EXPECT_NE(std::vector<Service>{a}, (std::vector<Service>{a, a}));

  const auto c = read_ok<Customer>(kCustomer);
  Customer d = c;
  // A change to an enum field alone also breaks equality.
  d.locale = Locale::En;
  EXPECT_NE(c, d);
}

}  // namespace
}  // namespace vr_core::models
