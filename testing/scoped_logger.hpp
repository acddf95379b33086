// Keeps the process logger of the test's start and puts it back when the scope ends, so a test
// that installs its own logger (or the daemon's, through init_logging) leaves none behind for the
// tests after it in the same process. Declare it before anything that logs from other threads:
// it must be restored only after they have stopped.
#pragma once

#include "log.hpp"

#include <memory>
#include <utility>

namespace vr_test {

class ScopedLogger {
 public:
  // Drops events until the test installs its own logger.
  ScopedLogger() : ScopedLogger(nullptr) {}
  explicit ScopedLogger(std::shared_ptr<vr_core::log::Logger> logger)
      : previous_(vr_core::log::install(std::move(logger))) {}
  ~ScopedLogger() { vr_core::log::install(std::move(previous_)); }
  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

 private:
  std::shared_ptr<vr_core::log::Logger> previous_;
};

}  // namespace vr_test
