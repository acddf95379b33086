#include "ipc_server/account_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vr_daemon::ipc_server::accounts {
namespace {

TEST(AccountFiles, NumericFields) {
  EXPECT_EQ(parse_id("0"), 0u);
  EXPECT_EQ(parse_id("+988"), 988u);
  EXPECT_EQ(parse_id("000988"), 988u);
  EXPECT_EQ(parse_id("4294967295"), 4294967295u);
  for (const auto* bad : {"", "+", "-1", " 1", "1 ", "4294967296", "99999999999999999999", "1a", "++1"}) {
    EXPECT_EQ(parse_id(bad), std::nullopt) << bad;
  }
}

TEST(AccountFiles, LinesAndFields) {
  EXPECT_EQ(lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(fields("a::b:"), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(fields("plain"), (std::vector<std::string_view>{"plain"}));
}

TEST(AccountFiles, GroupIdTakesTheFirstLineWithAValidGid) {
  const std::string text = "verrinvpn:x:bad:\nother:x:5:\nverrinvpn:x:988:alice\nverrinvpn:x:989:\n";
  EXPECT_EQ(group_id_in(text, "verrinvpn"), 988u);
  EXPECT_EQ(group_id_in(text, "missing"), std::nullopt);
  EXPECT_EQ(group_id_in("verrinvpn:x\n", "verrinvpn"), std::nullopt);
}

TEST(AccountFiles, GroupAdmitsByGidOrListedNameOfTheFirstLineOnly) {
  const std::string text =
      "verrinvpn:x:988:alice, bob ,\xe2\x80\x83" "carol\n"
      "verrinvpn:x:988:dave\n"
      "three:x:977\n"
      "badgid:x:nope:erin\n";
  struct Case {
    std::string group;
    std::uint32_t gid;
    std::optional<std::string> user;
    bool admitted;
  };
  const Case cases[] = {
      {"verrinvpn", 988, std::nullopt, true},     // the process gid alone
      {"verrinvpn", 1000, "alice", true},
      {"verrinvpn", 1000, "bob", true},           // blanks around a member are trimmed
      {"verrinvpn", 1000, "carol", true},         // so is Unicode white space
      {"verrinvpn", 1000, " bob", false},         // the user name itself is not trimmed
      {"verrinvpn", 1000, "dave", false},         // only the first line of a name counts
      {"verrinvpn", 1000, std::nullopt, false},
      {"three", 977, std::nullopt, false},        // three fields never admit
      {"badgid", 1000, "erin", true},
      {"missing", 988, "alice", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(group_admits(text, c.group, c.gid, c.user), c.admitted)
        << c.group << " " << c.gid << " " << c.user.value_or("(none)");
  }
}

TEST(AccountFiles, UserByUid) {
  const std::string passwd = "root:x:0:0::/root:/bin/sh\nthree:x:1000\nalice:x:1000:1000::/:/bin/sh\n";
  EXPECT_EQ(user_with_uid(passwd, 1000, 3), "three");
  EXPECT_EQ(user_with_uid(passwd, 1000, 4), "alice");
  EXPECT_EQ(user_with_uid(passwd, 7, 3), std::nullopt);
  EXPECT_TRUE(user_exists(passwd, "alice"));
  EXPECT_FALSE(user_exists(passwd, "x"));
}

// The cached text is the file's as it is now, whichever way it changed, and a file left alone
// for a second is not read again (the same text comes back, not a new copy).
TEST(AccountFiles, CachedTextIsReadAgainOnlyWhenTheFileChanged) {
  namespace fs = std::filesystem;
  char dir_template[] = "/tmp/vr-accounts-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_template);
  const fs::path file = dir / "group";
  const auto write = [](const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; };
  CachedText cached(file);
  EXPECT_EQ(cached.get(), nullptr);

  write(file, "verrinvpn:x:988:alice\n");
  const auto fresh = cached.get();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(*fresh, "verrinvpn:x:988:alice\n");
  // Just written: its time stamp cannot yet tell a same-size rewrite in the same tick.
  write(file, "verrinvpn:x:988:alfie\n");
  EXPECT_EQ(*cached.get(), "verrinvpn:x:988:alfie\n");

  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const auto settled = cached.get();
  EXPECT_EQ(cached.get(), settled);
  EXPECT_EQ(cached.get(), settled);

  write(file, "verrinvpn:x:988:bobby\n");  // the same size, in place
  EXPECT_EQ(*cached.get(), "verrinvpn:x:988:bobby\n");
  write(dir / "next", "verrinvpn:x:988:alice,carol\n");
  fs::rename(dir / "next", file);  // another file in its place
  EXPECT_EQ(*cached.get(), "verrinvpn:x:988:alice,carol\n");
  write(file, "verrinvpn:x:988:\xff\n");  // no longer readable as text
  EXPECT_EQ(cached.get(), nullptr);
  fs::remove(file);
  EXPECT_EQ(cached.get(), nullptr);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vr_daemon::ipc_server::accounts
