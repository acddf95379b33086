// Small helpers shared by the manager's request, account and update tests.
#pragma once

#include "logging.hpp"
#include "manager_rig.hpp"
#include "scoped_env.hpp"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace vr_daemon::manager::testing {

// A state file as JSON; discarded (is_discarded()) when it is missing or does not parse.
inline nlohmann::json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

// A member of a JSON object, null when missing.
inline nlohmann::json member(const nlohmann::json& object, const std::string& key) {
  return object.is_object() && object.contains(key) ? object[key] : nlohmann::json(nullptr);
}

inline std::string sha256_hex(std::string_view data) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return vr_core::update::hex(digest);
}

// Sends the process's log lines into the rig's buffer (and to standard error with VR_TEST_LOG).
inline void capture_logs(ManagerRig& rig) { vr_daemon::init_logging(rig.logs, std::getenv("VR_TEST_LOG") != nullptr); }

// Sets LANG (unset for nullopt) for the guard's lifetime.

}  // namespace vr_daemon::manager::testing
