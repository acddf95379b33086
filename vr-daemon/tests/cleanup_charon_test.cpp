// `verrinvpnd cleanup` against a charon that accepts the connection and then never answers:
// the first command ends at its 6 s limit, the connection is then closed, the other two fail at
// once, and the clean-up goes on with its remaining steps.
#include "child_process.hpp"
#include "fake_charon.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace {

using namespace std::chrono_literals;
using vr_testing::FakeCharon;

TEST(CleanupSilentCharonRealPeer, EndsAfterOneLimitAndRunsTheOtherSteps) {
  if (!vr_test::in_sandbox()) return;
  FakeCharon charon("/run/charon.vici");
  for (const char* command : {"terminate", "unload-conn", "unload-shared"}) charon.on(command, FakeCharon::silence());

  const auto started = std::chrono::steady_clock::now();
  const auto done = vr_test::run_program({VR_VERRINVPND_PATH, "cleanup"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_GE(took, 5900ms);
  EXPECT_LT(took, 9s);
  EXPECT_EQ(charon.commands(), std::vector<std::string>{"terminate"});
  const auto calls = vr_test::ip_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "-6 route flush table 51820"), calls.end());
}

}  // namespace
