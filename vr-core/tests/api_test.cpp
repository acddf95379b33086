#include "api.hpp"

#include "demo.hpp"
#include "http_fixture.hpp"
#include "log_capture.hpp"
#include "samples.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

namespace vr_core::api {
namespace {

namespace asio = boost::asio;
namespace standin = vr_test::standin;
namespace samples = vr_test::standin::samples;
using namespace std::chrono_literals;
using state::ErrorReason;

// Compared with the header of every endpoint's request, so the test expects user_agent() to
// produce exactly this text.
constexpr std::string_view kUserAgent = "verrinVPN/0.1.6 (linux; x86_64)";

class ApiTest : public vr_test::StandinTest {
 protected:
  // Uses EXPECT_TRUE because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  ApiClient client(const std::string& base) {
    auto made = ApiClient::make(base, user_agent());
    EXPECT_TRUE(made);
    return *made;
  }
};

// One endpoint: how to call it and what must reach the service.
struct Endpoint {
  std::string name;
  // Runs one ApiClient call and yields whether it succeeded.
  std::function<asio::awaitable<bool>(const ApiClient&)> call;
  std::string method;
  // Path after the API prefix, including the query string if there is one.
  std::string target;
  std::string answer;
  // The exact compact JSON expected; nullopt means neither a body nor a Content-Type header.
  std::optional<std::string> body;
  // Whether a token that was set must go out as a bearer header.
  bool takes_token;
};

// One entry per ApiClient call, each paired with a sample answer so that every call can succeed.
std::vector<Endpoint> endpoints() {
  return {
      {"request_code",
       [](const ApiClient& c) -> asio::awaitable<bool> {
         // The locale enumerator is expected to appear as "en" in the body.
         models::RequestCodeBody body{"demo@example.com", models::Locale::En};
         co_return (co_await c.request_code(body)).has_value();
       },
       "POST", "/auth/request-code", std::string(samples::kOk), R"({"email":"demo@example.com","locale":"en"})", false},
      {"verify",
       [](const ApiClient& c) -> asio::awaitable<bool> {
         // The nullopt model must appear as an explicit null in the expected body.
         models::VerifyBody body{"demo@example.com", "123456", {"laptop", models::Platform::Linux, std::nullopt, "0.1.6"}};
         co_return (co_await c.verify(body)).has_value();
       },
       "POST", "/auth/verify", std::string(samples::kVerify),
       R"({"email":"demo@example.com","code":"123456","device":{"name":"laptop","platform":"linux","model":null,"app_version":"0.1.6"}})",
       false},
      {"logout", [](const ApiClient& c) -> asio::awaitable<bool> { co_return (co_await c.logout()).has_value(); },
       "POST", "/auth/logout", std::string(samples::kOk), std::nullopt, true},
      {"me", [](const ApiClient& c) -> asio::awaitable<bool> { co_return (co_await c.me()).has_value(); }, "GET",
       "/me", std::string(samples::kMe), std::nullopt, true},
      {"geoip", [](const ApiClient& c) -> asio::awaitable<bool> { co_return (co_await c.geoip()).has_value(); },
       "GET", "/geoip", std::string(samples::kGeoIp), std::nullopt, true},
      {"locations",
       [](const ApiClient& c) -> asio::awaitable<bool> {
         auto r = co_await c.locations(std::nullopt);
         co_return r && r->has_value();
       },
       "GET", "/locations", std::string(samples::kLocations), std::nullopt, true},
      {"connect",
       [](const ApiClient& c) -> asio::awaitable<bool> {
         // The empty third member does not appear in the expected body.
         models::ConnectBody body{"sg-sin", 11, {}};
         co_return (co_await c.connect(501, body)).has_value();
       },
       "POST", "/services/501/connect", std::string(samples::kConnectWireguard),
       R"({"location_id":"sg-sin","server_id":11})", true},
      {"report",
       [](const ApiClient& c) -> asio::awaitable<bool> {
         models::ReportBody body{11, models::Protocol::Wireguard, models::Outcome::Ok, 1.5, 501};
         co_return (co_await c.report(body)).has_value();
       },
       "POST", "/connect/report", std::string(samples::kOk),
       R"({"server_id":11,"protocol":"wireguard","outcome":"ok","seconds":1.5,"service_id":501})", true},
      {"heartbeat",
       [](const ApiClient& c) -> asio::awaitable<bool> {
         models::HeartbeatBody body{true, 11, models::Protocol::Wireguard, 501};
         // The negative device id goes into the path as written: "/devices/-7001/heartbeat".
         co_return (co_await c.heartbeat(-7001, body)).has_value();
       },
       "POST", "/devices/-7001/heartbeat", std::string(samples::kHeartbeat),
       R"({"connected":true,"server_id":11,"protocol":"wireguard","service_id":501})", true},
      {"app_version",
       [](const ApiClient& c) -> asio::awaitable<bool> {
         // The platform travels as a query parameter and there is no body.
         co_return (co_await c.app_version(models::Platform::Linux)).has_value();
       },
       "GET", "/app/version?platform=linux", std::string(samples::kAppVersion), std::nullopt, false},
  };
}

// Runs every endpoint twice, once with a token set and once without, and checks the single request
// each call adds to the log.
TEST_F(ApiTest, EveryEndpointSendsItsTargetHeadersAndCompactBody) {
  for (bool token_held : {true, false}) {
    for (const auto& e : endpoints()) {
      // Replies are registered by path alone, so the query is cut: "/app/version?platform=linux"
      // registers "/app/version".
      https_.on(e.method, "/api/app/v1" + e.target.substr(0, e.target.find('?')), standin::Reply::json(200, e.answer));
      // Trailing slashes of the base are dropped: no empty path segment.
      auto c = client(https_.base_url() + "/api/app/v1//");
      if (token_held) c.set_token(models::Secret("tok-1"));
      // Counting before the call makes the check independent of requests from earlier iterations.
      const std::size_t before = https_.requests().size();
      EXPECT_TRUE(run(e.call(c))) << e.name;
      auto log = https_.requests();
      ASSERT_EQ(log.size(), before + 1) << e.name;
      const auto& seen = log.back();
      EXPECT_EQ(seen.method, e.method) << e.name;
      EXPECT_EQ(seen.target, "/api/app/v1" + e.target) << e.name;
      EXPECT_EQ(seen.header("Accept"), "application/json") << e.name;
      EXPECT_EQ(seen.header("User-Agent"), std::string(kUserAgent)) << e.name;
      // The bearer header goes only to endpoints that take it; request_code, verify and
      // app_version send none even with a token set.
      if (token_held && e.takes_token) {
        EXPECT_EQ(seen.header("Authorization"), "Bearer tok-1") << e.name;
      } else {
        EXPECT_FALSE(seen.header("Authorization")) << e.name << (token_held ? " with" : " without") << " token";
      }
      if (e.body) {
        EXPECT_EQ(seen.body, *e.body) << e.name;
        EXPECT_EQ(seen.header("Content-Type"), "application/json") << e.name;
      } else {
        EXPECT_EQ(seen.body, "") << e.name;
        EXPECT_FALSE(seen.header("Content-Type")) << e.name;
      }
    }
  }
}

// Spot-checks decoded fields: the customer's email, the single service, and the protocol and
// server of the connect answer.
TEST_F(ApiTest, AnswersAreDecodedIntoTheirRecords) {
  https_.on("GET", "/me", standin::Reply::json(200, std::string(samples::kMe)));
  https_.on("POST", "/services/501/connect", standin::Reply::json(200, std::string(samples::kConnectWireguard)));
  auto c = client(https_.base_url());
  auto me = run(c.me());
  ASSERT_TRUE(me) << me.error().debug();
  EXPECT_EQ(me->customer.email, "demo@example.com");
  ASSERT_EQ(me->services.size(), 1u);
  EXPECT_EQ(me->services[0].id, 501);
  // No server_id is asked for; the sample answer still names server 11.
  models::ConnectBody body{"sg-sin", std::nullopt, {}};
  auto connected = run(c.connect(501, body));
  ASSERT_TRUE(connected) << connected.error().debug();
  EXPECT_EQ(models::protocol_of(*connected), models::Protocol::Wireguard);
  EXPECT_EQ(models::server_of(*connected).id, 11);
}

// Builds a response without any network, for the decoder tests.
http::Response response(std::uint16_t status, std::string body, std::vector<http::Header> headers = {}) {
  http::Response r;
  r.head.status = status;
  r.head.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Each case decodes into models::Me and must fail. A non-2xx status is an Api error with either
// the body's code or one derived from the status: 502 and 500 give upstream_error, 404 not_found,
// 401 unauthorized, 403 and 302 bad_request. The 500 case with only an error field still yields
// upstream_error. A 2xx status whose body is not a Me is a Network error naming the status.
TEST(ApiDecode, StatusBodyAndHeadersGiveTheError) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::vector<http::Header> headers;
    std::optional<std::string> error;  // ApiError::Api's body.error; nullopt: a Network error
    std::optional<std::uint64_t> retry_after;
    std::string text_prefix;  // of the Network text
  };
  const std::string rate_body = R"({"error":"rate_limited","message_id":"Tunggu","message_en":"Wait"})";
  std::vector<Case> cases = {
      {429, rate_body, {{"Retry-After", "120"}}, "rate_limited", 120, ""},
      {502, "<html><body>Bad gateway</body></html>", {}, "upstream_error", std::nullopt, ""},
      {403, "", {}, "bad_request", std::nullopt, ""},
      {404, "{not json", {}, "not_found", std::nullopt, ""},
      {401, "", {}, "unauthorized", std::nullopt, ""},
      {500, R"({"error":"x"})", {}, "upstream_error", std::nullopt, ""},
      {409, R"({"error":"device_limit","message_id":"a","message_en":"b","max_devices":3})", {}, "device_limit",
       std::nullopt, ""},
      {302, "", {{"Location", "https://elsewhere/"}}, "bad_request", std::nullopt, ""},
      {200, "<html></html>", {}, std::nullopt, std::nullopt, "bad response (200 OK): "},
      {204, "", {}, std::nullopt, std::nullopt, "bad response (204 No Content): "},
      {299, "{}", {}, std::nullopt, std::nullopt, "bad response (299 <unknown status code>): "},
  };
  for (const auto& tc : cases) {
    auto r = decode<models::Me>(response(tc.status, tc.body, tc.headers));
    ASSERT_FALSE(r) << tc.status;
    if (tc.error) {
      ASSERT_TRUE(r.error().api()) << tc.status;
      EXPECT_EQ(r.error().api()->status, tc.status);
      EXPECT_EQ(r.error().api()->body.error, *tc.error) << tc.status;
      EXPECT_EQ(r.error().api()->retry_after, tc.retry_after) << tc.status;
    } else {
      ASSERT_TRUE(r.error().network()) << tc.status;
      EXPECT_TRUE(r.error().network()->text.starts_with(tc.text_prefix)) << r.error().network()->text;
      // Network texts from parse failures must include the parser's position, " at line ".
      EXPECT_TRUE(r.error().network()->text.find(" at line ") != std::string::npos) << r.error().network()->text;
    }
  }
  // A parsed 409 body keeps extra fields such as max_devices.
  auto parsed_body = decode<models::Ok>(response(409, R"({"error":"device_limit","message_id":"a","message_en":"b","max_devices":3})"));
  EXPECT_EQ(parsed_body.error().api()->body.max_devices, 3u);
  // An unparsable 404 body falls back to an error record with an empty English message and no
  // pay_url.
  auto fallback = decode<models::Ok>(response(404, "nope"));
  EXPECT_EQ(fallback.error().api()->body.message_en, "");
  EXPECT_FALSE(fallback.error().api()->body.pay_url);
}

// The header is trimmed of surrounding white space, may carry one "+", and is read over the full
// uint64 range; anything else, an HTTP date included, gives nullopt. For example,
// 18446744073709551615 is the largest uint64 and reads, while one more overflows to nullopt.
TEST(ApiDecode, RetryAfterReadsOnlyDecimalSeconds) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::uint64_t> seconds;
  };
  std::vector<Case> cases = {
      {"120", 120},
      {" +7 ", 7},
      {"\t7\t", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"12345678901234567890", 12345678901234567890ull},
      {"99999999999999999999", std::nullopt},
      {"7s", std::nullopt},
      {"-7", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++7", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"7\x01", std::nullopt},
      {"7\xc3\xa9", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    // An optional view over the case's string, absent when the case has no header.
    std::optional<std::string_view> header;
    if (tc.header) header = *tc.header;
    EXPECT_EQ(retry_after_seconds(header), tc.seconds) << (tc.header ? *tc.header : "<absent>");
  }
}

// An Api error with only its code set and no Retry-After.
ApiError status_error(std::uint16_t status, std::string code) {
  models::ApiErrorBody body;
  body.error = std::move(code);
  return ApiError::Api{status, body, std::nullopt};
}

// The status picks the reason, and the code is read only under 409, case-sensitively. There
// "DEVICE_LIMIT" or an unknown code gives ServerRefused, while device_limit under 402 or 403
// follows the status. Every Network error is Upstream.
TEST(ApiError, ReasonsFollowStatusAndOnlyA409sCode) {
  struct Case {
    ApiError error;
    ErrorReason reason;
  };
  std::vector<Case> cases = {
      {ApiError::Network{"connect: refused"}, ErrorReason::Upstream},
      {ApiError::Network{""}, ErrorReason::Upstream},
      {status_error(401, "whatever"), ErrorReason::Unauthorized},
      {status_error(402, "device_limit"), ErrorReason::ServiceInactive},
      {status_error(409, "device_limit"), ErrorReason::DeviceLimit},
      {status_error(409, "connection_limit"), ErrorReason::ConnectionLimit},
      {status_error(409, "no_protocol"), ErrorReason::NoProtocol},
      {status_error(409, "DEVICE_LIMIT"), ErrorReason::ServerRefused},
      {status_error(409, "over_limit"), ErrorReason::ServerRefused},
      {status_error(429, "x"), ErrorReason::RateLimited},
      {status_error(503, "x"), ErrorReason::LocationOffline},
      {status_error(403, "device_limit"), ErrorReason::Upstream},
      {status_error(500, "x"), ErrorReason::Upstream},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.error.reason(), tc.reason) << tc.error.debug();
}

// display gives "status code" or "network: text". debug escapes inner quotes and writes
// retry_after as Some(n) or None.
TEST(ApiError, DisplayAndDebugTexts) {
  EXPECT_EQ(status_error(409, "connection_limit").display(), "409 connection_limit");
  EXPECT_EQ(ApiError(ApiError::Network{"connect: refused"}).display(), "network: connect: refused");
  EXPECT_EQ(ApiError(ApiError::Network{"say \"hi\""}).debug(), R"(Network("say \"hi\""))");
  models::ApiErrorBody body;
  body.error = "rate_limited";
  EXPECT_EQ(ApiError(ApiError::Api{429, body, 120}).debug(),
            "Api { status: 429, body: " + models::debug_form(body) + ", retry_after: Some(120) }");
  EXPECT_EQ(ApiError(ApiError::Api{429, body, std::nullopt}).debug(),
            "Api { status: 429, body: " + models::debug_form(body) + ", retry_after: None }");
}

// without_url keeps the kind's label and the message up to its first " for url (". The Connect
// case appends its second text in parentheses, and Stopped reads as "request".
TEST(ApiError, TransportTextsDropTheUrlPart) {
  using http::FailureKind;
  struct Case {
    http::Failure failure;
    std::string text;
  };
  std::vector<Case> cases = {
      {{FailureKind::Timeout, "operation timed out for url (https://x/me)", std::nullopt}, "timeout: operation timed out"},
      {{FailureKind::Connect, "Couldn't connect to server", "Connection refused"}, "connect: Couldn't connect to server (Connection refused)"},
      {{FailureKind::Decode, "Transferred a partial file", std::nullopt}, "decode: Transferred a partial file"},
      {{FailureKind::Request, "error for url (a) for url (b)", std::nullopt}, "request: error"},
      {{FailureKind::Stopped, "stopped", std::nullopt}, "request: stopped"},
  };
  for (const auto& tc : cases) EXPECT_EQ(without_url(tc.failure), tc.text);
}

// A stalled answer must end as a timeout, one closed without a reply as a request error, a closed
// port as a connect error and an unparsable base as a request error. None of these texts may
// contain the path asked for.
TEST_F(ApiTest, TimeoutRefusedAndResetAreToldApart) {
  standin::Reply stall;
  stall.no_answer_stall = true;
  standin::Reply reset;
  reset.no_answer_close = true;
  https_.on("GET", "/me", stall);
  https_.on("GET", "/geoip", reset);
  auto quick = client(https_.base_url()).with_timeout(300ms);
  ASSERT_TRUE(quick);
  auto timed_out = run(quick->me());
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().display().starts_with("network: timeout: ")) << timed_out.error().display();
  auto was_reset = run(quick->geoip());
  ASSERT_FALSE(was_reset);
  EXPECT_TRUE(was_reset.error().display().starts_with("network: request: ")) << was_reset.error().display();

  std::uint16_t closed_port = [] { return standin::Server().port(); }();
  auto refused = run(client("https://127.0.0.1:" + std::to_string(closed_port)).me());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("network: connect: ")) << refused.error().display();
  EXPECT_EQ(refused.error().reason(), ErrorReason::Upstream);

  auto unparsable = run(client("not a url at all").me());
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().display().starts_with("network: request: ")) << unparsable.error().display();
  for (const auto& e : {timed_out.error(), was_reset.error(), refused.error()}) {
    EXPECT_EQ(e.display().find("/me"), std::string::npos) << e.display();
    EXPECT_EQ(e.display().find("/geoip"), std::string::npos) << e.display();
  }
}

// An answer that never ends fails at the cap as a network error, whatever the framing; a list
// of a thousand servers, far above a real one, is well within it.
TEST_F(ApiTest, AnswersAreCappedAboveTheLargestRealOne) {
  // An opening of JSON followed by padding sent in 1000-byte pieces without end, so no complete
  // document ever arrives.
  standin::Reply endless = standin::Reply::json(200, R"({"locations":[)" + std::string(4000, ' '));
  endless.framing = standin::Reply::Framing::Chunked;
  endless.piece_size = 1000;
  endless.endless = true;
  // The same endless body without chunked framing, which could end only when the connection
  // closes.
  standin::Reply unframed = endless;
  unframed.framing = standin::Reply::Framing::CloseDelimited;
  https_.on("GET", "/locations", endless);
  https_.on("GET", "/me", unframed);

  auto c = client(https_.base_url());
  auto quick = c.with_timeout(15s);
  ASSERT_TRUE(quick);
  // A cap of 4 MiB, 4194304 bytes, checked on the original, the time-out variant and a renewed
  // client, so no derived client loses it.
  const std::optional<std::uint64_t> cap = 4 * 1024 * 1024;
  for (const ApiClient* made : {&c, &*quick}) EXPECT_EQ(made->http_options().max_body, cap);
  EXPECT_EQ(c.renewed().http_options().max_body, cap);
  // The cap must show as this exact decode error for both the chunked and the close-delimited
  // answer.
  const ApiError at_cap = ApiError::Network{"decode: body longer than 4194304 bytes"};
  auto list = run(c.locations(std::nullopt));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), at_cap);
  auto me = run(quick->me());
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error(), at_cap);

  // 100 locations of 10 servers each, server ids 0 to 999; the body must stay under the cap and
  // decode in full.
  std::string locations = R"({"locations":[)";
  for (int l = 0; l < 100; ++l) {
    locations += fmt::format(
        R"({}{{"id":"l{}","country_code":"SG","city":"Singapore","name_id":"Singapura","name_en":"Singapore",)"
        R"("country_name_id":"Singapura","country_name_en":"Singapore","recommended":false,"online":true,"servers":[)",
        l ? "," : "", l);
    for (int s = 0; s < 10; ++s) {
      locations += fmt::format(R"({}{{"id":{},"host":"sg{}.vpn.example.net","ip":"198.51.100.11","label":"SG {}","online":true}})",
                               s ? "," : "", l * 10 + s, l * 10 + s, l * 10 + s);
    }
    locations += "]}";
  }
  locations += "]}";
  // Registering the path again replaces the endless reply.
  https_.on("GET", "/locations", standin::Reply::json(200, locations));
  auto big = run(c.locations(std::nullopt));
  ASSERT_TRUE(big) << big.error().display();
  ASSERT_TRUE(*big);
  EXPECT_EQ((*big)->locations.locations.size(), 100u);
}

// Copies share connections: the first two requests use one connection. renewed() opens a new
// connection and reuses it for its second request.
TEST_F(ApiTest, CopiesShareConnectionsAndARenewedClientOpensNewOnes) {
  https_.on("GET", "/geoip", standin::Reply::json(200, std::string(samples::kGeoIp)));
  auto c = client(https_.base_url());
  auto copy = c;
  ASSERT_TRUE(run(c.geoip()));
  ASSERT_TRUE(run(copy.geoip()));
  auto renewed = c.renewed();
  ASSERT_TRUE(run(renewed.geoip()));
  ASSERT_TRUE(run(renewed.geoip()));
  auto log = https_.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].connection, log[1].connection);
  EXPECT_NE(log[1].connection, log[2].connection);
  EXPECT_EQ(log[2].connection, log[3].connection);
}

// The first request carries no If-None-Match and gets the list with its ETag. Sending that ETag
// back yields an empty optional for "not modified". The last reply's ETag is not kept, so that
// list arrives without one.
TEST_F(ApiTest, LocationsAskWithTheCachedEtagAndHonourNotModified) {
  standin::Reply list = standin::Reply::json(200, std::string(samples::kLocations));
  list.headers.push_back({"ETag", "\"v7\""});
  list.honour_if_none_match = true;
  https_.on("GET", "/locations", list);
  auto c = client(https_.base_url());
  auto fresh = run(c.locations(std::nullopt));
  ASSERT_TRUE(fresh) << fresh.error().debug();
  ASSERT_TRUE(*fresh);
  EXPECT_EQ((*fresh)->etag, "\"v7\"");
  EXPECT_EQ((*fresh)->locations.locations.size(), 2u);
  auto same = run(c.locations("\"v7\""));
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same) << "not modified";
  auto log = https_.requests();
  EXPECT_FALSE(log[0].header("If-None-Match"));
  EXPECT_EQ(log[1].header("If-None-Match"), "\"v7\"");

  standin::Reply odd = standin::Reply::json(200, std::string(samples::kLocations));
  odd.headers.push_back({"ETag", "\"v\xc3\xa9\""});
  https_.on("GET", "/locations", odd);
  auto untagged = run(c.locations("\"v7\""));
  ASSERT_TRUE(untagged && *untagged);
  EXPECT_FALSE((*untagged)->etag);
}

// Defaults are 30 s in total and 10 s to connect. with_timeout sets the total and makes connect
// the smaller of the total and 10 s: 5 s gives 5 s, 15 s gives 10 s. make refuses a User-Agent
// containing a line break.
TEST(ApiClientTimeouts, ConnectTimeoutIsAtMostTenSeconds) {
  auto c = ApiClient::make("https://api.example.com/api/app/v1/", user_agent());
  ASSERT_TRUE(c);
  // The base is kept without its trailing slash.
  EXPECT_EQ(c->base(), "https://api.example.com/api/app/v1");
  EXPECT_EQ(c->http_options().total_timeout, 30s);
  EXPECT_EQ(c->http_options().connect_timeout, 10s);
  struct Case {
    std::chrono::milliseconds total, connect;
  };
  for (auto [total, connect] : {Case{5s, 5s}, Case{10s, 10s}, Case{15s, 10s}}) {
    auto t = c->with_timeout(total);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->http_options().total_timeout, total);
    EXPECT_EQ(t->http_options().connect_timeout, connect);
  }
  EXPECT_EQ(c->renewed().http_options().total_timeout, 30s);
  auto bad = ApiClient::make("https://api.example.com", "agent\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid value for header User-Agent");
}

// A warning is logged only for a plain-http base whose host is not loopback. The scheme is matched
// ignoring case, and an unparsable base is accepted without a warning.
TEST(ApiClientWarning, PlainHttpToAnotherHostIsWarnedAbout) {
  struct Case {
    std::string base;
    bool warned;
  };
  std::vector<Case> cases = {
      {"http://api.example.com/api/app/v1", true},
      {"HTTP://10.0.0.1:8080", true},
      {"http://127.0.0.1:8080", false},
      {"http://localhost/api", false},
      {"http://[::1]:9/", false},
      {"https://api.example.com", false},
      {"not a url", false},
  };
  for (const auto& tc : cases) {
    vr_test::LogCapture log;
    ASSERT_TRUE(ApiClient::make(tc.base, user_agent()));
    EXPECT_EQ(log.lines().size(), tc.warned ? 1u : 0u) << tc.base;
    if (tc.warned) {
      EXPECT_TRUE(log.lines()[0].starts_with("WARN ")) << log.lines()[0];
    }
  }
}

// Plays one demo session in order: the wrong code and an unsigned me are refused, then the right
// code yields the token for every later call. Each step records a short outcome or the error's
// display text, so the expected list shows where a session first goes wrong.
TEST_F(ApiTest, DemoAccountServesAWholeSession) {
  standin::DemoAccount account;
  standin::serve_demo(https_, account);
  auto c = client(https_.base_url() + account.prefix);
  // Client and account are taken by value so that they live in the coroutine frame across its
  // suspensions.
  auto session = [](ApiClient c, standin::DemoAccount account) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    models::RequestCodeBody ask{account.email, std::nullopt};
    seen.push_back((co_await c.request_code(ask)) ? "code sent" : "code refused");
    models::VerifyBody wrong{account.email, "000000", {"laptop", models::Platform::Linux, std::nullopt, "0.1.6"}};
    auto refused = co_await c.verify(wrong);
    seen.push_back(refused ? "wrong code accepted" : refused.error().display());
    auto unsigned_me = co_await c.me();
    seen.push_back(unsigned_me ? "me without token" : refused.error().display() + " / " + unsigned_me.error().display());
    models::VerifyBody right{account.email, account.code, {"laptop", models::Platform::Linux, std::nullopt, "0.1.6"}};
    auto verified = co_await c.verify(right);
    // Without a token the remaining steps cannot run; the list ends here and the comparison fails.
    if (!verified) co_return seen;
    c.set_token(verified->token);
    auto me = co_await c.me();
    seen.push_back(me ? me->services.at(0).plan.slug : me.error().display());
    auto list = co_await c.locations(std::nullopt);
    seen.push_back(list && *list ? (*list)->locations.locations.at(0).id : "no list");
    // Asks again with the ETag of the first list; the demo must answer "not modified".
    auto again = co_await c.locations((*list)->etag);
    seen.push_back(again && !*again ? "not modified" : "modified");
    models::ConnectBody where{"sg-sin", std::nullopt, {}};
    auto profile = co_await c.connect(me->services.at(0).id, where);
    seen.push_back(profile ? std::string(models::word(models::protocol_of(*profile))) : profile.error().display());
    models::HeartbeatBody beat{true, 11, models::Protocol::Wireguard, 501};
    auto hb = co_await c.heartbeat(verified->device_id, beat);
    seen.push_back(hb ? std::to_string(hb->next_heartbeat_seconds) : hb.error().display());
    models::ReportBody report{11, models::Protocol::Wireguard, models::Outcome::Ok, 0.8, 501};
    seen.push_back((co_await c.report(report)) ? "reported" : "report failed");
    auto version = co_await c.app_version(models::Platform::Linux);
    seen.push_back(version ? version->latest_version : version.error().display());
    seen.push_back((co_await c.logout()) ? "signed out" : "logout failed");
    co_return seen;
  };
  EXPECT_EQ(run(session(c, account)),
            (std::vector<std::string>{"code sent", "400 invalid_code", "400 invalid_code / 401 unauthorized",
                                      "vpn-monthly", "sg-sin", "not modified", "wireguard", "300", "reported", "0.1.6",
                                      "signed out"}));
}

// A switch of location in the demo lands on that location's server, not on the first one's.
TEST_F(ApiTest, DemoAccountConnectsToAServerOfTheLocationAsked) {
  standin::DemoAccount account;
  standin::serve_demo(https_, account);
  auto c = client(https_.base_url() + account.prefix);
  // The token is set directly instead of being obtained through verify.
  c.set_token(models::Secret("demo-device-token-3f9a1c"));
  struct Case {
    std::string location;
    std::string seen;  // server id, location, country and endpoint; or the error
  };
  // Each case expects the server id, location, country, IP, host and WireGuard endpoint; an
  // unknown location gives "404 not_found".
  const Case cases[] = {
      {"sg-sin", "11 sg-sin SG 198.51.100.11 sg1.vpn.example.net 198.51.100.11:51820"},
      {"id-jkt", "21 id-jkt ID 198.51.100.21 id1.vpn.example.net 198.51.100.21:51820"},
      {"xx-nowhere", "404 not_found"},
  };
  for (const auto& tc : cases) {
    // The location is taken by value so that it outlives the suspension at the connect call.
    auto connect = [](ApiClient c, std::string location) -> asio::awaitable<std::string> {
      models::ConnectBody where{location, std::nullopt, {}};
      auto answer = co_await c.connect(501, where);
      // Named locals, no conditional temporaries: GCC 12 destroys those twice in a coroutine.
      std::string seen;
      if (!answer) {
        seen = answer.error().display();
        co_return seen;
      }
      const auto& server = models::server_of(*answer);
      seen = std::to_string(server.id) + " " + server.location_id + " " + server.country_code + " " + server.ip + " " +
             server.host + " ";
      // The answer is a variant, and only its WireGuard alternative has a peer endpoint.
      if (const auto* wireguard = std::get_if<models::WireguardConnect>(&*answer)) {
        seen += wireguard->profile.peer.endpoint;
      } else {
        seen += "not wireguard";
      }
      co_return seen;
    };
    EXPECT_EQ(run(connect(c, tc.location)), tc.seen) << tc.location;
  }
}

}  // namespace
}  // namespace vr_core::api
