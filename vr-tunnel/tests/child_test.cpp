// Child processes: output on both pipes, exit status and signals, reaping of dropped handles,
// what the child inherits, and the end of them all at a forced stop.
#include "linux/child.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "async/race.hpp"
#include "child_process.hpp"
#include "coro.hpp"
#include "sandbox.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vr_tunnel::linux::child;
using namespace std::chrono_literals;

// Each test script runs under /bin/sh -c; the drop policy defaults to reaping.
Command sh(std::string script, WhenDropped when_dropped = WhenDropped::Reap) {
  return {"/bin/sh", {"-c", std::move(script)}, when_dropped};
}

// Throws the error chain, so a spawn or run failure fails the test loudly instead of yielding an
// empty Output.
Output run_sh(std::string script) {
  auto output = vr_test::run_coro(run(sh(std::move(script))));
  if (!output) throw std::runtime_error(output.error().chain());
  return std::move(*output);
}

// Reaped: a zombie would still have its /proc entry.
bool gone(pid_t pid) {
  // A zombie keeps its /proc entry until it is waited for, so the entry's disappearance shows the
  // pid was reaped; polled for up to thirty seconds.
  const fs::path entry = "/proc/" + std::to_string(pid);
  return vr_test::eventually([&] { return !fs::exists(entry); }, std::chrono::seconds(30));
}

TEST(Child, ExitStatusAndBothStreamsApart) {
  struct Case {
    std::string script;
    Exit exit;
    std::string text;
    std::string out;
    std::string err;
  };
  // Exit holds a code and a signal, and a killed child has code 0 plus the signal. success is
  // expected only for a zero status, so the signal cases are false even with code 0. The first
  // case checks that out and err are kept apart.
  const std::vector<Case> cases{
      {"printf 'out\\n'; printf 'err' >&2", {0, 0}, "exit status: 0", "out\n", "err"},
      {"exit 3", {3, 0}, "exit status: 3", "", ""},
      {"printf x; kill -s KILL $$", {0, SIGKILL}, "signal: 9 (SIGKILL)", "x", ""},
      {"kill -s TERM $$", {0, SIGTERM}, "signal: 15 (SIGTERM)", "", ""},
  };
  for (const auto& c : cases) {
    const auto output = run_sh(c.script);
    EXPECT_EQ(output.exit, c.exit) << c.script;
    EXPECT_EQ(output.exit.text(), c.text) << c.script;
    EXPECT_EQ(output.exit.success(), c.text == "exit status: 0") << c.script;
    EXPECT_EQ(output.out, c.out) << c.script;
    EXPECT_EQ(output.err, c.err) << c.script;
  }
}

TEST(Child, AMegabyteOnEachPipeIsReadWhole) {
  // Standard error is filled first: a reader that waited for standard output alone would
  // leave the child blocked on a full pipe.
  const auto output = run_sh("head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o");
  EXPECT_TRUE(output.exit.success());
  // Each pipe carries exactly 1048576 bytes, so any loss or mixing between them shows as a wrong
  // length or character.
  EXPECT_EQ(output.out, std::string(1048576, 'o'));
  EXPECT_EQ(output.err, std::string(1048576, 'e'));
}

TEST(Child, OnlyTheThreeStandardDescriptorsReachTheChild) {
  // A descriptor without close-on-exec, as a careless library might leave one.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are taken, so a fresh one is at least 3; it stays open while the child
  // runs.
  ASSERT_GE(leaked, 3);
  const auto output = run_sh("ls /proc/$$/fd");
  ::close(leaked);
  // Only 0, 1 and 2 in the shell's own fd folder shows the leaked descriptor was not inherited.
  EXPECT_EQ(output.out, "0\n1\n2\n");
}

TEST(Child, SignalsStartAtTheirDefaults) {
  // An ignored signal stays ignored across exec, so the parent ignores SIGPIPE; a child that dies
  // by SIGPIPE shows the spawner reset it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGPIPE, &ignore, &old);
  const auto output = run_sh("kill -s PIPE $$");
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(output.exit.signal, SIGPIPE);
}

// Each failure carries the system's errno text: a missing file, a path that is not absolute, and a
// file without execute permission.
TEST(Child, SpawnFailuresCarryTheSystemText) {
  asio::io_context io;
  const auto missing = Child::spawn(io.get_executor(), {"/nonexistent/program", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "No such file or directory");
  const auto relative = Child::spawn(io.get_executor(), {"sh", {}});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().chain(), "Invalid argument");
  const auto plain = fs::temp_directory_path() / ("vr-plain-" + std::to_string(::getpid()));
  vr_test::write_file(plain, "#!/bin/sh\n");
  // 0644 leaves no execute bit, so exec is refused.
  fs::permissions(plain, fs::perms(0644));
  const auto not_executable = Child::spawn(io.get_executor(), {plain.string(), {}});
  fs::remove(plain);
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error().chain(), "Permission denied");
}

TEST(Child, RunsInTheWorkingFolderGiven) {
  const auto folder = fs::temp_directory_path() / ("vr-cwd-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  auto command = sh("pwd");
  command.cwd = folder.string();
  const auto output = vr_test::run_coro(run(command));
  ASSERT_TRUE(output) << output.error().chain();
  EXPECT_EQ(output->out, folder.string() + "\n");
  // With the folder removed, the same command as working directory must fail at spawn itself.
  fs::remove(folder);
  asio::io_context io;
  const auto missing = Child::spawn(io.get_executor(), command);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "No such file or directory");
}

TEST(Child, ReadsLinesOfEachPipe) {
  const auto lines = vr_test::run_coro([]() -> asio::awaitable<std::vector<std::string>> {
    auto child = Child::spawn(co_await asio::this_coro::executor, sh("printf 'a\\n\\nb\\nlast'"));
    auto out = child->take_stdout();
    std::vector<std::string> seen;
    while (auto line = co_await out.read_line()) seen.push_back(*line);
    co_await child->wait();
    co_return seen;
  }());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b", "last"}));
}

TEST(Child, DroppedRunningChildIsReapedNotKilledWhenAskedSo) {
  const auto dir = fs::temp_directory_path() / ("vr-child-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto mark = dir / "finished";
  pid_t pid = 0;
  {
    asio::io_context io;
    // The block ends with the context never run and the handle dropped; under Reap the child must
    // still finish and write its mark.
    auto child = Child::spawn(io.get_executor(), sh("sleep 0.3; : > '" + mark.string() + "'"));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_TRUE(vr_test::eventually([&] { return fs::exists(mark); })) << "the child was cut short";
  EXPECT_TRUE(gone(pid));
  fs::remove_all(dir);
}

TEST(Child, DroppedRunningChildIsKilledAndReapedWhenAskedSo) {
  pid_t pid = 0;
  {
    asio::io_context io;
    // Under Kill, dropping the handle ends the sleep, and the child is still reaped.
    auto child = Child::spawn(io.get_executor(), sh("sleep 30", WhenDropped::Kill));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_TRUE(gone(pid));
}

TEST(Child, AbandonedWaitLeavesNoZombie) {
  pid_t pid = 0;
  const auto finished = vr_test::run_coro([&]() -> asio::awaitable<bool> {
    auto child = Child::spawn(co_await asio::this_coro::executor, sh("sleep 0.2"));
    pid = child->pid();
    // The 20ms timeout abandons the wait while the 0.2s sleep runs; the child is then reaped
    // anyway, not left a zombie.
    const auto exit = co_await vr_core::async::with_timeout(20ms, child->wait());
    co_return exit.has_value();
  }());
  EXPECT_FALSE(finished);
  EXPECT_TRUE(gone(pid));
}

TEST(Child, SignalsReachOnlyTheChildAndTryWaitSeesTheEnd) {
  const auto exit = vr_test::run_coro([]() -> asio::awaitable<Exit> {
    // exec makes sleep the child process itself, so SIGTERM reaches sleep rather than a shell in
    // front of it.
    auto child = Child::spawn(co_await asio::this_coro::executor, sh("exec sleep 30"));
    EXPECT_FALSE(child->try_wait());
    EXPECT_TRUE(child->signal(SIGTERM));
    auto waited = co_await child->wait();
    // try_wait after wait returns the same exit, and signal returns false once the child is
    // reaped.
    EXPECT_EQ(child->try_wait(), *waited);
    EXPECT_FALSE(child->signal(SIGTERM)) << "a reaped child takes no signal";
    co_return *waited;
  }());
  EXPECT_EQ(exit.signal, SIGTERM);
}

// The gate holds for the rest of the process, so the test runs in a process of its own (the
// sandbox's copy). A child that takes SIGTERM ends by it, one that ignores it by SIGKILL; a
// held command never carries on to what it was to do; afterwards only the admitted context
// starts children.
TEST(ChildSandbox, EndAllEndsEveryChildAndAdmitsOnlyTheStopsOwn) {
  // Runs only in the sandbox's copy of the process.
  if (!vr_test::in_sandbox()) return;
  const auto landed = vr_test::scratch() / "landed";
  asio::io_context tunnel_side;
  asio::io_context stop_side;
  auto held = Child::spawn(tunnel_side.get_executor(), sh("sleep 30; : > '" + landed.string() + "'"));
  auto stubborn = Child::spawn(tunnel_side.get_executor(), sh("trap '' TERM; while :; do sleep 0.1; done"));
  ASSERT_TRUE(held && stubborn);
  // Waits until the trap is in force, so SIGTERM really is ignored and the escalation to SIGKILL
  // is what gets tested.
  ASSERT_TRUE(vr_test::eventually([&] { return vr_test::ignores(stubborn->pid(), SIGTERM); }));
  const auto started = std::chrono::steady_clock::now();
  // end_all gets the stop side's context and a 500ms grace, must report no leftovers, and must end
  // far inside the 30s sleep.
  EXPECT_EQ(end_all(stop_side, 500ms), std::vector<std::string>{});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // held died by SIGTERM before its sleep ended, so the landed file never appears.
  EXPECT_EQ(held->try_wait(), (Exit{0, SIGTERM}));
  EXPECT_EQ(stubborn->try_wait(), (Exit{0, SIGKILL}));
  EXPECT_FALSE(fs::exists(landed));

  // After end_all the tunnel side's context may not spawn, while the stop side's still can.
  auto refused = Child::spawn(tunnel_side.get_executor(), sh("true"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "the daemon is stopping");
  auto own = Child::spawn(stop_side.get_executor(), sh("exit 4"));
  ASSERT_TRUE(own) << own.error().chain();
  EXPECT_EQ(vr_test::run_coro([&]() -> asio::awaitable<vr_core::Result<Exit>> { co_return co_await own->wait(); }())
                .value(),
            (Exit{4, 0}));
}

}  // namespace
