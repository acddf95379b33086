// Tests that change system files (/etc, /usr, the user and group files) run in a private mount
// namespace: the test binary runs the one test again under `unshare --mount`, and the copy inside
// lays writable layers over the folders it changes. Nothing reaches the host.
//
//   TEST(Suite, Name) {
//     if (!vr_test::in_private_mounts()) return;   // the parent: the child's result is checked
//     vr_test::overlay("/etc");                      // the child: changes stay in the namespace
//     ...
//   }
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <string>

#include "child_process.hpp"

namespace vr_test {

inline constexpr const char* kChildMarker = "VR_TEST_PRIVATE_MOUNTS";
inline constexpr const char* kScratchVar = "VR_TEST_SCRATCH";

// Marks the current test skipped; the caller returns.
inline void skip(const std::string& why) { GTEST_SKIP() << why; }

inline std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// True in the copy that runs inside the namespace. In the parent: skips when the machine cannot
// make one, otherwise runs the copy, reports its failures and returns false.
inline bool in_private_mounts() {
  const std::string name = current_test_name();
  if (const char* marker = std::getenv(kChildMarker); marker && name == marker) return true;
  if (::geteuid() != 0) {
    skip("needs root for a private mount namespace");
    return false;
  }
  if (!std::filesystem::exists("/usr/bin/unshare")) {
    skip("unshare (util-linux) is missing");
    return false;
  }
  char scratch_template[] = "/tmp/vr-ns-XXXXXX";
  const std::string scratch = ::mkdtemp(scratch_template);
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto finished = run_program(
      {"unshare", "--mount", "--propagation", "private", self, "--gtest_filter=" + name},
      {{kChildMarker, name}, {kScratchVar, scratch}});
  std::filesystem::remove_all(scratch);
  if (finished.out.find("[  SKIPPED ]") != std::string::npos &&
      finished.out.find("[  PASSED  ] 0 tests") == std::string::npos) {
    skip("skipped inside the namespace:\n" + finished.out);
    return false;
  }
  EXPECT_EQ(finished.exit_code, 0) << finished.out << finished.err;
  return false;
}

// Inside the namespace: an empty tmpfs of the child's own, for layers and fixtures.
inline std::filesystem::path scratch() {
  static const std::filesystem::path dir = [] {
    const std::filesystem::path path = std::getenv(kScratchVar);
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      ADD_FAILURE() << "tmpfs on " << path << ": " << std::strerror(errno);
    }
    return path;
  }();
  return dir;
}

// Inside the namespace: `folder` becomes writable, its changes kept in the scratch tmpfs.
inline void overlay(const std::filesystem::path& folder) {
  static int layers = 0;
  const auto base = scratch() / ("layer" + std::to_string(++layers));
  std::filesystem::create_directories(base / "upper");
  std::filesystem::create_directories(base / "work");
  const std::string options = "lowerdir=" + folder.string() + ",upperdir=" + (base / "upper").string() +
                              ",workdir=" + (base / "work").string();
  if (::mount("overlay", folder.c_str(), "overlay", 0, options.c_str()) != 0) {
    ADD_FAILURE() << "overlay on " << folder << ": " << std::strerror(errno);
  }
}

}  // namespace vr_test
