#include "logging.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace vr_daemon {
namespace {

using vr_core::log::Level;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "off" is a limit below every level; an unknown word is no limit at all.
// g++ 12 at -O2 reports the empty inner optional as maybe used uninitialized when it is copied
// into the outer one (a false -Wmaybe-uninitialized, GCC bug 24639 collects them).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<std::optional<Level>> parse_limit(std::string_view word) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  if (equals_ignoring_case(word, "off")) return std::optional<Level>{};
  for (auto [name, level] : kLevels) {
    if (equals_ignoring_case(word, name)) return std::optional<Level>{level};
  }
  return std::nullopt;
}
#pragma GCC diagnostic pop

// "verrinvpnd", "vr_tunnel::linux::wg": identifiers joined by "::".
bool is_module_path(std::string_view path) {
  while (true) {
    const auto sep = path.find("::");
    const auto segment = path.substr(0, sep);
    if (segment.empty()) return false;
    for (char c : segment) {
      const bool ident =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ident) return false;
    }
    if (sep == std::string_view::npos) return true;
    path.remove_prefix(sep + 2);
  }
}

bool covers(std::string_view path, std::string_view target) {
  return target.starts_with(path) &&
         (target.size() == path.size() || target.substr(path.size()).starts_with("::"));
}

void append_escaped(std::string& out, unsigned code) {
  switch (code) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    default: out += fmt::format("\\u{{{:x}}}", code);
  }
}

std::string_view colour_of(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// Standard error may be a pipe whose reader has gone (`| tee`, `| head`); the write then fails
// with EPIPE instead of ending the process in the middle of its work, tunnel up. The programs
// the daemon starts get every disposition back at its default (linux/child.hpp).
void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

// One event, one write: lines of two threads never mix on standard error. A failed write
// (EPIPE included) has nowhere to be reported.
void write_stderr(std::string_view line) {
  while (!line.empty()) {
    const auto n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

class DaemonLogger final : public vr_core::log::Logger {
 public:
  DaemonLogger(LogFilter filter, logbuf::LogBuffer buffer, std::optional<bool> stderr_colour)
      : filter_(std::move(filter)), buffer_(std::move(buffer)), stderr_colour_(stderr_colour) {}

  bool enabled(Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }

  void write(Level level, std::string_view, std::string_view message) override {
    const auto escaped = escape_controls(message);
    if (stderr_colour_) write_stderr(stderr_line(level, escaped, *stderr_colour_));
    // The buffer scrubs what it stores.
    buffer_.push_text(fmt::format("{} {} {}\n", utc_timestamp(std::chrono::system_clock::now()),
                                  vr_core::log::level_word(level), escaped));
  }

 private:
  LogFilter filter_;
  logbuf::LogBuffer buffer_;
  std::optional<bool> stderr_colour_;  // nullopt: no standard-error output
};

class PlainLogger final : public vr_core::log::Logger {
 public:
  explicit PlainLogger(bool colour) : colour_(colour) {}

  bool enabled(Level level, std::string_view) const override { return level <= Level::Info; }

  void write(Level level, std::string_view, std::string_view message) override {
    write_stderr(stderr_line(level, escape_controls(message), colour_));
  }

 private:
  bool colour_;
};

}  // namespace

LogFilter LogFilter::parse(std::optional<std::string_view> directives) {
  LogFilter filter;
  if (!directives) return filter;
  std::string_view rest = *directives;
  while (true) {
    const auto comma = rest.find(',');
    const auto directive = trim_blanks(rest.substr(0, comma));
    if (!directive.empty()) {
      const auto eq = directive.find('=');
      const auto limit = parse_limit(
          eq == std::string_view::npos ? directive : trim_blanks(directive.substr(eq + 1)));
      if (!limit) return LogFilter{};
      if (eq == std::string_view::npos) {
        filter.fallback_ = *limit;
      } else {
        const auto path = trim_blanks(directive.substr(0, eq));
        if (!is_module_path(path)) return LogFilter{};
        filter.paths_.push_back({std::string(path), *limit});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return filter;
}

LogFilter LogFilter::from_environment() {
  const char* directives = std::getenv("VR_LOG");
  return parse(directives ? std::optional<std::string_view>(directives) : std::nullopt);
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  Limit limit = fallback_;
  std::size_t best = 0;
  // The longest path wins; of equal paths, the later directive.
  for (const auto& d : paths_) {
    if (d.path.size() >= best && covers(d.path, target)) {
      limit = d.limit;
      best = d.path.size();
    }
  }
  return limit && level <= *limit;
}

std::string escape_controls(std::string_view message) {
  const auto text = logbuf::to_valid_utf8(message);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\t') || b == 0x7F) {
      append_escaped(out, b);
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080 to U+009F, the C1 controls; valid UTF-8 here, so a continuation byte follows.
      append_escaped(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(when);
  const auto micros = duration_cast<microseconds>(when - seconds).count();
  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string stderr_line(Level level, std::string_view escaped, bool colour) {
  const auto word = vr_core::log::level_word(level);
  const auto message = logbuf::scrub(escaped);
  if (colour) return fmt::format("{}{}\x1b[0m {}\n", colour_of(level), word, message);
  return fmt::format("{} {}\n", word, message);
}

void init_logging(logbuf::LogBuffer buffer, bool stderr_output) {
  ignore_broken_pipes();
  std::optional<bool> colour;
  if (stderr_output) colour = ::isatty(STDERR_FILENO) == 1;
  vr_core::log::install(
      std::make_shared<DaemonLogger>(LogFilter::from_environment(), std::move(buffer), colour));
}

void init_plain_logging() {
  ignore_broken_pipes();
  const char* no_color = std::getenv("NO_COLOR");
  vr_core::log::install(std::make_shared<PlainLogger>(!no_color || !*no_color));
}

}  // namespace vr_daemon
