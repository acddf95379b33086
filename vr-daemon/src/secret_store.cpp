#include "secret_store.hpp"

#include <system_error>

namespace vr_daemon::secret_store {

void remove(const std::filesystem::path& state_dir) noexcept {
  try {
    std::error_code ignored;
    std::filesystem::remove(state_dir / "secrets.json", ignored);
  } catch (...) {
    // Only allocation can throw here; there is nothing to undo.
  }
}

}  // namespace vr_daemon::secret_store
