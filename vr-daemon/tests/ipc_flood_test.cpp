// Local clients that flood the daemon: one that sends and never reads, whole users that do so
// on many connections, and a user outside the group who connects in a loop. The real daemon's
// memory stays bounded, and other apps still connect and are answered at once.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.hpp"
#include "ipc_server/account_files.hpp"
#include "scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the daemon may keep after the flood. AddressSanitizer's allocator keeps freed memory
// and pads every block, so there the bound only tells a bounded queue from an unbounded one.
// ThreadSanitizer keeps the shadow of every heap page once touched: there resident size grew by
// 42 MiB with the queue bounded and by 66 MiB with the bound taken out, too close to tell one
// from the other, so it is not checked.
#if defined(__SANITIZE_THREAD__)
constexpr bool kResidentFollowsHeap = false;
#else
constexpr bool kResidentFollowsHeap = true;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr long kGrowthKib = 24 * 1024;
#else
constexpr long kGrowthKib = 4 * 1024;
#endif

// What the allocator may add to the queued replies of a flood of whole users.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kFloodRoomKib = 192 * 1024;
#else
constexpr long kFloodRoomKib = 64 * 1024;
#endif

// The daemon's resident memory in KiB.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Sends `count` "status" requests on a new connection without ever reading, as far as the
// daemon takes them: a send that makes no progress for a second ends the flood.
void flood(const std::string& socket, int count, std::atomic<bool>& done) {
  auto client = vr_test::Client::connect(socket);
  const timeval patience{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  std::string burst;
  for (int i = 1; i <= count; ++i) burst += R"({"id":)" + std::to_string(i) + R"(,"cmd":"status"})" "\n";
  client.send(burst);
  done = true;
}

TEST(IpcFlood, ANonReaderStaysSmallAndOthersAreStillAnsweredAtOnce) {
  char dir_template[] = "/tmp/vr-flood-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_template);
  // Under AddressSanitizer freed memory is held back in quarantine: without it the resident
  // size shows what the daemon really keeps.
  const char* asan = std::getenv("ASAN_OPTIONS");
  vr_test::ScopedEnv quarantine("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0");
  vr_test::Standin standin(dir);
  vr_test::DaemonProgram daemon(dir, standin.base_url());
  ASSERT_TRUE(daemon.ready()) << daemon.process().err_so_far();
  vr_test::App app(daemon.connect());
  for (int i = 0; i < 200; ++i) app.data({{"cmd", "status"}});  // warm: the heap at its working size
  const long before = resident_kib(daemon.process().pid());

  std::atomic<bool> done = false;
  std::thread flooder([&] { flood(daemon.socket(), 10000, done); });
  std::vector<double> trips_ms;
  while (!done || trips_ms.size() < 20) {
    const auto sent = Clock::now();
    app.data({{"cmd", "status"}});
    trips_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  flooder.join();
  const long during = resident_kib(daemon.process().pid());
  // The flooder is gone; what it held goes back.
  app.data({{"cmd", "status"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long after = resident_kib(daemon.process().pid());

  // The fault this guards against held the other client for seconds; a few milliseconds more
  // on two busy cores under the sanitizers is noise, so the bounds sit well above it.
  std::sort(trips_ms.begin(), trips_ms.end());
  const double p90 = trips_ms[trips_ms.size() * 9 / 10];
  const std::string seen = std::to_string(trips_ms.size()) + " round trips, median " +
                           std::to_string(trips_ms[trips_ms.size() / 2]) + " ms, p90 " + std::to_string(p90) +
                           " ms, max " + std::to_string(trips_ms.back()) + " ms";
  EXPECT_LT(p90, 100.0) << seen;
  EXPECT_LT(trips_ms.back(), 1000.0) << seen;
  if (kResidentFollowsHeap) {
    EXPECT_LT(after - before, kGrowthKib) << "KiB before " << before << ", during " << during << ", after " << after;
  }
  fs::remove_all(dir);
}

// A new connection to `socket`, blocking or not; -1 (errno set) when connect fails.
int connect_to(const std::string& socket, bool non_blocking) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// An app that connects without waiting `tries` times, 10 ms apart: how many found room in the
// accept queue, then the errors of the others.
std::string app_connects(const std::string& socket, int tries) {
  int connected = 0;
  std::string failures;
  for (int i = 0; i < tries; ++i) {
    const int fd = connect_to(socket, true);
    if (fd >= 0) {
      ++connected;
      ::close(fd);
    } else {
      failures += std::string(" ") + std::strerror(errno);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::to_string(connected) + failures;
}

int env_int(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : 0;
}

// `count` request lines of `members` (a command and its arguments), ids 1 to `count`.
std::string burst_of(int count, const std::string& members) {
  std::string burst;
  for (int i = 1; i <= count; ++i) burst += R"({"id":)" + std::to_string(i) + "," + members + "}\n";
  return burst;
}

// Connects and closes as fast as it can until `until`; the tries and connects are added up.
void connect_loop(const char* socket, Clock::time_point until, std::atomic<long>& attempts, std::atomic<long>& connects) {
  while (Clock::now() < until) {
    ++attempts;
    const int fd = connect_to(socket, false);
    if (fd < 0) continue;
    ++connects;
    ::close(fd);
  }
}

// Another local user's side of a flood, run as that user by the tests below through setpriv:
//   VR_TEST_FLOOD_LOGS=N or VR_TEST_FLOOD_CODES=N: VR_TEST_FLOOD_CONNECTIONS connections each send
//     N "logs" requests (or N "request_code" requests with a 60 KB e-mail) and never read; waits
//     until the daemon has closed VR_TEST_FLOOD_SHED of them or VR_TEST_FLOOD_MS have passed, and
//     writes the number closed to VR_TEST_FLOOD_OUT.
//   VR_TEST_FLOOD_TRIES=N: an app's N non-blocking connects, 10 ms apart; writes how many found
//     room and, after a space, the errors of the others.
//   VR_TEST_FLOOD_USERS=N (run as root): N processes, of uids VR_TEST_FLOOD_UID and on, each
//     connect and close in a loop until VR_TEST_FLOOD_MS have passed; writes the number of tries
//     and, after a space, of connects.
//   otherwise: VR_TEST_FLOOD_LOOPS threads connect and close as fast as they can until
//     VR_TEST_FLOOD_MS have passed, and write the number of tries and, after a space, of connects.
TEST(IpcFloodUser, DISABLED_Floods) {
  const char* socket = std::getenv("VR_TEST_FLOOD_SOCKET");
  const char* out = std::getenv("VR_TEST_FLOOD_OUT");
  ASSERT_TRUE(socket && out);
  const auto until = Clock::now() + std::chrono::milliseconds(env_int("VR_TEST_FLOOD_MS"));
  const int logs = env_int("VR_TEST_FLOOD_LOGS"), codes = env_int("VR_TEST_FLOOD_CODES");
  if (logs || codes) {
    const std::string email = std::string(60 * 1000 - 12, 'e') + "@example.com";
    const std::string burst = logs ? burst_of(logs, R"("cmd":"logs","lines":2000)")
                                   : burst_of(codes, R"("cmd":"request_code","email":")" + email + "\"");
    std::vector<pollfd> connections;
    std::vector<std::thread> senders;
    for (int i = 0; i < env_int("VR_TEST_FLOOD_CONNECTIONS"); ++i) {
      const int fd = connect_to(socket, false);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      connections.push_back({fd, POLLRDHUP, 0});
      senders.emplace_back([fd, &burst] {
        const timeval patience{.tv_sec = 1, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        std::string_view rest = burst;
        while (!rest.empty()) {
          const auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          if (n <= 0) return;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
      });
    }
    std::size_t closed = 0;
    while (Clock::now() < until) {
      ::poll(connections.data(), connections.size(), 100);
      closed = static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(),
                                                      [](const pollfd& p) { return p.revents & (POLLRDHUP | POLLHUP); }));
      if (closed >= static_cast<std::size_t>(env_int("VR_TEST_FLOOD_SHED"))) break;
    }
    // A sender still waiting for room gives up once its socket is gone.
    for (const auto& c : connections) ::shutdown(c.fd, SHUT_RDWR);
    for (auto& sender : senders) sender.join();
    for (const auto& c : connections) ::close(c.fd);
    vr_test::write_file(out, std::to_string(closed));
    return;
  }
  if (const int tries = env_int("VR_TEST_FLOOD_TRIES")) {
    vr_test::write_file(out, app_connects(socket, tries));
    return;
  }
  std::atomic<long> attempts = 0, connects = 0;
  if (const int users = env_int("VR_TEST_FLOOD_USERS")) {
    // Each user's counts come back through a pipe, one short write each.
    int counts[2];
    ASSERT_EQ(::pipe(counts), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < users; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        const auto uid = static_cast<uid_t>(env_int("VR_TEST_FLOOD_UID") + i);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
        connect_loop(socket, until, attempts, connects);
        const std::string line = std::to_string(attempts.load()) + " " + std::to_string(connects.load()) + "\n";
        ::_exit(::write(counts[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1);
      }
      children.push_back(child);
    }
    ::close(counts[1]);
    for (const pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a looping user failed";
    }
    std::string all;
    char chunk[4096];
    for (ssize_t n; (n = ::read(counts[0], chunk, sizeof chunk)) > 0;) all.append(chunk, static_cast<std::size_t>(n));
    ::close(counts[0]);
    std::istringstream lines(all);
    for (long tries, reached; lines >> tries >> reached;) {
      attempts += tries;
      connects += reached;
    }
  } else {
    std::vector<std::thread> loops;
    for (int i = 0; i < env_int("VR_TEST_FLOOD_LOOPS"); ++i) {
      loops.emplace_back([&] { connect_loop(socket, until, attempts, connects); });
    }
    for (auto& loop : loops) loop.join();
  }
  vr_test::write_file(out, std::to_string(attempts.load()) + " " + std::to_string(connects.load()));
}

// The daemon and its socket in a folder of their own that every local user may reach, as the
// socket of the group is: admission decides who is served.
class IpcFloodOfUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is missing";
    char dir_template[] = "/tmp/vr-flood-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    outputs_ = dir_ / "out";
    fs::create_directories(outputs_);
    fs::permissions(dir_, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    fs::permissions(outputs_, fs::perms::all);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts the daemon (with `env`, and the stand-in with `standin_args`) and opens its socket to
  // every local user.
  void start(const vr_test::Environment& env = {}, std::vector<std::string> standin_args = {}) {
    daemon_.reset();
    standin_.reset();
    standin_.emplace(dir_, std::move(standin_args));
    daemon_.emplace(dir_, standin_->base_url(), std::vector<std::string>{}, vr_test::Tunnels::Fake, env);
    ASSERT_TRUE(daemon_->ready()) << daemon_->process().err_so_far();
    for (fs::path p = daemon_->socket(); p != dir_; p = p.parent_path())
      fs::permissions(p, fs::perms::others_read | fs::perms::others_write | fs::perms::others_exec, fs::perm_options::add);
  }

  // This binary's IpcFloodUser.DISABLED_Floods run as `uid` with `gid`, its result in `result`.
  vr_test::Running flood_as(std::uint32_t uid, std::uint32_t gid, const fs::path& result, vr_test::Environment env) {
    env["VR_TEST_FLOOD_SOCKET"] = daemon_->socket();
    env["VR_TEST_FLOOD_OUT"] = result.string();
    return vr_test::start_program({"setpriv", "--reuid", std::to_string(uid), "--regid", std::to_string(gid), "--clear-groups",
                                   fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=IpcFloodUser.DISABLED_Floods"},
                                  env);
  }

  // Root's and a member's apps connect without waiting 100 times each beside `flooder`'s loops
  // (their counts in outputs_/loops), from the moment the daemon logs `shut` and, with
  // `after_room`, the queue the loops had filled has room again: each finds room 99 times or more.
  void expect_apps_find_room(vr_test::Running flooder, const std::string& shut, bool after_room,
                             const std::string& loops) {
    const auto group = vr_daemon::ipc_server::accounts::read_text(vr_daemon::ipc_server::accounts::kGroupFile);
    const auto sudo = group ? vr_daemon::ipc_server::accounts::group_id_in(*group, "sudo") : std::nullopt;
    ASSERT_TRUE(sudo) << "no group sudo in /etc/group";
    ASSERT_TRUE(vr_test::eventually([&] { return daemon_->process().err_so_far().find(shut) != std::string::npos; }))
        << daemon_->process().err_so_far();
    if (after_room) {
      ASSERT_TRUE(vr_test::eventually([&] {
        const int fd = connect_to(daemon_->socket(), true);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      }));
    }
    const auto member_out = outputs_ / "member";
    auto member = flood_as(4002, *sudo, member_out, {{"VR_TEST_FLOOD_TRIES", "100"}});
    const std::string root = app_connects(daemon_->socket(), 100);
    const auto member_ended = member.wait();
    ASSERT_EQ(member_ended.exit_code, 0) << member_ended.out << member_ended.err;
    const auto flooder_ended = flooder.wait();
    ASSERT_EQ(flooder_ended.exit_code, 0) << flooder_ended.out << flooder_ended.err;

    long attempts = 0, connects = 0;
    std::istringstream(vr_test::read_file(outputs_ / "loops")) >> attempts >> connects;
    const std::string seen = loops + ": " + std::to_string(attempts) + " tries, " + std::to_string(connects) +
                             " reached the daemon; root's app found room " + root + "; a member's " +
                             vr_test::read_file(member_out);
    EXPECT_GT(attempts, 1000) << "the loops did not flood; " << seen;
    EXPECT_GE(std::atoi(root.c_str()), 99) << seen;
    EXPECT_GE(std::atoi(vr_test::read_file(member_out).c_str()), 99) << seen;
    std::printf("%s\n", seen.c_str());
    if (const char* out = std::getenv("VR_TIMINGS_OUT")) vr_test::write_file(out, seen + "\n");
  }

  fs::path dir_;
  fs::path outputs_;
  std::optional<vr_test::Standin> standin_;
  std::optional<vr_test::DaemonProgram> daemon_;
};

// Two users of an administrator group each flood on many connections that never read, with large
// "logs" replies: the daemon sheds their slowest connections to keep each user's queued replies
// within the budget, so its memory stays bounded, while root's app is answered throughout.
TEST_F(IpcFloodOfUsers, TwoUsersFloodingWithoutReadingAreShedWhileRootIsAnswered) {
  const auto group = vr_daemon::ipc_server::accounts::read_text(vr_daemon::ipc_server::accounts::kGroupFile);
  const auto sudo = group ? vr_daemon::ipc_server::accounts::group_id_in(*group, "sudo") : std::nullopt;
  ASSERT_TRUE(sudo) << "no group sudo in /etc/group";
  // Freed memory held back in AddressSanitizer's quarantine would hide what the daemon keeps.
  const char* asan = std::getenv("ASAN_OPTIONS");
  vr_test::ScopedEnv quarantine("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0");
  start({{"VR_LOG", "debug"}});
  vr_test::App app(daemon_->connect());
  // DEBUG lines (one per hello) fill the log ring: a "logs" reply is then over 100 KB.
  for (int i = 0; i < 2000; ++i) app.data({{"cmd", "hello"}, {"client", "flood"}, {"version", "1"}});
  const long before = resident_kib(daemon_->process().pid());

  // Each user's flood stops once half its connections were shed.
  constexpr int kConnections = 32;
  constexpr int kShed = kConnections / 2;
  std::vector<vr_test::Running> users;
  for (const std::uint32_t uid : {4101u, 4102u}) {
    users.push_back(flood_as(uid, *sudo, outputs_ / std::to_string(uid),
                             {{"VR_TEST_FLOOD_LOGS", "1600"}, {"VR_TEST_FLOOD_CONNECTIONS", std::to_string(kConnections)},
                              {"VR_TEST_FLOOD_SHED", std::to_string(kShed)}, {"VR_TEST_FLOOD_MS", "60000"}}));
  }
  std::atomic<bool> flooding = true;
  std::atomic<long> peak = before;
  std::thread watch([&] {
    while (flooding) {
      peak = std::max(peak.load(), resident_kib(daemon_->process().pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto flood_ended = [&] {
    return std::all_of(users.begin(), users.end(), [](const vr_test::Running& user) {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(user.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    });
  };
  int asked = 0, answered = 0;
  double slowest_ms = 0;
  while (!flood_ended()) {
    const auto sent = Clock::now();
    const auto reply = app.call({{"cmd", "status"}}, std::chrono::seconds(20));
    ++asked;
    if (reply.is_object() && reply.value("ok", false)) ++answered;
    slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  flooding = false;
  watch.join();
  std::vector<long> closed;
  for (std::size_t i = 0; i < users.size(); ++i) {
    const auto finished = users[i].wait();
    EXPECT_EQ(finished.exit_code, 0) << finished.out << finished.err;
    closed.push_back(std::atol(vr_test::read_file(outputs_ / std::to_string(4101 + i)).c_str()));
  }

  const std::string seen = "daemon KiB before " + std::to_string(before) + ", at most " + std::to_string(peak.load()) +
                           "; connections shed " + std::to_string(closed[0]) + " and " + std::to_string(closed[1]) +
                           " of " + std::to_string(kConnections) + " each; root's status answered " + std::to_string(answered) +
                           " of " + std::to_string(asked) + ", slowest " + std::to_string(slowest_ms) + " ms";
  // Without a bound across a user's connections each of them queues up to 16 MiB before it is
  // closed: none is closed within the flood, and the daemon grows by hundreds of megabytes.
  for (const long n : closed) EXPECT_GE(n, kShed) << seen;
  EXPECT_EQ(answered, asked) << seen;
  EXPECT_GT(asked, 0) << seen;
  // The two users' budgets and room for the allocator, which under AddressSanitizer keeps a
  // high-water mark per block size (with the budgets, 83 MiB more on two busy cores; without
  // them, over 1 GiB more within the minute).
  if (kResidentFollowsHeap) {
    EXPECT_LT(peak - before, 2 * 16 * 1024 + kFloodRoomKib) << seen;
  }
  std::printf("%s\n", seen.c_str());
  if (const char* out = std::getenv("VR_TIMINGS_OUT")) vr_test::write_file(out, "two flooding users: " + seen + "\n");
}

// A user outside the group connects and closes in six loops, which keeps the accept queue full
// however fast the daemon refuses: without the kernel's help an app's non-blocking connect found
// room about half the time. The looping user is shut out of the socket instead, and root's and a
// member's apps, connecting without waiting 100 times each meanwhile, find room every time.
// They start once the user is shut out and the queue its loops had filled has room: until then,
// a few milliseconds on an idle machine and far longer on two busy cores, it can still be full.
TEST_F(IpcFloodOfUsers, AppsConnectAtOnceBesideARefusedUsersConnectLoops) {
  start();
  auto flooder = flood_as(4001, 4001, outputs_ / "loops", {{"VR_TEST_FLOOD_LOOPS", "6"}, {"VR_TEST_FLOOD_MS", "6000"}});
  expect_apps_find_room(std::move(flooder),
                        "uid 4001 connects over and over although refused; the socket is shut to it for 10 s", true,
                        "connect loops");
}

// One or two users of an administrator group each send, on 16 connections, 64 "request_code"
// requests with a 60 KB e-mail and never read, while the service takes 0.2 s for each. Each
// user's waiting requests are bounded together: past the budget its connection with the most
// waiting is shed, so that half of them are closed while the flood goes on (without the bound
// none is, and the daemon holds all 64 of each; on two busy cores the senders take longer to
// get there, so the flood lasts until then). The manager takes root's requests before theirs, so root's
// "disconnect" and "status" wait for one request at most (without the turns by user, behind one
// request of every flooding connection: over 3 s).
TEST_F(IpcFloodOfUsers, MembersWithRequestsWaitingAreShedAndRootIsServedFirst) {
  const auto group = vr_daemon::ipc_server::accounts::read_text(vr_daemon::ipc_server::accounts::kGroupFile);
  const auto sudo = group ? vr_daemon::ipc_server::accounts::group_id_in(*group, "sudo") : std::nullopt;
  ASSERT_TRUE(sudo) << "no group sudo in /etc/group";
  const char* asan = std::getenv("ASAN_OPTIONS");
  vr_test::ScopedEnv quarantine("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0");
  constexpr int kConnections = 16;
  constexpr long kWaitingKib = 8 * 1024;  // a user's budget of waiting requests
  for (const int members : {1, 2}) {
    SCOPED_TRACE(std::to_string(members) + " flooding members");
    start({}, {"--hold", "/auth/request-code=200"});
    vr_test::App app(daemon_->connect());
    for (int i = 0; i < 200; ++i) app.data({{"cmd", "status"}});
    const long before = resident_kib(daemon_->process().pid());

    std::vector<vr_test::Running> users;
    for (int i = 0; i < members; ++i) {
      users.push_back(flood_as(4201 + i, *sudo, outputs_ / std::to_string(4201 + i),
                               {{"VR_TEST_FLOOD_CODES", "64"}, {"VR_TEST_FLOOD_CONNECTIONS", std::to_string(kConnections)},
                                {"VR_TEST_FLOOD_SHED", std::to_string(kConnections / 2)}, {"VR_TEST_FLOOD_MS", "60000"}}));
    }
    std::atomic<bool> flooding = true;
    std::atomic<long> peak = before;
    std::thread watch([&] {
      while (flooding) {
        peak = std::max(peak.load(), resident_kib(daemon_->process().pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto flood_ended = [&] {
      return std::all_of(users.begin(), users.end(), [](const vr_test::Running& user) {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(user.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
      });
    };
    int asked = 0, answered = 0;
    double slowest_disconnect_ms = 0, slowest_status_ms = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the flood under way
    while (!flood_ended()) {
      for (const char* cmd : {"disconnect", "status"}) {
        const auto sent = Clock::now();
        const auto reply = app.call({{"cmd", cmd}}, std::chrono::seconds(30));
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        ++asked;
        if (reply.is_object() && reply.value("ok", false)) ++answered;
        auto& slowest = std::string_view(cmd) == "status" ? slowest_status_ms : slowest_disconnect_ms;
        slowest = std::max(slowest, took);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    flooding = false;
    watch.join();
    std::vector<long> closed;
    for (int i = 0; i < members; ++i) {
      const auto finished = users[static_cast<std::size_t>(i)].wait();
      EXPECT_EQ(finished.exit_code, 0) << finished.out << finished.err;
      closed.push_back(std::atol(vr_test::read_file(outputs_ / std::to_string(4201 + i)).c_str()));
    }
    std::string seen = "daemon KiB before " + std::to_string(before) + ", at most " + std::to_string(peak.load()) +
                       "; connections shed";
    for (const long n : closed) seen += " " + std::to_string(n);
    seen += " of " + std::to_string(kConnections) + " each; root's requests answered " + std::to_string(answered) +
            " of " + std::to_string(asked) + ", slowest disconnect " + std::to_string(slowest_disconnect_ms) +
            " ms, slowest status " + std::to_string(slowest_status_ms) + " ms";
    for (const long n : closed) EXPECT_GE(n, kConnections / 2) << seen;
    EXPECT_EQ(answered, asked) << seen;
    EXPECT_GT(asked, 0) << seen;
    // Ten times one request of the service (0.2 s), which is all root's requests may wait for.
    EXPECT_LT(slowest_disconnect_ms, 2000.0) << seen;
    EXPECT_LT(slowest_status_ms, 2000.0) << seen;
    if (kResidentFollowsHeap) {
      EXPECT_LT(peak - before, members * kWaitingKib + kFloodRoomKib) << seen;
    }
    std::printf("%d flooding members: %s\n", members, seen.c_str());
  }
}

// Seventy users outside the group connect and close in loops: more than the access list names
// one by one, and together they fill the accept queue with few connects each. Past the budget
// of refusals over all users the socket admits only root and the admitted groups until it
// lapses, so that root's and a member's apps, connecting without waiting 100 times each from
// the moment it is logged, find room every time (with users shut out one by one only, four
// tries in ten failed with EAGAIN). The connects queued before the shut-out, and one of each
// loop that had just passed the file's check, still fill a short queue for up to a second on
// two cores, where the loops leave the daemon little of the processor (with it, 62-97 of 100):
// the queue is longer meanwhile.
TEST_F(IpcFloodOfUsers, AppsConnectAtOnceBesideTheConnectLoopsOfSeventyUsers) {
  start();
  auto flooder = flood_as(0, 0, outputs_ / "loops", {{"VR_TEST_FLOOD_USERS", "70"}, {"VR_TEST_FLOOD_UID", "5001"},
                                                     {"VR_TEST_FLOOD_MS", "6000"}});
  expect_apps_find_room(std::move(flooder), "refused users connect over and over", false, "70 users' connect loops");
}

}  // namespace
