// The manager's app-version check and update download against the service stand-in, which
// also serves the packages (plain http is allowed on this bench).

#include "manager_test_helpers.hpp"
#include "version_info.hpp"

#include <nlohmann/json.hpp>

namespace vr_daemon::manager::testing {
namespace {

using nlohmann::json;
using vr_core::ipc::DownloadState;
using vr_core::ipc::Request;
using vr_core::ipc::UpdateDownload;
using UpdateKind = vr_core::update::UpdateError::Kind;

// The comparisons below are written for the real app version.
bool real_version() { return vr_core::kAppVersion == std::string_view("0.1.6"); }

// Builds a linux version answer. The minimum defaults to 0.1.0, which is below the real 0.1.6, so
// only latest decides availability unless a case passes a higher minimum, as BelowTheMinimum does
// with 0.2.0.
json version_answer(std::string latest, std::string min = "0.1.0") {
  return {{"platform", "linux"}, {"min_version", std::move(min)}, {"latest_version", std::move(latest)}};
}

// Holds a ManagerRig whose test service answers the version check and serves package bodies. A
// test serves its packages, calls start with a version answer, asks for a download and then calls
// finish, which feeds the task's messages to the manager until the download ends.
class UpdateBench {
 public:
  // Main package name for version 0.2.0. BadName shows that a download_url whose file name is
  // other-0.2.0.deb is refused, so answers built from this name pass that check.
  static constexpr std::string_view kPackage = "verrinvpn-0.2.0.deb";

  // Logs are captured before anything runs, so count_logged sees every line. allow_http lets the
  // test service's http URLs through, while the NotHttps case shows an ftp URL is still refused.
  UpdateBench() {
    capture_logs(rig);
    rig.config().allow_http = true;
  }

  // Full URL on the test service, such as base_url followed by /dl/verrinvpn-0.2.0.deb. path_of
  // gives only the path, which is what routing and request counting match on.
  std::string url(std::string_view name) const { return rig.api.base_url() + "/dl/" + std::string(name); }
  std::string path_of(std::string_view name) const { return "/dl/" + std::string(name); }

  // Version 0.2.0 with `name` as its main download, the body's digest and size.
  json newer(std::string_view name = kPackage, std::string latest = "0.2.0") const {
    // Digest and size are taken from body when this is called. The failure cases spoil the answer
    // by editing its sha256 or size_bytes afterwards, not the body.
    auto v = version_answer(std::move(latest));
    v["download_url"] = url(name);
    v["sha256"] = sha256_hex(body);
    v["size_bytes"] = body.size();
    return v;
  }
  // Appends one alt_downloads entry; nlohmann turns a missing key into an array on the first
  // push_back. An empty sha, as the NoHash label gets, is refused with update_no_hash like a
  // missing one.
  static json with_alt(json v, std::string label, std::string url, std::string sha) {
    v["alt_downloads"].push_back({{"label", std::move(label)}, {"url", std::move(url)}, {"sha256", std::move(sha)}});
    return v;
  }

  // The body goes out in 1024-byte pieces. The 5000-byte body arrives as four full pieces and one
  // of 904 bytes, so the task gets several chances to post progress.
  standin::Reply package() const {
    auto r = standin::Reply::text(200, "application/octet-stream", body);
    r.piece_size = 1024;
    return r;
  }
  // Routes GET of the package path to the given reply. The one-argument overload serves the plain
  // package body.
  void serve(std::string_view name, standin::Reply reply) { rig.api.on("GET", path_of(name), std::move(reply)); }
  void serve(std::string_view name = kPackage) { serve(name, package()); }

  // The version route is registered before start. The drain lets the start-up check be handled and
  // published before the test asks for a download.
  void start(const json& answer) {
    rig.api.on("GET", "/app/version", standin::Reply::json(200, answer.dump()));
    rig.start();
    rig.drain();
  }

  // A nullopt label asks for the main download_url package. The AppImage test shows a label finds
  // its alt entry without regard to case, and the Arm64 test shows "ARM64" falls back to the main
  // package.
  Reply ask(std::optional<std::string> label = std::nullopt) { return rig.request(Request::UpdateDownload{std::move(label)}); }
  // Empty when nothing has been asked for, or when a newer version answer dropped the running
  // download.
  std::optional<UpdateDownload> download() { return rig.published().update_download; }
  // Counts GETs that reached the package path. This tells whether an ask started a fresh fetch or
  // reused the existing file or task.
  std::size_t fetches(std::string_view name = kPackage) const { return rig.requests_to("GET", path_of(name)).size(); }

  // Handles inbox messages until no download is running any more; gives the number of progress
  // messages seen on the way.
  std::size_t finish() {
    std::size_t progress = 0;
    for (;;) {
      // An empty result means the inbox ran dry before the download ended. That is reported as a
      // failure instead of waiting forever.
      auto msg = rig.next();
      if (!msg) {
        ADD_FAILURE() << "the download never ended";
        return progress;
      }
      // The bool adds 0 or 1, counting progress messages.
      progress += std::holds_alternative<Msg::DownloadProgress>(msg->kind);
      // Read before handle, because the message is moved into it.
      const bool done = std::holds_alternative<Msg::DownloadDone>(msg->kind);
      rig.handle(std::move(*msg));
      // A DownloadDone alone is not enough, since a replaced task can still post its own done
      // while the replacing download runs. The loop stops only once the published download is gone
      // or has left Downloading.
      if (done && (!download() || download()->state != DownloadState::Downloading)) return progress;
    }
  }

  // Names come back sorted so tests can compare exact vectors. With the error_code overload, a
  // missing update_dir yields an empty list instead of throwing.
  std::vector<std::string> files() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(rig.config().update_dir, ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  ManagerRig rig;
  // At 5000 bytes the body spans several pieces, so progress can be seen mid-download.
  // ConnectionCut's cut_after of 1500 lands inside it.
  std::string body = std::string(5000, 'v');
};

// --- version answers

struct UpdateVersionCase {
  const char* name;
  standin::Reply answer;
  // Expected update_required and update_available. latest is the expected latest_version, empty
  // when the answer is blank, failed or unreadable.
  bool required;
  bool available;
  std::optional<std::string> latest;
  // Checked with count_logged, which matches part of a line.
  const char* logged;  // a line the answer logs, or nullptr
};
// Lets gtest print the case name instead of the struct's bytes.
void PrintTo(const UpdateVersionCase& c, std::ostream* os) { *os << c.name; }

class ManagerVersionAnswer : public ::testing::TestWithParam<UpdateVersionCase> {};

TEST_P(ManagerVersionAnswer, SetsTheUpdateFlags) {
  // Every expectation compares against 0.1.6, so builds with another version skip.
  if (!real_version()) GTEST_SKIP() << "built with another app version";
  const auto& c = GetParam();
  ManagerRig rig;
  capture_logs(rig);
  rig.api.on("GET", "/app/version", c.answer);
  rig.start();
  rig.drain();
  // Exactly one check at start, with the platform sent as a query parameter.
  ASSERT_EQ(rig.requests_to("GET", "/app/version?platform=linux").size(), 1u);
  const auto status = rig.published();
  EXPECT_EQ(status.update_required, c.required);
  EXPECT_EQ(status.update_available, c.available);
  EXPECT_EQ(status.latest_version, c.latest);
  if (c.logged) {
    EXPECT_EQ(count_logged(rig, c.logged), 1u);
  }
  // Each flag that is set logs its line exactly once; a flag left clear logs nothing.
  EXPECT_EQ(count_logged(rig, "is available"), c.available ? 1u : 0u);
  EXPECT_EQ(count_logged(rig, "is below the minimum"), c.required ? 1u : 0u);
}

standin::Reply version_reply(json v) { return standin::Reply::json(200, v.dump()); }

// NewerByNumericParts expects 0.1.10 to be newer than 0.1.6, so the parts compare as numbers; as
// text, 0.1.10 would sort first. BlankLatest expects a whitespace-only latest to publish no
// version and no update. The 500 reply and the answer without versions both leave every flag
// clear.
INSTANTIATE_TEST_SUITE_P(
    Answers, ManagerVersionAnswer,
    ::testing::Values(
        UpdateVersionCase{"Newer", version_reply(version_answer("0.2.0")), false, true, "0.2.0",
                    "version 0.2.0 is available (running 0.1.6)"},
        UpdateVersionCase{"NewerByNumericParts", version_reply(version_answer("0.1.10")), false, true, "0.1.10",
                          nullptr},
        UpdateVersionCase{"Same", version_reply(version_answer("0.1.6")), false, false, "0.1.6", nullptr},
        UpdateVersionCase{"Older", version_reply(version_answer("0.1.5")), false, false, "0.1.5", nullptr},
        UpdateVersionCase{"BlankLatest", version_reply(version_answer("  ")), false, false, std::nullopt, nullptr},
        UpdateVersionCase{"BelowTheMinimum", version_reply(version_answer("0.2.0", "0.2.0")), true, true, "0.2.0",
                    "app version 0.1.6 is below the minimum 0.2.0"},
        UpdateVersionCase{"ServiceError", standin::Reply::json(500, R"({"error":"upstream_error"})"), false, false,
                    std::nullopt, nullptr},
        UpdateVersionCase{"Unreadable", standin::Reply::json(200, R"({"platform":"linux"})"), false, false, std::nullopt,
                    nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Shows the check schedule: six hours (21600 s) after a success and 900 s after a failure. A
// failure keeps the last published answer.
TEST(ManagerVersionCheck, RepeatsAfterSuccessAndSoonerAfterFailureKeepingTheLastAnswer) {
  if (!real_version()) GTEST_SKIP() << "built with another app version";
  ManagerRig rig;
  capture_logs(rig);
  const auto required = version_reply(version_answer("0.2.0", "0.2.0"));
  // The replies are used in order, one per check: required twice, then a 503, then an answer
  // matching the running version.
  rig.api.on("GET", "/app/version",
             std::vector<standin::Reply>{required, required, standin::Reply::json(503, R"({"error":"busy"})"),
                                         version_reply(version_answer("0.1.6"))});
  rig.start();
  rig.drain();
  auto checks = [&] { return rig.requests_to("GET", "/app/version?platform=linux").size(); };
  ASSERT_EQ(checks(), 1u);
  EXPECT_TRUE(rig.published().update_required);

  // One second short of 21600 s no second check happens; the next second triggers it.
  rig.advance(21599s);
  rig.drain(50ms);
  EXPECT_EQ(checks(), 1u);
  rig.advance(1s);
  rig.drain();
  ASSERT_EQ(checks(), 2u);
  // The second, identical required answer does not log again.
  EXPECT_EQ(count_logged(rig, "is below the minimum"), 1u);  // the same answer warns once

  rig.advance(21600s);
  rig.drain();
  // The 503 leaves update_required and latest_version as the previous answer set them.
  ASSERT_EQ(checks(), 3u);  // failed: the flags stay
  EXPECT_TRUE(rig.published().update_required);
  EXPECT_EQ(rig.published().latest_version, "0.2.0");

  // After the failure the next check comes 900 s later, traced as 899 s with no check, then one
  // more second.
  rig.advance(899s);
  rig.drain(50ms);
  EXPECT_EQ(checks(), 3u);
  rig.advance(1s);
  rig.drain();
  ASSERT_EQ(checks(), 4u);
  // The 0.1.6 answer equals the running version, so both flags clear.
  EXPECT_FALSE(rig.published().update_required);
  EXPECT_FALSE(rig.published().update_available);
}

// --- the download

TEST(ManagerUpdateDownload, ProgressThenReadyWithTheVerifiedFile) {
  UpdateBench b;
  auto gated = b.package();
  // The gate holds the body back until open_gate("body"), keeping the download in Downloading
  // while the test inspects it.
  gated.gate = "body";
  b.serve(UpdateBench::kPackage, gated);
  b.start(b.newer());
  const auto status = b.rig.published();
  EXPECT_EQ(status.download_url, b.url(UpdateBench::kPackage));
  EXPECT_EQ(status.size_bytes, b.body.size());

  const auto before = b.rig.api.requests().size();
  const auto reply = b.ask();
  ASSERT_TRUE(reply.ok());
  // A started download replies with an empty object; a ready one replies with its path, as a later
  // test shows.
  EXPECT_EQ(reply.data(), json::object());
  ASSERT_TRUE(b.download());
  // Starts with no package label, no path and no error, 0 bytes received and the total taken from
  // size_bytes.
  EXPECT_EQ(*b.download(), (UpdateDownload{DownloadState::Downloading, "0.2.0", std::nullopt, sha256_hex(b.body), 0,
                                           b.body.size(), std::nullopt, std::nullopt}));
  EXPECT_EQ(count_logged(b.rig, "downloading version 0.2.0 (default package)"), 1u);

  // The task has taken its start time once the package is asked for; 300 ms later the first
  // piece posts one progress message, and the rest come too soon after it.
  ASSERT_TRUE(b.rig.api.wait_for_requests(before + 1));
  b.rig.clock->advance(300ms);
  b.rig.api.open_gate("body");
  auto progress = b.rig.next();
  ASSERT_TRUE(progress);
  ASSERT_TRUE(std::holds_alternative<Msg::DownloadProgress>(progress->kind));
  const auto seen = std::get<Msg::DownloadProgress>(progress->kind);
  EXPECT_EQ(seen.total, b.body.size());
  EXPECT_GT(seen.received, 0u);
  EXPECT_LE(seen.received, b.body.size());
  b.rig.handle(std::move(*progress));
  EXPECT_EQ(b.download()->state, DownloadState::Downloading);
  EXPECT_EQ(b.download()->received, seen.received);

  // Zero, because no time passes while the remaining pieces arrive.
  EXPECT_EQ(b.finish(), 0u);
  const auto ready = *b.download();
  const auto path = (b.rig.config().update_dir / UpdateBench::kPackage).string();
  EXPECT_EQ(ready.state, DownloadState::Ready);
  EXPECT_EQ(ready.received, b.body.size());
  EXPECT_EQ(ready.path, path);
  EXPECT_FALSE(ready.error);
  EXPECT_EQ(b.files(), std::vector<std::string>{std::string(UpdateBench::kPackage)});
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), b.body);
  // The success line names the final path in update_dir.
  EXPECT_EQ(count_logged(b.rig, "version 0.2.0 downloaded, size and sha256 verified: " + path), 1u);
  EXPECT_EQ(b.fetches(), 1u);
}

struct FailedDownload {
  const char* name;
  // spoil edits the version answer or the served reply before the rig starts.
  std::function<void(UpdateBench&, json&, standin::Reply&)> spoil;
  UpdateKind kind;
};
void PrintTo(const FailedDownload& c, std::ostream* os) { *os << c.name; }

class ManagerUpdateDownloadFailure : public ::testing::TestWithParam<FailedDownload> {};

TEST_P(ManagerUpdateDownloadFailure, EndsFailedWithItsErrorAndNoFileLeft) {
  const auto& c = GetParam();
  UpdateBench b;
  auto answer = b.newer();
  auto served = b.package();
  // Applied before serve and start, so the manager only ever sees the spoiled values.
  c.spoil(b, answer, served);
  b.serve(UpdateBench::kPackage, served);
  b.start(answer);

  ASSERT_TRUE(b.ask().ok());
  EXPECT_EQ(b.finish(), 0u);  // the clock stands still: no progress message
  const auto failed = *b.download();
  EXPECT_EQ(failed.state, DownloadState::Failed);
  EXPECT_EQ(failed.error, update_ipc_err(c.kind));
  // A failed download publishes no path and leaves update_dir empty, so no partial file stays
  // behind.
  EXPECT_FALSE(failed.path);
  EXPECT_EQ(count_logged(b.rig, "download of version 0.2.0 failed: "), 1u);
  EXPECT_TRUE(b.files().empty());
}

// A wrong digest gives Hash and a size_bytes of 4999 against 5000 received gives Size. A 404 and a
// connection cut after 1500 bytes both give Network.
INSTANTIATE_TEST_SUITE_P(
    Failures, ManagerUpdateDownloadFailure,
    ::testing::Values(
        FailedDownload{"ChecksumMismatch",
                       [](UpdateBench&, json& v, standin::Reply&) { v["sha256"] = sha256_hex("something else"); },
                       UpdateKind::Hash},
        FailedDownload{"SizeMismatch",
                       [](UpdateBench& b, json& v, standin::Reply&) { v["size_bytes"] = b.body.size() - 1; },
                       UpdateKind::Size},
        FailedDownload{"NotFound",
                       [](UpdateBench&, json&, standin::Reply& r) {
                         // The 404 replaces the package body entirely.
                         r = standin::Reply::json(404, R"({"error":"not_found"})");
                       },
                       UpdateKind::Network},
        FailedDownload{"ConnectionCut", [](UpdateBench&, json&, standin::Reply& r) { r.cut_after = 1500; },
                       UpdateKind::Network}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedDownload {
  const char* name;
  std::function<json(const UpdateBench&)> answer;
  std::optional<std::string> label;
  // The IPC error code expected in the reply.
  const char* code;
  const char* logged;
};
void PrintTo(const RefusedDownload& c, std::ostream* os) { *os << c.name; }

class ManagerUpdateDownloadRefused : public ::testing::TestWithParam<RefusedDownload> {};

TEST_P(ManagerUpdateDownloadRefused, RepliesTheErrorAndStartsNothing) {
  if (!real_version()) GTEST_SKIP() << "built with another app version";
  const auto& c = GetParam();
  UpdateBench b;
  b.serve();
  b.start(c.answer(b));

  const auto reply = b.ask(c.label);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().code, c.code);
  // Each refusal carries a message id and an English message.
  EXPECT_FALSE(reply.error().message_id.empty());
  EXPECT_FALSE(reply.error().message_en.empty());
  if (c.logged) {
    EXPECT_EQ(count_logged(b.rig, c.logged), 1u);
  }
  // The drain gives any wrongly started task time to show up before checking that there is no
  // download and no fetch.
  b.rig.drain(50ms);
  EXPECT_FALSE(b.download());
  EXPECT_EQ(b.fetches(), 0u);
}

// NotNewer answers the running 0.1.6 and NoAnswerYet lacks versions, so both give update_none. An
// unknown label or an answer without download_url gives update_no_package, naming what is missing
// in the log.
INSTANTIATE_TEST_SUITE_P(
    Requests, ManagerUpdateDownloadRefused,
    ::testing::Values(
        RefusedDownload{"NotNewer", [](const UpdateBench&) { return version_answer("0.1.6"); }, std::nullopt,
                        "update_none", nullptr},
        RefusedDownload{"NoAnswerYet", [](const UpdateBench&) { return json{{"platform", "linux"}}; }, std::nullopt,
                        "update_none", nullptr},
        RefusedDownload{"UnknownLabel", [](const UpdateBench& b) { return b.newer(); }, std::string("flatpak"),
                        "update_no_package", "no package flatpak for version 0.2.0"},
        RefusedDownload{"NoMainDownload", [](const UpdateBench&) { return version_answer("0.2.0"); }, std::nullopt,
                        "update_no_package", "no package download_url for version 0.2.0"},
        RefusedDownload{"NotHttps",
                        [](const UpdateBench& b) {
                          auto v = b.newer();
                          // ftp is refused even though allow_http is set on the bench.
                          v["download_url"] = "ftp://127.0.0.1/verrinvpn-0.2.0.deb";
                          return v;
                        },
                        std::nullopt, "update_not_https",
                        "cannot download the new version: download URL is not https"},
        RefusedDownload{"NoHash",
                        [](const UpdateBench& b) {
                          auto v = b.newer();
                          v.erase("sha256");
                          return v;
                        },
                        std::nullopt, "update_no_hash", nullptr},
        RefusedDownload{"BadName", [](const UpdateBench& b) { return b.newer("other-0.2.0.deb"); }, std::nullopt,
                        "update_bad_name", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ManagerUpdateDownload, Arm64FallsBackToTheMainPackage) {
  UpdateBench b;
  b.serve();
  b.start(b.newer());
  ASSERT_TRUE(b.ask(std::string("ARM64")).ok());
  b.finish();
  EXPECT_EQ(b.download()->state, DownloadState::Ready);
  EXPECT_EQ(b.download()->package, "ARM64");
  EXPECT_EQ(b.fetches(), 1u);
}

TEST(ManagerUpdateDownload, SamePackageDownloadsOnceAndAgainOnlyWhenItsFileIsGone) {
  UpdateBench b;
  auto gated = b.package();
  gated.gate = "body";
  b.serve(UpdateBench::kPackage, gated);
  b.start(b.newer());

  ASSERT_TRUE(b.ask().ok());
  // A second ask for the same package while it runs also replies with an empty object and starts
  // no second fetch.
  const auto again = b.ask();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.data(), json::object());
  b.rig.api.open_gate("body");
  b.finish();
  ASSERT_EQ(b.download()->state, DownloadState::Ready);
  EXPECT_EQ(b.fetches(), 1u);

  const auto path = *b.download()->path;
  const auto ready = b.ask();
  ASSERT_TRUE(ready.ok());
  // Ready with its file present: the reply gives the path and nothing is fetched.
  EXPECT_EQ(ready.data(), json({{"path", path}}));
  EXPECT_EQ(b.fetches(), 1u);

  // Once the file is gone, the next ask fetches again to the same path.
  std::filesystem::remove(path);
  const auto fresh = b.ask();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh.data(), json::object());
  b.finish();
  EXPECT_EQ(b.download()->state, DownloadState::Ready);
  EXPECT_EQ(b.fetches(), 2u);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(ManagerUpdateDownload, FailedDownloadIsTriedAgainOnRequest) {
  UpdateBench b;
  // The first GET answers 500 and the second serves the body, so the retry can succeed.
  b.rig.api.on("GET", b.path_of(UpdateBench::kPackage),
               std::vector<standin::Reply>{standin::Reply::json(500, "{}"), b.package()});
  b.start(b.newer());
  ASSERT_TRUE(b.ask().ok());
  b.finish();
  ASSERT_EQ(b.download()->state, DownloadState::Failed);
  // An ask after Failed starts a fresh fetch, and the Ready result carries no error.
  ASSERT_TRUE(b.ask().ok());
  b.finish();
  EXPECT_EQ(b.download()->state, DownloadState::Ready);
  EXPECT_FALSE(b.download()->error);
  EXPECT_EQ(b.fetches(), 2u);
}

// Mend: a request that cannot be downloaded is refused before anything running is touched.
TEST(ManagerUpdateDownload, BadRequestLeavesTheRunningDownloadAlone) {
  UpdateBench b;
  auto gated = b.package();
  gated.gate = "body";
  b.serve(UpdateBench::kPackage, gated);
  // The Broken entry uses an ftp URL and the NoHash entry an empty digest, so both are refused
  // before the running task is touched.
  auto answer = UpdateBench::with_alt(b.newer(), "Broken", "ftp://127.0.0.1/verrinvpn-0.2.0.rpm", sha256_hex(b.body));
  answer = UpdateBench::with_alt(answer, "NoHash", b.url("verrinvpn-0.2.0.AppImage"), "");
  b.start(answer);

  ASSERT_TRUE(b.ask().ok());
  const auto running = *b.download();
  EXPECT_EQ(b.ask(std::string("Broken")).error().code, "update_not_https");
  EXPECT_EQ(b.ask(std::string("NoHash")).error().code, "update_no_hash");
  // The refused asks leave the published download exactly as it was.
  EXPECT_EQ(*b.download(), running);

  b.rig.api.open_gate("body");
  b.finish();
  EXPECT_EQ(b.download()->state, DownloadState::Ready);
  // No package label is recorded, because the main package was asked for without one.
  EXPECT_FALSE(b.download()->package);
}

TEST(ManagerUpdateDownload, AnotherPackageReplacesTheRunningDownload) {
  UpdateBench b;
  auto gated = b.package();
  gated.gate = "first";
  b.serve(UpdateBench::kPackage, gated);
  b.serve("verrinvpn-0.2.0.AppImage");
  b.start(UpdateBench::with_alt(b.newer(), "AppImage", b.url("verrinvpn-0.2.0.AppImage"), sha256_hex(b.body)));

  const auto before = b.rig.api.requests().size();
  ASSERT_TRUE(b.ask().ok());
  // Waits until the first fetch is under way, so the second ask replaces a running task.
  ASSERT_TRUE(b.rig.api.wait_for_requests(before + 1));
  // The lowercase label finds the AppImage entry, and the published package keeps the label as it
  // was asked.
  ASSERT_TRUE(b.ask(std::string("appimage")).ok());
  EXPECT_EQ(b.download()->package, "appimage");
  EXPECT_EQ(b.download()->state, DownloadState::Downloading);

  // Opening the gate lets the replaced task run on. finish ignores its done and stops when the
  // AppImage download is Ready.
  b.rig.api.open_gate("first");
  b.finish();
  const auto ready = *b.download();
  EXPECT_EQ(ready.state, DownloadState::Ready);
  EXPECT_EQ(ready.path, (b.rig.config().update_dir / "verrinvpn-0.2.0.AppImage").string());
  b.rig.drain();
  EXPECT_EQ(*b.download(), ready);  // whatever the replaced task still posts changes nothing
  // Only the AppImage file remains, so the replaced task leaves no file of its own.
  EXPECT_EQ(b.files(), std::vector<std::string>{"verrinvpn-0.2.0.AppImage"});
}

struct LaterAnswer {
  const char* name;
  std::string latest;
  // Whether the running download should survive the second version answer.
  bool keeps;
};
void PrintTo(const LaterAnswer& c, std::ostream* os) { *os << c.name; }

class ManagerUpdateLaterAnswer : public ::testing::TestWithParam<LaterAnswer> {};

TEST_P(ManagerUpdateLaterAnswer, KeepsTheDownloadOnlyWhileItStillMatches) {
  const auto& c = GetParam();
  UpdateBench b;
  auto gated = b.package();
  gated.gate = "body";
  b.serve(UpdateBench::kPackage, gated);
  b.rig.api.on("GET", "/app/version",
               std::vector<standin::Reply>{version_reply(b.newer()), version_reply(b.newer(UpdateBench::kPackage, c.latest))});
  b.rig.start();
  b.rig.drain();
  ASSERT_TRUE(b.ask().ok());

  b.rig.advance(21600s);
  // Advancing 21600 s triggers the second check, and pump_until runs the rig until it has been
  // made.
  ASSERT_TRUE(b.rig.pump_until([&] { return b.rig.requests_to("GET", "/app/version?platform=linux").size() == 2; }));
  b.rig.drain(50ms);
  EXPECT_EQ(b.download().has_value(), c.keeps);
  // An answer for the same version keeps the download. A newer one drops it and logs the
  // replacement once.
  EXPECT_EQ(count_logged(b.rig, "replaced the download in progress"), c.keeps ? 0u : 1u);

  b.rig.api.open_gate("body");
  if (c.keeps) {
    b.finish();
    EXPECT_EQ(b.download()->state, DownloadState::Ready);
  } else {
    // 300 ms lets the aborted task's messages arrive; none of them brings the download back.
    b.rig.drain(300ms);
    EXPECT_FALSE(b.download());  // the aborted task's messages change nothing
    // A new request downloads the new version.
    ASSERT_TRUE(b.ask().ok());
    // The new ask uses the latest answer, so the version becomes 0.3.0.
    EXPECT_EQ(b.download()->version, c.latest);
    b.finish();
    EXPECT_EQ(b.download()->state, DownloadState::Ready);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, ManagerUpdateLaterAnswer,
                         ::testing::Values(LaterAnswer{"SameVersion", "0.2.0", true},
                                           LaterAnswer{"NewerVersion", "0.3.0", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vr_daemon::manager::testing
