/*
 * Tests ShutOut, which counts refusals per uid, and across all uids, within a time window, and
 * shuts refused users out at the socket file so the kernel refuses their connects until `lift`
 * lets each entry lapse. SocketFile gives each test a listening socket of a chosen mode in its own
 * folder, and can measure the accept queue. connect_error_as forks a child that drops to another
 * uid and gid and reports connect's errno. has_access_list checks that no POSIX access list is
 * left on the file. The kernel tests need root.
 */
#include "ipc_server/shut_out.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "unix_listener.hpp"

namespace vr_daemon::ipc_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = ShutOut::Clock;

// A listening socket file with `mode` in a folder of its own.
class SocketFile {
 public:
  explicit SocketFile(mode_t mode) {
    char dir_template[] = "/tmp/vr-shut-out-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    // mkdtemp makes the folder 0700; without search permission for group and others, other uids
    // would get EACCES from the folder rather than from the socket.
    fs::permissions(dir_, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    listener_.emplace(path());
    ::chmod(path().c_str(), mode);
  }
  // The listener closes before the folder is removed.
  ~SocketFile() {
    listener_.reset();
    fs::remove_all(dir_);
  }
  fs::path path() const { return dir_ / "s.sock"; }
  // A path-only handle to the socket file itself, not a connection; this is the handle each
  // ShutOut below is given.
  vr_core::UniqueFd open() const { return vr_core::UniqueFd(::open(path().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)); }
  // A separate close-on-exec duplicate, so the ShutOut can own its descriptor while listener_
  // keeps the original.
  vr_core::UniqueFd listener() const { return vr_core::UniqueFd(::fcntl(listener_->fd(), F_DUPFD_CLOEXEC, 0)); }

  // How many connects the empty accept queue takes, nothing accepted; it is emptied before and after.
  int queue_room() const {
    // Accepts without blocking until accept4 fails, which leaves the queue empty.
    const auto empty = [&] {
      while (true) {
        const int fd = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        ::close(fd);
      }
    };
    ::fcntl(listener_->fd(), F_SETFL, O_NONBLOCK);
    empty();
    std::vector<vr_core::UniqueFd> connects;
    // The cap ends the loop if connects never fail.
    while (connects.size() < 10000) {
      vr_core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path().c_str(), sizeof address.sun_path - 1);
      // A non-blocking connect fails once the backlog is full. The kernel takes one more than the
      // queue length: a length of 4 gives 5.
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
      connects.push_back(std::move(fd));
    }
    empty();
    return static_cast<int>(connects.size());
  }

 private:
  fs::path dir_;
  std::optional<vr_test::UnixListener> listener_;
};

// 0 when a process of `uid` (and `gid`, by default the same number) may connect to `path`,
// else connect's errno.
int connect_error_as(std::uint32_t uid, const fs::path& path, std::optional<std::uint32_t> gid = std::nullopt) {
  // Credentials change only in the child, so the test process keeps root.
  const pid_t child = ::fork();
  if (child == 0) {
    const gid_t group = gid.value_or(uid);
    // Groups and gid must be set while still root, before setresuid gives root up. A failure exits
    // 100, which matches no expected result.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(100);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Nothing accepts: a full queue (EAGAIN) is past the permission check all the same.
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::_exit(rc == 0 || errno == EAGAIN ? 0 : errno);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // -1 when the child did not exit normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The size query succeeds only when the file carries an access-list attribute.
bool has_access_list(const fs::path& path) {
  return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

// Each case uses 3 refusals per uid in 1s, at most 2 uids shut, and its own total. In "the
// budget's last shuts", the third refusal at 20ms shuts and the fourth finds 4001 already shut. In
// "spread past the window", 600ms apart, no 1s holds three. In the case "all users, spread past
// the window", 300ms apart, no 1s holds five.
TEST(ShutOut, CountsEachUsersRefusalsWithinTheWindow) {
  const SocketFile file(0666);
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, Clock::duration>> refusals;  // uid, time from the start
    std::vector<bool> shut;                                          // after each refusal
    std::size_t all_refusals = 100;
  };
  const Case cases[] = {
      {"under the budget", {{4001, 0ms}, {4001, 10ms}}, {false, false}},
      {"the budget's last shuts", {{4001, 0ms}, {4001, 10ms}, {4001, 20ms}, {4001, 30ms}}, {false, false, true, false}},
      {"spread past the window", {{4001, 0ms}, {4001, 600ms}, {4001, 1200ms}, {4001, 1800ms}}, {false, false, false, false}},
      {"each user counts alone", {{4001, 0ms}, {4002, 1ms}, {4001, 2ms}, {4002, 3ms}, {4001, 4ms}}, {false, false, false, false, true}},
      {"all users together", {{1, 0ms}, {2, 0ms}, {3, 1ms}, {4, 2ms}, {5, 3ms}, {6, 4ms}}, {false, false, false, false, false, true}, 6},
      {"all users, spread past the window", {{1, 0ms}, {2, 300ms}, {3, 600ms}, {4, 900ms}, {5, 1200ms}, {6, 1500ms}},
       {false, false, false, false, false, false}, 5},
      {"at most `users` at once",
       {{1, 0ms}, {1, 0ms}, {1, 0ms}, {2, 0ms}, {2, 0ms}, {2, 0ms}, {3, 0ms}, {3, 0ms}, {3, 0ms}},
       {false, false, true, false, false, true, false, false, false}},
  };
  for (const auto& c : cases) {
    // A fresh ShutOut per case, so no counts carry over.
    const ShutOut::Budget budget{.refusals = 3, .window = 1s, .shut = 10s, .users = 2, .all_refusals = c.all_refusals};
    ShutOut shut_out(file.open(), budget);
    const auto start = Clock::now();
    std::vector<bool> shut;
    // Times are computed from start, not waited for.
    for (const auto& [uid, at] : c.refusals) shut.push_back(shut_out.refused(uid, start + at).shut);
    EXPECT_EQ(shut, c.shut) << c.name;
  }
  EXPECT_FALSE(has_access_list(file.path())) << "every shut-out ends with its ShutOut";
}

// The mode as the daemon gives it to the socket, and one whose group bits are clear (an owner's
// socket opened to others), where the kernel would pass over a list whose mask is clear.
TEST(ShutOut, TheKernelRefusesAShutUserUntilItLapses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  for (const mode_t mode : {0666, 0607}) {
    SCOPED_TRACE(mode);
    const SocketFile file(mode);
    const ShutOut::Budget budget{.refusals = 1, .window = 1s, .shut = 10s};
    ShutOut shut_out(file.open(), budget);
    const auto start = Clock::now();

    // With one refusal allowed, the first shuts 4001 and asks the caller to start the lifting
    // task.
    const auto first = shut_out.refused(4001, start);
    EXPECT_TRUE(first.shut);
    EXPECT_TRUE(first.start_lifting);
    EXPECT_EQ(connect_error_as(4001, file.path()), EACCES);
    EXPECT_EQ(connect_error_as(4002, file.path()), 0);
    EXPECT_EQ(connect_error_as(0, file.path()), 0);

    const auto second = shut_out.refused(4002, start + 4s);
    EXPECT_TRUE(second.shut);
    EXPECT_FALSE(second.start_lifting) << "one task lifts them all";
    // At 9s nothing is due, so lift returns 4001's lapse at 0 + 10s. At 10s it lifts 4001 and
    // returns 4002's lapse at 4s + 10s = 14s.
    EXPECT_EQ(shut_out.lift(start + 9s), start + 10s);
    EXPECT_EQ(shut_out.lift(start + 10s), start + 14s);
    EXPECT_EQ(connect_error_as(4001, file.path()), 0);
    EXPECT_EQ(connect_error_as(4002, file.path()), EACCES);
    EXPECT_EQ(shut_out.lift(start + 14s), std::nullopt);
    EXPECT_EQ(connect_error_as(4002, file.path()), 0);
    EXPECT_FALSE(has_access_list(file.path()));
    struct stat st {};
    ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << "the mode from before";
    // The nullopt ended lifting, so the next shut asks for a new task.
    EXPECT_TRUE(shut_out.refused(4001, start + 20s).start_lifting) << "lifting ended with the last";
  }
}

// Past the refusals of all users together, only the owner (root), the owning group and the
// admitted groups may connect; any other user, refused before or not, is refused by the kernel
// until it lapses. Meanwhile the accept queue is the longer one (a queue of N takes N + 1).
TEST(ShutOut, ManyUsersTogetherShutTheSocketToAllButTheAdmitted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  for (const mode_t mode : {0666, 0607}) {
    SCOPED_TRACE(mode);
    const SocketFile file(mode);
    // Two refusals per uid, four for all uids together. While shut, the queue length grows from 4
    // to 7 for single users and to 9 for all users.
    const ShutOut::Budget budget{.refusals = 2, .window = 1s, .shut = 10s, .all_refusals = 4};
    // The admitted-groups list repeats 4300; the connects below expect both groups to work.
    ShutOut shut_out(file.open(), budget, [] { return std::vector<std::uint32_t>{4300, 4200, 4300}; },
                     {.listener = file.listener(), .length = 4, .shut_length = 7, .all_shut_length = 9});
    const auto start = Clock::now();
    EXPECT_FALSE(shut_out.refused(4001, start).shut);
    EXPECT_TRUE(shut_out.refused(4001, start).shut);  // alone
    // Length 7 while 4001 alone is shut, and the kernel takes 7 + 1.
    EXPECT_EQ(file.queue_room(), 8) << "one user alone: the first longer queue";
    EXPECT_FALSE(shut_out.refused(4002, start + 1ms).shut);
    // This is the fourth refusal: 4001 twice, 4002, then 4003.
    const auto all = shut_out.refused(4003, start + 2ms);
    EXPECT_TRUE(all.shut);
    EXPECT_FALSE(all.start_lifting) << "one task lifts them all";
    EXPECT_FALSE(shut_out.refused(4004, start + 3ms).shut) << "nothing more to shut";
    for (const std::uint32_t uid : {4001, 4002, 4005}) EXPECT_EQ(connect_error_as(uid, file.path()), EACCES) << uid;
    EXPECT_EQ(connect_error_as(0, file.path()), 0);
    EXPECT_EQ(connect_error_as(4010, file.path(), 4200), 0) << "a member of an admitted group";
    EXPECT_EQ(connect_error_as(4011, file.path(), 4300), 0) << "a member of an admitted group";
    // gid 0 owns the file; mode 0666 grants the group access, while 0607 grants none.
    EXPECT_EQ(connect_error_as(4012, file.path(), 0), (mode & 070) ? 0 : EACCES) << "the owning group";
    EXPECT_EQ(file.queue_room(), 10);

    // 4001's own shut from start lapses. The shut of all users, from the refusal at 2ms, is due
    // next.
    EXPECT_EQ(shut_out.lift(start + 10s), start + 10s + 2ms) << "4001's own entry lapses first";
    EXPECT_EQ(connect_error_as(4001, file.path()), EACCES) << "as everyone else, still";
    EXPECT_EQ(file.queue_room(), 10);
    EXPECT_EQ(shut_out.lift(start + 10s + 2ms), std::nullopt);
    // Back to length 4, so 4 + 1 connects fit.
    EXPECT_EQ(file.queue_room(), 5);
    for (const std::uint32_t uid : {4001, 4005}) EXPECT_EQ(connect_error_as(uid, file.path()), 0) << uid;
    EXPECT_FALSE(has_access_list(file.path()));
    struct stat st {};
    ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << "the mode from before";
  }
}

}  // namespace
}  // namespace vr_daemon::ipc_server
