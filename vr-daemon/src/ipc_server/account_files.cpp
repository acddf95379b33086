#include "ipc_server/account_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include "ipc_server/utf8.hpp"
#include "text.hpp"
#include "unique_fd.hpp"

namespace vr_daemon::ipc_server::accounts {
namespace {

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
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!utf8::valid(text)) return std::nullopt;
  return text;
}

std::vector<std::string_view> fields(std::string_view line) { return split(line, ':'); }

std::optional<std::uint32_t> parse_id(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> user_with_uid(std::string_view passwd, std::uint32_t uid,
                                         std::size_t min_fields) {
  for (const auto line : lines(passwd)) {
    const auto parts = fields(line);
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
    if (parts.size() < 4) return false;
    if (parse_id(parts[2]) == gid) return true;
    if (!user) return false;
    for (const auto member : split(parts[3], ',')) {
      if (vr_core::text::trim(member) == *user) return true;
    }
    return false;
  }
  return false;
}

}  // namespace vr_daemon::ipc_server::accounts
