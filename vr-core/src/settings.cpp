#include "settings.hpp"

#include "unique_fd.hpp"

#include "json/codec.hpp"
#include "json/record.hpp"
#include "json/utf8.hpp"
#include "json/value.hpp"
#include "log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace vr_core::settings {
namespace {

constexpr std::string_view kLogTarget = "vr_core::settings";

// ---- file access -------------------------------------------------------------------------

Error os_error(std::string_view step, const std::filesystem::path& path, int err) {
  return Error(std::generic_category().message(err))
      .context(fmt::format("{} {}", step, path.string()));
}

// The whole file, or nothing when it cannot be read for any reason.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // EISDIR for a folder in the file's place, EIO...
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error("write", path, errno);
    if (n == 0) return Error("failed to write whole buffer").context("write " + path.string());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return os_error("create folder", path.parent_path(), ec.value());
  }
  const std::filesystem::path tmp = temporary_sibling(path);
  // A stale temporary file is replaced, never written through: whatever sits at its name (an
  // old file with other permissions, a symbolic link) is removed, and the new one is created
  // exclusively without following links.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT && errno != EISDIR) {
    return os_error("remove stale", tmp, errno);
  }
  UniqueFd fd(retry_interrupted([&] {
    return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }));
  if (fd.get() < 0) return os_error("create", tmp, errno);
  auto written = [&]() -> Result<void> {
    // The umask must not weaken or widen the mode asked for.
    if (retry_interrupted([&] { return ::fchmod(fd.get(), mode); }) != 0) {
      return os_error("set mode of", tmp, errno);
    }
    VR_TRY_VOID(write_all(fd.get(), bytes, tmp));
    if (retry_interrupted([&] { return ::fsync(fd.get()); }) != 0)
      return os_error("sync", tmp, errno);
    return {};
  }();
  fd.close();
  // A temporary file that did not become the file is no use to anyone: half-written, it holds
  // the space the next save needs on a full disk; complete, it keeps values (a device token)
  // that the failed save was to forget.
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return os_error("rename onto", path, err);
  }
  return {};
}

// Moves a damaged state file out of the way, so the defaults the daemon now runs with are not
// saved over what the user had. Returns where it went, or why it could not be kept.
std::string keep_damaged(const std::filesystem::path& path) {
  std::filesystem::path bad = path;
  bad += ".bad";
  if (::rename(path.c_str(), bad.c_str()) != 0) {
    return fmt::format("could not keep it as {}: {}", bad.string(),
                       std::generic_category().message(errno));
  }
  return "kept as " + bad.string();
}

// ---- folders -----------------------------------------------------------------------------

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    const auto seq = json::utf8::check(p + i, s.size() - i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

// An empty value counts as unset: an empty folder name would put a root daemon's files
// relative to whatever its working folder is.
std::filesystem::path folder_from_env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !valid_utf8(value)) return fallback;
  return value;
}

}  // namespace

}  // namespace vr_core::settings

// ---- file forms of the records -----------------------------------------------------------

namespace vr_core::json {

using settings::DaemonSecrets;
using settings::DaemonSettings;

template <>
struct Describe<DaemonSettings> {
  static constexpr std::string_view name = "DaemonSettings";
  static constexpr auto fields = std::make_tuple(
      field("locale", &DaemonSettings::locale, Presence::Defaulted),
      field("connect_on_start", &DaemonSettings::connect_on_start, Presence::Defaulted),
      field("service_id", &DaemonSettings::service_id, Presence::Defaulted),
      field("last_location_id", &DaemonSettings::last_location_id, Presence::Defaulted),
      field("favorites", &DaemonSettings::favorites, Presence::Defaulted),
      field("recent", &DaemonSettings::recent, Presence::Defaulted),
      field("specific_server", &DaemonSettings::specific_server, Presence::Defaulted),
      field("api_base_url", &DaemonSettings::api_base_url, Presence::Defaulted),
      field("mute_update_notice", &DaemonSettings::mute_update_notice, Presence::Defaulted));
};

template <>
struct Describe<DaemonSecrets> {
  static constexpr std::string_view name = "DaemonSecrets";
  static constexpr auto fields =
      std::make_tuple(field("token", &DaemonSecrets::token, Presence::Defaulted),
                      field("device_id", &DaemonSecrets::device_id, Presence::Defaulted),
                      field("customer", &DaemonSecrets::customer, Presence::Defaulted));
};

}  // namespace vr_core::json

namespace vr_core::settings {

template <class T>
T load_json(const std::filesystem::path& path) {
  const auto bytes = read_whole(path);
  if (!bytes) return T{};
  auto value = json::from_text<T>(*bytes);
  if (value) return std::move(*value);
  const std::string kept = keep_damaged(path);
  VR_WARN("ignoring unreadable {}: {}; {}", path.string(), value.error().to_string(), kept);
  return T{};
}

template <class T>
Result<void> save_json(const std::filesystem::path& path, const T& value, mode_t mode) {
  const std::string text =
      json::to_text(value, json::Layout::Pretty, json::EncodeOptions{json::Absent::Null});
  return write_atomic(path, text, mode);
}

template DaemonSettings load_json<DaemonSettings>(const std::filesystem::path&);
template DaemonSecrets load_json<DaemonSecrets>(const std::filesystem::path&);
template nlohmann::json load_json<nlohmann::json>(const std::filesystem::path&);
template Result<void> save_json<DaemonSettings>(const std::filesystem::path&, const DaemonSettings&,
                                                mode_t);
template Result<void> save_json<DaemonSecrets>(const std::filesystem::path&, const DaemonSecrets&,
                                               mode_t);
template Result<void> save_json<nlohmann::json>(const std::filesystem::path&, const nlohmann::json&,
                                                mode_t);

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  return tmp;
}

std::filesystem::path daemon_state_dir() {
  return folder_from_env("VR_STATE_DIR", "/var/lib/verrinvpn");
}

std::filesystem::path daemon_runtime_dir() {
  return folder_from_env("VR_RUNTIME_DIR", "/run/verrinvpn");
}

void DaemonSettings::remember_location(std::string_view location_id) {
  last_location_id = std::string(location_id);
  std::erase(recent, location_id);
  recent.insert(recent.begin(), std::string(location_id));
  if (recent.size() > kRecentLimit) recent.resize(kRecentLimit);
}

}  // namespace vr_core::settings
