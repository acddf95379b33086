#include "log.hpp"

#include <mutex>
#include <shared_mutex>

namespace vr_core::log {
namespace {

// Read on every event from every thread, replaced by a test while threads may still log. A
// reader copies the pointer under the shared lock and calls the logger outside it. A lock, not
// std::atomic<std::shared_ptr>: libstdc++ 12 releases that one's internal lock bit after a load
// with relaxed order, so a load does not order its read before the next exchange's write, and
// ThreadSanitizer reports every swap.
struct Current {
  std::shared_mutex mu;
  std::shared_ptr<Logger> logger;  // under mu
};

Current& current() {
  static Current instance;
  return instance;
}

std::shared_ptr<Logger> load() {
  auto& c = current();
  std::shared_lock lock(c.mu);
  return c.logger;
}

}  // namespace

std::string_view level_word(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?????";
}

std::shared_ptr<Logger> install(std::shared_ptr<Logger> logger) {
  auto& c = current();
  std::lock_guard lock(c.mu);
  c.logger.swap(logger);
  return logger;
}

bool enabled(Level level, std::string_view target) {
  auto logger = load();
  return logger && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (auto logger = load()) logger->write(level, target, message);
}

}  // namespace vr_core::log
