/*
 * Tests Daemon's start and stop against a Startup whose callbacks record named steps in `steps_`,
 * which shows the order of clean-up, bind, manager start and the stop's looks at the host. Each
 * start and stop runs as a coroutine on the fixture's test Runtime, and the test then waits on its
 * future. Stops that must pass the manager's bound use a ManualClock that is advanced by hand, so
 * the bound elapses without real waiting. DaemonSignals runs this same binary again as a child
 * process with only DaemonProcess.DISABLED_Run enabled, passes the socket and mode through the
 * environment, and sends it real SIGTERM and SIGINT signals.
 */
#include "daemon.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_process.hpp"
#include "ipc_fixture.hpp"
#include "logbuf.hpp"
#include "logging.hpp"

namespace vr_daemon {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest() {
    char dir_template[] = "/tmp/vr-daemon-XXXXXX";
    // mkdtemp fills in the XXXXXX of the local buffer, and `dir_` copies the path before the
    // buffer goes out of scope.
    dir_ = ::mkdtemp(dir_template);
    socket_ = (dir_ / "run" / "verrinvpn.sock").string();
  }
  ~DaemonTest() override { fs::remove_all(dir_); }

  // A start whose steps record themselves and check the order of what exists.
  Startup startup() {
    // Every callback captures `this`, so the fixture has to outlive each daemon that is started
    // from this Startup.
    return Startup{
        .socket_path = socket_,
        .socket_group = std::nullopt,
        .cleanup_stale = [this] { return cleanup(); },
        .start_manager = [this]() -> vr_core::Result<std::shared_ptr<ManagerLink>> {
          // Checking for the socket file here shows whether the listener was bound before the
          // manager was started.
          steps_.push_back(fs::exists(socket_) ? "manager" : "manager before bind");
          if (manager_error_) return vr_core::Error(*manager_error_);
          return std::shared_ptr<ManagerLink>(manager_);
        },
        .leftovers = [this]() -> asio::awaitable<std::vector<std::string>> {
          steps_.push_back("leftovers");
          if (hang_ == "leftovers") co_await forever();
          // `left_` gives one entry per call and keeps its last entry. For example, {{"interface
          // vrwg0"}, {}} yields the interface first and then nothing; {{"interface vrwg0"}} yields
          // the interface every time.
          auto left = left_.empty() ? std::vector<std::string>{} : left_.front();
          if (left_.size() > 1) left_.erase(left_.begin());
          co_return left;
        },
        .end_children = [this](const asio::execution_context& own) {
          steps_.push_back("end children");
          // The context the stop hands over is kept so the test can compare it with the one the
          // clean-up runs on.
          admitted_ = &own;
          return children_left_;
        },
    };
  }

  // The clean-up at the start; at the stop, it also notes the context it runs on.
  asio::awaitable<void> cleanup() {
    steps_.push_back(fs::exists(socket_) ? "cleanup after bind" : "cleanup");
    // This is evaluated on every call, so at the stop it overwrites what the start's clean-up
    // stored.
    cleaned_on_ = &(co_await asio::this_coro::executor).context();
    if (hang_ == "cleanup") co_await forever();
  }

  // This uses a real steady_timer for an hour, so it never ends on its own within a test run; the
  // manual clock does not reach it.
  static asio::awaitable<void> forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Daemon::stop run to its end on `clock`, with the manager's bound passed by `advance`.
  std::vector<std::string> stop_daemon(Daemon daemon, vr_core::async::ManualClock& clock,
                                       std::chrono::milliseconds advance) {
    // The coroutine owns the moved Daemon, since stop() is called on an rvalue.
    auto stopped = runtime_.start(
        [](Daemon d, const vr_core::async::Clock& c) -> asio::awaitable<std::vector<std::string>> {
          co_return co_await std::move(d).stop(c);
        }(std::move(daemon), clock));
    // With a nonzero advance, the test first waits until the stop sleeps on the clock (the
    // manager's bound) and only then moves time, so the advance cannot arrive before the sleep.
    if (advance.count() > 0) {
      EXPECT_TRUE(clock.wait_for_sleepers(1));
      clock.advance(advance);
    }
    if (!vr_test::ready_within(stopped)) {
      ADD_FAILURE() << "the stop did not end";
      // Aborting is required because no vector exists to return when the stop has not ended.
      std::abort();
    }
    return stopped.get();
  }

  // Daemon::start run to its end (Result<Daemon> itself cannot wait in a future).
  vr_core::Result<Daemon> start_daemon() {
    auto started = runtime_.start(
        [](Startup s, asio::any_io_executor rt) -> asio::awaitable<std::shared_ptr<vr_core::Result<Daemon>>> {
          // Daemon::start's result is moved into a shared object, and the caller moves it back out
          // after the future is ready.
          co_return std::make_shared<vr_core::Result<Daemon>>(co_await Daemon::start(std::move(s), rt));
        }(startup(), runtime_.executor()));
    if (!vr_test::ready_within(started)) {
      ADD_FAILURE() << "the start did not end";
      std::abort();
    }
    return std::move(*started.get());
  }

  // This connects the way an app would, so it is true only while some listener accepts on
  // `socket_`.
  bool socket_answers() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of sun_path, and that byte stays zero from `address{}`, so the
    // path is always terminated.
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }

  vr_test::LogCapture log_;
  vr_test::Runtime runtime_;
  std::shared_ptr<vr_test::StubManager> manager_ = std::make_shared<vr_test::StubManager>();
  std::optional<std::string> manager_error_;
  std::vector<std::string> steps_;
  // What the factory finds still on the host, call after call (the last one repeating).
  std::vector<std::vector<std::string>> left_;
  std::vector<std::string> children_left_;  // what still runs after the children's end
  std::string hang_;                        // the step that never ends: "cleanup", "leftovers"
  // Both pointers are only compared for identity and are never dereferenced.
  const asio::execution_context* admitted_ = nullptr;
  const asio::execution_context* cleaned_on_ = nullptr;
  fs::path dir_;
  std::string socket_;
};

TEST_F(DaemonTest, StartsAndStopsInOrder) {
  auto daemon = start_daemon();
  ASSERT_TRUE(daemon) << daemon.error().chain();
  EXPECT_EQ(steps_, (std::vector<std::string>{"cleanup", "manager"}));

  // The accept loop serves the apps.
  auto client = vr_test::Client::connect(socket_);
  client.send("{\"id\":4,\"cmd\":\"status\"}\n");
  EXPECT_EQ(client.line(), R"({"id":4,"ok":true,"data":{"cmd":"status"}})");

  // The stub acknowledges the shutdown, so the stop needs no clock advance and the real clock is
  // enough.
  auto stopped = runtime_.start(
      [](Daemon d) -> asio::awaitable<void> { co_await std::move(d).stop(*vr_core::async::real_clock()); }(
          std::move(*daemon)));
  ASSERT_TRUE(vr_test::ready_within(stopped));
  EXPECT_EQ(manager_->shutdowns(), 1);
  EXPECT_EQ(steps_, (std::vector<std::string>{"cleanup", "manager", "leftovers"}));
  EXPECT_FALSE(fs::exists(socket_));
  // An open connection keeps working until it ends by itself.
  client.send("{\"id\":5,\"cmd\":\"status\"}\n");
  EXPECT_EQ(client.line(), R"({"id":5,"ok":true,"data":{"cmd":"status"}})");
}

// The bound is 8000 ms. After 7999 ms the stop is still waiting and the socket still exists; one
// more millisecond ends it.
TEST_F(DaemonTest, StopWaitsForTheManagerAtMostTheBound) {
  manager_->set_acknowledge_shutdown(false);
  auto daemon = start_daemon();
  ASSERT_TRUE(daemon);
  vr_core::async::ManualClock clock;
  auto stopped = runtime_.start(
      [](Daemon d, const vr_core::async::Clock& c) -> asio::awaitable<void> { co_await std::move(d).stop(c); }(
          std::move(*daemon), clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::milliseconds(7999));
  // A short real wait checks that the stop is still pending.
  EXPECT_FALSE(vr_test::ready_within(stopped, std::chrono::milliseconds(50)));
  EXPECT_TRUE(fs::exists(socket_));
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(vr_test::ready_within(stopped));
  EXPECT_FALSE(fs::exists(socket_));
}

// The manager takes one message at a time: one waiting on a slow service holds its stop back.
// Past the bound the shell takes the tunnel down itself, by the start's clean-up.
TEST_F(DaemonTest, AStopPastTheBoundIsForcedAndCleansUpItself) {
  manager_->set_acknowledge_shutdown(false);
  auto daemon = start_daemon();
  ASSERT_TRUE(daemon);
  // The start's steps are cleared so only the stop's steps are compared.
  steps_.clear();
  vr_core::async::ManualClock clock;
  // Eight seconds reaches the bound exactly, so the stop is forced. The answer is empty because
  // `children_left_` and `left_` are empty.
  EXPECT_EQ(stop_daemon(std::move(*daemon), clock, std::chrono::seconds(8)), std::vector<std::string>{});
  EXPECT_EQ(steps_, (std::vector<std::string>{"end children", "cleanup after bind", "leftovers"}));
  EXPECT_TRUE(log_.has(" WARN verrinvpnd: stop forced: the manager did not stop within 8 s; taking the tunnel down"));
  EXPECT_FALSE(fs::exists(socket_));
  // The clean-up's own commands are the ones let through once the children are ended.
  EXPECT_NE(cleaned_on_, nullptr);
  // The clean-up runs on the context that was handed to end_children, not on the runtime's
  // context.
  EXPECT_EQ(cleaned_on_, admitted_);
  EXPECT_NE(cleaned_on_, &runtime_.executor().context());
}

// A forced stop's answer names the children it could not end, and a clean-up or a look that
// does not end within its bound: the stop ends all the same, within the unit's stop timeout.
TEST_F(DaemonTest, AForcedStopEndsWithinItsBoundsAndNamesWhatDidNotEnd) {
  struct Case {
    const char* hang;
    std::vector<std::string> answer;
  };
  // For each hung step, the answer lists the children that were left and then a note naming that
  // step and its bound.
  const Case cases[] = {
      {"", {"ip (pid 4711)"}},
      {"cleanup", {"ip (pid 4711)", "(the clean-up did not end within 3.5 s)"}},
      {"leftovers", {"ip (pid 4711)", "(the look at the host did not end within 2.0 s)"}},
  };
  manager_->set_acknowledge_shutdown(false);
  children_left_ = {"ip (pid 4711)"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hang);
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    // The hang is set only after the start, so the start's own clean-up still ends.
    hang_ = c.hang;
    vr_core::async::ManualClock clock;
    EXPECT_EQ(stop_daemon(std::move(*daemon), clock, std::chrono::seconds(8)), c.answer);
    EXPECT_FALSE(fs::exists(socket_));
    // The hang is cleared so the next case's start does not hang.
    hang_.clear();
  }
}

// A manager that stopped in time but left something (a restore that failed) gets the clean-up
// too; what even that cannot remove is the stop's answer.
TEST_F(DaemonTest, WhatTheManagersStopLeftIsCleanedUpAndWhatStaysIsReported) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> left;
    std::vector<std::string> steps;
    std::vector<std::string> answer;
  };
  // In "cleaned up", the first look finds the interface, the clean-up runs, and the second look
  // finds nothing. In "stays", the single entry repeats, so the second look still finds the
  // interface and it becomes the answer.
  const Case cases[] = {
      {"nothing left", {}, {"leftovers"}, {}},
      {"cleaned up", {{"interface vrwg0"}, {}}, {"leftovers", "cleanup after bind", "leftovers"}, {}},
      {"stays", {{"interface vrwg0"}}, {"leftovers", "cleanup after bind", "leftovers"}, {"interface vrwg0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    steps_.clear();
    left_ = c.left;
    vr_core::async::ManualClock clock;
    // Zero advance, because the stub acknowledges and the stop never sleeps on the bound.
    EXPECT_EQ(stop_daemon(std::move(*daemon), clock, std::chrono::milliseconds(0)), c.answer);
    EXPECT_EQ(steps_, c.steps);
  }
  // None of these stops may be logged as forced.
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("stop forced"), std::string::npos) << line;
}

TEST_F(DaemonTest, StartFailuresEndTheRunWithStatus1) {
  // The manager fails to start, so run returns 1, and the listener it bound must be closed again.
  manager_error_ = "Permission denied";
  auto ran = runtime_.start(run(startup(), runtime_.executor(), *vr_core::async::real_clock()));
  ASSERT_TRUE(vr_test::ready_within(ran));
  EXPECT_EQ(ran.get(), 1);
  EXPECT_TRUE(log_.has("ERROR verrinvpnd: cannot start: Permission denied"));
  EXPECT_FALSE(log_.has(" INFO verrinvpnd: stopped"));
  EXPECT_FALSE(socket_answers());  // the listener was closed with the failed start

  // A regular file used as the socket's parent directory makes the bind fail. Only "cleanup" is
  // recorded, so the clean-up comes before the bind and the manager is never started.
  vr_test::write_file(dir_ / "file", "");
  socket_ = (dir_ / "file" / "verrinvpn.sock").string();
  steps_.clear();
  auto unbindable = runtime_.start(run(startup(), runtime_.executor(), *vr_core::async::real_clock()));
  ASSERT_TRUE(vr_test::ready_within(unbindable));
  EXPECT_EQ(unbindable.get(), 1);
  EXPECT_TRUE(log_.has("ERROR verrinvpnd: cannot start: Not a directory"));
  EXPECT_EQ(steps_, std::vector<std::string>{"cleanup"});
}

TEST_F(DaemonTest, ASecondDaemonDoesNotTouchTheFirst) {
  auto daemon = start_daemon();
  ASSERT_TRUE(daemon);
  steps_.clear();
  auto second = runtime_.start(run(startup(), runtime_.executor(), *vr_core::async::real_clock()));
  ASSERT_TRUE(vr_test::ready_within(second));
  EXPECT_EQ(second.get(), 1);
  // The second run finds the first socket answering and fails before calling any callback.
  EXPECT_TRUE(steps_.empty());  // no clean-up that would tear down the first one's tunnel
  EXPECT_TRUE(log_.has("ERROR verrinvpnd: cannot start: " + socket_ + ": another daemon is listening"));
  EXPECT_TRUE(socket_answers());
}

TEST(DaemonWarnings, BackendChoice) {
  vr_test::LogCapture log;
  warn_about_backends({.fake = true, .fake_down_file = "/tmp/down"});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             " WARN verrinvpnd: --fake-tunnel: no real VPN, for UI development only",
                             " WARN verrinvpnd: --fake-down-file: tunnels fail while /tmp/down exists"}));
}

// The daemon as a process of its own, for the signal tests: started by the tests below with
// the mode in VR_TEST_DAEMON_MODE; ends the process with the run's status.
TEST(DaemonProcess, DISABLED_Run) {
  // This runs only in the child started by DaemonSignals::start, which sets both variables.
  const char* socket = std::getenv("VR_TEST_DAEMON_SOCKET");
  const std::string mode = std::getenv("VR_TEST_DAEMON_MODE") ? std::getenv("VR_TEST_DAEMON_MODE") : "";
  ASSERT_NE(socket, nullptr);
  init_logging(logbuf::LogBuffer(), true);
  auto manager = std::make_shared<vr_test::StubManager>();
  // Half a second of shutdown keeps the manager's stop in progress when the second signal arrives
  // 100 ms later.
  manager->set_shutdown_delay(std::chrono::milliseconds(500));
  Startup startup{
      .socket_path = socket,
      .socket_group = std::nullopt,
      .cleanup_stale = [mode, socket = std::string(socket)]() -> asio::awaitable<void> {
        if (mode != "slow-cleanup") co_return;
        // The marker file tells the parent that the child has entered the clean-up, which then
        // hangs.
        vr_test::write_file(socket + ".cleaning", "");
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(asio::use_awaitable);
      },
      .start_manager = [manager]() -> vr_core::Result<std::shared_ptr<ManagerLink>> { return manager; },
      .leftovers = [mode]() -> asio::awaitable<std::vector<std::string>> {
        if (mode == "leftover") co_return std::vector<std::string>{"interface vrwg0"};
        co_return std::vector<std::string>{};
      },
  };
  const int status = run_on_runtime([&](asio::any_io_executor runtime) {
    return run(std::move(startup), runtime, *vr_core::async::real_clock());
  });
  // _Exit skips exit handlers and static destructors, so buffered output is flushed first or it
  // would be lost.
  std::fflush(nullptr);
  std::_Exit(status);
}

class DaemonSignals : public ::testing::TestWithParam<int> {
 protected:
  DaemonSignals() {
    char dir_template[] = "/tmp/vr-signal-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    socket_ = (dir_ / "verrinvpn.sock").string();
  }
  ~DaemonSignals() override { fs::remove_all(dir_); }

  vr_test::Running start(const std::string& mode) {
    // This re-executes the running binary through /proc/self/exe, with the filter enabling only
    // the disabled child test.
    return vr_test::start_program(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
         "--gtest_filter=DaemonProcess.DISABLED_Run"},
        {{"VR_TEST_DAEMON_SOCKET", socket_}, {"VR_TEST_DAEMON_MODE", mode}, {"VR_LOG", "info"}});
  }

  fs::path dir_;
  std::string socket_;
};

TEST_P(DaemonSignals, StopInOrderAndSwallowASecondSignal) {
  auto daemon = start("");
  ASSERT_TRUE(vr_test::eventually([&] { return vr_test::catches_stop_signals(daemon.pid()); })) << daemon.err_so_far();
  EXPECT_TRUE(fs::exists(socket_));
  ::kill(daemon.pid(), GetParam());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // inside the manager's stop
  ::kill(daemon.pid(), GetParam() == SIGTERM ? SIGINT : SIGTERM);
  const auto finished = daemon.wait();
  EXPECT_EQ(finished.signal, 0) << finished.err;
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_NE(finished.err.find(" INFO stopped\n"), std::string::npos) << finished.err;
  EXPECT_FALSE(fs::exists(socket_));
}

// A leftover on the host turns the stop into exit status 1 with an ERROR line and no INFO
// "stopped".
TEST_P(DaemonSignals, AStopThatLeavesSomethingIsNoCleanStop) {
  auto daemon = start("leftover");
  ASSERT_TRUE(vr_test::eventually([&] { return vr_test::catches_stop_signals(daemon.pid()); })) << daemon.err_so_far();
  ::kill(daemon.pid(), GetParam());
  const auto finished = daemon.wait();
  EXPECT_EQ(finished.exit_code, 1) << finished.err;
  EXPECT_NE(finished.err.find("ERROR stopped, but could not remove: interface vrwg0\n"), std::string::npos)
      << finished.err;
  EXPECT_EQ(finished.err.find("INFO stopped"), std::string::npos) << finished.err;
}

// A signal that arrives during the start's clean-up ends the process by that signal itself, before
// anything logs "stopped".
TEST_P(DaemonSignals, BeforeTheStartTheSignalEndsTheProcess) {
  auto daemon = start("slow-cleanup");
  ASSERT_TRUE(vr_test::eventually([&] { return fs::exists(socket_ + ".cleaning"); })) << daemon.err_so_far();
  ::kill(daemon.pid(), GetParam());
  const auto finished = daemon.wait();
  EXPECT_EQ(finished.signal, GetParam());
  EXPECT_EQ(finished.err.find("stopped"), std::string::npos);
  EXPECT_FALSE(fs::exists(socket_));
}

// Names each instance after its signal instead of its index.
INSTANTIATE_TEST_SUITE_P(TermAndInt, DaemonSignals, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

}  // namespace
}  // namespace vr_daemon
