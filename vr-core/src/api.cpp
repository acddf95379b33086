/*
 * Builds the client for the service's JSON API on top of the generic http::Client. Each endpoint
 * calls call, which has send build the request (base URL plus path, Accept, an optional bearer
 * token and JSON body), and then decode turns the response into the typed answer or an ApiError. A
 * 2xx body that fails to parse becomes a Network error; other statuses become Api errors carrying
 * the parsed error body or a fallback code and the Retry-After seconds, which ApiError::reason
 * maps to state::ErrorReason. locations builds its request itself to handle 304 and ETag.
 * with_timeout and renewed rebuild the http client while keeping the base URL, user agent and
 * token.
 */
#include "api.hpp"

#include "json/record.hpp"
#include "log.hpp"
#include "models/connect_json.hpp"
#include "text.hpp"
#include "version_info.hpp"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace vr_core::api {
namespace {

constexpr std::string_view kLogTarget = "vr_core::api";
constexpr std::chrono::milliseconds kDefaultTotal{30'000};
// The connect timeout is the smaller of this and the total: a 5 s total gives a 5 s connect, a 30
// s total gives 10 s.
constexpr std::chrono::milliseconds kMaxConnect{10'000};
// The longest answer body held. The largest real answer, the locations list, is some hundred
// bytes a server: this leaves room for thousands of servers, and keeps an endless or hostile
// answer from growing the root daemon (several calls may run at once).
constexpr std::uint64_t kMaxAnswerBytes = 4 * 1024 * 1024;

// Visible ASCII and TAB only: what may be read from a header as text.
bool is_visible_text(std::string_view value) {
  // An empty value passes, since all_of is true on an empty range, so callers check emptiness
  // themselves; bytes of 128 and above fail.
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 32 && u <= 126);
  });
}

// "200 OK"; codes without a standard phrase read "<unknown status code>". Only success codes
// are ever shown.
std::string status_text(std::uint16_t status) {
  // 204 gives "204 No Content" and 299 gives "299 <unknown status code>".
  static constexpr std::pair<std::uint16_t, std::string_view> kPhrases[] = {
      {200, "OK"},           {201, "Created"},         {202, "Accepted"},
      {203, "Non Authoritative Information"},          {204, "No Content"},
      {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return fmt::format("{} {}", status, phrase);
  }
  return fmt::format("{} <unknown status code>", status);
}

std::string trimmed_base(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// The host of an http:// URL, without user information, port or IPv6 brackets; nullopt for any
// other scheme.
std::optional<std::string> plain_http_host(std::string_view url) {
  std::string lower(url.substr(0, 7));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  if (lower != "http://") return std::nullopt;
  std::string_view rest = url.substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

bool is_loopback_host(const std::string& host) {
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  // "localhost" and any name ending in ".localhost" count as loopback; other names count only when
  // they parse as a loopback IP address.
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// Every client sends the User-Agent and caps the connect time and the body size; an error from
// make comes back as its string.
Result<http::Client, std::string> http_client(std::string_view user_agent, std::chrono::milliseconds total) {
  http::Options options;
  options.default_headers.push_back({"User-Agent", std::string(user_agent)});
  options.total_timeout = total;
  options.connect_timeout = std::min(total, kMaxConnect);
  options.max_body = kMaxAnswerBytes;
  return http::Client::make(std::move(options));
}

}  // namespace

state::ErrorReason ApiError::reason() const {
  using state::ErrorReason;
  const Api* a = api();
  // A network error has no API status and counts as Upstream.
  if (!a) return ErrorReason::Upstream;
  switch (a->status) {
    case 401: return ErrorReason::Unauthorized;
    case 402: return ErrorReason::ServiceInactive;
    // A 409 is split by the body's error code, and any other code there means ServerRefused;
    // statuses not listed, such as 404 or 500, map to Upstream.
    case 409:
      if (a->body.error == "device_limit") return ErrorReason::DeviceLimit;
      if (a->body.error == "connection_limit") return ErrorReason::ConnectionLimit;
      if (a->body.error == "no_protocol") return ErrorReason::NoProtocol;
      return ErrorReason::ServerRefused;
    case 429: return ErrorReason::RateLimited;
    case 503: return ErrorReason::LocationOffline;
    default: return ErrorReason::Upstream;
  }
}

std::string ApiError::display() const {
  // "network: <text>" for a network error, otherwise status and code such as "409 device_limit";
  // an error that is not Network is taken to be Api.
  if (const Network* n = network()) return "network: " + n->text;
  return fmt::format("{} {}", api()->status, api()->body.error);
}

std::string ApiError::debug() const {
  if (const Network* n = network()) return "Network(" + text::debug_quoted(n->text) + ")";
  const Api& a = *api();
  // Gives for example "Api { status: 429, body: ..., retry_after: Some(30) }"; the doubled braces
  // print literal braces.
  return fmt::format("Api {{ status: {}, body: {}, retry_after: {} }}", a.status, models::debug_form(a.body),
                     a.retry_after ? fmt::format("Some({})", *a.retry_after) : std::string("None"));
}

void throw_exception_from_error(const ApiError& e, const boost::source_location&) {
  // Throws std::runtime_error with the display() text; the source location is not used.
  throw std::runtime_error(e.display());
}

std::string without_url(const http::Failure& failure) {
  // Request and Stopped keep the label "request".
  std::string_view label = "request";
  switch (failure.kind) {
    case http::FailureKind::Timeout: label = "timeout"; break;
    case http::FailureKind::Connect: label = "connect"; break;
    case http::FailureKind::Decode: label = "decode"; break;
    case http::FailureKind::Request:
    case http::FailureKind::Stopped: break;
  }
  std::string_view message = failure.message;
  message = message.substr(0, message.find(" for url ("));
  std::string text = fmt::format("{}: {}", label, message);
  if (failure.cause) text += fmt::format(" ({})", *failure.cause);
  return text;
}

// Used only when an error body is not valid error JSON: 403 gives "bad_request", 502 gives
// "upstream_error".
std::string_view fallback_error_code(std::uint16_t status) {
  if (status == 401) return "unauthorized";
  if (status == 404) return "not_found";
  if (status == 429) return "rate_limited";
  if (status >= 500) return "upstream_error";
  return "bad_request";
}

std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> header) {
  // A missing, empty or non-visible header gives nullopt; otherwise the trimmed text goes to
  // parse_decimal, whose result is returned as is.
  if (!header || header->empty() || !is_visible_text(*header)) return std::nullopt;
  return text::parse_decimal(text::trim(*header), UINT64_MAX);
}

template <class Answer>
ApiResult<Answer> decode(const http::Response& response) {
  const std::uint16_t status = response.head.status;
  // Read for every status but kept only in Api errors.
  auto retry_after = retry_after_seconds(response.head.header("Retry-After"));
  if (status >= 200 && status <= 299) {
    auto answer = json::from_text<Answer>(response.body);
    if (!answer) {
      // A 2xx body that does not parse as the answer is reported as a Network error, e.g. "bad
      // response (200 OK): ...", which reason() maps to Upstream.
      return ApiError::Network{fmt::format("bad response ({}): {}", status_text(status), answer.error().to_string())};
    }
    return std::move(*answer);
  }
  // Every non-2xx status, 1xx and 3xx included, becomes an Api error.
  models::ApiErrorBody body;
  if (auto parsed = json::from_text<models::ApiErrorBody>(response.body)) {
    body = std::move(*parsed);
  } else {
    // An unparseable body keeps the defaults of ApiErrorBody and gets only the fallback code.
    body.error = std::string(fallback_error_code(status));
  }
  return ApiError::Api{status, std::move(body), retry_after};
}

// decode is defined only in this file, so each answer type it is used with needs an instantiation
// here.
template ApiResult<models::Ok> decode<models::Ok>(const http::Response&);
template ApiResult<models::VerifyResponse> decode<models::VerifyResponse>(const http::Response&);
template ApiResult<models::Me> decode<models::Me>(const http::Response&);
template ApiResult<models::GeoIp> decode<models::GeoIp>(const http::Response&);
template ApiResult<models::Locations> decode<models::Locations>(const http::Response&);
template ApiResult<models::ConnectResponse> decode<models::ConnectResponse>(const http::Response&);
template ApiResult<models::HeartbeatResponse> decode<models::HeartbeatResponse>(const http::Response&);
template ApiResult<models::AppVersion> decode<models::AppVersion>(const http::Response&);

std::string user_agent() { return fmt::format("verrinVPN/{} ({}; {})", kRealVersion, "linux", "x86_64"); }

Result<ApiClient, std::string> ApiClient::make(std::string_view base_url, std::string_view user_agent) {
  VR_TRY(auto http, http_client(user_agent, kDefaultTotal));
  std::string base = trimmed_base(base_url);
  // Plain http to a non-loopback host only warns; the client is still built, and https or other
  // schemes never warn.
  if (auto host = plain_http_host(base); host && !is_loopback_host(*host)) {
    VR_WARN("the service API base URL is plain http to a host other than loopback: the device token would travel in clear");
  }
  return ApiClient(std::move(base), std::string(user_agent), std::move(http));
}

// Only the http client and its timeouts change; make's trimming was already done on base_ and its
// warning is not repeated.
Result<ApiClient, std::string> ApiClient::with_timeout(std::chrono::milliseconds t) const {
  VR_TRY(auto http, http_client(user_agent_, t));
  ApiClient copy(base_, user_agent_, std::move(http));
  copy.token_ = token_;
  return copy;
}

ApiClient ApiClient::renewed() const {
  // If the new client cannot be built, the unchanged copy is returned, so renewed never fails.
  if (auto fresh = with_timeout(kDefaultTotal)) return std::move(*fresh);
  return *this;
}

boost::asio::awaitable<ApiResult<http::Response>> ApiClient::send(http::Method method, std::string path,
                                                                  std::optional<std::string> body,
                                                                  bool with_token) const {
  http::Request request;
  request.method = method;
  request.url = base_ + path;
  request.headers.push_back({"Accept", "application/json"});
  // The token is sent only when the caller asks for it and one is set.
  if (with_token && token_) request.headers.push_back({"Authorization", "Bearer " + token_->expose()});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
  }
  auto response = co_await http_.send(std::move(request));
  // Transport failures become Network errors with the URL removed; every HTTP status, non-2xx
  // included, comes back as a response here.
  if (!response) co_return ApiError::Network{without_url(response.error())};
  co_return std::move(*response);
}

template <class Answer>
boost::asio::awaitable<ApiResult<Answer>> ApiClient::call(http::Method method, std::string path,
                                                          std::optional<std::string> body, bool with_token) const {
  auto response = co_await send(method, std::move(path), std::move(body), with_token);
  if (!response) co_return std::move(response).error();
  co_return decode<Answer>(*response);
}

boost::asio::awaitable<ApiResult<models::Ok>> ApiClient::request_code(const models::RequestCodeBody& body) const {
  // request_code, verify and app_version send no token.
  return call<models::Ok>(http::Method::Post, "/auth/request-code", models::to_json_text(body), false);
}

boost::asio::awaitable<ApiResult<models::VerifyResponse>> ApiClient::verify(const models::VerifyBody& body) const {
  return call<models::VerifyResponse>(http::Method::Post, "/auth/verify", models::to_json_text(body), false);
}

boost::asio::awaitable<ApiResult<models::Ok>> ApiClient::logout() const {
  return call<models::Ok>(http::Method::Post, "/auth/logout", std::nullopt, true);
}

boost::asio::awaitable<ApiResult<models::Me>> ApiClient::me() const {
  return call<models::Me>(http::Method::Get, "/me", std::nullopt, true);
}

boost::asio::awaitable<ApiResult<models::GeoIp>> ApiClient::geoip() const {
  return call<models::GeoIp>(http::Method::Get, "/geoip", std::nullopt, true);
}

boost::asio::awaitable<ApiResult<LocationsAnswer>> ApiClient::locations(std::optional<std::string> etag) const {
  http::Request request;
  request.url = base_ + "/locations";
  request.headers.push_back({"Accept", "application/json"});
  // The token goes with this request whenever one is set.
  if (token_) request.headers.push_back({"Authorization", "Bearer " + token_->expose()});
  if (etag) request.headers.push_back({"If-None-Match", std::move(*etag)});
  auto response = co_await http_.send(std::move(request));
  if (!response) co_return ApiError::Network{without_url(response.error())};
  // 304 is checked before decode, which would otherwise turn it into an Api error with the
  // fallback code "bad_request"; a default LocationsAnswer without a list comes back.
  if (response->head.status == 304) co_return LocationsAnswer();
  auto list = decode<models::Locations>(*response);
  if (!list) co_return std::move(list).error();
  FreshLocations fresh{std::move(*list), std::nullopt};
  // An ETag is kept only when it is visible text, otherwise the list comes back without one.
  if (auto tag = response->head.header("ETag"); tag && is_visible_text(*tag)) fresh.etag = std::string(*tag);
  co_return LocationsAnswer(std::move(fresh));
}

boost::asio::awaitable<ApiResult<models::ConnectResponse>> ApiClient::connect(std::int64_t service_id,
                                                                              const models::ConnectBody& body) const {
  // The id is written into the path: 42 gives "/services/42/connect".
  return call<models::ConnectResponse>(http::Method::Post, fmt::format("/services/{}/connect", service_id),
                                       models::to_json_text(body), true);
}

boost::asio::awaitable<ApiResult<models::Ok>> ApiClient::report(const models::ReportBody& body) const {
  return call<models::Ok>(http::Method::Post, "/connect/report", models::to_json_text(body), true);
}

boost::asio::awaitable<ApiResult<models::HeartbeatResponse>> ApiClient::heartbeat(
    std::int64_t device_id, const models::HeartbeatBody& body) const {
  return call<models::HeartbeatResponse>(http::Method::Post, fmt::format("/devices/{}/heartbeat", device_id),
                                         models::to_json_text(body), true);
}

boost::asio::awaitable<ApiResult<models::AppVersion>> ApiClient::app_version(models::Platform platform) const {
  return call<models::AppVersion>(http::Method::Get, fmt::format("/app/version?platform={}", models::word(platform)),
                                  std::nullopt, false);
}

}  // namespace vr_core::api
