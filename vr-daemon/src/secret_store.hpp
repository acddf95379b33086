// The device token's file in the state folder.
#pragma once

#include <filesystem>

namespace vr_daemon::secret_store {

// Deletes "secrets.json" in `state_dir`. Every failure (no such file, no permission, a path
// the system cannot take) is ignored: forgetting the token must not fail a sign-out.
void remove(const std::filesystem::path& state_dir) noexcept;

}  // namespace vr_daemon::secret_store
