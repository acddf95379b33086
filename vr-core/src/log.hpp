// The logging facade every component writes through. Each source file names its target (the
// module path, used by the filter and never printed) once:
//   namespace { constexpr std::string_view kLogTarget = "vr_daemon::manager"; }
// and logs with VR_INFO("state {} -> {}", a, b). The process installs one Logger; until then
// events are dropped.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vr_core::log {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// The level word right-aligned in five characters: "ERROR", " WARN", " INFO", "DEBUG", "TRACE".
std::string_view level_word(Level level);

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // Called only for enabled events, from any thread.
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Replaces the process-wide logger (nullptr: drop everything). Install before any thread
// logs; the previous logger is returned so tests can put it back.
std::shared_ptr<Logger> install(std::shared_ptr<Logger> logger);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

}  // namespace vr_core::log

#define VR_LOG_AT(level, target, ...)                                              \
  do {                                                                             \
    if (::vr_core::log::enabled(level, target))                                    \
      ::vr_core::log::write(level, target, ::fmt::format(__VA_ARGS__));            \
  } while (0)
#define VR_ERROR(...) VR_LOG_AT(::vr_core::log::Level::Error, kLogTarget, __VA_ARGS__)
#define VR_WARN(...) VR_LOG_AT(::vr_core::log::Level::Warn, kLogTarget, __VA_ARGS__)
#define VR_INFO(...) VR_LOG_AT(::vr_core::log::Level::Info, kLogTarget, __VA_ARGS__)
#define VR_DEBUG(...) VR_LOG_AT(::vr_core::log::Level::Debug, kLogTarget, __VA_ARGS__)
#define VR_TRACE(...) VR_LOG_AT(::vr_core::log::Level::Trace, kLogTarget, __VA_ARGS__)
