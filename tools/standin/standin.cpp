#include "standin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

namespace vr_test::standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
// Awaits with this token return the error code in a tuple instead of throwing, so a client that
// hangs up ends a coroutine through a checked code.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Scans in order and returns the first match, so a repeated header yields its first value; lengths
// must be equal before the comparison, which folds only ASCII A to Z.
std::optional<std::string> find(const Headers& headers, std::string_view name) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [&](char a, char b) { return lower(a) == lower(b); })) {
      return v;
    }
  }
  return std::nullopt;
}

Reply Reply::json(unsigned status, std::string body) {
  return text(status, "application/json", std::move(body));
}

Reply Reply::text(unsigned status, std::string content_type, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Reply Reply::redirect(unsigned status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

namespace {

// One scripted answer: either handler is set and called for every request, or sequence holds the
// replies and next counts how many have been served.
struct Route {
  std::string method;
  std::string path;
  std::vector<Reply> sequence;
  std::size_t next = 0;
  Server::Handler handler;
};

// Touched only on the server's thread.
struct Gate {
  // Once true it stays true, so later waiters pass straight through; waiting points at timers that
  // live in suspended wait_gate frames.
  bool open = false;
  std::vector<asio::steady_timer*> waiting;
};

// An explicit reason wins, even an empty one; otherwise Beast's phrase is used, and an unknown
// code gives an empty phrase, so status 599 starts "HTTP/1.1 599 " followed by CRLF.
std::string reason_for(const Reply& r) {
  if (r.reason) return *r.reason;
  auto phrase = beast::http::obsolete_reason(static_cast<beast::http::status>(r.status));
  return phrase == "<unknown-status>" ? std::string() : std::string(phrase);
}

// "/a?b=1" gives "/a"; without a '?' find returns npos and the whole target is kept.
std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

}  // namespace

struct Server::Impl {
  asio::io_context io{1};
  asio::ssl::context tls_context{asio::ssl::context::tls_server};
  bool tls = false;
  Pki pki;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable logged;
  std::vector<Route> routes;
  std::vector<Logged> log;
  // Counted per accepted connection before any TLS handshake, so failed handshakes still count.
  std::uint64_t connections = 0;
  std::map<std::string, Gate> gates;  // server thread only

  // The first route in vector order that matches wins. A route path holding '?' is compared with
  // the whole target, otherwise with the target minus its query: "GET /x?y=1" matches "/x" but not
  // "/x?y=2". A handler runs with mu held, so it must not call Server methods that take mu.
  Reply pick(const Logged& request) {
    std::lock_guard lock(mu);
    std::string path = path_of(request.target);
    for (auto& route : routes) {
      if (route.method != request.method) continue;
      bool whole = route.path.find('?') != std::string::npos;
      if ((whole ? request.target : path) != route.path) continue;
      if (route.handler) return route.handler(request);
      // The index is clamped to the last reply: with two replies, requests one, two and three get
      // the first, second and second. on() never stores an empty sequence, so size() - 1 does not
      // wrap.
      Reply r = route.sequence[std::min(route.next, route.sequence.size() - 1)];
      ++route.next;
      return r;
    }
    return Reply::json(404, R"({"error":"not_found","message_id":"Tidak ditemukan","message_en":"Not found"})");
  }

  // A route with the same method and path is replaced, which resets its count to 0 and moves it to
  // the end of the match order.
  void add_route(Route route) {
    std::lock_guard lock(mu);
    std::erase_if(routes, [&](const Route& r) { return r.method == route.method && r.path == route.path; });
    routes.push_back(std::move(route));
  }

  asio::awaitable<void> wait_gate(const std::string& name) {
    // An unknown name creates a closed gate.
    Gate& gate = gates[name];
    if (gate.open) co_return;
    // A timer at the maximum time point never fires by itself; only the cancel in open_gate wakes
    // it.
    asio::steady_timer timer(io, asio::steady_timer::time_point::max());
    gate.waiting.push_back(&timer);
    co_await timer.async_wait(kNoThrow);
    // The pointer is removed before the timer is destroyed, so open_gate never touches a dead
    // timer.
    std::erase(gates[name].waiting, &timer);
  }

  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(io, d);
    co_await timer.async_wait(kNoThrow);
  }

  asio::awaitable<void> forever() {
    // Nothing cancels this timer, so the coroutine stays suspended until the destructor stops the
    // io_context.
    asio::steady_timer timer(io, asio::steady_timer::time_point::max());
    co_await timer.async_wait(kNoThrow);
  }

  static void reset(tcp::socket& raw) {
    boost::system::error_code ignored;
    // Linger on with a zero timeout makes close send RST instead of FIN; errors are ignored
    // because the peer may already be gone.
    raw.set_option(asio::socket_base::linger(true, 0), ignored);
    raw.close(ignored);
  }

  // Writes the answer; tells whether the connection may carry another request.
  template <class Stream>
  asio::awaitable<bool> answer(Stream& stream, tcp::socket& raw, const Logged& request, Reply reply) {
    // Gate first, then delay, then the no-answer choices, so a gated reply can still end in a
    // reset or a stall.
    if (reply.gate) co_await wait_gate(*reply.gate);
    if (reply.delay.count() > 0) co_await pause(reply.delay);
    if (reply.no_answer_close) {
      reset(raw);
      co_return false;
    }
    if (reply.no_answer_stall) {
      co_await forever();
      co_return false;
    }
    // Tags are compared as exact strings; on a match the body and Content-Type go and framing
    // becomes Length, whose case below then writes no Content-Length for 304.
    if (reply.honour_if_none_match) {
      auto etag = find(reply.headers, "ETag");
      auto asked = request.header("If-None-Match");
      if (etag && asked && *etag == *asked) {
        reply.status = 304;
        reply.body.clear();
        reply.framing = Reply::Framing::Length;
        std::erase_if(reply.headers, [](const auto& h) { return h.first == "Content-Type"; });
      }
    }
    // Headers go out in script order, repeats included, and nothing such as Date is added.
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_for(reply) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    switch (reply.framing) {
      case Reply::Framing::Length:
        if (reply.status != 304 && reply.status != 204 && !(reply.status >= 100 && reply.status < 200)) {
          // announced_length overrides the real size: body "abc" with announced_length 10 sends
          // "Content-Length: 10" and then 3 bytes.
          head += "Content-Length: " + std::to_string(reply.announced_length.value_or(reply.body.size())) + "\r\n";
        }
        break;
      case Reply::Framing::Chunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
      case Reply::Framing::CloseDelimited:
        head += "Connection: close\r\n";
        break;
    }
    head += "\r\n";
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kNoThrow);
    if (ec) co_return false;

    std::string_view body = reply.body;
    // Body of 10 bytes, piece_size 4, cut_after 6: writes 4 bytes, then 2, then cuts. A piece_size
    // of 0 sends the whole body at once, and the minimum of 1 keeps an empty body from giving a
    // zero piece.
    std::size_t limit = reply.cut_after.value_or(body.size());
    std::size_t piece = reply.piece_size ? reply.piece_size : std::max<std::size_t>(body.size(), 1);
    // An empty body is never repeated, since the loop would spin without awaiting anything;
    // otherwise the body repeats until a write fails.
    const bool endless = reply.endless && !body.empty();
    do {
      std::size_t sent = 0;
      while (sent < std::min(limit, body.size())) {
        // The pause falls only between pieces, never before the first.
        if (sent > 0 && reply.piece_pause.count() > 0) co_await pause(reply.piece_pause);
        std::string_view chunk = body.substr(sent, std::min(piece, limit - sent));
        std::string out = reply.framing == Reply::Framing::Chunked ? fmt_chunk(chunk) : std::string(chunk);
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), kNoThrow);
        if (wec) co_return false;
        sent += chunk.size();
      }
    } while (endless);
    // Any cut_after, even one at or beyond the body size, skips the final chunk and ends the
    // connection.
    if (reply.cut_after) {
      // A plain close (FIN), so that what was sent can still be read; a reset could discard it.
      if (reply.cut == Reply::Cut::Stall) co_await forever();
      co_return false;
    }
    if (reply.framing == Reply::Framing::Chunked) {
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")), kNoThrow);
      if (wec) co_return false;
    }
    // A wrong announced length or close-delimited framing leaves the client unable to find the
    // next response, so the connection must not be reused.
    bool lying = reply.framing == Reply::Framing::Length && reply.announced_length &&
                 *reply.announced_length != reply.body.size();
    co_return reply.framing != Reply::Framing::CloseDelimited && !lying;
  }

  // Hex size line, data, CRLF: 26 bytes give "1a" as the size line.
  static std::string fmt_chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, tcp::socket& raw, std::uint64_t connection) {
    beast::flat_buffer buffer;
    for (;;) {
      beast::http::request<beast::http::string_body> req;
      auto [ec, n] = co_await beast::http::async_read(stream, buffer, req, kNoThrow);
      // End of stream or a parse error ends the connection without any response.
      if (ec) co_return;
      Logged entry;
      entry.connection = connection;
      entry.method = std::string(req.method_string());
      entry.target = std::string(req.target());
      for (const auto& field : req) entry.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      entry.body = req.body();
      {
        std::lock_guard lock(mu);
        // The request is logged and waiters notified before it is answered, so wait_for_requests
        // returns even while the reply is gated or stalled.
        log.push_back(entry);
      }
      logged.notify_all();
      bool again = co_await answer(stream, raw, entry, pick(entry));
      // Closes after a non-reusable answer or when the request does not keep the connection alive,
      // half-closing the sending side before the close.
      if (!again || !req.keep_alive()) {
        boost::system::error_code ignored;
        raw.shutdown(tcp::socket::shutdown_send, ignored);
        raw.close(ignored);
        co_return;
      }
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    std::uint64_t connection;
    {
      std::lock_guard lock(mu);
      connection = ++connections;
    }
    if (!tls) {
      co_await serve(socket, socket, connection);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_context);
    // A failed handshake drops the connection with no log entry, though it was already counted.
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
    if (ec) co_return;
    co_await serve(stream, stream.next_layer(), connection);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      // An accept error ends the loop, and no further connections are accepted.
      if (ec) co_return;
      // Exceptions from a session are printed here instead of escaping io.run on the server
      // thread.
      asio::co_spawn(io, session(std::move(socket)), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "stand-in: connection failed: %s\n", ex.what());
        }
      });
    }
  }
};

Server::Server(Tls tls, std::uint16_t port, std::optional<Pki> pki) : impl_(std::make_unique<Impl>()) {
  impl_->tls = tls == Tls::On;
  if (impl_->tls) {
    // Certificate and key are loaded before listening, so a bad PEM throws from the constructor.
    impl_->pki = pki ? std::move(*pki) : make_pki();
    impl_->tls_context.use_certificate_chain(asio::buffer(impl_->pki.cert_pem));
    impl_->tls_context.use_private_key(asio::buffer(impl_->pki.key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(at.protocol());
  // Lets a fixed port be bound again while an earlier socket on it is in TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // Started last, after the accept loop is queued.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

Server::~Server() {
  // Stopping abandons suspended coroutines (gates, stalls, endless bodies); the join happens
  // before impl_ is destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

// With port 0 this reports the port the kernel chose.
std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string Server::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

const Pki& Server::pki() const { return impl_->pki; }

void Server::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path), std::vector<Reply>{std::move(reply)});
}

void Server::on(std::string method, std::string path, std::vector<Reply> sequence) {
  // An empty script becomes one 500 reply, which keeps pick's index valid.
  if (sequence.empty()) sequence.push_back(Reply::json(500, R"({"error":"empty_script"})"));
  impl_->add_route(Route{std::move(method), std::move(path), std::move(sequence), 0, nullptr});
}

void Server::on(std::string method, std::string path, Handler handler) {
  impl_->add_route(Route{std::move(method), std::move(path), {}, 0, std::move(handler)});
}

void Server::open_gate(const std::string& name) {
  // Posted so gates is only touched on the server thread; opening a gate nobody waits on yet still
  // leaves it open for later waiters.
  asio::post(impl_->io, [impl = impl_.get(), name] {
    Gate& gate = impl->gates[name];
    gate.open = true;
    for (auto* timer : gate.waiting) timer->cancel();
  });
}

std::vector<Logged> Server::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

bool Server::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // The predicate is checked first, so an already full log returns true at once; it counts every
  // request ever logged, and false means the limit passed.
  return impl_->logged.wait_for(lock, limit, [&] { return impl_->log.size() >= n; });
}

std::uint64_t Server::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

}  // namespace vr_test::standin
