// The service stand-in: a scriptable HTTP and HTTPS server on 127.0.0.1 for tests and demo runs.
//
//   standin::Server server(standin::Tls::On);
//   server.on("GET", "/me", standin::Reply::json(200, R"({"customer":...})"));
//   ... client talks to server.base_url() ...
//   auto log = server.requests();   // method, target, headers, body, connection id
//
// Replies are scripted per method and path: status (any code, with or without a reason phrase),
// raw headers (repeats kept), body and its framing (exact length, chunked, close-delimited, or a
// lying length), delays, stalls, gates a test opens, abrupt closes, If-None-Match handling, and
// bodies without end.
// The server runs on a thread of its own; every call here is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vr_test::standin {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (ASCII case ignored).
std::optional<std::string> find(const Headers& headers, std::string_view name);

struct Reply {
  enum class Framing {
    Length,          // Content-Length: the body's size, or `announced_length` when set (a lie)
    Chunked,         // Transfer-Encoding: chunked, one chunk per piece
    CloseDelimited,  // neither; the connection closes after the body
  };
  enum class Cut {
    Close,  // close the connection abruptly
    Stall,  // keep it open and send nothing more
  };

  unsigned status = 200;
  std::optional<std::string> reason;  // default: the standard phrase, empty for codes without one
  Headers headers;
  std::string body;
  Framing framing = Framing::Length;
  std::optional<std::uint64_t> announced_length;
  std::chrono::milliseconds delay{0};      // before the answer starts
  std::optional<std::string> gate;         // held until the test opens this gate
  std::size_t piece_size = 0;              // body in pieces of this size (0: at once)
  std::chrono::milliseconds piece_pause{0};  // between pieces
  std::optional<std::size_t> cut_after;    // body bytes sent before `cut`
  Cut cut = Cut::Close;
  bool no_answer_close = false;            // read the request, then reset the connection
  bool no_answer_stall = false;            // read the request, then never answer
  bool honour_if_none_match = false;       // 304 without body when If-None-Match equals our ETag
  bool endless = false;  // a non-empty body sent again and again until the client goes (chunked or close-delimited)

  static Reply json(unsigned status, std::string body);
  static Reply text(unsigned status, std::string content_type, std::string body);
  static Reply redirect(unsigned status, std::string location);
};

struct Logged {
  std::uint64_t connection = 0;  // 1 for the first connection accepted, and so on
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const { return find(headers, name); }
};

enum class Tls { Off, On };

// A certificate authority and a server certificate for 127.0.0.1 and localhost made by it, fresh
// for each call (EC P-256, valid for a day).
struct Pki {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};
Pki make_pki();

class Server {
 public:
  using Handler = std::function<Reply(const Logged&)>;

  // Listens on 127.0.0.1 at `port` (0: an ephemeral one). With TLS, serves `pki`'s certificate
  // (a new Pki when none is given; see `pki()`).
  explicit Server(Tls tls = Tls::Off, std::uint16_t port = 0, std::optional<Pki> pki = std::nullopt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string base_url() const;
  const Pki& pki() const;

  // Scripts the answer for `method` and `path` (the target without its query; a path holding
  // "?" must match the whole target). A sequence is used in order, its last reply repeating.
  // Unscripted requests get 404 with a JSON error body.
  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, std::vector<Reply> sequence);
  void on(std::string method, std::string path, Handler handler);

  void open_gate(const std::string& name);

  std::vector<Logged> requests() const;
  // Blocks until `n` requests have been read (real time, at most `limit`); tells whether they were.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::uint64_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vr_test::standin
