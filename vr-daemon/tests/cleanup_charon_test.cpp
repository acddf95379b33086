// `verrinvpnd cleanup` against a charon that is slow or stuck: each unload command goes out on a
// connection of its own, so a first command that charon answers too late (its connection then
// closed) keeps neither the connection nor the EAP secret in charon; the three share one
// deadline, and the clean-up goes on with its remaining steps.
#include "child_process.hpp"
#include "fake_charon.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;
using vr_testing::FakeCharon;

TEST(CleanupSlowCharonRealPeer, EveryUnloadCommandReachesCharonWithinTheDeadline) {
  if (!vr_test::in_sandbox()) return;
  struct Case {
    const char* what;
    std::vector<const char*> silent;  // the others answer at once
    FakeCharon::Script terminate;
    std::chrono::milliseconds waits;  // at least, for charon: 6 s for the first command, 8.5 s for all three
  };
  // The first case gives the clean-up's own time, its process and its other steps, which is
  // some seconds on two busy cores under the sanitizers: the limit is on what the others take
  // beyond it. Commands with a deadline each, not one shared, would wait 18 s.
  const Case cases[] = {
      {"charon answers at once", {}, {FakeCharon::ok()}, 0ms},
      {"terminate answers after 7 s", {}, {FakeCharon::wait(7s), FakeCharon::ok()}, 5900ms},
      {"charon never answers", {"unload-conn", "unload-shared"}, FakeCharon::silence(), 8400ms},
  };
  const std::vector<std::string> unload{"terminate", "unload-conn", "unload-shared"};
  std::optional<std::chrono::steady_clock::duration> own;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCharon charon("/run/charon.vici");
    charon.on("terminate", c.terminate);
    for (const char* command : c.silent) charon.on(command, FakeCharon::silence());
    vr_test::clear_ip_calls();

    const auto started = std::chrono::steady_clock::now();
    const auto done = vr_test::run_program({VR_VERRINVPND_PATH, "cleanup"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(done.exit_code, 0) << done.err;
    if (!own) own = took;
    EXPECT_GE(took, c.waits);
    EXPECT_LT(took - *own, 12s);
    // A command whose connection was closed unanswered is still read by charon; the look at
    // what is left only lists.
    const auto unloaded_then_looked = [&] {
      const auto commands = charon.commands();
      return commands.size() > unload.size() && std::equal(unload.begin(), unload.end(), commands.begin()) &&
             std::all_of(commands.begin() + unload.size(), commands.end(),
                         [](const std::string& c) { return c == "list-conns" || c == "list-sas"; });
    };
    EXPECT_TRUE(vr_test::eventually(unloaded_then_looked)) << charon.commands().size();
    const auto calls = vr_test::ip_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "-6 route flush table 51820"), calls.end());
  }
}

}  // namespace
