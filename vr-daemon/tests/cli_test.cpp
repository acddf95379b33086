#include "cli.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace vr_daemon::cli {
namespace {

const std::string kUsageLine = std::string(kUsage) + "\n";

std::optional<Invocation> parse_words(const std::vector<std::string_view>& words) {
  return parse(words);
}

struct ParseCase {
  std::vector<std::string_view> args;
  Invocation expected;
};

TEST(CliParse, ReadsSubcommandsAndRunOptions) {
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
    ASSERT_TRUE(got.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(*got, c.expected) << testing::PrintToString(c.args);
  }
}

// Malformed calls of the real program: the usage line alone on standard error, status 2.
TEST(CliProgram, MalformedCallsPrintUsageAndExit2) {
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
  std::filesystem::remove_all(root);
  const auto finished = vr_test::run_program(
      {VR_VERRINVPND_PATH, "run", "--socket", (root / "s" / "sock").string(), "--state-dir",
       (root / "state").string(), "--bogus"},
      {{"VR_LOG", "trace"}});
  EXPECT_EQ(finished.exit_code, 2);
  EXPECT_EQ(finished.err, kUsageLine);
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(CliProgram, VersionPrintsTheProgramVersion) {
  for (const auto& word : {"version", "--version"}) {
    const auto finished = vr_test::run_program({VR_VERRINVPND_PATH, word, "ignored", "--socket"});
    EXPECT_EQ(finished.exit_code, 0);
    EXPECT_EQ(finished.out, "verrinvpnd 0.1.6\n");
    EXPECT_EQ(finished.err, "");
  }
}

TEST(CliProgram, SubcommandsOfLaterBuildsSayTheyAreMissing) {
  const auto finished = vr_test::run_program({VR_VERRINVPND_PATH, "hook-ovpn-up"});
  EXPECT_EQ(finished.exit_code, 1);
  EXPECT_EQ(finished.err, "verrinvpnd: hook-ovpn-up is not available yet in this build\n");
}

TEST(CliProgram, InstallAsOrdinaryUserFailsWithTheRootMessage) {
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
