// Admission of real processes of other users, inside a private mount namespace with test
// copies of /etc/passwd and /etc/group.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ipc_fixture.hpp"
#include "ipc_server/unix.hpp"
#include "sandbox.hpp"

namespace vr_daemon::ipc_server::unix {
namespace {

namespace fs = std::filesystem;

const std::string kForbidden =
    R"({"id":0,"ok":false,"error":{"code":"forbidden","message_id":"Pengguna ini belum diizinkan memakai verrinVPN. Jalankan: sudo usermod -aG verrinvpn $USER","message_en":"This user may not use verrinVPN yet. Run: sudo usermod -aG verrinvpn $USER"}})"
    "\n";
const std::string kAdmitted = R"({"id":1,"ok":true,"data":{"cmd":"status"}})" "\n";

const std::string kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "vrone:x:4001:4001::/:/bin/sh\n"
    "vrtwo:x:4002:4002::/:/bin/sh\n"
    "vrwheel:x:4003:4003::/:/bin/sh\n"
    "vrlate:x:4004:4004::/:/bin/sh\n";
const std::string kGroup =
    "root:x:0:\n"
    "verrinvpn:x:4100:other, vrtwo ,more\n"
    "verrinvpn:x:4100:vrlate\n"
    "wheel:x:4200:vrwheel\n"
    "three:x:4300\n";

class PeerAuth : public ::testing::Test {
 protected:
  // Serves a socket with the group "verrinvpn" against the stub manager.
  void serve() {
    vr_test::write_file("/etc/passwd", kPasswd);
    vr_test::write_file("/etc/group", kGroup);
    const auto folder = vr_test::scratch() / "run";
    fs::create_directories(folder);
    path_ = (folder / "verrinvpn.sock").string();
    auto listener = unix::bind(runtime_.executor(), path_, std::string("verrinvpn"));
    ASSERT_TRUE(listener) << listener.error().chain();
    served_ = runtime_.start(unix::serve(std::move(*listener), manager_, std::string("verrinvpn")));
    outputs_ = vr_test::scratch() / "out";
    fs::create_directories(outputs_);
    fs::permissions(outputs_, fs::perms::all);
  }

  // What a process with these credentials (setpriv options) reads after sending one request:
  // this test binary's PeerClient below, run as that user.
  std::string exchange(const std::vector<std::string>& credentials) {
    const auto out = outputs_ / std::to_string(++exchanges_);
    std::vector<std::string> argv;
    if (!credentials.empty()) {
      argv = {"setpriv"};
      argv.insert(argv.end(), credentials.begin(), credentials.end());
    }
    argv.insert(argv.end(), {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                             "--gtest_filter=PeerClient.DISABLED_Exchange"});
    const auto finished =
        vr_test::run_program(argv, {{"VR_TEST_PEER_SOCKET", path_}, {"VR_TEST_PEER_OUT", out.string()}});
    if (finished.exit_code != 0) ADD_FAILURE() << finished.out << finished.err;
    return vr_test::read_file(out);
  }

  vr_test::LogCapture log_;
  vr_test::Runtime runtime_;
  std::shared_ptr<vr_test::StubManager> manager_ = std::make_shared<vr_test::StubManager>();
  std::string path_;
  fs::path outputs_;
  int exchanges_ = 0;
  std::future<void> served_;
};

// The app's side of one exchange, run as another user by the test above: sends a request and
// keeps whatever comes back until the end of the stream.
TEST(PeerClient, DISABLED_Exchange) {
  auto client = vr_test::Client::connect(std::getenv("VR_TEST_PEER_SOCKET"));
  client.send("{\"id\":1,\"cmd\":\"status\"}\n");  // may meet a closed socket: ignored
  client.close_writing();
  vr_test::write_file(std::getenv("VR_TEST_PEER_OUT"), client.rest());
}

TEST_F(PeerAuth, AdmitsByCredentialsAndGroupFileRefusesTheRest) {
  if (!vr_test::in_sandbox()) return;
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is missing";
  serve();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(st.st_gid, 4100u);
  EXPECT_TRUE(log_.has(" INFO vr_daemon::ipc_server::unix: listening on " + path_ + " (mode 666)"));

  struct Case {
    std::string name;
    std::vector<std::string> credentials;
    bool admitted;
  };
  const Case cases[] = {
      {"root", {}, true},
      {"no group", {"--reuid=4001", "--regid=4001", "--clear-groups"}, false},
      {"process gid is the group's", {"--reuid=4001", "--regid=4100", "--clear-groups"}, true},
      {"supplementary group only", {"--reuid=4001", "--regid=4001", "--groups=4100"}, false},
      {"listed member, blanks around", {"--reuid=4002", "--regid=4002", "--clear-groups"}, true},
      {"administrator group", {"--reuid=4003", "--regid=4003", "--clear-groups"}, true},
      {"listed only in a second line", {"--reuid=4004", "--regid=4004", "--clear-groups"}, false},
      {"gid of a three-field group", {"--reuid=4001", "--regid=4300", "--clear-groups"}, false},
      {"user missing from passwd", {"--reuid=4999", "--regid=4999", "--clear-groups"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(c.credentials), c.admitted ? kAdmitted : kForbidden) << c.name;
  }
  EXPECT_TRUE(log_.has("DEBUG vr_daemon::ipc_server::unix: IPC client uid 4001 refused"));
  EXPECT_TRUE(log_.has("DEBUG vr_daemon::ipc_server::unix: IPC client uid 4002 allowed"));

  // Joining the group takes effect at the next connection, without a restart.
  vr_test::write_file("/etc/group", "verrinvpn:x:4100:vrtwo,vrone\n");
  EXPECT_EQ(exchange({"--reuid=4001", "--regid=4001", "--clear-groups"}), kAdmitted);

  // An unreadable group file (not UTF-8) admits only root and the daemon's own user.
  vr_test::write_file("/etc/group", "verrinvpn:x:4100:vrtwo,vrone\n\xff\n");
  EXPECT_EQ(exchange({"--reuid=4002", "--regid=4100", "--clear-groups"}), kForbidden);
  EXPECT_EQ(exchange({}), kAdmitted);

  // So is one whose reading fails (a folder in its place): the refusal line, not a reset, and
  // no group for start-up's socket mode or the installer.
  fs::remove("/etc/group");
  fs::create_directory("/etc/group");
  EXPECT_EQ(exchange({"--reuid=4002", "--regid=4100", "--clear-groups"}), kForbidden);
  EXPECT_EQ(exchange({}), kAdmitted);
  EXPECT_EQ(group_id("verrinvpn"), std::nullopt);
  EXPECT_FALSE(authorized(4002, 4100, std::string("verrinvpn")));
}

TEST(PeerAuthorized, DaemonsOwnUserIsAdmittedWithoutAnyGroup) {
  EXPECT_TRUE(authorized(::geteuid(), 12345, std::nullopt));
  EXPECT_TRUE(authorized(0, 12345, std::string("verrinvpn")));
}

}  // namespace
}  // namespace vr_daemon::ipc_server::unix
