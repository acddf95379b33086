/*
 * Tests the daemon's command line in two ways: `parse` is called directly on word lists and
 * compared with whole expected `Invocation` values, and the built program is run as a child
 * process so its exit status, standard output and error, and the files it leaves can be checked.
 * The cases cover the run options, each subcommand, malformed calls, the version line, the openvpn
 * up hook under an emptied environment, and install or uninstall refused to an ordinary user.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace vr_daemon::cli {
namespace {

// Malformed calls must print exactly this on standard error, the usage line and its newline, and
// nothing else.
const std::string kUsageLine = std::string(kUsage) + "\n";

std::optional<Invocation> parse_words(const std::vector<std::string_view>& words) {
  return parse(words);
}

struct ParseCase {
  std::vector<std::string_view> args;
  Invocation expected;
};

TEST(CliParse, ReadsSubcommandsAndRunOptions) {
  // The expected values fix these rules: no words means the same as a bare "run"; a repeated
  // --socket keeps the last value; --api takes the next word even when it looks like an option, so
  // "--fake-tunnel" becomes the URL and fake stays false; repeated flags and an empty state folder
  // are accepted; a subcommand other than run ignores any words after it, even a dangling
  // "--socket".
  const ParseCase cases[] = {
      {{}, {}},
      {{"run"}, {}},
      {{"run", "--socket", "/a", "--socket", "/b"}, {.run = {.socket_path = "/b"}}},
      {{"run", "--api", "--fake-tunnel"}, {.run = {.api_base_url = "--fake-tunnel"}}},
      {{"run", "--fake-down-file", "/tmp/down"}, {.run = {.fake_down_file = "/tmp/down"}}},
      {{"run", "--state-dir", "", "--no-group", "--no-group", "--fake-tunnel", "--fake-tunnel"},
       {.run = {.state_dir = "", .no_group = true, .fake = true}}},
      {{"run", "--fake-tunnel", "--fake-down-file", "f", "--socket", "s", "--state-dir", "d",
        "--api", "http://127.0.0.1:1"},
       {.run = {.socket_path = "s", .state_dir = "d", .api_base_url = "http://127.0.0.1:1",
                .fake = true, .fake_down_file = "f"}}},
      {{"install", "--socket"}, {.subcommand = Subcommand::Install}},
      {{"uninstall"}, {.subcommand = Subcommand::Uninstall}},
      {{"cleanup", "x"}, {.subcommand = Subcommand::Cleanup}},
      {{"version", "more", "words"}, {.subcommand = Subcommand::Version}},
      {{"--version"}, {.subcommand = Subcommand::Version}},
      {{"hook-ovpn-up", "vrovpn0", "1500"}, {.subcommand = Subcommand::HookOvpnUp}},
  };
  for (const auto& c : cases) {
    const auto got = parse_words(c.args);
    // A call that parse rejects ends this test at once, since dereferencing `got` below would then
    // be invalid.
    ASSERT_TRUE(got.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(*got, c.expected) << testing::PrintToString(c.args);
  }
}

// Malformed calls of the real program: the usage line alone on standard error, status 2.
TEST(CliProgram, MalformedCallsPrintUsageAndExit2) {
  // Each of these must be rejected: an option before any subcommand, an option missing its value,
  // a second "run", the "--opt=value" form, short options, --help, "--", an upper-case name, an
  // unknown subcommand and an empty word.
  const std::vector<std::vector<std::string>> calls = {
      {"--socket", "/tmp/x"},
      {"run", "--socket"},
      {"run", "--state-dir"},
      {"run", "--api"},
      {"run", "--fake-down-file"},
      {"run", "run"},
      {"run", "--socket=/tmp/x"},
      {"run", "-s", "/tmp/x"},
      {"run", "--help"},
      {"run", "--"},
      {"RUN"},
      {"--help"},
      {"service"},
      {"purge"},
      {""},
  };
  for (const auto& call : calls) {
    std::vector<std::string> argv{VR_VERRINVPND_PATH};
    argv.insert(argv.end(), call.begin(), call.end());
    const auto finished = vr_test::run_program(argv);
    EXPECT_EQ(finished.exit_code, 2) << testing::PrintToString(call);
    EXPECT_EQ(finished.err, kUsageLine) << testing::PrintToString(call);
    EXPECT_EQ(finished.out, "") << testing::PrintToString(call);
  }
}

TEST(CliProgram, UsageErrorCreatesNothing) {
  const auto root = std::filesystem::temp_directory_path() / "vr-cli-nothing";
  // The folder is removed first, so if it exists afterwards the program must have created it.
  std::filesystem::remove_all(root);
  const auto finished = vr_test::run_program(
      {VR_VERRINVPND_PATH, "run", "--socket", (root / "s" / "sock").string(), "--state-dir",
       (root / "state").string(), "--bogus"},
      {{"VR_LOG", "trace"}});
  EXPECT_EQ(finished.exit_code, 2);
  EXPECT_EQ(finished.err, kUsageLine);
  // Even with trace logging, the unknown flag is rejected before the socket's or the state's
  // folder is made.
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(CliProgram, VersionPrintsTheProgramVersion) {
  // Both spellings ignore the words that follow, including a "--socket" that run would reject for
  // its missing value.
  for (const auto& word : {"version", "--version"}) {
    const auto finished = vr_test::run_program({VR_VERRINVPND_PATH, word, "ignored", "--socket"});
    EXPECT_EQ(finished.exit_code, 0);
    EXPECT_EQ(finished.out, "verrinvpnd 0.1.6\n");
    EXPECT_EQ(finished.err, "");
  }
}

// openvpn runs its up script with an environment of its own making: nothing of the daemon's,
// no PATH.
vr_test::Finished run_up_hook(const std::vector<std::string>& env) {
  // `env -i` clears the environment, so the hook sees only the listed variables and the fixed
  // words after its name.
  std::vector<std::string> argv = {"env", "-i"};
  argv.insert(argv.end(), env.begin(), env.end());
  for (const auto* word : {VR_VERRINVPND_PATH, "hook-ovpn-up", "vrovpn0", "1500", "0", "10.8.0.2",
                           "255.255.255.0", "init"}) {
    argv.emplace_back(word);
  }
  return vr_test::run_program(argv);
}

TEST(CliProgram, UpHookWritesThePushedOptionsIntoAPrivateFolder) {
  const auto root = std::filesystem::temp_directory_path() / ("vr-hook-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const auto dir = root / "missing" / "verrinvpn";
  const auto finished = run_up_hook({"VR_RUNTIME_DIR=" + dir.string(), "dev=vrovpn0",
                                     "foreign_option_2=dhcp-option DNS 10.8.0.2",
                                     "foreign_option_1=dhcp-option DNS 10.8.0.1",
                                     "foreign_option_3=dhcp-option DOMAIN vpn.test",
                                     "script_type=up"});
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_EQ(finished.err, "");
  EXPECT_EQ(vr_test::read_file(dir / "openvpn-up.json"),
            R"({"dev":"vrovpn0","dns":["10.8.0.1","10.8.0.2"],"domains":["vpn.test"]})");
  EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all);

  // With no option variables, the hook still succeeds and overwrites the earlier file with an
  // empty device and empty lists.
  const auto empty = run_up_hook({"VR_RUNTIME_DIR=" + dir.string()});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(vr_test::read_file(dir / "openvpn-up.json"), R"({"dev":"","dns":[],"domains":[]})");
  std::filesystem::remove_all(root);
}

TEST(CliProgram, UpHookFailsOnARuntimeFolderNotOursAndNarrowsAnOpenOne) {
  const auto root = std::filesystem::temp_directory_path() / ("vr-hook-bad-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "open");
  std::filesystem::permissions(root / "open", std::filesystem::perms::all);
  vr_test::write_file(root / "file", "not a folder");
  std::filesystem::create_directory_symlink(root / "open", root / "link");
  // A path below a regular file and a symlink to a folder are both refused with status 1 and the
  // prefixed message, and no file is written through either.
  for (const auto& dir : {root / "file" / "verrinvpn", root / "link"}) {
    const auto finished = run_up_hook({"VR_RUNTIME_DIR=" + dir.string(), "dev=vrovpn0"});
    EXPECT_EQ(finished.exit_code, 1) << dir;
    EXPECT_TRUE(finished.err.starts_with("verrinvpnd hook-ovpn-up: ")) << finished.err;
    EXPECT_EQ(finished.err.back(), '\n');
    EXPECT_FALSE(std::filesystem::exists(dir / "openvpn-up.json")) << dir;
  }
  // A folder of ours that others could write is narrowed to ours alone before the write.
  const auto open = run_up_hook({"VR_RUNTIME_DIR=" + (root / "open").string(), "dev=vrovpn0"});
  EXPECT_EQ(open.exit_code, 0) << open.err;
  EXPECT_EQ(std::filesystem::status(root / "open").permissions(), std::filesystem::perms::owner_all);
  std::filesystem::remove_all(root);
}

TEST(CliProgram, InstallAsOrdinaryUserFailsWithTheRootMessage) {
  // Switching to uid 65534 with setpriv needs root, so the check is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is missing";
  for (const auto& word : {"install", "uninstall"}) {
    const auto finished = vr_test::run_program(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", VR_VERRINVPND_PATH, word});
    EXPECT_EQ(finished.exit_code, 1) << word;
    EXPECT_EQ(finished.err, "verrinvpnd: run as root (sudo or pkexec)\n") << word;
    EXPECT_EQ(finished.out, "");
  }
}

}  // namespace
}  // namespace vr_daemon::cli
