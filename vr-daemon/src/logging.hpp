// The process logger: which events pass (the `VR_LOG` filter) and where they go (standard
// error and the log buffer). Every event's message is made safe before either output sees it:
// control characters are escaped, so outside text cannot forge a line, and key- and
// token-like words are scrubbed on standard error just as in the buffer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"
#include "logbuf.hpp"

namespace vr_daemon {

// Comma-separated directives, each a level ("off", "error", "warn", "info", "debug",
// "trace", any case) for every target, or "path=level" for a module path and the paths below
// it ("vr_tunnel" covers "vr_tunnel::linux::wg"). The longest matching path decides; a target
// that no path matches takes the plain level, "info" when there is none. Unset, empty or any
// directive that does not parse gives "info" for everything.
class LogFilter {
 public:
  static LogFilter parse(std::optional<std::string_view> directives);
  // Reads the `VR_LOG` environment variable.
  static LogFilter from_environment();

  bool enabled(vr_core::log::Level level, std::string_view target) const;

 private:
  // The most verbose level that passes; nullopt: nothing passes.
  using Limit = std::optional<vr_core::log::Level>;
  struct Directive {
    std::string path;
    Limit limit;
  };

  Limit fallback_ = vr_core::log::Level::Info;
  std::vector<Directive> paths_;
};

// The message with invalid UTF-8 replaced by U+FFFD and every control character but tab
// escaped ("\n" as \n, "\r" as \r, others as \u{1b}); both outputs print this form, each
// scrubbed.
std::string escape_controls(std::string_view message);

// "2026-01-02T03:04:05.678901Z": UTC, microseconds.
std::string utc_timestamp(std::chrono::system_clock::time_point when);

// The standard-error line of an event (level word, a blank, the escaped message scrubbed, a
// newline); `colour` paints the level word.
std::string stderr_line(vr_core::log::Level level, std::string_view escaped, bool colour);

// Installs the daemon's logger: the `VR_LOG` filter, standard error when `stderr_output`
// (coloured only if it is a terminal now), and `buffer` always. Both loggers set SIGPIPE to be
// ignored first, for the rest of the process: a standard error whose reader is gone only makes
// the writes fail.
void init_logging(logbuf::LogBuffer buffer, bool stderr_output);

// Installs the logger of the "cleanup" subcommand: standard error only, ERROR to INFO, coloured
// unless `NO_COLOR` is set to a non-empty value.
void init_plain_logging();

}  // namespace vr_daemon
