/*
 * Tests that secret_store::remove deletes only secrets.json from a state folder and passes over
 * every failure: a missing file, a missing folder, a path containing a NUL byte, and a non-empty
 * folder in the file's place.
 */
#include "secret_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace vr_daemon::secret_store {
namespace {

namespace fs = std::filesystem;

class StateDir : public ::testing::Test {
 protected:
  StateDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer; pattern.data()
    // gives one. Each test gets a fresh folder.
    std::string pattern = (fs::temp_directory_path() / "secret_store_XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~StateDir() override { fs::remove_all(dir_); }

  void touch(const std::string& name) { std::ofstream(dir_ / name) << "{}"; }

  fs::path dir_;
};

TEST_F(StateDir, RemovesOnlyTheSecretsFile) {
  touch("secrets.json");
  touch("settings.json");
  secret_store::remove(dir_);
  EXPECT_FALSE(fs::exists(dir_ / "secrets.json"));
  EXPECT_TRUE(fs::exists(dir_ / "settings.json"));
}

TEST_F(StateDir, IgnoresEveryFailure) {
  secret_store::remove(dir_);                                   // no such file
  secret_store::remove(dir_ / "missing" / "folder");            // no such folder
  secret_store::remove(fs::path(std::string("bad\0path", 8)));  // a path the system cannot take
  fs::create_directory(dir_ / "secrets.json");
  touch("secrets.json/inside");
  secret_store::remove(dir_);  // a folder that is not empty
  // The folder and its content survive, so remove neither deletes recursively nor lets the failure
  // escape the test.
  EXPECT_TRUE(fs::exists(dir_ / "secrets.json" / "inside"));
}

}  // namespace
}  // namespace vr_daemon::secret_store
