// Host DNS without systemd-resolved: /etc/resolv.conf is replaced whole, the host's own file is
// saved once and put back, a link comes back as the same link, and a kill at any moment leaves
// whole files and a backup of the original. Every test runs in the sandbox (its own /etc and
// /run, where no resolver paths exist, so the file mode is always chosen).
#include "async/clock.hpp"
#include "coro.hpp"
#include "dns_support.hpp"
#include "lasting_io_context.hpp"
#include "log_capture.hpp"
#include "sandbox.hpp"
#include "scoped_env.hpp"
#include "text.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <thread>

namespace vr_tunnel::linux::dns {
namespace {

using namespace vr_test::dns;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const fs::path kEtcResolv = "/etc/resolv.conf";
const fs::path kEtcTemporary = "/etc/resolv.conf.verrinvpnd.tmp";
constexpr std::chrono::seconds kSecond{1};
constexpr std::string_view kOriginal = "# the host's own\nnameserver 192.0.2.53\nsearch example.net\n";

class DnsFile : public ::testing::Test {
 protected:
  // In the sandbox: a host file of its own and a state folder that does not exist yet.
  bool enter(vr_test::SandboxOptions options = {}) {
    if (!vr_test::in_sandbox(options)) return false;
    state_ = vr_test::scratch() / "var" / "verrinvpn";
    env_.emplace("VR_STATE_DIR", state_.string());
    put_file(kEtcResolv, kOriginal, 0640);
    return true;
  }
  fs::path backup() const { return state_ / "resolv.conf.backup"; }
  fs::path newcomer() const { return state_ / "resolv.conf.newcomer"; }
  // The backup and the newcomer's file that stand.
  std::vector<std::string> saved_files() const {
    std::vector<std::string> names;
    for (const auto& p : {backup(), newcomer()})
      if (look(p).kind != Seen::Missing) names.push_back(p.filename().string());
    return names;
  }

  fs::path state_;
  std::optional<vr_test::ScopedEnv> env_;
};

TEST_F(DnsFile, SavesTheHostFileOnceAndPutsItBackUnderEveryUmask) {
  if (!enter()) return;
  for (const mode_t mask : {022, 000, 077}) {
    SCOPED_TRACE(mask);
    fs::remove_all(vr_test::scratch() / "var");
    put_file(kEtcResolv, kOriginal, 0640);
    const mode_t old_mask = ::umask(mask);
    std::optional<vr_test::LogCapture> log(std::in_place);

    ASSERT_TRUE(vr_test::run_coro(set("vrwg0", servers({"10.0.0.1", "2001:db8::53"}))));
    EXPECT_EQ(look(kEtcResolv), file(generated({"10.0.0.1", "2001:db8::53"}), 0644));
    EXPECT_EQ(kHeader.size(), 94u);
    ASSERT_TRUE(vr_test::run_coro(set("vrike0", servers({"10.0.0.9"}))));
    EXPECT_EQ(look(kEtcResolv), file(generated({"10.0.0.9"}), 0644));
    EXPECT_THAT(log->lines(), ElementsAre("INFO DNS for vrwg0 set in /etc/resolv.conf (2 servers)",
                                          "INFO DNS for vrike0 set in /etc/resolv.conf (1 servers)"));
    EXPECT_EQ(look(backup()), file(std::string(kOriginal), 0600));
    EXPECT_EQ(look(state_).kind, Seen::Other);
    EXPECT_EQ(fs::status(state_).permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(state_.parent_path()).permissions(), fs::perms(0755));
    EXPECT_EQ(look(kEtcTemporary).kind, Seen::Missing);
    EXPECT_EQ(std::distance(fs::directory_iterator(state_), {}), 1);

    log.emplace();
    vr_test::run_coro(restore_backup());
    EXPECT_EQ(look(kEtcResolv), file(std::string(kOriginal), 0644));
    EXPECT_EQ(look(backup()).kind, Seen::Missing);
    EXPECT_THAT(log->lines(), ElementsAre("INFO restored /etc/resolv.conf"));
    log.emplace();
    vr_test::run_coro(restore_backup());
    EXPECT_THAT(log->lines(), IsEmpty());
    ::umask(old_mask);
  }
}

TEST_F(DnsFile, ComesBackAsTheSameLink) {
  if (!enter()) return;
  fs::create_directories("/run/resolvconf");
  put_file("/run/resolvconf/resolv.conf", "nameserver 192.0.2.7\n");
  for (const char* target : {"../run/resolvconf/resolv.conf", "/run/nowhere/resolv.conf"}) {
    SCOPED_TRACE(target);
    fs::remove(kEtcResolv);
    fs::create_symlink(target, kEtcResolv);
    ASSERT_TRUE(vr_test::run_coro(set("vrwg0", servers({"10.0.0.1"}))));
    EXPECT_EQ(look(kEtcResolv), file(generated({"10.0.0.1"}), 0644));
    EXPECT_EQ(look(backup()), link_to(target));
    EXPECT_EQ(vr_test::read_file("/run/resolvconf/resolv.conf"), "nameserver 192.0.2.7\n");
    vr_test::run_coro(restore_backup());
    EXPECT_EQ(look(kEtcResolv), link_to(target));
    EXPECT_EQ(look(backup()).kind, Seen::Missing);
  }
}

TEST_F(DnsFile, MissingHostFileIsSavedEmptyAndRestoredEmpty) {
  if (!enter()) return;
  fs::remove(kEtcResolv);
  ASSERT_TRUE(vr_test::run_coro(set("vrwg0", servers({"10.0.0.1"}))));
  EXPECT_EQ(look(backup()), file("", 0600));
  vr_test::run_coro(restore_backup());
  EXPECT_EQ(look(kEtcResolv), file("", 0644));
  EXPECT_EQ(look(backup()).kind, Seen::Missing);
}

// A backup of plain content, as every earlier version wrote it, is the host's file: a later
// set keeps it and the restore writes it back.
TEST_F(DnsFile, AnExistingBackupIsNeverOverwritten) {
  if (!enter()) return;
  fs::create_directories(state_);
  put_file(backup(), "nameserver 198.51.100.1\n", 0600);
  ASSERT_TRUE(vr_test::run_coro(set("vrwg0", servers({"10.0.0.1"}))));
  EXPECT_EQ(look(backup()), file("nameserver 198.51.100.1\n", 0600));
  vr_test::run_coro(restore_backup());
  EXPECT_EQ(look(kEtcResolv), file("nameserver 198.51.100.1\n", 0644));
}

// A file bind-mounted over /etc/resolv.conf (as container runtimes do) cannot be renamed over.
TEST_F(DnsFile, MountPointIsRewrittenInPlace) {
  if (!enter()) return;
  const fs::path outside = vr_test::scratch() / "mounted-resolv.conf";
  put_file(outside, kOriginal);
  ASSERT_EQ(::mount(outside.c_str(), kEtcResolv.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_TRUE(vr_test::run_coro(set("vrwg0", servers({"10.0.0.1"}))));
  EXPECT_EQ(vr_test::read_file(outside), generated({"10.0.0.1"}));
  EXPECT_EQ(look(kEtcTemporary).kind, Seen::Missing);
  vr_test::run_coro(restore_backup());
  EXPECT_EQ(vr_test::read_file(outside), kOriginal);
  EXPECT_EQ(look(backup()).kind, Seen::Missing);
  ::umount(kEtcResolv.c_str());
}

TEST_F(DnsFile, BackupFollowsTheStateFolderVariable) {
  if (!enter()) return;
  const fs::path elsewhere = vr_test::scratch() / "elsewhere" / "state";
  vr_test::ScopedEnv moved("VR_STATE_DIR", elsewhere.string());
  EXPECT_EQ(backup_path(), elsewhere / "resolv.conf.backup");
  ASSERT_TRUE(vr_test::run_coro(set("vrwg0", servers({"10.0.0.1"}))));
  EXPECT_EQ(look(elsewhere / "resolv.conf.backup"), file(std::string(kOriginal), 0600));
  EXPECT_FALSE(fs::exists(state_));
}

TEST_F(DnsFile, NothingToRestoreAndNoServersTouchNothing) {
  if (!enter()) return;
  struct stat before {};
  ASSERT_EQ(::stat(kEtcResolv.c_str(), &before), 0);
  vr_test::LogCapture log;
  vr_test::run_coro(restore_backup());
  ASSERT_TRUE(vr_test::run_coro(set("vrwg0", {})));
  EXPECT_THAT(log.lines(), ElementsAre("WARN no DNS servers for vrwg0; leaving system DNS as is"));
  struct stat after {};
  ASSERT_EQ(::stat(kEtcResolv.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(look(kEtcResolv), file(std::string(kOriginal), 0640));
  EXPECT_FALSE(fs::exists(state_));
}

void remount(const fs::path& where, unsigned long flags) {
  ASSERT_EQ(::mount(nullptr, where.c_str(), nullptr, MS_REMOUNT | MS_BIND | flags, nullptr), 0)
      << where;
}

// /etc read-only from here on (as on an image's or a container's root), the mounts on it too;
// writable again when it goes.
class ReadOnlyEtc {
 public:
  ReadOnlyEtc() {
    EXPECT_EQ(::mount("/etc", "/etc", nullptr, MS_BIND, nullptr), 0);
    remount("/etc", MS_RDONLY);
  }
  ~ReadOnlyEtc() { EXPECT_EQ(::umount2("/etc", MNT_DETACH), 0); }
};

// The failed set-up changed nothing, so its backup goes at once: kept, it would later put this
// copy back over whatever the administrator wrote meanwhile.
TEST_F(DnsFile, ReadOnlyEtcFailsCleanlyAndTheRestoreWaitsForIt) {
  if (!enter()) return;
  std::optional<ReadOnlyEtc> read_only(std::in_place);
  for (int attempt = 0; attempt < 2; ++attempt) {
    vr_test::LogCapture log;
    const auto failed = vr_test::run_coro(set("vrwg0", servers({"10.0.0.1"})));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), "writing resolv.conf: open /etc/resolv.conf: Read-only file system");
    EXPECT_EQ(look(kEtcResolv), file(std::string(kOriginal), 0640));
    EXPECT_EQ(look(backup()), Seen{}) << "a backup of a file that was never changed";
    EXPECT_TRUE(vr_test::run_coro(restore_backup()));
    EXPECT_THAT(log.lines(), IsEmpty());
  }

  // As if a tunnel had been up before /etc became read-only.
  read_only.reset();
  put_file(kEtcResolv, generated({"10.0.0.1"}));
  put_file(backup(), "nameserver 198.51.100.1\n", 0600);
  read_only.emplace();
  for (int attempt = 0; attempt < 2; ++attempt) {
    vr_test::LogCapture log;
    EXPECT_FALSE(vr_test::run_coro(restore_backup()));
    EXPECT_THAT(log.lines(), ElementsAre("WARN cannot restore /etc/resolv.conf: open /etc/resolv.conf: "
                                         "Read-only file system"));
    EXPECT_EQ(look(backup()), file("nameserver 198.51.100.1\n", 0600));
    EXPECT_TRUE(restore_owed());
  }
  read_only.reset();
  vr_test::LogCapture log;
  EXPECT_TRUE(vr_test::run_coro(restore_backup()));
  EXPECT_THAT(log.lines(), ElementsAre("INFO restored /etc/resolv.conf"));
  EXPECT_EQ(look(kEtcResolv), file("nameserver 198.51.100.1\n", 0644));
  EXPECT_FALSE(restore_owed());
}

// A restore owed since it failed (a read-only /etc) puts the backup back only over the file the
// tunnel wrote (edited or not), or where nothing stands; what another program wrote meanwhile, a
// file or a link, even one to nothing, is kept and the backup goes.
TEST_F(DnsFile, AnOwedRestoreKeepsWhatAnotherProgramWroteMeanwhile) {
  if (!enter()) return;
  const std::string kept_warn =
      "WARN /etc/resolv.conf was written by another program since the tunnel's DNS; keeping it, not the backup";
  const struct {
    const char* name;
    std::function<void()> meanwhile;
    Seen after;
    const std::string log;
  } rows[] = {
      {"still the tunnel's", [] {}, file(std::string(kOriginal), 0644), "INFO restored /etc/resolv.conf"},
      {"removed", [] { fs::remove(kEtcResolv); }, file(std::string(kOriginal), 0644), "INFO restored /etc/resolv.conf"},
      {"a newer file", [] { put_file(kEtcResolv, "nameserver 192.168.1.1\n", 0644); },
       file("nameserver 192.168.1.1\n", 0644), kept_warn},
      // The tunnel's own text, edited, is still the tunnel's: the lines added are only named.
      {"the tunnel's file edited", [] { put_file(kEtcResolv, generated({"10.0.0.1"}) + "options edns0\n", 0644); },
       file(std::string(kOriginal), 0644),
       "WARN /etc/resolv.conf, the tunnel's, was edited by another program; restoring the backup without the "
       "lines added: options edns0\nINFO restored /etc/resolv.conf"},
      {"a link", [] {
         fs::remove(kEtcResolv);
         fs::create_symlink("/run/resolvconf/resolv.conf", kEtcResolv);
       },
       link_to("/run/resolvconf/resolv.conf"), kept_warn},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(state_);
    put_file(kEtcResolv, kOriginal, 0644);
    ASSERT_TRUE(vr_test::run_coro(set("vrwg0", servers({"10.0.0.1"}))));
    {
      ReadOnlyEtc read_only;
      vr_test::LogCapture log;
      EXPECT_FALSE(vr_test::run_coro(restore_backup()));
      EXPECT_TRUE(restore_owed());
    }
    row.meanwhile();
    vr_test::LogCapture log;
    EXPECT_TRUE(vr_test::run_coro(restore_backup()));
    EXPECT_EQ(vr_core::text::join(log.lines(), "\n"), row.log);
    EXPECT_EQ(look(kEtcResolv), row.after);
    EXPECT_FALSE(restore_owed());
    EXPECT_THAT(saved_files(), IsEmpty());
  }
}

// While connected, a file another program puts in place of the tunnel's (a DHCP client's
// renewal) is replaced by the tunnel's again and is kept beside the backup, to be put back by the
// restore; the backup, the host's original, is never overwritten. Lines added to the tunnel's
// file and a file removed are only undone. Nothing happens while the tunnel's file stands, nor
// without a backup (the tunnel's DNS is not in the file).
TEST_F(DnsFile, KeepWritesTheTunnelsFileAgainAndRestoresTheNewcomer) {
  if (!enter()) return;
  const std::string renewal = "# from the DHCP client\nnameserver 192.168.1.1\n";
  const std::string replaced =
      "WARN /etc/resolv.conf was replaced by another program; writing the DNS of vrwg0 again (the new file is "
      "restored on disconnect)";
  const struct {
    const char* name;
    std::function<void()> meanwhile;
    std::vector<std::string> log;
    std::optional<Seen> newcomer;
    Seen restored;
  } rows[] = {
      {"a renewal's file", [&] { put_file(kEtcResolv, renewal, 0644); }, {replaced}, file(renewal, 0600),
       file(renewal, 0644)},
      {"a link to a manager's file", [] {
         fs::remove(kEtcResolv);
         fs::create_symlink("/run/resolvconf/resolv.conf", kEtcResolv);
       },
       {replaced}, link_to("/run/resolvconf/resolv.conf"), link_to("/run/resolvconf/resolv.conf")},
      {"a line added", [] { std::ofstream(kEtcResolv, std::ios::app) << "search corp.example\n"; },
       {"WARN /etc/resolv.conf was edited by another program; writing the DNS of vrwg0 again without the lines "
        "added: search corp.example"},
       std::nullopt, file(std::string(kOriginal), 0644)},
      {"removed", [] { fs::remove(kEtcResolv); },
       {"WARN /etc/resolv.conf was removed by another program; writing the DNS of vrwg0 again"}, std::nullopt,
       file(std::string(kOriginal), 0644)},
      {"left alone", [] {}, {}, std::nullopt, file(std::string(kOriginal), 0644)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(state_);
    put_file(kEtcResolv, kOriginal, 0644);
    ASSERT_TRUE(vr_test::run_coro(set("vrwg0", servers({"10.0.0.1"}))));
    row.meanwhile();
    {
      vr_test::LogCapture log;
      vr_test::run_coro(keep("vrwg0", servers({"10.0.0.1"})));
      vr_test::run_coro(keep("vrwg0", servers({"10.0.0.1"})));  // the second finds its own file
      EXPECT_THAT(log.lines(), ElementsAreArray(row.log));
    }
    EXPECT_EQ(look(kEtcResolv), file(generated({"10.0.0.1"}), 0644));
    EXPECT_EQ(look(backup()), file(std::string(kOriginal), 0600));
    EXPECT_EQ(look(newcomer()), row.newcomer.value_or(Seen{}));
    EXPECT_FALSE(vr_test::run_coro(elsewhere())) << "one taking is no fight";
    vr_test::run_coro(restore_backup());
    EXPECT_EQ(look(kEtcResolv), row.restored);
    EXPECT_FALSE(restore_owed());
    EXPECT_THAT(saved_files(), IsEmpty());
  }

  put_file(kEtcResolv, renewal, 0644);
  vr_test::LogCapture log;
  vr_test::run_coro(keep("vrwg0", servers({"10.0.0.1"})));
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_EQ(look(kEtcResolv), file(renewal, 0644));
  EXPECT_FALSE(restore_owed());
}

// A newcomer's file that an earlier tunnel left beside no backup says nothing of the host now:
// the next set-up's backup is what its restore puts back.
TEST_F(DnsFile, ANewcomersFileWithoutABackupIsNotRestored) {
  if (!enter()) return;
  fs::create_directories(state_);
  put_file(newcomer(), "nameserver 198.51.100.7\n", 0600);
  ASSERT_TRUE(vr_test::run_coro(set("vrwg0", servers({"10.0.0.1"}))));
  EXPECT_EQ(look(newcomer()), Seen{});
  EXPECT_TRUE(vr_test::run_coro(restore_backup()));
  EXPECT_EQ(look(kEtcResolv), file(std::string(kOriginal), 0644));
  EXPECT_THAT(saved_files(), IsEmpty());
}

// Another program's file put in place as managers do, by a rename: never seen half-written.
void replace_file(const std::string& text) {
  put_file("/etc/.resolv.conf.other", text, 0644);
  fs::rename("/etc/.resolv.conf.other", kEtcResolv);
}

// The daemon's runtime, for the hold: a loop on a thread of its own, until the test ends.
class HoldLoop {
 public:
  explicit HoldLoop(std::shared_ptr<const vr_core::async::Clock> clock = vr_core::async::real_clock())
      : io_(vr_test::lasting_io_context(1)), work_(boost::asio::make_work_guard(io_)) {
    hold_on(io_.get_executor(), std::move(clock));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HoldLoop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context& io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The tunnel's file is back as soon as another program changed it, however it did: a manager's
// rename, a write in place, an appended line, a removal, a link. The restore puts back the last
// newcomer's file.
TEST_F(DnsFile, TheHoldPutsTheTunnelsFileBackAtOnce) {
  if (!enter()) return;
  const std::string renewal = "# from the DHCP client\nnameserver 192.168.1.1\n";
  const struct {
    const char* name;
    std::function<void()> change;
    Seen restored;
  } rows[] = {
      {"renamed into place", [&] { replace_file(renewal); }, file(renewal, 0644)},
      {"written in place", [&] { std::ofstream(kEtcResolv, std::ios::trunc) << renewal; }, file(renewal, 0644)},
      {"a line added", [] { std::ofstream(kEtcResolv, std::ios::app) << "search corp.example\n"; },
       file(std::string(kOriginal), 0644)},
      {"removed", [] { fs::remove(kEtcResolv); }, file(std::string(kOriginal), 0644)},
      {"a link", [] {
         fs::create_symlink("/run/resolvconf/resolv.conf", "/etc/.resolv.conf.link");
         fs::rename("/etc/.resolv.conf.link", kEtcResolv);
       },
       link_to("/run/resolvconf/resolv.conf")},
  };
  HoldLoop loop;
  const Seen tunnels = file(generated({"10.0.0.1"}), 0644);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(state_);
    put_file(kEtcResolv, kOriginal, 0644);
    ASSERT_TRUE(vr_test::run_coro(set("vrwg0", servers({"10.0.0.1"}))));
    row.change();
    EXPECT_TRUE(vr_test::eventually([&] { return look(kEtcResolv) == tunnels; }, std::chrono::seconds(2)))
        << look(kEtcResolv);
    EXPECT_EQ(look(backup()), file(std::string(kOriginal), 0600));
    EXPECT_FALSE(vr_test::run_coro(elsewhere()));
    EXPECT_TRUE(vr_test::run_coro(restore_backup()));
    EXPECT_EQ(look(kEtcResolv), row.restored);
    EXPECT_THAT(saved_files(), IsEmpty());
  }
}

// A program that takes the file back each second (a network manager) is another DNS
// configuration: from its third taking within 10 s `elsewhere` says so, and keeps saying so until
// the file has stayed the tunnel's for 10 s. Every taking is answered at once meanwhile, and the
// restore puts back the program's last file.
TEST_F(DnsFile, AProgramThatKeepsTakingTheFileIsAnotherConfiguration) {
  if (!enter()) return;
  auto clock = std::make_shared<vr_core::async::ManualClock>();
  HoldLoop loop(clock);
  const Seen tunnels = file(generated({"10.0.0.1"}), 0644);
  ASSERT_TRUE(vr_test::run_coro(set("vrwg0", servers({"10.0.0.1"}))));
  vr_test::LogCapture log(vr_core::log::Level::Info);
  std::string last;
  for (int taking = 1; taking <= 5; ++taking) {
    SCOPED_TRACE(taking);
    clock->advance(std::chrono::seconds(1));
    last = fmt::format("# the manager's, {}\nnameserver 192.168.1.1\n", taking);
    replace_file(last);
    ASSERT_TRUE(vr_test::eventually([&] { return look(kEtcResolv) == tunnels; }, std::chrono::seconds(2)));
    EXPECT_EQ(look(newcomer()), file(last, 0600));
    EXPECT_EQ(vr_test::run_coro(elsewhere()), taking >= 3);
  }
  const std::string replaced =
      "WARN /etc/resolv.conf was replaced by another program; writing the DNS of vrwg0 again (the new file is "
      "restored on disconnect)";
  EXPECT_THAT(log.lines(), ElementsAre(replaced, replaced, replaced,
                                       "WARN another program took /etc/resolv.conf 3 times within 10 s: its DNS "
                                       "comes before the tunnel's; the tunnel's file goes back at most once a second "
                                       "until it stays"));
  clock->advance(std::chrono::seconds(9));
  EXPECT_TRUE(vr_test::run_coro(elsewhere()));
  clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(vr_test::run_coro(elsewhere()));
  EXPECT_EQ(log.lines().back(), "INFO /etc/resolv.conf has stayed the tunnel's for 10 s");
  EXPECT_EQ(look(backup()), file(std::string(kOriginal), 0600));
  EXPECT_TRUE(vr_test::run_coro(restore_backup()));
  EXPECT_EQ(look(kEtcResolv), file(last, 0644));
  EXPECT_THAT(saved_files(), IsEmpty());
}

// A program that puts its own file back as soon as the tunnel's appears gets the tunnel's at most
// once a second once the fight is seen, so that the two do not spin.
TEST_F(DnsFile, AProgramThatFightsForTheFileDoesNotMakeTheHoldSpin) {
  if (!enter()) return;
  HoldLoop loop;
  ASSERT_TRUE(vr_test::run_coro(set("vrwg0", servers({"10.0.0.1"}))));
  const std::string own = "# the fighter's\nnameserver 192.168.1.1\n";
  const auto fight = std::chrono::seconds(3);
  int taken = 0;
  for (const auto end = std::chrono::steady_clock::now() + fight; std::chrono::steady_clock::now() < end;) {
    if (vr_test::read_file(kEtcResolv) != own) {
      replace_file(own);
      ++taken;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(taken, 3);
  // The set-up's file, three takings before the fight is seen, then one a second, and a margin.
  EXPECT_LE(taken, 1 + 3 + fight / kSecond + 2) << "the hold wrote its file back more than once a second";
  EXPECT_TRUE(vr_test::run_coro(elsewhere()));
  EXPECT_TRUE(vr_test::run_coro(restore_backup()));
  EXPECT_EQ(look(kEtcResolv), file(own, 0644));
  EXPECT_THAT(saved_files(), IsEmpty());
}

// Every descriptor of the process in use, given back when this goes: the soft limit is lowered
// first, so that filling the table takes a few hundred, not the hard limit's million.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &before_), 0);
    rlimit lowered = before_;
    lowered.rlim_cur = std::min<rlim_t>(before_.rlim_cur, 512);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) taken_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
  }
  ~NoDescriptorsLeft() {
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before_);
  }

 private:
  rlimit before_{};
  std::vector<int> taken_;
};

// A backup that cannot be read now is no missing backup: the restore is owed, said at WARN, and
// the next try does it. A folder in its place (EISDIR) comes first, then no descriptor left
// (EMFILE, as under a connect flood): the sanitizers' first look at a type needs a descriptor.
TEST_F(DnsFile, ABackupThatCannotBeReadIsKeptForTheNextTry) {
  if (!enter()) return;
  ASSERT_TRUE(vr_test::run_coro(set("vrwg0", servers({"10.0.0.1"}))));
  const auto aside = state_ / "aside";
  fs::rename(backup(), aside);
  fs::create_directory(backup());
  {
    vr_test::LogCapture log;
    EXPECT_FALSE(vr_test::run_coro(restore_backup()));
    EXPECT_THAT(log.lines(), ElementsAre("WARN cannot restore /etc/resolv.conf: read " + backup().string() +
                                         ": Is a directory"));
    EXPECT_TRUE(restore_owed());
  }
  fs::remove(backup());
  fs::rename(aside, backup());
  {
    vr_test::LogCapture log;
    // The event loop's own descriptors come before the table is full.
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, restore_backup(), boost::asio::use_future);
    {
      NoDescriptorsLeft full;
      io.run();
      vr_test::wait_for_blocking_calls();
    }
    EXPECT_FALSE(done.get());
    EXPECT_THAT(log.lines(), ElementsAre("WARN cannot restore /etc/resolv.conf: read " + backup().string() +
                                         ": Too many open files"));
  }
  EXPECT_EQ(look(kEtcResolv), file(generated({"10.0.0.1"}), 0644));
  EXPECT_EQ(look(backup()), file(std::string(kOriginal), 0600));
  EXPECT_TRUE(restore_owed());
  EXPECT_TRUE(vr_test::run_coro(restore_backup()));
  EXPECT_EQ(look(kEtcResolv), file(std::string(kOriginal), 0644));
  EXPECT_FALSE(restore_owed());
}

// A read-only /etc whose resolv.conf can still be written: a file bind-mounted over it, or a
// link into a tmpfs. The generated text is written in place (through the link), the backup
// holds the bytes, and the restore writes them back the same way; what stands in /etc, a link
// as a link, never changes.
TEST_F(DnsFile, ReadOnlyEtcWithAWritableFileIsWrittenInPlace) {
  if (!enter()) return;
  const fs::path mounted = vr_test::scratch() / "mounted-resolv.conf";
  const fs::path behind = "/run/resolvconf/resolv.conf";
  struct Case {
    std::string name;
    std::optional<std::string> link;  // none: a bind-mounted file
    bool link_backup_left = false;    // an earlier backup records the link that stands
  };
  const std::vector<Case> cases{
      {"bind-mounted file", std::nullopt},
      {"absolute link", behind.string()},
      {"relative link", "../run/resolvconf/resolv.conf"},
      {"link recorded by an earlier backup", behind.string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_);
    fs::create_directories(behind.parent_path());
    put_file(c.link ? behind : mounted, kOriginal, 0644);
    fs::remove(kEtcResolv);
    if (c.link) {
      fs::create_symlink(*c.link, kEtcResolv);
    } else {
      put_file(kEtcResolv, "under the mount\n");
    }
    if (c.link_backup_left) {
      fs::create_directories(state_);
      fs::create_symlink(*c.link, backup());
    }
    const fs::path written = c.link ? behind : mounted;
    const Seen standing = c.link ? link_to(*c.link) : file(std::string(kOriginal), 0644);
    ReadOnlyEtc read_only;
    if (!c.link) {
      ASSERT_EQ(::mount(mounted.c_str(), kEtcResolv.c_str(), nullptr, MS_BIND, nullptr), 0);
    }
    std::optional<vr_test::LogCapture> log(std::in_place);

    const auto done = vr_test::run_coro(set("vrwg0", servers({"10.0.0.1", "2001:db8::53"})));
    ASSERT_TRUE(done) << done.error().chain();
    EXPECT_EQ(vr_test::read_file(written), generated({"10.0.0.1", "2001:db8::53"}));
    EXPECT_EQ(look(kEtcResolv).kind, standing.kind);
    if (c.link) {
      EXPECT_EQ(look(kEtcResolv), standing);
    }
    EXPECT_EQ(look(backup()), file(std::string(kOriginal), 0600));
    ASSERT_TRUE(vr_test::run_coro(set("vrwg0", servers({"10.0.0.9"}))));
    EXPECT_EQ(vr_test::read_file(written), generated({"10.0.0.9"}));
    EXPECT_EQ(look(backup()), file(std::string(kOriginal), 0600));
    EXPECT_THAT(log->lines(), ElementsAre("INFO DNS for vrwg0 set in /etc/resolv.conf (2 servers)",
                                          "INFO DNS for vrwg0 set in /etc/resolv.conf (1 servers)"));

    log.emplace();
    vr_test::run_coro(restore_backup());
    EXPECT_THAT(log->lines(), ElementsAre("INFO restored /etc/resolv.conf"));
    EXPECT_EQ(look(kEtcResolv), standing);
    EXPECT_EQ(look(written), file(std::string(kOriginal), 0644));
    EXPECT_EQ(look(backup()).kind, Seen::Missing);
  }
}

// A backup that records the link standing at /etc/resolv.conf (a set that failed before it
// replaced the link) has nothing to put back: the restore only deletes it, also where /etc
// could take no change.
TEST_F(DnsFile, ALinkBackupEqualToTheStandingLinkIsOnlyDeleted) {
  if (!enter()) return;
  const fs::path behind = "/run/resolvconf/resolv.conf";
  fs::create_directories(behind.parent_path());
  put_file(behind, "nameserver 192.0.2.7\n");
  for (const bool read_only_etc : {false, true}) {
    SCOPED_TRACE(read_only_etc ? "read-only /etc" : "writable /etc");
    fs::remove(kEtcResolv);
    fs::create_symlink("../run/resolvconf/resolv.conf", kEtcResolv);
    fs::create_directories(state_);
    fs::create_symlink("../run/resolvconf/resolv.conf", backup());
    struct stat before {};
    ASSERT_EQ(::lstat(kEtcResolv.c_str(), &before), 0);
    std::optional<ReadOnlyEtc> read_only;
    if (read_only_etc) read_only.emplace();
    vr_test::LogCapture log;
    vr_test::run_coro(restore_backup());
    EXPECT_THAT(log.lines(), ElementsAre("INFO restored /etc/resolv.conf"));
    EXPECT_EQ(look(backup()).kind, Seen::Missing);
    struct stat after {};
    ASSERT_EQ(::lstat(kEtcResolv.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the link was not replaced";
    EXPECT_EQ(vr_test::read_file(behind), "nameserver 192.0.2.7\n");
  }
}

TEST_F(DnsFile, UnwritableStateFolderLeavesEtcAlone) {
  if (!enter()) return;
  fs::create_directories(state_);
  ASSERT_EQ(::mount(state_.c_str(), state_.c_str(), nullptr, MS_BIND, nullptr), 0);
  remount(state_, MS_RDONLY);
  const auto failed = vr_test::run_coro(set("vrwg0", servers({"10.0.0.1"})));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "backing up resolv.conf");
  EXPECT_EQ(look(kEtcResolv), file(std::string(kOriginal), 0640));
  ::umount(state_.c_str());
}

// A process that keeps setting and restoring is killed at random moments; whatever moment it
// was, /etc/resolv.conf is whole (the host's or a generated one), a backup exists whenever the
// host's is not in place, and a backup always holds the host's.
TEST_F(DnsFile, KilledAtAnyMomentLeavesWholeFilesAndTheOriginal) {
  if (!enter({.pids = true})) return;
  const std::vector<Seen> originals = {file(std::string(kOriginal), 0644),
                                       link_to("../run/resolvconf/resolv.conf")};
  const Seen generated_a = file(generated({"10.0.0.1"}), 0644);
  const Seen generated_b = file(generated({"10.0.0.2", "2001:db8::2"}), 0644);
  std::mt19937 random(20261216);
  for (const Seen& original : originals) {
    SCOPED_TRACE(original);
    fs::remove(kEtcResolv);
    if (original.kind == Seen::Link) {
      fs::create_symlink(original.data, kEtcResolv);
    } else {
      put_file(kEtcResolv, original.data, 0644);
    }
    const Seen saved = original.kind == Seen::Link ? original : file(original.data, 0600);
    for (int round = 0; round < 40; ++round) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        for (bool a = true;; a = !a) {
          vr_test::run_coro(restore_backup());
          const Servers next = a ? servers({"10.0.0.1"}) : servers({"10.0.0.2", "2001:db8::2"});
          (void)vr_test::run_coro(set("vrwg0", next));
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
      ::kill(child, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const Seen etc = look(kEtcResolv);
      const Seen kept = look(backup());
      ASSERT_TRUE(etc == original || etc == generated_a || etc == generated_b) << etc;
      if (kept.kind != Seen::Missing) {
        ASSERT_EQ(kept, saved) << "round " << round;
      }
      if (etc != original) {
        ASSERT_NE(kept.kind, Seen::Missing) << "round " << round;
      }
    }
    // The next start's clean-up. In a child too: this process must not start the blocking pool
    // before its next fork, or the forked copies would inherit a pool without threads.
    const pid_t restorer = ::fork();
    ASSERT_GE(restorer, 0);
    if (restorer == 0) {
      vr_test::run_coro(restore_backup());
      std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(restorer, &status, 0), restorer);
    EXPECT_EQ(look(kEtcResolv), original);
    EXPECT_EQ(look(backup()).kind, Seen::Missing);
  }
}

}  // namespace
}  // namespace vr_tunnel::linux::dns
