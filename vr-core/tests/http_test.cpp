#include "http.hpp"

#include "async/task.hpp"
#include "http_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vr_core::http {
namespace {

namespace asio = boost::asio;
namespace standin = vr_test::standin;
using namespace std::chrono_literals;

class HttpTest : public vr_test::StandinTest {
 protected:
  // Adds a fixed User-Agent so tests can see default headers arrive; EXPECT_TRUE is used because a
  // gtest ASSERT cannot sit in a function that returns a value.
  Client client(Options options = {}) {
    options.default_headers.push_back({"User-Agent", "verrinVPN/test"});
    auto made = Client::make(std::move(options));
    EXPECT_TRUE(made);
    return *made;
  }
  // A plain GET with no extra headers and no body, awaited to the end through run().
  Result<Response, Failure> get(const Client& c, std::string url) {
    return run(c.send(Request{Method::Get, std::move(url), {}, std::nullopt}));
  }
};

TEST_F(HttpTest, SendsDefaultAndRequestHeadersAndTheBodyAsGiven) {
  https_.on("POST", "/echo", standin::Reply::json(201, R"({"ok":true})"));
  auto c = client();
  auto r = run(c.send(Request{Method::Post, https_.base_url() + "/echo?x=1",
                              {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                              R"({"a":1})"}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->head.status, 201);
  EXPECT_EQ(r->body, R"({"ok":true})");
  // Only one request is sent in this test, so entry 0 is the one the client made.
  auto seen = https_.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/echo?x=1");
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.header("User-Agent"), "verrinVPN/test");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Accept"), "application/json");
  // The client must add neither Expect nor Accept-Encoding by itself, even for a POST with a body.
  EXPECT_FALSE(seen.header("Expect"));
  EXPECT_FALSE(seen.header("Accept-Encoding"));
}

TEST_F(HttpTest, BodyWithoutContentTypeGetsNoFormType) {
  https_.on("POST", "/raw", standin::Reply::json(200, "{}"));
  auto c = client();
  ASSERT_TRUE(run(c.send(Request{Method::Post, https_.base_url() + "/raw", {}, "abc"})));
  // A raw body without a Content-Type header goes out with no Content-Type at all.
  EXPECT_FALSE(https_.requests().at(0).header("Content-Type"));
}

TEST_F(HttpTest, ResponseHeadersKeepRepeatsAndUnknownStatusCodesPass) {
  standin::Reply reply = standin::Reply::json(599, "{}");
  reply.headers.push_back({"ETag", "\"v1\""});
  reply.headers.push_back({"Retry-After", "120"});
  reply.headers.push_back({"X-Twice", "a"});
  reply.headers.push_back({"X-Twice", "b"});
  https_.on("GET", "/h", reply);
  auto r = get(client(), https_.base_url() + "/h");
  ASSERT_TRUE(r);
  // 599 is outside the known codes, yet the call succeeds and reports the status as given.
  EXPECT_EQ(r->head.status, 599);
  // Header lookup ignores case: etag finds the ETag header.
  EXPECT_EQ(r->head.header("etag"), "\"v1\"");
  EXPECT_EQ(r->head.header("Retry-After"), "120");
  int twice = 0;
  // Both X-Twice lines stay as separate entries rather than being merged.
  for (const auto& h : r->head.headers) twice += h.name == "X-Twice";
  EXPECT_EQ(twice, 2);
}

TEST_F(HttpTest, BodyFramingsArriveWholeOrFailAsDecode) {
  struct Case {
    const char* name;
    standin::Reply reply;
    std::optional<std::string> body;  // nullopt: a Decode failure
  };
  // Builds the ten-byte reply each case starts from and applies that case's one change to it.
  auto with = [](auto change) {
    standin::Reply r = standin::Reply::json(200, "0123456789");
    change(r);
    return r;
  };
  std::vector<Case> cases = {
      {"exact", with([](auto&) {}), "0123456789"},
      {"chunked", with([](auto& r) { r.framing = standin::Reply::Framing::Chunked; r.piece_size = 3; }), "0123456789"},
      {"close-delimited", with([](auto& r) { r.framing = standin::Reply::Framing::CloseDelimited; }), "0123456789"},
      {"empty", with([](auto& r) { r.body.clear(); }), ""},
      {"lying length", with([](auto& r) { r.announced_length = 20; }), std::nullopt},
      {"closed mid-body", with([](auto& r) { r.cut_after = 4; }), std::nullopt},
      {"chunked cut", with([](auto& r) { r.framing = standin::Reply::Framing::Chunked; r.piece_size = 2; r.cut_after = 4; }), std::nullopt},
  };
  // One client serves all seven cases in turn; /f is registered again before each request.
  auto c = client();
  for (const auto& tc : cases) {
    https_.on("GET", "/f", tc.reply);
    auto r = get(c, https_.base_url() + "/f");
    if (tc.body) {
      ASSERT_TRUE(r) << tc.name << ": " << r.error().message;
      EXPECT_EQ(r->body, *tc.body) << tc.name;
    } else {
      // An announced length of 20 over a ten-byte body, and cuts after 4 bytes, plain or chunked,
      // all fail as Decode rather than returning a partial body.
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().kind, FailureKind::Decode) << tc.name << ": " << r.error().message;
    }
  }
}

TEST_F(HttpTest, SendHoldsNoBodyLongerThanItsLimit) {
  // 64 * 1024 is 65536, the number the expected failure message carries.
  constexpr std::size_t kLimit = 64 * 1024;
  struct Case {
    const char* name;
    standin::Reply reply;
    bool fits;
  };
  auto body = [](std::size_t size, auto change) {
    standin::Reply r = standin::Reply::json(200, std::string(size, 'z'));
    change(r);
    return r;
  };
  // Endless bodies never end on their own, so only the client's limit can stop them.
  const Case cases[] = {
      {"at the limit", body(kLimit, [](auto&) {}), true},
      {"one byte more", body(kLimit + 1, [](auto&) {}), false},
      {"endless, chunked", body(1000, [](auto& r) { r.framing = standin::Reply::Framing::Chunked; r.endless = true; }), false},
      {"endless, close-delimited", body(1000, [](auto& r) { r.framing = standin::Reply::Framing::CloseDelimited; r.endless = true; }), false},
  };
  Options o;
  o.max_body = kLimit;
  auto c = client(o);
  for (const auto& tc : cases) {
    https_.on("GET", "/long", tc.reply);
    auto r = get(c, https_.base_url() + "/long");
    if (tc.fits) {
      ASSERT_TRUE(r) << tc.name << ": " << r.error().message;
      // A body of exactly max_body bytes is kept whole.
      EXPECT_EQ(r->body.size(), kLimit) << tc.name;
      continue;
    }
    ASSERT_FALSE(r) << tc.name;
    // Every overlong case, whatever its framing, gives the same Failure with no cause.
    EXPECT_EQ(r.error(), (Failure{FailureKind::Decode, "body longer than 65536 bytes", std::nullopt})) << tc.name;
  }
}

TEST_F(HttpTest, FailuresAreToldApartAndNeverNameTheUrl) {
  standin::Reply stall;
  stall.no_answer_stall = true;
  standin::Reply reset;
  reset.no_answer_close = true;
  standin::Reply late = standin::Reply::json(200, "{}");
  late.delay = 2s;
  https_.on("GET", "/late", late);
  https_.on("GET", "/stall", stall);
  https_.on("GET", "/reset", reset);
  // The server is made and dropped inside the lambda, leaving a port whose listener has closed.
  std::uint16_t closed_port = [] {
    standin::Server gone;
    return gone.port();
  }();
  standin::Server untrusted(standin::Tls::On);  // its own CA, not the one in SSL_CERT_FILE

  struct Case {
    std::string url;
    FailureKind kind;
  };
  // stall and late both run past the 300 ms total timeout. A closed port and an unknown CA fail at
  // connect. A reset before any answer, a malformed URL and a file URL fail as Request.
  std::vector<Case> cases = {
      {https_.base_url() + "/stall", FailureKind::Timeout},
      {https_.base_url() + "/late", FailureKind::Timeout},
      {"https://127.0.0.1:" + std::to_string(closed_port) + "/x", FailureKind::Connect},
      {untrusted.base_url() + "/x", FailureKind::Connect},
      {https_.base_url() + "/reset", FailureKind::Request},
      {"ht!tp://bad url", FailureKind::Request},
      {"file:///etc/passwd", FailureKind::Request},
  };
  Options o;
  o.total_timeout = 300ms;
  auto c = client(o);
  for (const auto& tc : cases) {
    auto r = get(c, tc.url);
    ASSERT_FALSE(r) << tc.url;
    EXPECT_EQ(r.error().kind, tc.kind) << tc.url << ": " << r.error().message;
    // Neither the message nor any cause may include the URL.
    EXPECT_EQ(r.error().message.find(tc.url), std::string::npos);
    if (r.error().cause) {
      EXPECT_EQ(r.error().cause->find(tc.url), std::string::npos) << *r.error().cause;
    }
  }
}

TEST_F(HttpTest, ReadTimeoutAllowsATrickleButEndsAStall) {
  standin::Reply trickle = standin::Reply::json(200, std::string(4, 'x'));
  // Four bytes sent one at a time with 250 ms pauses take about a second overall, but no single
  // gap nears the 1 s read_timeout, so the read succeeds.
  trickle.piece_size = 1;
  trickle.piece_pause = 250ms;
  standin::Reply stalled = standin::Reply::json(200, std::string(6, 'x'));
  stalled.cut_after = 2;
  stalled.cut = standin::Reply::Cut::Stall;
  https_.on("GET", "/trickle", trickle);
  https_.on("GET", "/stalled", stalled);
  Options o;
  o.read_timeout = 1s;
  auto c = client(o);
  auto ok = get(c, https_.base_url() + "/trickle");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body.size(), 4u);
  auto late = get(c, https_.base_url() + "/stalled");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, FailureKind::Timeout);
}

TEST_F(HttpTest, HttpsOnlyRefusesHttpAndARedirectToIt) {
  http_.on("GET", "/pkg", standin::Reply::json(200, "{}"));
  https_.on("GET", "/moved", standin::Reply::redirect(302, http_.base_url() + "/pkg"));
  https_.on("GET", "/hop", standin::Reply::redirect(301, https_.base_url() + "/final"));
  https_.on("GET", "/final", standin::Reply::json(200, "done"));
  Options o;
  o.https_only = true;
  auto c = client(o);
  // A plain http URL is refused outright.
  auto plain = get(c, http_.base_url() + "/pkg");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, FailureKind::Request);
  auto downgraded = get(c, https_.base_url() + "/moved");
  ASSERT_FALSE(downgraded);
  EXPECT_EQ(downgraded.error().kind, FailureKind::Request);
  // The plain server saw nothing: neither the direct URL nor the redirect target was fetched.
  EXPECT_TRUE(http_.requests().empty());
  // A redirect that stays on https is followed to its target.
  auto hop = get(c, https_.base_url() + "/hop");
  ASSERT_TRUE(hop);
  EXPECT_EQ(hop->body, "done");
}

TEST_F(HttpTest, StreamingHandsOverPiecesAndStopsWhenAsked) {
  standin::Reply big = standin::Reply::json(200, std::string(3000, 'y'));
  big.framing = standin::Reply::Framing::Chunked;
  big.piece_size = 1000;
  // 3000 bytes go out in 1000-byte chunks with pauses between them, so at least three pieces reach
  // the callback.
  big.piece_pause = 20ms;
  https_.on("GET", "/big", big);
  auto c = client();
  std::optional<std::uint16_t> status;
  std::size_t pieces = 0, bytes = 0;
  auto r = run(c.stream(
      Request{Method::Get, https_.base_url() + "/big", {}, std::nullopt},
      [&](const Head& h) {
        status = h.status;
        return true;
      },
      [&](std::string_view piece) {
        ++pieces;
        bytes += piece.size();
        return true;
      }));
  ASSERT_TRUE(r);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(bytes, 3000u);
  EXPECT_GE(pieces, 3u);

  // Returning false from the piece callback ends the transfer with FailureKind::Stopped.
  auto stopped = run(c.stream(
      Request{Method::Get, https_.base_url() + "/big", {}, std::nullopt}, [](const Head&) { return true; },
      [](std::string_view) { return false; }));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, FailureKind::Stopped);
}

TEST_F(HttpTest, ConnectionsAreClosedOnExec) {
  https_.on("GET", "/a", standin::Reply::json(200, "{}"));
  auto c = client();
  ASSERT_TRUE(get(c, https_.base_url() + "/a"));
  // The idle connection stays open in the pool; no socket of this process may lack FD_CLOEXEC.
  int checked = 0;
  // Each /proc/self/fd entry is a link to what the descriptor holds; only links to sockets are
  // looked at.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    int fd = std::stoi(entry.path().filename().string());
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    // The stand-in's own sockets (Asio) are not ours to judge; ours connect to its port.
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) != https_.port()) continue;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd;
    ++checked;
  }
  // At least one client socket must be found, or the loop checked nothing.
  EXPECT_GT(checked, 0);
}

TEST_F(HttpTest, TrustsACaFolderNamedBySslCertDir) {
  https_.on("GET", "/a", standin::Reply::json(200, "{}"));
  vr_test::TempDir certs;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(https_.pki().ca_pem.data(), -1), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  ASSERT_TRUE(ca);
  // OpenSSL's hashed-directory lookup finds a CA in a file named by its subject-name hash as eight
  // hex digits plus .0.
  std::ofstream(certs.path() / fmt::format("{:08x}.0", X509_subject_name_hash(ca.get()))) << https_.pki().ca_pem;
  // SSL_CERT_FILE is dropped first, so the fixture's trust no longer applies.
  unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(get(client(), https_.base_url() + "/a")) << "the system store alone does not know the test CA";
  setenv("SSL_CERT_DIR", certs.path().c_str(), 1);
  auto trusted = get(client(), https_.base_url() + "/a");
  // Unset at once so later tests start without it.
  unsetenv("SSL_CERT_DIR");
  EXPECT_TRUE(trusted) << trusted.error().message;
}

TEST_F(HttpTest, OneClientReusesItsConnectionAndANewClientOpensItsOwn) {
  https_.on("GET", "/a", standin::Reply::json(200, "{}"));
  auto first = client();
  // A copy of a Client shares the original's connection: the first two requests arrive on one
  // connection.
  auto copy = first;
  ASSERT_TRUE(get(first, https_.base_url() + "/a"));
  ASSERT_TRUE(get(copy, https_.base_url() + "/a"));
  ASSERT_TRUE(get(client(), https_.base_url() + "/a"));
  auto log = https_.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].connection, log[1].connection);
  // A Client made afresh opens a connection of its own.
  EXPECT_NE(log[1].connection, log[2].connection);
}

TEST_F(HttpTest, AbortingTheAwaitingTaskStopsATransfer) {
  standin::Reply held;
  held.gate = "never";
  https_.on("GET", "/held", held);
  auto c = client();
  std::optional<Result<Response, Failure>> got;
  // The coroutine takes the client and URL by value and writes its result through a reference to
  // got, which outlives the task.
  auto task = async::spawn(executor(), [](Client c, std::string url, auto& got) -> asio::awaitable<void> {
    // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
    Request request{Method::Get, std::move(url), {}, std::nullopt};
    got = co_await c.send(std::move(request));
  }(c, https_.base_url() + "/held", got), "request");
  ASSERT_TRUE(https_.wait_for_requests(1));
  task.abort();
  // Joining waits for the aborted task to end before got is checked.
  run(task.join());
  // The transfer stopped although the gate never opened; the request reports that.
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind, FailureKind::Stopped);
}

TEST(HttpClient, RefusesHeaderValuesWithControlCharacters) {
  // A newline, DEL and the control byte 0x01 each make Client::make fail.
  for (std::string bad : {std::string("a\nb"), std::string("a\x7f"), std::string("a\x01")}) {
    auto made = Client::make(Options{{{"User-Agent", bad}}});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "invalid value for header User-Agent");
  }
  // A tab, by contrast, is accepted.
  EXPECT_TRUE(Client::make(Options{{{"User-Agent", "a\tb"}}}));
}

}  // namespace
}  // namespace vr_core::http
