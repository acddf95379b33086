/*
 * Tests how the daemon's Unix-domain socket is bound and how refused peers are closed: the file
 * mode and group, replacing a stale socket, spotting a live daemon, creating missing parents, and
 * passing on system errors. Each test works in a fresh temporary folder that SetUp makes and
 * TearDown removes. `log_` captures the log lines, which the tests compare exactly, and `runtime_`
 * supplies the executor that `bind` and `refuse` run on.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <boost/asio/local/connect_pair.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "ipc_fixture.hpp"
#include "ipc_server/unix.hpp"
#include "sandbox.hpp"

namespace vr_daemon::ipc_server::unix {
namespace {

namespace fs = std::filesystem;

// lstat describes a symlink itself rather than its target. If lstat fails, `st` stays zeroed, so a
// later mode check fails instead of reading garbage.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// A socket file such as a crashed run leaves: bound, then closed without removing it.
void leave_stale_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The length limit of sizeof minus one, together with the zero-initialised address, keeps
  // sun_path terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // bind creates the socket file. Closing the descriptor without unlinking leaves the file behind
  // with nothing listening on it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

class UnixSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/vr-sock-XXXXXX";
    // mkdtemp fills in the XXXXXX of the stack buffer in place, and `dir_` keeps a copy of the
    // result as a path.
    dir_ = ::mkdtemp(dir_template);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name = "s.sock") const { return (dir_ / name).string(); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    // Only the top level is listed. The tests use it to show that nothing but the socket is left
    // beside it.
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    return names;
  }

  vr_test::LogCapture log_;
  vr_test::Runtime runtime_;
  fs::path dir_;
};

// An app that sent a line before it was refused reads the refusal and then the end of the
// stream; closing with its line unread would reset the connection instead.
TEST_F(UnixSocket, ARefusedPeerReadsTheRefusalThenTheEnd) {
  Socket server(runtime_.executor());
  Socket app(runtime_.executor());
  boost::asio::local::connect_pair(server, app);
  // The client is held in an optional so the test can destroy it partway through. `app.release()`
  // hands the descriptor over to the Client.
  std::optional<vr_test::Client> client(std::in_place, app.release());
  // The line is sent before `refuse` starts, so it is still unread in the server's buffer when the
  // refusal is made.
  client->send("{\"id\":1,\"cmd\":\"hello\",\"client\":\"app\",\"version\":\"1\"}\n");
  auto refused = runtime_.start(refuse(std::move(server)));
  const auto line = client->line();
  ASSERT_TRUE(line);
  EXPECT_EQ(nlohmann::json::parse(*line)["error"]["code"], "forbidden");
  EXPECT_TRUE(client->at_end());
  EXPECT_FALSE(client->was_reset());
  client.reset();  // the app closes: the refusal ends at once
  EXPECT_TRUE(vr_test::ready_within(refused, std::chrono::seconds(1)));
}

TEST_F(UnixSocket, GroupFoundGivesTheGroupAndMode666) {
  // Rewriting /etc/group and owning the socket as root only work inside the sandbox. Outside it
  // the test returns with nothing checked.
  if (!vr_test::in_sandbox()) return;
  vr_test::write_file("/etc/group", "root:x:0:\nverrinvpn:x:4100:\n");
  const auto sock = path();
  auto listener = unix::bind(runtime_.executor(), sock, std::string("verrinvpn"));
  ASSERT_TRUE(listener) << listener.error().chain();
  const auto st = stat_of(sock);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 07777 keeps the permission and special bits and drops the file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(st.st_gid, 4100u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{" INFO vr_daemon::ipc_server::unix: listening on " + sock + " (mode 666)"});
  EXPECT_EQ(entries(), std::vector<std::string>{"s.sock"});  // no staging folder left
  EXPECT_EQ(group_id("verrinvpn"), 4100u);
}

TEST_F(UnixSocket, NoGroupOrAMissingOneGivesMode600) {
  const auto sock = path();
  ASSERT_TRUE(unix::bind(runtime_.executor(), sock, std::nullopt));
  EXPECT_EQ(stat_of(sock).st_mode & 07777, 0600u);
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{" INFO vr_daemon::ipc_server::unix: listening on " + sock + " (mode 600)"});

  const auto other = path("other.sock");
  ASSERT_TRUE(unix::bind(runtime_.executor(), other, std::string("no-such-group-here")));
  EXPECT_EQ(stat_of(other).st_mode & 07777, 0600u);
  EXPECT_TRUE(log_.has(" WARN vr_daemon::ipc_server::unix: group no-such-group-here does not exist; socket is for root only"));
}

TEST_F(UnixSocket, ReplacesAStaleSocketButNoOtherFile) {
  const auto sock = path();
  leave_stale_socket(sock);
  ASSERT_TRUE(ensure_no_daemon_at(sock));  // nobody answers there
  auto listener = unix::bind(runtime_.executor(), sock, std::nullopt);
  ASSERT_TRUE(listener);
  EXPECT_TRUE(vr_test::Client::connect(sock).line(std::chrono::milliseconds(1)) == std::nullopt);

  const auto file = path("plain");
  vr_test::write_file(file, "keep me");
  auto refused = unix::bind(runtime_.executor(), file, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), file + ": exists and is not a socket");
  EXPECT_EQ(vr_test::read_file(file), "keep me");
  // The link points at a working socket and is still refused.
  fs::create_symlink(sock, path("link"));
  EXPECT_FALSE(unix::bind(runtime_.executor(), path("link"), std::nullopt));
}

TEST_F(UnixSocket, AnotherDaemonListeningIsToldApart) {
  const auto sock = path();
  EXPECT_TRUE(ensure_no_daemon_at(sock));  // nothing there
  auto listener = unix::bind(runtime_.executor(), sock, std::nullopt);
  ASSERT_TRUE(listener);
  const auto running = ensure_no_daemon_at(sock);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().chain(), sock + ": another daemon is listening");
}

TEST_F(UnixSocket, CreatesMissingParentsAndReportsSystemErrors) {
  // Both missing levels, a and b, have to be created.
  const auto deep = (dir_ / "a" / "b" / "s.sock").string();
  ASSERT_TRUE(unix::bind(runtime_.executor(), deep, std::nullopt));
  EXPECT_TRUE(S_ISSOCK(stat_of(deep).st_mode));

  vr_test::write_file(path("file"), "");
  auto under_file = unix::bind(runtime_.executor(), path("file") + "/s.sock", std::nullopt);
  ASSERT_FALSE(under_file);
  // The error chain is the bare system message, with no path in front of it.
  EXPECT_EQ(under_file.error().chain(), "Not a directory");
  // The path is about 20 characters of folder plus 120 'x', which is longer than Linux's 108-byte
  // sun_path.
  auto too_long = unix::bind(runtime_.executor(), path(std::string(120, 'x')), std::nullopt);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().chain(), "File name too long");
}

}  // namespace
}  // namespace vr_daemon::ipc_server::unix
