/*
 * Reads /etc/passwd and /etc/group as raw text and answers lookups by splitting it into lines and
 * colon-separated fields. read_text loads a whole file with plain reads and rejects text that is
 * not UTF-8. CachedText puts a stat stamp and a mutex in front of it, and one function-local cache
 * per file gives every caller the same shared text. The views that fields returns point into that
 * text, so the caller must keep the shared_ptr alive while it uses them.
 */
#include "ipc_server/account_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <limits>

#include "ipc_server/utf8.hpp"
#include "text.hpp"
#include "unique_fd.hpp"

namespace vr_daemon::ipc_server::accounts {
namespace {

// Empty parts are kept: "a::b" gives "a", "", "b", a trailing separator gives a last empty part,
// and an empty text gives one empty part, so parts[0] always exists.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

// Plain reads, not a stream: libstdc++'s file buffer throws on a read error (a folder in the
// file's place, EIO), and an unreadable file must only mean "refuse".
std::optional<std::string> read_text(const std::filesystem::path& path) {
  const vr_core::UniqueFd fd(vr_core::retry_interrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = vr_core::retry_interrupted([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    // A read error drops what was already read, so only a whole file is ever returned.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // The check runs on the joined text, so a multibyte sequence split across two 8192-byte reads is
  // judged whole.
  if (!utf8::valid(text)) return std::nullopt;
  return text;
}

// All five must match; a file replaced with the same size and times still differs in inode or
// device.
bool CachedText::same(const Stamp& a, const Stamp& b) {
  const auto same_time = [](const timespec& x, const timespec& y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
  };
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

std::shared_ptr<const std::string> CachedText::get() {
  // Taken before the lock and the stat, so any change the stat can see is stamped no later than
  // `now`.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct stat st {};
  const std::lock_guard lock(mu_);
  // The stamp is forgotten as well, so the next successful stat always reads the file.
  if (::stat(path_.c_str(), &st) != 0) {
    stamp_.reset();
    text_.reset();
    return nullptr;
  }
  const Stamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  if (stamp_ && settled_ && same(*stamp_, stamp)) return text_;
  auto text = read_text(path_);
  // An unreadable file caches null under its stamp; once settled, null is returned until the file
  // changes.
  text_ = text ? std::make_shared<const std::string>(std::move(*text)) : nullptr;
  stamp_ = stamp;
  // `now` was taken before the stat: a change stamped in the tick of this read is at least as new.
  const auto a_second_before_now = [&now](const timespec& t) {
    // For example, now 100.2 s and a time of 99.5 s give 1e9 - 3e8 = 700,000,000 ns, not over a
    // second, so the file is not settled and the next call reads it again.
    const long long since_ns = (static_cast<long long>(now.tv_sec) - t.tv_sec) * 1'000'000'000LL + (now.tv_nsec - t.tv_nsec);
    return since_ns > 1'000'000'000LL;
  };
  settled_ = a_second_before_now(stamp.modified) && a_second_before_now(stamp.changed);
  return text_;
}

std::shared_ptr<const std::string> group_text() {
  // Built once, on the first call; the language makes that initialisation thread-safe, and every
  // caller then shares this one cache.
  static CachedText group(kGroupFile);
  return group.get();
}

std::shared_ptr<const std::string> passwd_text() {
  static CachedText passwd(kPasswdFile);
  return passwd.get();
}

std::vector<std::string_view> fields(std::string_view line) { return split(line, ':'); }

std::optional<std::uint32_t> parse_id(std::string_view field) {
  // "+42" gives 42; "+", "" and "-1" give none.
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The check after each digit keeps the value below 2^32 * 10, so the 64-bit sum cannot wrap;
    // "4294967296" gives none.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> user_with_uid(std::string_view passwd, std::uint32_t uid,
                                         std::size_t min_fields) {
  for (const auto line : lines(passwd)) {
    const auto parts = fields(line);
    // A third field that is not a number parses to none and so never equals `uid`.
    if (parts.size() < min_fields || parts.size() < 3) continue;
    if (parse_id(parts[2]) == uid) return std::string(parts[0]);
  }
  return std::nullopt;
}

bool user_exists(std::string_view passwd, std::string_view name) {
  for (const auto line : lines(passwd)) {
    const auto parts = fields(line);
    if (parts.size() >= 3 && parts[0] == name) return true;
  }
  return false;
}

std::optional<std::uint32_t> group_id_in(std::string_view group_text, std::string_view name) {
  for (const auto line : lines(group_text)) {
    const auto parts = fields(line);
    // A line with the right name but a bad gid is skipped, and later lines are still searched.
    if (parts[0] != name || parts.size() < 3) continue;
    if (const auto gid = parse_id(parts[2])) return gid;
  }
  return std::nullopt;
}

bool group_admits(std::string_view group_text, std::string_view group, std::uint32_t gid,
                  const std::optional<std::string>& user) {
  for (const auto line : lines(group_text)) {
    const auto parts = fields(line);
    if (parts[0] != group) continue;
    // The first line with this name decides alone: with fewer than four fields it refuses even
    // when its gid matches.
    if (parts.size() < 4) return false;
    if (parse_id(parts[2]) == gid) return true;
    if (!user) return false;
    // In "a, b" the member " b" is trimmed to "b" before it is compared.
    for (const auto member : split(parts[3], ',')) {
      if (vr_core::text::trim(member) == *user) return true;
    }
    return false;
  }
  return false;
}

}  // namespace vr_daemon::ipc_server::accounts
