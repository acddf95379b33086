// The user and group files (/etc/passwd, /etc/group) read as plain text, without the C library's
// lookups: the daemon must see a line added to /etc/group at the next connection, and must not
// depend on NSS modules loaded into a root process.
#pragma once

#include "text.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vr_daemon::ipc_server::accounts {

inline constexpr const char* kGroupFile = "/etc/group";
inline constexpr const char* kPasswdFile = "/etc/passwd";

// The whole file; none when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path);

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
