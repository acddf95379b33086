// The HTTP client of the daemon, on libcurl.
//
// A `Client` is a shared connection pool with fixed options (default headers, time-outs,
// HTTPS-only); copies share the pool. A request takes an idle connection handle from the pool
// (or makes one), runs the transfer on the blocking pool and puts the handle back, so sequential
// requests to one server reuse its connection. A client made anew opens new connections.
//
// Failures are values that tell time-outs, connection failures and body failures apart; their
// texts never contain the request URL. Trust is the system store, or the CA file and folder that
// SSL_CERT_FILE and SSL_CERT_DIR name when set.
#pragma once

#include "result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vr_core::http {

// Once per process, before the first transfer (curl_global_init, whose set-up is thread-safe in
// the curl this builds with: the daemon calls it once its socket is ready).
Result<void> global_init();

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// The first value of the header `name` (compared without regard to ASCII case).
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name);

enum class Method { Get, Post };

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;       // after the client's default headers
  std::optional<std::string> body;   // sent as is; give its Content-Type in `headers`
};

// The status line and headers of the final response (after redirects).
struct Head {
  std::uint16_t status = 0;
  std::vector<Header> headers;                  // in order received, repeated names kept
  std::optional<std::uint64_t> content_length;  // the exact body length announced, if any
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

struct Response {
  Head head;
  std::string body;
};

enum class FailureKind {
  Timeout,  // a time-out of the client (connect, total or read) fired
  Connect,  // the connection could not be established (refused, unresolvable, TLS handshake)
  Decode,   // the response began but its body could not be read (cut short, reset, undecodable)
  Request,  // anything else: a URL that does not parse, a refused protocol, a reset before the answer
  Stopped,  // the caller's body handler asked to stop, or the awaiting task was cancelled
};

struct Failure {
  FailureKind kind = FailureKind::Request;
  std::string message;               // the client's own message, without the URL
  std::optional<std::string> cause;  // the underlying cause's message, without the URL
  friend bool operator==(const Failure&, const Failure&) = default;
};

// Lets Result<T, Failure>::value() throw.
[[noreturn]] void throw_exception_from_error(const Failure& f, const boost::source_location& loc);

struct Options {
  std::vector<Header> default_headers;             // on every request (User-Agent among them)
  std::chrono::milliseconds connect_timeout{10'000};
  std::optional<std::chrono::milliseconds> total_timeout;  // whole request, body included
  // The longest wait for more data (or for the answer), without a limit on the whole transfer;
  // checked about once a second.
  std::optional<std::chrono::milliseconds> read_timeout;
  bool https_only = false;  // refuse http, also when redirected to it
  // The most body bytes `send` holds: a longer body ends the transfer as FailureKind::Decode
  // once the first byte past it arrives, so no answer can grow the process without end.
  // `stream` leaves the bound to its handlers.
  std::optional<std::uint64_t> max_body;
};

class Client {
 public:
  // Fails with a message when an option cannot be used (a header name that is not a token, a
  // value holding a control character other than TAB, or DEL).
  static Result<Client, std::string> make(Options options);

  // Sends the request and reads the whole body, within the options' `max_body`.
  boost::asio::awaitable<Result<Response, Failure>> send(Request request) const;

  // Sends the request and hands over the body piece by piece as it arrives. Both handlers run on
  // the blocking pool's thread of the transfer, one after the other: `on_head` once, before the
  // first piece (also for an empty body), then `on_piece` per piece. Either returning false ends
  // the transfer with FailureKind::Stopped. Cancelling the awaiting task also stops it.
  boost::asio::awaitable<Result<Head, Failure>> stream(Request request,
                                                       std::function<bool(const Head&)> on_head,
                                                       std::function<bool(std::string_view)> on_piece) const;

  const Options& options() const;

 private:
  struct Pool;
  explicit Client(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
};

}  // namespace vr_core::http
