// The daemon's durable state: the user's settings and the device credentials, the generic
// forgiving reader and atomic writer of its JSON state files, and the two folders the daemon
// keeps files in.
#pragma once

#include "json/record.hpp"
#include "models/account.hpp"
#include "models/enums.hpp"
#include "result.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vr_core::settings {

// A server pinned within one location.
struct SpecificServer {
  std::string location_id;
  std::int64_t server_id = 0;

  friend bool operator==(const SpecificServer&, const SpecificServer&) = default;
};

// settings.json. Every field has a default, taken when its key is absent.
struct DaemonSettings {
  std::optional<models::Locale> locale;  // none: follow the system language
  bool connect_on_start = false;
  std::optional<std::int64_t> service_id;
  std::optional<std::string> last_location_id;
  std::vector<std::string> favorites;
  std::vector<std::string> recent;  // most recent first, no duplicates, at most kRecentLimit
  std::optional<SpecificServer> specific_server;
  std::optional<std::string> api_base_url;
  bool mute_update_notice = false;

  static constexpr std::size_t kRecentLimit = 5;

  // Notes a location as the last one used and moves it to the front of `recent`. Saves nothing.
  void remember_location(std::string_view location_id);

  friend bool operator==(const DaemonSettings&, const DaemonSettings&) = default;
};

// secrets.json: the device credentials, all absent until a sign-in.
struct DaemonSecrets {
  std::optional<models::Secret> token;
  std::optional<std::int64_t> device_id;
  std::optional<models::Customer> customer;

  friend bool operator==(const DaemonSecrets&, const DaemonSecrets&) = default;
};

// Reads a state file; never fails. A file that cannot be read (missing, not permitted, a
// folder) gives T's default silently. One whose content does not parse as T gives the default
// with a warning, and is renamed to "<name>.bad" so that the next save does not destroy it.
// T is DaemonSettings, DaemonSecrets or nlohmann::json (default: null).
template <class T>
T load_json(const std::filesystem::path& path);

// Writes `value` as pretty JSON (two-space indent, no final newline) atomically: into the
// sibling with the extension "tmp", created afresh with exactly `mode`, synced, then renamed
// over `path`. Missing parent folders are created. On failure the target is untouched and the
// error names the step that failed; a temporary file whose writing failed is removed, one that
// is complete but could not be renamed stays.
template <class T>
Result<void> save_json(const std::filesystem::path& path, const T& value, mode_t mode);

// "settings.json" -> "settings.tmp"; a name without an extension gets ".tmp" added.
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// The state folder: VR_STATE_DIR when set, non-empty and valid UTF-8, else
// "/var/lib/verrinvpn". Reads the environment on every call; creates nothing.
std::filesystem::path daemon_state_dir();
// The runtime folder: VR_RUNTIME_DIR under the same rule, else "/run/verrinvpn".
std::filesystem::path daemon_runtime_dir();

}  // namespace vr_core::settings

namespace vr_core::json {

template <>
struct Describe<settings::SpecificServer> {
  static constexpr std::string_view name = "SpecificServer";
  static constexpr auto fields =
      std::make_tuple(field("location_id", &settings::SpecificServer::location_id),
                      field("server_id", &settings::SpecificServer::server_id));
};

}  // namespace vr_core::json
