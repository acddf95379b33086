/*
 * Wraps libcurl, loaded on demand, into an HTTP client whose transfers run on a blocking thread.
 * Client::stream passes a Request to Pool::perform through run_blocking; perform builds the header
 * list, takes a pooled easy handle and configures it. curl then drives a Transfer through its
 * header, body and progress callbacks, which deliver the response head once and then each body
 * piece. Afterwards the handle is detached from frame-local buffers, returned to the pool, and
 * curl's result is mapped to a FailureKind. global_init must succeed before any transfer, because
 * curl() dereferences the loaded result without checking it.
 */
#include "http.hpp"

#include "async/blocking.hpp"
#include "shared_library.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <stop_token>

namespace vr_core::http {
namespace {

// libcurl, loaded by `global_init`: it and the thirty libraries it brings (TLS, Kerberos, LDAP,
// compression) are the largest part of the program's start-up and memory, and nothing needs
// them before the socket is ready.
struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// Loaded once, by thread-safe static initialisation; a failure is stored too, so every later call
// returns the same error without trying again.
const Result<Curl>& curl_library() {
  static const Result<Curl> loaded = []() -> Result<Curl> {
    VR_TRY(const auto library, SharedLibrary::open("libcurl.so.4"));
    Curl f{};
    VR_TRY_VOID(library.resolve("curl_global_init", f.global_init));
    VR_TRY_VOID(library.resolve("curl_easy_strerror", f.easy_strerror));
    VR_TRY_VOID(library.resolve("curl_easy_init", f.easy_init));
    VR_TRY_VOID(library.resolve("curl_easy_setopt", f.easy_setopt));
    VR_TRY_VOID(library.resolve("curl_easy_perform", f.easy_perform));
    VR_TRY_VOID(library.resolve("curl_easy_getinfo", f.easy_getinfo));
    VR_TRY_VOID(library.resolve("curl_easy_reset", f.easy_reset));
    VR_TRY_VOID(library.resolve("curl_easy_cleanup", f.easy_cleanup));
    VR_TRY_VOID(library.resolve("curl_slist_append", f.slist_append));
    VR_TRY_VOID(library.resolve("curl_slist_free_all", f.slist_free_all));
    return f;
  }();
  return loaded;
}

// Transfers follow a successful `global_init`, so the library is loaded.
const Curl& curl() { return *curl_library(); }

}  // namespace

Result<void> global_init() {
  const auto& library = curl_library();
  if (!library) return Error(library.error());
  // curl's own message for the failing code is appended, so the error says why initialisation
  // failed.
  if (CURLcode code = library->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return Error(std::string("curl_global_init: ") + library->easy_strerror(code));
  }
  return {};
}

namespace {

// ASCII only and independent of the locale, which is enough for comparing header names.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Accepts only digits, ASCII letters and the listed specials; an empty name is rejected.
bool is_token(std::string_view name) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// Rejects every control character except tab, and DEL as well, so a value cannot carry a CR or LF
// that would end its header line early.
bool is_field_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 32 && c != '\t') || u == 127;
  });
}

// Removes every occurrence of the request URL from a text, for messages that might echo it.
std::string without(std::string text, std::string_view url) {
  if (url.empty()) return text;
  for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at)) text.replace(at, url.size(), "<url>");
  return text;
}

// Failures to reach the host or to set up or verify TLS, so no request was sent.
bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return true;
    default:
      return false;
  }
}

// Counted as Decode only when a status line has arrived; otherwise they fall through to Request.
bool is_body_failure(CURLcode code) {
  switch (code) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return true;
    default:
      return false;
  }
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// slist_append returns the head of the whole list, which may be the old pointer itself. The old
// pointer is therefore released instead of freed before the result is owned. On null the old list
// stays owned as it was.
bool append(Slist& list, const std::string& line) {
  curl_slist* grown = curl().slist_append(list.get(), line.c_str());
  if (!grown) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// One transfer's state, reached from curl's callbacks on the transfer's thread.
struct Transfer {
  CURL* easy = nullptr;
  const std::function<bool(const Head&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_piece = nullptr;
  std::stop_token stop;
  std::vector<Header> headers;  // of the response being received
  bool any_response = false;    // a status line arrived
  std::optional<Head> head;     // delivered to on_head
  bool stopped = false;         // a handler asked to stop
  std::optional<std::chrono::steady_clock::duration> read_timeout;
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
  bool read_timed_out = false;

  // Builds the head at most once. content_length is set only when curl knows it, that is when the
  // value is not negative. When on_head declines, stopped is set and false is returned, so the
  // callback can return 0 and curl aborts.
  bool deliver_head() {
    if (head) return true;
    Head h;
    long status = 0;
    curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    h.status = static_cast<std::uint16_t>(status);
    curl_off_t length = -1;
    if (curl().easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      h.content_length = static_cast<std::uint64_t>(length);
    }
    h.headers = headers;
    head = std::move(h);
    if (!(*on_head)(*head)) stopped = true;
    return !stopped;
  }

  // The response just ended its head is the one the transfer ends with: not an interim answer,
  // and not a redirect that curl follows.
  bool final_response() const {
    long status = 0;
    curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // For example, 100 Continue returns false, and so does a 302 with Location, which curl
    // follows. A 302 without Location, a 200 or a 404 is final.
    if (status >= 100 && status < 200) return false;
    return !(status >= 300 && status < 400 && find_header(headers, "Location"));
  }

  // The headers of the current response accumulate here. A line without a colon, or one that
  // starts with a colon, is ignored. Returning 0, less than was given, makes curl abort the
  // transfer.
  static size_t on_header_line(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    t.last_data = std::chrono::steady_clock::now();
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      t.headers.clear();  // a new response: the previous one was a redirect or an interim answer
      t.any_response = true;
    } else if (line == "\r\n" || line == "\n") {
      // The head is complete: its status and announced length are judged now, not at the first
      // body byte, which may never come.
      if (t.final_response() && !t.deliver_head()) return 0;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      t.headers.push_back(Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return size * count;
  }

  // Delivers the head first if the header callback has not already done so; after that, each piece
  // goes to on_piece, which may stop the transfer.
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    t.last_data = std::chrono::steady_clock::now();
    if (!t.deliver_head()) return 0;
    if (!(*t.on_piece)(std::string_view(data, size * count))) {
      t.stopped = true;
      return 0;
    }
    return size * count;
  }

  // Called about once a second while nothing arrives, more often during transfers.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(self);
    if (t.stop.stop_requested()) return 1;
    if (t.read_timeout && std::chrono::steady_clock::now() - t.last_data > *t.read_timeout) {
      t.read_timed_out = true;
      return 1;
    }
    return 0;
  }
};

// Every socket close-on-exec, so that the daemon's child processes never inherit a connection.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  // SOCK_CLOEXEC is OR'd into the type, so the descriptor is close-on-exec from the moment it is
  // created.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset.
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Keeps only the Failure's message and ignores the source location.
void throw_exception_from_error(const Failure& f, const boost::source_location&) { throw std::runtime_error(f.message); }

struct Client::Pool {
  Options options;
  // Read once, when the pool is created, and applied to every transfer that pool runs.
  std::optional<std::string> ca_file = env("SSL_CERT_FILE");
  std::optional<std::string> ca_dir = env("SSL_CERT_DIR");
  std::mutex mu;
  std::vector<CURL*> idle;  // handles with their live connections, most recent last

  ~Pool() {
    for (CURL* easy : idle) curl().easy_cleanup(easy);
  }

  // The lock is held only while popping a handle. easy_reset clears the options but keeps the
  // connection cache. When the pool is empty, a new handle is made, which may be null.
  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        curl().easy_reset(easy);  // keeps the connections
        return easy;
      }
    }
    return curl().easy_init();
  }

  void give_back(CURL* easy) {
    std::lock_guard lock(mu);
    idle.push_back(easy);
  }

  Result<Head, Failure> perform(const Request& request, const std::function<bool(const Head&)>& on_head,
                                const std::function<bool(std::string_view)>& on_piece, std::stop_token stop);
};

Result<Client, std::string> Client::make(Options options) {
  for (const auto& h : options.default_headers) {
    // Default headers are checked once here. Each request checks only its own headers.
    if (!is_token(h.name)) return std::string("invalid header name");
    if (!is_field_value(h.value)) return "invalid value for header " + h.name;
  }
  auto pool = std::make_shared<Pool>();
  pool->options = std::move(options);
  return Client(std::move(pool));
}

const Options& Client::options() const { return pool_->options; }

Result<Head, Failure> Client::Pool::perform(const Request& request, const std::function<bool(const Head&)>& on_head,
                                            const std::function<bool(std::string_view)>& on_piece,
                                            std::stop_token stop) {
  for (const auto& h : request.headers) {
    if (!is_token(h.name) || !is_field_value(h.value)) {
      return Failure{FailureKind::Request, "invalid header " + h.name, std::nullopt};
    }
  }
  Slist headers;
  bool built = true;
  // After the first failed append, `built &&` skips every later one, and the whole request fails
  // as out of memory.
  for (const auto& h : options.default_headers) built = built && append(headers, h.name + ": " + h.value);
  for (const auto& h : request.headers) built = built && append(headers, h.name + ": " + h.value);
  // No "Expect: 100-continue" round trip, and no form Content-Type curl would add to a body.
  built = built && append(headers, "Expect:");
  if (request.method == Method::Post && !find_header(request.headers, "Content-Type")) {
    built = built && append(headers, "Content-Type:");
  }
  CURL* easy = take();
  // A handle taken here goes back to the pool even when building the header list failed.
  if (!easy || !built) {
    if (easy) give_back(easy);
    return Failure{FailureKind::Request, "out of memory", std::nullopt};
  }

  Transfer t;
  t.easy = easy;
  t.on_head = &on_head;
  t.on_piece = &on_piece;
  t.stop = std::move(stop);
  char detail[CURL_ERROR_SIZE] = {};
  // Used for the first URL and for redirects alike, so with https_only a redirect cannot switch to
  // plain http.
  const char* protocols = options.https_only ? "https" : "http,https";

  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl().easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.total_timeout) curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
  // The read time-out is kept by the progress callback: curl's low-speed check averages over
  // several seconds and so fires late after a burst.
  t.read_timeout = options.read_timeout;
  if (ca_file) curl().easy_setopt(easy, CURLOPT_CAINFO, ca_file->c_str());
  if (ca_dir) curl().easy_setopt(easy, CURLOPT_CAPATH, ca_dir->c_str());
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
  curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header_line);
  curl().easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl().easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  if (request.method == Method::Post) {
    curl().easy_setopt(easy, CURLOPT_POST, 1L);
    // The size is given explicitly, so the body may contain zero bytes. Without a body, an empty
    // string is sent with size 0.
    curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body ? request.body->size() : 0));
    curl().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
  } else {
    curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }

  CURLcode code = curl().easy_perform(easy);
  // A response that reached no body and no final blank line still gets its head delivered here. If
  // on_head declines it, the result becomes a write error, which is then classified as Stopped.
  if (code == CURLE_OK && !t.deliver_head()) code = CURLE_WRITE_ERROR;
  // The handle must not point at this frame once it is back in the pool.
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  give_back(easy);

  if (code == CURLE_OK) return std::move(*t.head);
  Failure failure;
  failure.message = without(curl().easy_strerror(code), request.url);
  // The error buffer is kept as the cause only when it says more than the generic text for the
  // code.
  if (detail[0] != '\0' && failure.message != detail) failure.cause = without(std::string(trim(detail)), request.url);
  // The read time-out is tested first because on_progress ends that transfer with
  // CURLE_ABORTED_BY_CALLBACK, the same code a stop request produces.
  if (t.read_timed_out) {
    failure.kind = FailureKind::Timeout;
    failure.message = "no data within the read time-out";
    failure.cause.reset();
  } else if (t.stopped || (code == CURLE_ABORTED_BY_CALLBACK && t.stop.stop_requested())) {
    failure.kind = FailureKind::Stopped;
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    failure.kind = FailureKind::Timeout;
  } else if (is_connect_failure(code)) {
    failure.kind = FailureKind::Connect;
  } else if (t.any_response && is_body_failure(code)) {
    failure.kind = FailureKind::Decode;
  } else {
    failure.kind = FailureKind::Request;
  }
  return failure;
}

boost::asio::awaitable<Result<Head, Failure>> Client::stream(Request request, std::function<bool(const Head&)> on_head,
                                                             std::function<bool(std::string_view)> on_piece) const {
  // A copy of the pool keeps it, and its idle handles, alive through the blocking call. The
  // lambda's references point into this coroutine's frame, which lives until the await ends.
  auto pool = pool_;
  co_return co_await async::run_blocking(
      [&](std::stop_token stop) { return pool->perform(request, on_head, on_piece, std::move(stop)); });
}

boost::asio::awaitable<Result<Response, Failure>> Client::send(Request request) const {
  const std::optional<std::uint64_t> limit = pool_->options.max_body;
  Response response;
  bool too_long = false;
  auto head = co_await stream(
      std::move(request), [](const Head&) { return true; },
      [&](std::string_view piece) {
        // Written as a subtraction so that size plus piece cannot overflow; the body never exceeds
        // the limit, so the subtraction cannot wrap. For example, with limit 10, body 8 and a
        // piece of 3, 3 > 2, so the body is too long.
        if (limit && piece.size() > *limit - response.body.size()) {
          too_long = true;
          return false;
        }
        response.body.append(piece);
        return true;
      });
  // Checked before the head: stopping from the piece callback makes stream fail as Stopped, and
  // that failure is reported here as Decode with the limit instead.
  if (too_long) {
    co_return Failure{FailureKind::Decode, "body longer than " + std::to_string(*limit) + " bytes", std::nullopt};
  }
  if (!head) co_return std::move(head).error();
  response.head = std::move(*head);
  co_return response;
}

}  // namespace vr_core::http
