#include "log.hpp"

#include <atomic>

namespace vr_core::log {
namespace {

// Read on every event from every thread; atomic so that a test may swap it.
std::atomic<std::shared_ptr<Logger>>& current() {
  static std::atomic<std::shared_ptr<Logger>> logger;
  return logger;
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
  return current().exchange(std::move(logger));
}

bool enabled(Level level, std::string_view target) {
  auto logger = current().load();
  return logger && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (auto logger = current().load()) logger->write(level, target, message);
}

}  // namespace vr_core::log
