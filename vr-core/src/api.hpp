// The client of the service's HTTPS JSON API.
//
// Every endpoint goes through one request routine (`ApiClient::send`: URL, Accept, bearer token,
// compact JSON body) and one answer routine (`api::decode`: Retry-After, body, status mapping), so
// all calls share headers, time-outs and error mapping. Failures are `ApiError` values; the
// client never retries and logs nothing but one warning when built for a plain-http service.
//
// Copies are cheap and share the HTTP client (its connection pool); `with_timeout` and
// `renewed` make clients with a pool of their own.
#pragma once

#include "http.hpp"
#include "models/account.hpp"
#include "models/app_version.hpp"
#include "models/connect.hpp"
#include "models/enums.hpp"
#include "models/locations.hpp"
#include "result.hpp"
#include "state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vr_core::api {

// A failed API call: no usable answer (Network), or an answer with a status outside 200-299.
class ApiError {
 public:
  struct Network {
    std::string text;
    friend bool operator==(const Network&, const Network&) = default;
  };
  struct Api {
    std::uint16_t status = 0;
    models::ApiErrorBody body;
    std::optional<std::uint64_t> retry_after;  // seconds
    friend bool operator==(const Api&, const Api&) = default;
  };

  ApiError() = default;  // an empty network failure; result types need one
  ApiError(Network n) : kind_(std::move(n)) {}
  ApiError(Api a) : kind_(std::move(a)) {}

  const Network* network() const { return std::get_if<Network>(&kind_); }
  const Api* api() const { return std::get_if<Api>(&kind_); }

  // The connection state's reason for this failure.
  state::ErrorReason reason() const;
  // "network: {text}" or "{status} {body.error}" ("409 device_limit").
  std::string display() const;
  // Network("text") or Api { status: 429, body: ApiErrorBody { ... }, retry_after: Some(120) }.
  std::string debug() const;

  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  std::variant<Network, Api> kind_;
};

// Lets Result<T, ApiError>::value() throw.
[[noreturn]] void throw_exception_from_error(const ApiError& e, const boost::source_location& loc);

template <class T>
using ApiResult = Result<T, ApiError>;

// The text of a transport failure: "timeout", "connect", "decode" or "request", ": ", the HTTP
// client's message up to any " for url (", and " (cause)" when it has a cause.
std::string without_url(const http::Failure& failure);

// The `error` code of the body made up for an error answer whose body does not parse:
// 401 "unauthorized", 404 "not_found", 429 "rate_limited", 500 and above "upstream_error",
// anything else "bad_request".
std::string_view fallback_error_code(std::uint16_t status);

// The seconds of a Retry-After value: decimal seconds only (one leading "+" allowed, white
// space around ignored); absent, empty, non-visible bytes, HTTP dates and overflow give none.
std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> header);

// The answer routine: the answer record from a 2xx body, or the ApiError of any other status.
template <class Answer>
ApiResult<Answer> decode(const http::Response& response);

// The answer of `locations`: the list with the answer's ETag, or nullopt when not modified.
struct FreshLocations {
  models::Locations locations;
  std::optional<std::string> etag;  // when present and plain visible text
};
using LocationsAnswer = std::optional<FreshLocations>;

class ApiClient {
 public:
  // Total time-out 30 s, connect time-out 10 s, `user_agent` as a default header; the base
  // keeps no trailing "/". Fails only when the HTTP client cannot be built (the text is its
  // message). A plain-http base that is not loopback is accepted with a warning: the device
  // token would travel in clear. A base that is no URL at all is accepted too; its calls fail
  // with a "request: ..." network error.
  static Result<ApiClient, std::string> make(std::string_view base_url, std::string_view user_agent);

  // A client with a fresh pool: total time-out `t`, connect time-out min(t, 10 s); same base,
  // token and user agent.
  Result<ApiClient, std::string> with_timeout(std::chrono::milliseconds t) const;
  // with_timeout(30 s), or a plain copy when that fails. New connections either way but then.
  ApiClient renewed() const;

  const std::string& base() const { return base_; }
  const std::optional<models::Secret>& token() const { return token_; }
  void set_token(std::optional<models::Secret> token) { token_ = std::move(token); }
  // The HTTP client's options, for those who need to know the time-outs.
  const http::Options& http_options() const { return http_.options(); }

  // The request routine: `path` (starting with "/") appended to the base, Accept
  // application/json, the bearer token when `with_token` and one is held, and `body` as
  // application/json when given.
  boost::asio::awaitable<ApiResult<http::Response>> send(http::Method method, std::string path,
                                                         std::optional<std::string> body, bool with_token) const;

  boost::asio::awaitable<ApiResult<models::Ok>> request_code(const models::RequestCodeBody& body) const;
  boost::asio::awaitable<ApiResult<models::VerifyResponse>> verify(const models::VerifyBody& body) const;
  boost::asio::awaitable<ApiResult<models::Ok>> logout() const;
  boost::asio::awaitable<ApiResult<models::Me>> me() const;
  boost::asio::awaitable<ApiResult<models::GeoIp>> geoip() const;
  // With the cached list's ETag, asks with If-None-Match; a 304 answer is "not modified".
  boost::asio::awaitable<ApiResult<LocationsAnswer>> locations(std::optional<std::string> etag) const;
  boost::asio::awaitable<ApiResult<models::ConnectResponse>> connect(std::int64_t service_id,
                                                                     const models::ConnectBody& body) const;
  boost::asio::awaitable<ApiResult<models::Ok>> report(const models::ReportBody& body) const;
  boost::asio::awaitable<ApiResult<models::HeartbeatResponse>> heartbeat(std::int64_t device_id,
                                                                         const models::HeartbeatBody& body) const;
  boost::asio::awaitable<ApiResult<models::AppVersion>> app_version(models::Platform platform) const;

 private:
  ApiClient(std::string base, std::string user_agent, http::Client http)
      : base_(std::move(base)), user_agent_(std::move(user_agent)), http_(std::move(http)) {}

  template <class Answer>
  boost::asio::awaitable<ApiResult<Answer>> call(http::Method method, std::string path,
                                                 std::optional<std::string> body, bool with_token) const;

  std::string base_;
  std::optional<models::Secret> token_;
  std::string user_agent_;
  http::Client http_;
};

// "verrinVPN/0.1.6 (linux; x86_64)": the User-Agent of every call and of update downloads.
std::string user_agent();

}  // namespace vr_core::api
