// The Linux factory's engine choice: forced userspace, and the kernel module check on the real
// paths and on made-up roots.
#include "linux/factory.hpp"
#include "linux/wg.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vr_tunnel::linux {
namespace {

namespace fs = std::filesystem;

TEST(LinuxFactory, ForcedUserspaceIsTheOnlyEntryAndWhatCreateMakes) {
  // With userspace forced, the expected list is the userspace entry alone, and `create` builds
  // that backend.
  const LinuxFactory factory(true);
  EXPECT_EQ(factory.available(), std::vector<std::string>{"wireguard-userspace"});
  auto backend = factory.create(Protocol::Wireguard);
  ASSERT_TRUE(backend);
  EXPECT_EQ((*backend)->name(), "wireguard-userspace");
  EXPECT_EQ((*backend)->protocol(), Protocol::Wireguard);
}

class ModuleCheck : public ::testing::Test {
 protected:
  ModuleCheck() {
    char dir[] = "/tmp/vr-module-XXXXXX";
    // `mkdtemp` rewrites the template in place, and `root_` copies the result before `dir` goes
    // out of scope.
    root_ = ::mkdtemp(dir);
  }
  ~ModuleCheck() override { fs::remove_all(root_); }
  void make(const std::string& relative) { fs::create_directories(root_ / relative); }
  void release(const std::string& text) {
    make("proc/sys/kernel");
    std::ofstream(root_ / "proc/sys/kernel/osrelease") << text;
  }
  fs::path root_;
};

TEST_F(ModuleCheck, LoadedModule) {
  make("sys/module/wireguard");
  EXPECT_TRUE(LinuxWireguard::kernel_available(root_));
}

TEST_F(ModuleCheck, ModuleFileOfTheRunningKernel) {
  // The release has a trailing newline, but the module folder is matched without it, so the
  // newline must be stripped before the path is built.
  release("6.1.0-27-amd64\n");
  EXPECT_FALSE(LinuxWireguard::kernel_available(root_));
  make("lib/modules/6.1.0-27-amd64/kernel/drivers/net/wireguard");
  EXPECT_TRUE(LinuxWireguard::kernel_available(root_));
}

TEST_F(ModuleCheck, UnreadableOsreleaseFillsThePatternWithNothing) {
  // No osrelease file exists under this root.
  EXPECT_FALSE(LinuxWireguard::kernel_available(root_));
  make("lib/modules/kernel/drivers/net/wireguard");  // "/lib/modules/" + "" + "/kernel/..."
  EXPECT_TRUE(LinuxWireguard::kernel_available(root_));
}

// The real paths, in a private mount namespace whose /sys/module is a tmpfs.
TEST(LinuxFactoryHost, AModuleFolderGivesTheKernelEntryUnlessForced) {
  // The descriptor of the original mount namespace is kept so the thread can return to it after
  // `unshare`.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const int home = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "cannot unshare the mount namespace";
  // Making every mount private keeps the tmpfs below from reaching the host's namespace.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount("tmpfs", "/sys/module", "tmpfs", 0, nullptr), 0);
  fs::create_directory("/sys/module/wireguard");
  // Every result is collected before `setns`. The checks come after it, so that a failing ASSERT
  // cannot return while the thread is still inside the private namespace.
  const bool after = LinuxWireguard::kernel_available();
  const auto kernel = LinuxFactory(false).available();
  const auto forced = LinuxFactory(true).available();
  auto backend = LinuxFactory(false).create(Protocol::Wireguard);
  ::setns(home, CLONE_NEWNS);
  ::close(home);
  EXPECT_TRUE(after);
  EXPECT_EQ(kernel, std::vector<std::string>{"wireguard-kernel"});
  EXPECT_EQ(forced, std::vector<std::string>{"wireguard-userspace"});
  ASSERT_TRUE(backend);
  EXPECT_EQ((*backend)->name(), "wireguard-kernel");
}

}  // namespace
}  // namespace vr_tunnel::linux
