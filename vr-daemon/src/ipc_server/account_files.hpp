// The user and group files (/etc/passwd, /etc/group) read as plain text, without the C library's
// lookups: the daemon must see a line added to /etc/group at the next connection, and must not
// depend on NSS modules loaded into a root process.
#pragma once

#include "text.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vr_daemon::ipc_server::accounts {

inline constexpr const char* kGroupFile = "/etc/group";
inline constexpr const char* kPasswdFile = "/etc/passwd";

// The whole file; none when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path);

// A file's text, read again only once the file has changed: another file in its place (device
// and inode), or another size, modification or status-change time. So a peer costs two stat
// calls, not two file reads, and a local user who connects in a loop cannot slow admission down
// to file reads. A timestamp moves in ticks coarser than the writes it stamps, so a text read
// less than a second after the file's last change is read again at the next call as well.
// Thread-safe.
class CachedText {
 public:
  explicit CachedText(std::filesystem::path path) : path_(std::move(path)) {}

  // The text as `read_text` gives it; null when the file is missing or unreadable.
  std::shared_ptr<const std::string> get();

 private:
  struct Stamp {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
  };
  static bool same(const Stamp& a, const Stamp& b);

  const std::filesystem::path path_;
  std::mutex mu_;
  std::optional<Stamp> stamp_;                // under mu_: the file as it was when read
  bool settled_ = false;                      // under mu_: read a second or more after its change
  std::shared_ptr<const std::string> text_;   // under mu_
};

// The files' texts as the daemon's admission sees them, each read again only when it changed.
std::shared_ptr<const std::string> group_text();
std::shared_ptr<const std::string> passwd_text();

// The files' lines, as every reader below splits them.
using vr_core::text::lines;

// Fields split at every ":", untrimmed; a line without ":" is one field.
std::vector<std::string_view> fields(std::string_view line);

// A numeric field: an optional "+" and one or more ASCII digits, fitting 32 bits unsigned.
std::optional<std::uint32_t> parse_id(std::string_view field);

// /etc/passwd: the first field of the first line with at least `min_fields` fields whose third
// field is the number `uid`.
std::optional<std::string> user_with_uid(std::string_view passwd, std::uint32_t uid,
                                         std::size_t min_fields);

// /etc/passwd: true when a line with at least three fields has `name` as its first field.
bool user_exists(std::string_view passwd, std::string_view name);

// /etc/group: the gid of the first line named `name` whose third field is a valid number.
std::optional<std::uint32_t> group_id_in(std::string_view group_text, std::string_view name);

// /etc/group: judges only the first line named `group`, which needs four fields; it admits a
// peer whose gid is the line's gid, or a user listed in its comma-separated member field
// (members trimmed of white space, the user name compared exactly).
bool group_admits(std::string_view group_text, std::string_view group, std::uint32_t gid,
                  const std::optional<std::string>& user);

}  // namespace vr_daemon::ipc_server::accounts
