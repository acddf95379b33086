/*
 * Checks the update download path. select picks the package for a machine label, validate and
 * file_name_from_url check URL, digest and file name, and clean_dir and prepare_dir manage the
 * download folder. download fetches a package from a local HTTPS server into that folder. The
 * UpdateDownloadTest fixture serves replies on https_ and http_, runs download with short timeouts
 * and lists what is left in the folder, so each case checks both the result and that failures
 * leave nothing behind. Later tests cover progress, redirects to plain HTTP, replacing an earlier
 * package and two downloads into one folder.
 */
#include "update.hpp"

#include "async/task.hpp"
#include "http_fixture.hpp"

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace vr_core::update {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace standin = vr_test::standin;
using namespace std::chrono_literals;
using Kind = UpdateError::Kind;

// A well-formed digest of 64 hex characters.
const std::string kGoodHash(64, 'a');

// Upper-cases ASCII only. The cast through unsigned char keeps std::toupper defined for bytes
// above 127.
std::string ascii_upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The main package gets kGoodHash and size 10, so an expected result with those values shows the
// main download was chosen.
models::AppVersion version_with(std::vector<models::AltDownload> alts, std::optional<std::string> main_url) {
  models::AppVersion v;
  v.download_url = std::move(main_url);
  v.sha256 = kGoodHash;
  v.size_bytes = 10;
  v.alt_downloads = std::move(alts);
  return v;
}

// A label matching an alternative, in any case, yields its URL, an empty digest and its own size.
// Without a matching alternative, ARM64 falls back to the main package, but arm64 and riscv give
// nothing. No label takes the main package.
TEST(UpdateSelect, LabelsChooseAnAlternativeOrFallBack) {
  models::AltDownload arm{"ARM64", "https://d/verrinvpn_arm64.deb", std::nullopt, 5};
  auto with_arm = version_with({arm}, "https://d/verrinvpn_amd64.deb");
  auto without_arm = version_with({}, "https://d/verrinvpn_amd64.deb");
  struct Case {
    const models::AppVersion* version;
    std::optional<std::string_view> label;
    std::optional<Package> package;
  };
  std::vector<Case> cases = {
      {&with_arm, "arm64", Package{"https://d/verrinvpn_arm64.deb", "", 5}},
      {&with_arm, "ARM64", Package{"https://d/verrinvpn_arm64.deb", "", 5}},
      {&without_arm, "ARM64", Package{"https://d/verrinvpn_amd64.deb", kGoodHash, 10}},
      {&without_arm, "arm64", std::nullopt},
      {&without_arm, "riscv", std::nullopt},
      {&with_arm, std::nullopt, Package{"https://d/verrinvpn_amd64.deb", kGoodHash, 10}},
  };
  for (const auto& tc : cases) EXPECT_EQ(select(*tc.version, tc.label), tc.package) << (tc.label ? *tc.label : "-");
  // With neither a main URL nor a label there is nothing to select.
  EXPECT_EQ(select(version_with({}, std::nullopt), std::nullopt), std::nullopt);
}

TEST(UpdateValidate, SchemeDigestAndNameAreCheckedInOrder) {
  struct Case {
    Package package;
    bool allow_http;
    std::optional<Kind> error;  // nullopt: valid
  };
  const std::string url = "https://dl.example.com/verrinvpn_1.2.3_amd64.deb";
  // Checks run scheme, then digest, then name, so ftp with an empty digest reports NotHttps. The
  // scheme compares case-insensitively, http passes only with allow_http, and the digest must be
  // exactly 64 hex digits in either case.
  std::vector<Case> cases = {
      {{url, kGoodHash, {}}, false, std::nullopt},
      {{"HTTPS://dl.example.com/verrinvpn_1.deb", kGoodHash, {}}, false, std::nullopt},
      {{"http://dl.example.com/verrinvpn_1.deb", kGoodHash, {}}, false, Kind::NotHttps},
      {{"http://dl.example.com/verrinvpn_1.deb", kGoodHash, {}}, true, std::nullopt},
      {{"ftp://dl.example.com/verrinvpn_1.deb", "", {}}, true, Kind::NotHttps},
      {{url, "", {}}, false, Kind::NoHash},
      {{url, std::string(63, 'a'), {}}, false, Kind::NoHash},
      {{url, std::string(65, 'a'), {}}, false, Kind::NoHash},
      {{url, std::string(63, 'a') + "g", {}}, false, Kind::NoHash},
      {{url, std::string(64, 'F'), {}}, false, std::nullopt},
      {{"https://dl.example.com/other_1.deb", kGoodHash, {}}, false, Kind::BadName},
      {{"https://dl.example.com/verrinvpn.tar.gz", kGoodHash, {}}, false, Kind::BadName},
  };
  for (const auto& tc : cases) {
    auto r = validate(tc.package, tc.allow_http);
    if (tc.error) {
      ASSERT_FALSE(r) << tc.package.url;
      EXPECT_EQ(r.error().kind, *tc.error) << tc.package.url;
    } else {
      EXPECT_TRUE(r) << tc.package.url;
    }
  }
  // On success validate returns the file name from the URL with its case kept.
  EXPECT_EQ(*validate({"HTTPS://d/VerrinVPN-2.0.AppImage", kGoodHash, {}}, false), "VerrinVPN-2.0.AppImage");
}

TEST(UpdateNames, FileNameFromUrl) {
  struct Case {
    std::string url;
    std::optional<std::string> name;
  };
  // The name is the last path segment before any query or fragment, so slashes there are ignored.
  // It may hold only letters, digits, plus, minus, underscore and dot, up to 128 characters. It
  // must not start with a dot and must end in an accepted extension. Percent escapes are not
  // decoded.
  std::vector<Case> cases = {
      {"https://h/dl/verrinvpn_1.2.3_amd64.deb?sig=a/b", "verrinvpn_1.2.3_amd64.deb"},
      {"https://h/dl/verrinvpn.deb#frag/x", "verrinvpn.deb"},
      {"https://h/VERRINVPN.DEB", "VERRINVPN.DEB"},
      {"https://h/a+b-c_d.rpm", "a+b-c_d.rpm"},
      {"https://h/dl/", std::nullopt},
      {"https://h/verrin%20vpn.deb", std::nullopt},
      {"https://h/verrin vpn.deb", std::nullopt},
      {"https://h/" + std::string(125, 'v') + ".deb", std::nullopt},
      {"https://h/" + std::string(124, 'v') + ".deb", std::string(124, 'v') + ".deb"},
      {"https://h/.verrinvpn.deb", std::nullopt},
      {"https://h/verrinvpn.tar.gz", std::nullopt},
      {"https://h/verrinvpn", std::nullopt},
      {"https://h", std::nullopt},
      {"https://h?x=/verrinvpn.deb", std::nullopt},
      {"h/verrinvpn.deb", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(file_name_from_url(tc.url), tc.name) << tc.url;
}

// net maps a failure kind to a short text: Timeout to timeout, Connect to connect, Decode to
// request. hex writes two lower-case digits per byte and keeps leading zeros.
TEST(UpdateTexts, DisplayAndHelpers) {
  EXPECT_EQ(UpdateError::of(Kind::NotHttps).display(), "download URL is not https");
  EXPECT_EQ(UpdateError::of(Kind::BadName).display(), "unexpected file name in the download URL");
  EXPECT_EQ(UpdateError::of(Kind::NoHash).display(), "no valid sha256 for this download");
  EXPECT_EQ(UpdateError::network("HTTP 404").display(), "network: HTTP 404");
  EXPECT_EQ(UpdateError::size(1000, 1001).display(), "size mismatch: expected 1000, got 1001");
  EXPECT_EQ(UpdateError::of(Kind::Hash).display(), "sha256 mismatch");
  EXPECT_EQ(io(std::make_error_code(std::errc::permission_denied)).display(), "file: Permission denied");
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex(bytes), "000fa0ff");
  EXPECT_EQ(net(http::Failure{http::FailureKind::Timeout, "x", "y"}).text, "timeout");
  EXPECT_EQ(net(http::Failure{http::FailureKind::Connect, "x", std::nullopt}).text, "connect");
  EXPECT_EQ(net(http::Failure{http::FailureKind::Decode, "x", std::nullopt}).text, "request");
}

// Creates or truncates a one-byte file.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(UpdateFolder, CleanDirRemovesOnlyOurPackagesAndPartials) {
  vr_test::TempDir dir;
  for (const char* name : {"verrinvpn-1.0.deb", "verrinVPN-2.0.AppImage.part", "verrinvpn.log", "verrinvpn-1.0.deb.tmp",
                           "other-1.0.deb"}) {
    touch(dir.path() / name);
  }
  fs::create_directory(dir.path() / "verrinvpn-old.deb");
  fs::create_symlink("/etc/hostname", dir.path() / "verrinvpn-link.deb");
  // Removed are regular files and symlinks whose name has our prefix, compared case-insensitively,
  // and a package extension, optionally followed by .part; the symlink's target is left alone.
  // Directories, other prefixes, .log and .tmp names stay.
  clean_dir(dir.path());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"verrinvpn.log", "verrinvpn-1.0.deb.tmp", "other-1.0.deb", "verrinvpn-old.deb"}));
  EXPECT_TRUE(fs::exists("/etc/hostname"));
  clean_dir(dir.path() / "missing");  // nothing to do, no failure
}

TEST(UpdateFolder, PrepareDirWantsARealDirectoryOfOurOwn) {
  vr_test::TempDir dir;
  auto nested = dir.path() / "a" / "b";
  // Missing parents are created, ending with mode 0755. A symlink and a path under a regular file
  // are refused.
  ASSERT_TRUE(prepare_dir(nested));
  EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all, fs::perms(0755));
  fs::create_symlink(nested, dir.path() / "link");
  auto linked = prepare_dir(dir.path() / "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().display(), "file: " + (dir.path() / "link").string() + " is not a plain directory");
  touch(dir.path() / "file");
  EXPECT_EQ(prepare_dir(dir.path() / "file" / "x").error().kind, Kind::Io);
  // Giving a directory to another user needs root, so the ownership check runs only then.
  if (::geteuid() == 0) {
    auto foreign = dir.path() / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
    EXPECT_EQ(prepare_dir(foreign).error().display(), "file: " + foreign.string() + " is not owned by the daemon");
  }
}

// Hex SHA-256 of the text through OpenSSL, used to build the expected digests.
std::string sha256_hex(std::string_view data) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex(digest);
}

class UpdateDownloadTest : public vr_test::StandinTest {
 protected:
  // folder lies inside the fixture's temporary directory and is created by download or
  // prepare_dir.
  fs::path folder() const { return tmp_.path() / "updates"; }
  std::string url(const std::string& name = "verrinvpn_1.0_amd64.deb") const { return https_.base_url() + "/dl/" + name; }

  Result<fs::path, UpdateError> fetch(Package package, bool allow_http = false) {
    Timeouts quick{5s, 1s};
    // Short timeouts let the stalled cases fail quickly instead of holding the test.
    return run(download(std::move(package), folder(), allow_http, nullptr, quick));
  }

  std::vector<std::string> left() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload makes a missing folder give an empty list instead of throwing.
    for (const auto& e : fs::directory_iterator(folder(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // 1000 bytes, the size most cases declare.
  const std::string body_ = std::string(1000, 'x');
};

TEST_F(UpdateDownloadTest, BodiesThatPassAndFail) {
  struct Case {
    std::string name;
    standin::Reply reply;
    Package package;
    std::optional<UpdateError> error;  // nullopt: downloaded
  };
  const std::string hash = sha256_hex(body_);
  auto reply = [&](auto change) {
    standin::Reply r = standin::Reply::text(200, "application/octet-stream", body_);
    change(r);
    return r;
  };
  auto same = [](standin::Reply&) {};
  // Size errors give expected then received, whether the excess was announced in the headers or
  // arrived while reading. An early close or an announced length longer than the body gives
  // network request, and a stall gives network timeout.
  std::vector<Case> cases = {
      {"correct", reply(same), {url(), hash, 1000}, std::nullopt},
      {"upper-case digest", reply(same), {url(), ascii_upper(hash), 1000}, std::nullopt},
      {"no size given", reply([](auto& r) { r.framing = standin::Reply::Framing::Chunked; r.piece_size = 100; }),
       {url(), hash, std::nullopt}, std::nullopt},
      {"trickling", reply([](auto& r) { r.piece_size = 250; r.piece_pause = 300ms; }), {url(), hash, 1000}, std::nullopt},
      {"wrong hash", reply(same), {url(), std::string(64, '0'), 1000}, UpdateError::of(Kind::Hash)},
      {"announced too long", reply([&](auto& r) { r.body += "y"; }), {url(), hash, 1000}, UpdateError::size(1000, 1001)},
      {"running over", reply([&](auto& r) { r.body += "y"; r.framing = standin::Reply::Framing::Chunked; r.piece_size = 300; }),
       {url(), hash, 1000}, UpdateError::size(1000, 1001)},
      {"short", reply([&](auto& r) { r.body.resize(999); }), {url(), hash, 1000}, UpdateError::size(1000, 999)},
      {"lying length", reply([](auto& r) { r.announced_length = 2000; }), {url(), hash, std::nullopt},
       UpdateError::network("request")},
      {"closed mid-stream", reply([](auto& r) { r.cut_after = 400; }), {url(), hash, 1000}, UpdateError::network("request")},
      {"stalled", reply([](auto& r) { r.cut_after = 400; r.cut = standin::Reply::Cut::Stall; }), {url(), hash, 1000},
       UpdateError::network("timeout")},
      {"not found", standin::Reply::json(404, "{}"), {url(), hash, 1000}, UpdateError::network("HTTP 404")},
      // Decided by the head alone: a body that never comes changes nothing.
      {"not found, body stalls",
       [] {
         auto r = standin::Reply::json(404, "{\"error\":\"gone\"}");
         r.cut_after = 0;
         r.cut = standin::Reply::Cut::Stall;
         return r;
       }(),
       {url(), hash, 1000}, UpdateError::network("HTTP 404")},
      {"announced too long, body stalls", reply([&](auto& r) { r.body += "y"; r.cut_after = 0; r.cut = standin::Reply::Cut::Stall; }),
       {url(), hash, 1000}, UpdateError::size(1000, 1001)},
  };
  for (const auto& tc : cases) {
    https_.on("GET", "/dl/verrinvpn_1.0_amd64.deb", tc.reply);
    auto r = fetch(tc.package);
    if (tc.error) {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error(), *tc.error) << tc.name << ": " << r.error().display();
      // Every failure, including digest and size mismatches, leaves the folder empty, with no
      // partial or rejected file.
      EXPECT_EQ(left(), std::vector<std::string>{}) << tc.name << ": nothing left behind";
    } else {
      ASSERT_TRUE(r) << tc.name << ": " << r.error().display();
      EXPECT_EQ(*r, folder() / "verrinvpn_1.0_amd64.deb");
      EXPECT_EQ(left(), std::vector<std::string>{"verrinvpn_1.0_amd64.deb"}) << tc.name;
      // The kept package is mode 0644 and named after the URL's last segment.
      EXPECT_EQ(fs::status(*r).permissions() & fs::perms::all, fs::perms(0644));
      EXPECT_EQ(fs::file_size(*r), 1000u);
    }
  }
  // Requests identify the client in User-Agent and send no Authorization header.
  auto log = https_.requests();
  EXPECT_EQ(log.back().header("User-Agent"), "verrinVPN/0.1.6 (linux; x86_64)");
  EXPECT_FALSE(log.back().header("Authorization"));
}

// With chunked framing no length is announced, so the total in progress reports comes from the
// package's declared size. The last report must be the full 1000 of 1000.
TEST_F(UpdateDownloadTest, ReportsProgressWithTheTotal) {
  standin::Reply r = standin::Reply::text(200, "application/octet-stream", body_);
  r.framing = standin::Reply::Framing::Chunked;
  r.piece_size = 500;
  r.piece_pause = 50ms;
  https_.on("GET", "/dl/verrinvpn_1.0_amd64.deb", r);
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
  auto done = run(download({url(), sha256_hex(body_), 1000}, folder(), false,
                           [&](std::uint64_t got, std::optional<std::uint64_t> total) { seen.emplace_back(got, total); }));
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), std::make_pair(std::uint64_t{1000}, std::optional<std::uint64_t>(1000)));
}

// A redirect from https to plain http fails as a network request error before anything reaches
// http_. A plain http URL fails validation with NotHttps unless allow_http is passed.
TEST_F(UpdateDownloadTest, ARedirectToPlainHttpIsRefusedUnlessAllowed) {
  http_.on("GET", "/dl/verrinvpn_1.0_amd64.deb", standin::Reply::text(200, "application/octet-stream", body_));
  https_.on("GET", "/dl/verrinvpn_1.0_amd64.deb", standin::Reply::redirect(302, http_.base_url() + "/dl/verrinvpn_1.0_amd64.deb"));
  auto refused = fetch({url(), sha256_hex(body_), 1000});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), UpdateError::network("request"));
  EXPECT_TRUE(http_.requests().empty());
  EXPECT_EQ(fetch({http_.base_url() + "/dl/verrinvpn_1.0_amd64.deb", sha256_hex(body_), 1000}).error().kind, Kind::NotHttps);
  EXPECT_TRUE(fetch({http_.base_url() + "/dl/verrinvpn_1.0_amd64.deb", sha256_hex(body_), 1000}, true));
}

// The second download fails its digest check, yet the first package is gone too, while the
// unrelated keep.txt survives.
TEST_F(UpdateDownloadTest, AnExistingPackageIsReplacedOnlyByAVerifiedOne) {
  ASSERT_TRUE(prepare_dir(folder()));
  std::ofstream(folder() / "keep.txt") << "mine";
  https_.on("GET", "/dl/verrinvpn_1.0_amd64.deb", standin::Reply::text(200, "application/octet-stream", body_));
  ASSERT_TRUE(fetch({url(), sha256_hex(body_), 1000}));
  ASSERT_FALSE(fetch({url(), std::string(64, '0'), 1000}));
  EXPECT_EQ(left(), std::vector<std::string>{"keep.txt"}) << "the earlier package was cleaned before the new one";
}

TEST_F(UpdateDownloadTest, DownloadsIntoOneFolderDoNotOverlapEvenWhenOneIsAborted) {
  standin::Reply held = standin::Reply::text(200, "application/octet-stream", body_);
  // gate holds the first reply open until the first download is aborted.
  held.gate = "first";
  https_.on("GET", "/dl/verrinvpn_1.0_amd64.deb", held);
  https_.on("GET", "/dl/verrinvpn_2.0_amd64.deb", standin::Reply::text(200, "application/octet-stream", body_));
  auto first = async::spawn(executor(), [](Package p, fs::path dir) -> asio::awaitable<void> {
    co_await download(std::move(p), std::move(dir), false, nullptr);
  }({url(), sha256_hex(body_), 1000}, folder()), "first download");
  ASSERT_TRUE(https_.wait_for_requests(1));
  std::atomic<bool> second_done{false};
  std::optional<Result<fs::path, UpdateError>> second_result;
  auto second = async::spawn(executor(), [](Package p, fs::path dir, auto& out, std::atomic<bool>& done) -> asio::awaitable<void> {
    out = co_await download(std::move(p), std::move(dir), false, nullptr);
    done = true;
  }({url("verrinvpn_2.0_amd64.deb"), sha256_hex(body_), 1000}, folder(), second_result, second_done), "second download");
  // No second request arrives within 300 ms, so downloads into one folder run one after another.
  EXPECT_FALSE(https_.wait_for_requests(2, 300ms)) << "the second waits for the first";
  // Aborting the first releases the folder. Both tasks are joined before the result and the folder
  // are checked, and only the second package remains.
  first.abort();
  run(first.join());
  run(second.join());
  ASSERT_TRUE(second_result && *second_result) << second_result->error().display();
  EXPECT_EQ(left(), std::vector<std::string>{"verrinvpn_2.0_amd64.deb"});
}

}  // namespace
}  // namespace vr_core::update
