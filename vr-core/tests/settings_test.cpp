/*
 * Checks the daemon's state files: save_json writes settings, secrets or a generic value as exact
 * pretty text with an exact mode, using a temporary sibling file, and load_json reads them back
 * forgivingly. Each StateFolder test gets its own temporary folder with mode 0700. Forgiving adds
 * a captured logger, so tests can check that a damaged file gives defaults, one warning and a .bad
 * copy, while a missing file stays silent. Further tests cover remember_location's recent list,
 * the temporary name, the folders taken from the environment, a full disk, and a saver killed
 * partway through a write.
 */
#include "settings.hpp"
#include "full_folder.hpp"
#include "sandbox.hpp"
#include "scoped_env.hpp"
#include "scoped_logger.hpp"

#include "log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

namespace vr_core::settings {
namespace {

namespace fs = std::filesystem;
using models::Locale;

// A fresh folder of mode 0700 per test, as the manager creates the state folder.
class StateFolder : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's and creates the folder; chmod then sets 0700 exactly, so the mode
  // checks below do not depend on the umask.
  void SetUp() override {
    char templ[] = "/tmp/vr-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  }
  // Removes the folder and everything a test left in it.
  void TearDown() override { fs::remove_all(dir_); }

  // The whole file as raw bytes; a file that cannot be opened yields empty text.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Writes fixtures directly, bypassing save_json, and then sets the requested mode explicitly.
  static void write(const fs::path& p, std::string_view text, mode_t mode = 0600) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  // lstat reports a symlink's own mode rather than its target's; the mask keeps the permission
  // bits plus setuid, setgid and sticky.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

// Every field set away from its default, including a negative service id and a favorite containing
// quotes that must be escaped in the written text.
DaemonSettings full_settings() {
  DaemonSettings s;
  s.locale = Locale::En;
  s.connect_on_start = true;
  s.service_id = -4;
  s.last_location_id = "sg-1";
  s.favorites = {"sg-1", "id-\"jkt\""};
  s.recent = {"sg-1"};
  s.specific_server = SpecificServer{"sg-1", 7};
  s.api_base_url = "https://api.example/api/app/v1";
  s.mute_update_notice = true;
  return s;
}

// Secrets with every field set, so the nested customer object is written and compared too.
DaemonSecrets full_secrets() {
  DaemonSecrets s;
  s.token = models::Secret("tok-123");
  s.device_id = 12;
  s.customer = models::Customer{3, "Budi Santoso", "budi@example.com", Locale::Id};
  return s;
}

// Settings keep their declared field order, with two-space indentation and no trailing newline,
// unlike the sorted compact output of json::dump; empty optionals write as null and empty lists as
// [].
TEST_F(StateFolder, SettingsAreWrittenAsExactPrettyText) {
  const fs::path path = dir_ / "settings.json";
  ASSERT_TRUE(save_json(path, DaemonSettings{}, 0600));
  EXPECT_EQ(read(path), R"({
  "locale": null,
  "connect_on_start": false,
  "service_id": null,
  "last_location_id": null,
  "favorites": [],
  "recent": [],
  "specific_server": null,
  "api_base_url": null,
  "mute_update_notice": false
})");
  ASSERT_TRUE(save_json(path, full_settings(), 0600));
  EXPECT_EQ(read(path), R"({
  "locale": "en",
  "connect_on_start": true,
  "service_id": -4,
  "last_location_id": "sg-1",
  "favorites": [
    "sg-1",
    "id-\"jkt\""
  ],
  "recent": [
    "sg-1"
  ],
  "specific_server": {
    "location_id": "sg-1",
    "server_id": 7
  },
  "api_base_url": "https://api.example/api/app/v1",
  "mute_update_notice": true
})");
  // The file gets exactly the requested mode, the folder keeps its own, and reading back gives an
  // equal value.
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(mode_of(dir_), 0700);
  EXPECT_EQ(load_json<DaemonSettings>(path), full_settings());
}

TEST_F(StateFolder, SecretsAreWrittenAsExactPrettyText) {
  const fs::path path = dir_ / "secrets.json";
  ASSERT_TRUE(save_json(path, DaemonSecrets{}, 0600));
  EXPECT_EQ(read(path), "{\n  \"token\": null,\n  \"device_id\": null,\n  \"customer\": null\n}");
  ASSERT_TRUE(save_json(path, full_secrets(), 0600));
  EXPECT_EQ(read(path), R"({
  "token": "tok-123",
  "device_id": 12,
  "customer": {
    "id": 3,
    "name": "Budi Santoso",
    "email": "budi@example.com",
    "locale": "id"
  }
})");
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(load_json<DaemonSecrets>(path), full_secrets());
}

// An nlohmann value, unlike the records, is written with its keys sorted; a missing file loads as
// null.
TEST_F(StateFolder, GenericValuesAreWrittenWithSortedKeys) {
  const fs::path path = dir_ / "locations.json";
  const auto cache =
      nlohmann::json{{"locations", {{{"id", "sg"}, {"city", "Singapura"}}}}, {"etag", nullptr}};
  ASSERT_TRUE(save_json(path, cache, 0600));
  EXPECT_EQ(read(path), R"({
  "etag": null,
  "locations": [
    {
      "city": "Singapura",
      "id": "sg"
    }
  ]
})");
  EXPECT_EQ(load_json<nlohmann::json>(path), cache);
  EXPECT_EQ(load_json<nlohmann::json>(dir_ / "missing.json"), nullptr);
}

// A umask of 0777 would strip every permission bit at creation, so the exact 0600 shows the mode
// is set explicitly; the old umask is restored before any assertion can return early.
TEST_F(StateFolder, TheModeIsExactWhateverTheUmask) {
  const fs::path path = dir_ / "settings.json";
  const mode_t old = ::umask(0777);
  const auto saved = save_json(path, DaemonSettings{}, 0600);
  ::umask(old);
  ASSERT_TRUE(saved);
  EXPECT_EQ(mode_of(path), 0600);
}

// Missing parent folders are created, and the temporary file is gone once the save succeeds.
TEST_F(StateFolder, SavingCreatesMissingFolders) {
  const fs::path path = dir_ / "a" / "b" / "settings.json";
  ASSERT_TRUE(save_json(path, full_settings(), 0600));
  EXPECT_EQ(load_json<DaemonSettings>(path), full_settings());
  EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "settings.tmp"));
}

// A leftover temporary with other content and mode 0644 passes neither into the saved file.
TEST_F(StateFolder, AStaleTemporaryFileIsReplaced) {
  const fs::path path = dir_ / "settings.json";
  write(dir_ / "settings.tmp", "stale", 0644);
  ASSERT_TRUE(save_json(path, full_settings(), 0600));
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(load_json<DaemonSettings>(path), full_settings());
}

// A symlink at the temporary name is replaced rather than written through, so its target keeps its
// content and mode.
TEST_F(StateFolder, ALinkInPlaceOfTheTemporaryFileIsNotFollowed) {
  const fs::path path = dir_ / "secrets.json";
  const fs::path victim = dir_ / "victim";
  write(victim, "keep me", 0644);
  fs::create_symlink(victim, dir_ / "secrets.tmp");
  ASSERT_TRUE(save_json(path, full_secrets(), 0600));
  EXPECT_EQ(read(victim), "keep me");
  EXPECT_EQ(mode_of(victim), 0644);
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(load_json<DaemonSecrets>(path), full_secrets());
}

// When the temporary cannot be written, the error names it and the existing target stays byte for
// byte as it was.
TEST_F(StateFolder, AFailedWriteLeavesTheTargetUntouched) {
  const fs::path path = dir_ / "settings.json";
  write(path, R"({"connect_on_start":true})");
  // The temporary name is taken by a folder that cannot be replaced.
  fs::create_directories(dir_ / "settings.tmp" / "x");
  auto saved = save_json(path, DaemonSettings{}, 0600);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().chain(), ::testing::HasSubstr("settings.tmp"));
  EXPECT_EQ(read(path), R"({"connect_on_start":true})");
}

// A folder in the target's place makes the final rename fail; the error chain starts with the
// rename step, the folder survives, and the temporary that held the secrets is removed.
TEST_F(StateFolder, AFailedRenameRemovesTheTemporaryFile) {
  const fs::path path = dir_ / "secrets.json";
  fs::create_directories(path / "x");  // a folder in the target's place
  auto saved = save_json(path, full_secrets(), 0600);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().chain(), ::testing::StartsWith("rename onto " + path.string() + ": "));
  EXPECT_THAT(saved.error().chain(), ::testing::HasSubstr("Is a directory"));
  EXPECT_TRUE(fs::is_directory(path / "x"));
  EXPECT_FALSE(fs::exists(dir_ / "secrets.tmp")) << "the token stayed behind";
}

// The state folder full: each of the three files fails at its write and leaves nothing, so the
// space is there again for the next save once the disk has room.
TEST(FullStateFolder, AFailedWriteRemovesItsTemporaryFile) {
  // Runs only inside the sandbox; elsewhere it returns early without checking anything.
  if (!vr_test::in_sandbox()) return;
  const fs::path dir = vr_test::scratch() / "full";
  vr_test::fill_up(dir);
  auto settings = save_json(dir / "settings.json", full_settings(), 0600);
  auto secrets = save_json(dir / "secrets.json", full_secrets(), 0600);
  auto locations = save_json(dir / "locations.json", nlohmann::json{{"locations", nlohmann::json::array()}}, 0600);
  for (const auto* saved : {&settings, &secrets, &locations}) {
    ASSERT_FALSE(*saved);
    EXPECT_THAT(saved->error().chain(), ::testing::HasSubstr("No space left on device"));
  }
  // The settings save fails at the write of its temporary file, not later at the rename.
  EXPECT_THAT(settings.error().chain(), ::testing::StartsWith("write " + (dir / "settings.tmp").string()));
  EXPECT_EQ(vr_test::names_beside_filler(dir), std::vector<std::string>{});
}

// A plain file where a parent folder is needed makes save_json return a failure.
TEST_F(StateFolder, AFileInPlaceOfTheFolderFailsTheSave) {
  write(dir_ / "plain", "");
  EXPECT_FALSE(save_json(dir_ / "plain" / "settings.json", DaemonSettings{}, 0600));
}

// Collects the log lines written while it is installed.
class CapturedLog : public log::Logger {
 public:
  CapturedLog() = default;
  // Accepts every level and target, so no line is filtered out before write.
  bool enabled(log::Level, std::string_view) const override { return true; }
  // Each captured line is the level word, a space, then the message; the target is dropped. The
  // lock allows writes from other threads.
  void write(log::Level level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(log::level_word(level)) + " " + std::string(message));
  }
  // Returns a copy taken under the lock, so the caller can inspect it while writes go on.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Installs the captured logger for each test; TearDown resets the scope before removing the
// folder, so the logger is uninstalled first.
class Forgiving : public StateFolder {
 protected:
  void SetUp() override {
    StateFolder::SetUp();
    logger_scope_.emplace(captured_);
  }
  void TearDown() override {
    logger_scope_.reset();
    StateFolder::TearDown();
  }
  std::shared_ptr<CapturedLog> captured_ = std::make_shared<CapturedLog>();
  std::optional<vr_test::ScopedLogger> logger_scope_;
};

// A missing file and a folder in the file's place both give defaults, log no warning, and the
// folder is not moved aside.
TEST_F(Forgiving, MissingOrUnreadableFilesGiveDefaultsSilently) {
  EXPECT_EQ(load_json<DaemonSettings>(dir_ / "settings.json"), DaemonSettings{});
  fs::create_directory(dir_ / "secrets.json");  // a folder in the file's place
  EXPECT_EQ(load_json<DaemonSecrets>(dir_ / "secrets.json"), DaemonSecrets{});
  EXPECT_TRUE(captured_->lines().empty());
  EXPECT_TRUE(fs::is_directory(dir_ / "secrets.json"));
}

// One file text, the settings it must load as, and whether it is damaged and so must be warned
// about and moved aside.
struct ReadCase {
  const char* name;
  std::string text;
  DaemonSettings expected;
  bool damaged;
};

class SettingsFiles : public Forgiving, public ::testing::WithParamInterface<ReadCase> {};

// The file is written with mode 0640 so the test can show that the .bad copy keeps the user's
// mode; an intact file must give no warning and stay unchanged.
TEST_P(SettingsFiles, ReadForgivingly) {
  const fs::path path = dir_ / "settings.json";
  write(path, GetParam().text, 0640);
  EXPECT_EQ(load_json<DaemonSettings>(path), GetParam().expected);
  const auto lines = captured_->lines();
  if (!GetParam().damaged) {
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(read(path), GetParam().text);
    return;
  }
  // A damaged file gives exactly one warning, which names the path before the reader's message and
  // the .bad name after it; the expected text starts with a space before WARN.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith(" WARN ignoring unreadable " + path.string() + ": "));
  EXPECT_THAT(lines[0], ::testing::EndsWith("; kept as " + path.string() + ".bad"));
  // What the user had survives the next save.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read(dir_ / "settings.json.bad"), GetParam().text);
  EXPECT_EQ(mode_of(dir_ / "settings.json.bad"), 0640);
}

// The settings expected from both the two-value array row and the row with an unknown key.
DaemonSettings english_autoconnect() {
  DaemonSettings s;
  s.locale = Locale::En;
  s.connect_on_start = true;
  return s;
}

// Unknown keys and explicit nulls for optionals are accepted, and an array fills fields in
// declared order, so ["en",true] sets locale and connect_on_start. Null, unterminated or trailing
// text, an unknown locale, null for a boolean or a list, a duplicate key, a pin without its server
// id, and an array of ten values for nine fields are all treated as damaged.
INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsFiles,
    ::testing::Values(
        ReadCase{"EmptyObject", "{}", {}, false},
        ReadCase{"UnknownKeyIgnored", R"({"locale":"en","theme":"dark","connect_on_start":true})",
                 english_autoconnect(), false},
        ReadCase{"NullOptionals",
                 R"({"locale":null,"service_id":null,"specific_server":null})",
                 {},
                 false},
        ReadCase{"ArrayForm", R"(["en",true])", english_autoconnect(), false},
        ReadCase{"SurroundingWhiteSpace", " \n{}\n ", {}, false},
        ReadCase{"Null", "null", {}, true}, ReadCase{"Unterminated", "[", {}, true},
        ReadCase{"FollowedByText", "{} {}", {}, true},
        ReadCase{"UnknownLocale", R"({"locale":"de","connect_on_start":true})", {}, true},
        ReadCase{"NullBoolean", R"({"connect_on_start":null})", {}, true},
        ReadCase{"NullList", R"({"favorites":null})", {}, true},
        ReadCase{"DuplicateKey", R"({"recent":[],"recent":[]})", {}, true},
        ReadCase{"PinWithoutServer", R"({"specific_server":{"location_id":"sg"}})", {}, true},
        ReadCase{"TooManyValues", R"([null,false,null,null,[],[],null,null,false,1])", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Forgiving, TheWarningQuotesTheReadersMessage) {
  const fs::path path = dir_ / "secrets.json";
  write(path, R"({"token":"t","token":"u"})");
  EXPECT_EQ(load_json<DaemonSecrets>(path), DaemonSecrets{});
  EXPECT_THAT(captured_->lines(),
              ::testing::ElementsAre(" WARN ignoring unreadable " + path.string() +
                                   ": duplicate field `token` at line 1 column 20; kept as " +
                                   path.string() + ".bad"));
}

// Unknown keys do not survive a load followed by a save, while known values do.
TEST_F(Forgiving, SavingAgainDropsUnknownKeys) {
  const fs::path path = dir_ / "settings.json";
  write(path, R"({"mute_update_notice":true,"theme":"dark"})");
  DaemonSettings loaded = load_json<DaemonSettings>(path);
  ASSERT_TRUE(save_json(path, loaded, 0600));
  EXPECT_EQ(read(path).find("theme"), std::string::npos);
  EXPECT_TRUE(load_json<DaemonSettings>(path).mute_update_notice);
}

// The recent list before the call, the location remembered, and the list expected after it.
struct RememberCase {
  std::vector<std::string> recent;
  std::string location;
  std::vector<std::string> expected;
};

class RememberLocation : public ::testing::TestWithParam<RememberCase> {};

// remember_location sets last_location_id and puts the location first in recent; the rows show
// other copies of it are removed and the list is kept to five entries.
TEST_P(RememberLocation, MovesItToTheFront) {
  DaemonSettings s;
  s.recent = GetParam().recent;
  s.remember_location(GetParam().location);
  EXPECT_EQ(s.recent, GetParam().expected);
  EXPECT_EQ(s.last_location_id, GetParam().location);
}

// For example, adding f to a full list of five gives f,a,b,c,d: f goes first and e drops off the
// end.
INSTANTIATE_TEST_SUITE_P(
    Settings, RememberLocation,
    ::testing::Values(RememberCase{{"a", "b", "c", "d", "e"}, "b", {"b", "a", "c", "d", "e"}},
                    RememberCase{{"a", "b", "c", "d", "e"}, "f", {"f", "a", "b", "c", "d"}},
                    RememberCase{{}, "b", {"b"}}, RememberCase{{"b", "a", "b"}, "b", {"b", "a"}}));

// The temporary name replaces the extension with .tmp, or appends .tmp when there is no extension.
TEST(TemporarySibling, ReplacesTheExtension) {
  EXPECT_EQ(temporary_sibling("/s/settings.json"), "/s/settings.tmp");
  EXPECT_EQ(temporary_sibling("/s/locations.json"), "/s/locations.tmp");
  EXPECT_EQ(temporary_sibling("/s/plain"), "/s/plain.tmp");
}

// Sets an environment variable for one test and puts the old value back.

struct FolderCase {
  const char* value;  // nullptr: unset
  // The state and runtime folders expected for that value.
  const char* state;
  const char* runtime;
};

class Folders : public ::testing::TestWithParam<FolderCase> {};

// Both variables get the same value. Unset or empty falls back to the built-in folders, and any
// other value is used as given, including a relative one. Of the three rows with escaped bytes,
// the first two fall back and the third is kept.
TEST_P(Folders, FollowTheEnvironment) {
  vr_test::ScopedEnv state("VR_STATE_DIR", GetParam().value);
  vr_test::ScopedEnv runtime("VR_RUNTIME_DIR", GetParam().value);
  EXPECT_EQ(daemon_state_dir(), GetParam().state);
  EXPECT_EQ(daemon_runtime_dir(), GetParam().runtime);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Folders,
    ::testing::Values(FolderCase{nullptr, "/var/lib/verrinvpn", "/run/verrinvpn"},
                    FolderCase{"", "/var/lib/verrinvpn", "/run/verrinvpn"},
                    FolderCase{"/tmp/vr", "/tmp/vr", "/tmp/vr"},
                    FolderCase{"relative dir", "relative dir", "relative dir"},
                    FolderCase{"/tmp/\xff", "/var/lib/verrinvpn", "/run/verrinvpn"},
                    FolderCase{"/tmp/\xed\xa0\x80", "/var/lib/verrinvpn", "/run/verrinvpn"},
                    FolderCase{"/tmp/caf\xc3\xa9", "/tmp/caf\xc3\xa9", "/tmp/caf\xc3\xa9"}));

// A saver killed at any moment leaves the old or the new file, never a mix.
TEST_F(StateFolder, AKilledSaverLeavesTheOldOrTheNewFile) {
  const fs::path path = dir_ / "locations.json";
  // Large enough that a write takes a while, different in every byte position that matters.
  const nlohmann::json old_value = {{"v", std::string(256 * 1024, 'a')}};
  const nlohmann::json new_value = {{"v", std::string(300 * 1024, 'b')}};
  ASSERT_TRUE(save_json(path, old_value, 0600));

  // The seed is printed on every failure so that a failing run can be replayed.
  const auto seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  // A fixed number of rounds rather than a time budget: a loaded machine must not shrink it.
  for (int rounds = 0; rounds < 20; ++rounds) {
    // The child saves the two values in turn until it is killed; it exits with status 1 only if a
    // save fails, which the WIFSIGNALED check then reports.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (bool flip = false;; flip = !flip) {
        if (!save_json(path, flip ? old_value : new_value, 0600)) ::_exit(1);
      }
    }
    // A random delay of up to 20 ms varies where in a save the SIGKILL lands.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver failed on its own (seed " << seed << ")";
    // Wherever the kill struck, the file must parse as one of the two complete values.
    const auto loaded = load_json<nlohmann::json>(path);
    ASSERT_TRUE(loaded == old_value || loaded == new_value)
        << "torn file after round " << rounds << " (seed " << seed << ")";
  }
}

}  // namespace
}  // namespace vr_core::settings
