// The sandbox that every host-changing test runs in: what it gives the test, and a far end
// reached over a veth pair.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Sandbox, GivesPrivateNamespacesScratchFoldersAndALoggingIp) {
  if (!vr_test::in_sandbox()) return;
  // With -o each link is one line starting with its index, so no "2:" means there is no second
  // link.
  EXPECT_EQ(vr_test::run_program({vr_test::kRealIp, "-o", "link", "show"}).out.find("2:"), std::string::npos)
      << "a new network namespace holds only lo";
  EXPECT_NE(vr_test::run_program({vr_test::kRealIp, "link", "show", "lo"}).out.find(",UP,"), std::string::npos);
  EXPECT_TRUE(fs::exists("/sys/class/net/lo"));
  EXPECT_TRUE(fs::is_empty("/run"));
  EXPECT_EQ(std::string(std::getenv("VR_STATE_DIR")), vr_test::state_dir().string());
  EXPECT_EQ(std::string(std::getenv("VR_RUNTIME_DIR")), vr_test::runtime_dir().string());

  // Scripts are keyed by the argument text without "ip". The logging ip answers with the given
  // exit code, stdout and stderr.
  vr_test::script_ip("route show table 7", {.exit_code = 3, .out = "scripted\n", .err = "told\n"});
  const auto scripted = vr_test::run_program({"ip", "route", "show", "table", "7"});
  EXPECT_EQ(scripted.exit_code, 3);
  EXPECT_EQ(scripted.out, "scripted\n");
  EXPECT_EQ(scripted.err, "told\n");
  // A script can also make the call end by a signal, which run_program reports separately from the
  // exit code.
  vr_test::script_ip("addr", {.signal = SIGSEGV});
  const auto signalled = vr_test::run_program({"ip", "addr"});
  EXPECT_EQ(signalled.signal, SIGSEGV);
  EXPECT_EQ(vr_test::run_program({"ip", "link", "show", "lo"}).exit_code, 0) << "unscripted: the real ip";
  // Every call through "ip" is logged by its arguments, scripted or not. The kRealIp runs above
  // are absent.
  EXPECT_EQ(vr_test::ip_calls(),
            (std::vector<std::string>{"route show table 7", "addr", "link show lo"}));
}

TEST(Sandbox, FarEndAnswersOverItsVethPair) {
  if (!vr_test::in_sandbox()) return;
  // GTEST_SKIP reports the test as skipped rather than passed.
  if (!fs::exists("/usr/bin/ping")) GTEST_SKIP() << "ping (iputils-ping) is missing";
  const vr_test::FarEnd far("vrfar", "vrnear0", "10.77.0.1/24", "vrfar0", "10.77.0.2/24");
  // Sends one probe and waits up to five seconds for the answer.
  const auto ping = vr_test::run_program({"ping", "-c", "1", "-W", "5", "10.77.0.2"});
  EXPECT_EQ(ping.exit_code, 0) << ping.out << ping.err;
  const auto there = vr_test::run_program(far.command({"ping", "-c", "1", "-W", "5", "10.77.0.1"}));
  EXPECT_EQ(there.exit_code, 0) << there.out << there.err;
  EXPECT_TRUE(vr_test::ip_calls().empty()) << "the helper's own commands are not logged";
}

}  // namespace

