// A folder on a full file system, for tests of what a failed save leaves behind. Only inside the
// sandbox (sandbox.hpp): the tmpfs it mounts must not reach the host.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace vr_test {

// The file that takes up the space; every other file in the folder is the test's.
inline constexpr const char* kFiller = "filler";

// `folder` (made when missing) becomes a tmpfs of one page that `kFiller` takes up whole, so a
// file can still be created there but not one byte written to it: "No space left on device".
inline void fill_up(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4k,mode=0700") != 0) {
    ADD_FAILURE() << "tmpfs on " << folder << ": " << std::strerror(errno);
    return;
  }
  const int fd = ::open((folder / kFiller).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string page(4096, 'x');
  while (::write(fd, page.data(), page.size()) > 0) {
  }
  const int err = errno;
  ::close(fd);
  EXPECT_EQ(err, ENOSPC) << std::strerror(err);
}

// The names in `folder` other than the filler, sorted.
inline std::vector<std::string> names_beside_filler(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const auto name = entry.path().filename().string();
    if (name != kFiller) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vr_test
