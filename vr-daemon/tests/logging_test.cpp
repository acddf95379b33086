/*
 * Tests the daemon's logging. LogFilter::parse turns an optional directive string into a
 * per-target level check, and escape_controls makes control characters visible. utc_timestamp and
 * stderr_line build the parts of an output line, and init_logging or init_plain_logging installs
 * the logger that the VR_* macros write through. CapturedStderr swaps standard error for a memory
 * file so the test can read back what was written. Each fixture test sets its environment with
 * ScopedEnv before installing a logger, and runs inside a ScopedLogger.
 */
#include "logging.hpp"
#include "scoped_env.hpp"
#include "scoped_logger.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace vr_daemon {
namespace {

constexpr std::string_view kLogTarget = "vr_daemon::logging_test";

using vr_core::log::Level;

// One filter check: the VR_LOG value (nullopt when unset), the event's level and target, and
// whether the event must pass.
struct FilterCase {
  std::optional<std::string> directives;
  Level level;
  std::string target;
  bool enabled;
};

TEST(LogFilter, Directives) {
  const std::string wg = "vr_tunnel::linux::wg";
  const std::string manager = "vr_daemon::manager";
  // Unset or empty means info, and level words ignore case. "name=level" applies to that name and
  // to targets under "name::", but not to "namex". The longest matching prefix wins whatever the
  // order, spaces around parts are ignored, empty parts are skipped, and "off" disables. If any
  // part fails to parse, the whole filter becomes info. Failing parts include an unknown level, an
  // empty or spaced name, a name ending in "::", two "=" signs, or a non-ASCII name.
  const FilterCase cases[] = {
      {std::nullopt, Level::Info, manager, true},
      {std::nullopt, Level::Debug, manager, false},
      {"", Level::Info, manager, true},
      {"", Level::Debug, manager, false},
      {"debug", Level::Debug, wg, true},
      {"debug", Level::Trace, wg, false},
      {"DEBUG", Level::Debug, wg, true},
      {"warn", Level::Info, manager, false},
      {"warn", Level::Warn, manager, true},
      {"off", Level::Error, manager, false},
      {"vr_tunnel=debug", Level::Debug, wg, true},
      {"vr_tunnel=debug", Level::Debug, "vr_tunnel", true},
      {"vr_tunnel=debug", Level::Debug, "vr_tunnelx", false},
      {"vr_tunnel=debug", Level::Debug, manager, false},
      {"vr_tunnel=debug", Level::Info, manager, true},
      {"vr_tunnel=trace,vr_tunnel::linux=warn", Level::Info, wg, false},
      {"vr_tunnel::linux=warn,vr_tunnel=trace", Level::Info, wg, false},
      {"vr_tunnel::linux=warn,vr_tunnel=trace", Level::Trace, "vr_tunnel::fake", true},
      {"error, vr_daemon = debug ", Level::Debug, manager, true},
      {"error, vr_daemon = debug ", Level::Warn, "verrinvpnd", false},
      {"vr_daemon=off,trace", Level::Error, manager, false},
      {"vr_daemon=off,trace", Level::Trace, "verrinvpnd", true},
      {"debug,,", Level::Debug, manager, true},
      // A directive that does not parse makes the whole filter "info".
      {"loud", Level::Info, manager, true},
      {"loud", Level::Debug, manager, false},
      {"debug,nonsense", Level::Debug, manager, false},
      {"vr_tunnel=loud", Level::Info, wg, true},
      {"vr_tunnel=trace,=debug", Level::Debug, wg, false},
      {"vr_tunnel::=trace", Level::Debug, wg, false},
      {"vr tunnel=trace", Level::Debug, wg, false},
      {"vr_tunnel=trace=debug", Level::Debug, wg, false},
      {"warn,\xC3\xA9=trace", Level::Info, manager, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogFilter::parse(c.directives).enabled(c.level, c.target), c.enabled)
        << (c.directives ? *c.directives : "(unset)") << " " << vr_core::log::level_word(c.level) << " "
        << c.target;
  }
}

struct TextCase {
  std::string message;
  std::string escaped;
};

TEST(EscapeControls, EscapesEveryControlCharacterButTab) {
  const TextCase cases[] = {
      {"plain text", "plain text"},
      {"tab\tstays", "tab\tstays"},
      {"host\n2026-01-02T03:04:05.678901Z  INFO forged",
       "host\\n2026-01-02T03:04:05.678901Z  INFO forged"},
      {"cr\r\n", "cr\\r\\n"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"del\x7f", "del\\u{7f}"},
      {"csi\xC2\x9b"
       "2J",
       "csi\\u{9b}2J"},
      {"nbsp\xC2\xA0 \xC3\xA9", "nbsp\xC2\xA0 \xC3\xA9"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.message), c.escaped) << c.message;
}

TEST(UtcTimestamp, MicrosecondsInUtc) {
  using namespace std::chrono;
  // Time is printed in UTC with six zero-padded fractional digits, so 7 microseconds shows as
  // .000007 and the epoch shows all zeros.
  const auto when =
      sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + microseconds{678901};
  EXPECT_EQ(utc_timestamp(when), "2026-01-02T03:04:05.678901Z");
  EXPECT_EQ(utc_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(utc_timestamp(sys_days{year{2024} / 12 / 31} + hours{23} + microseconds{7}),
            "2024-12-31T23:00:00.000007Z");
}

// The level word is right-aligned to five characters. With colour on, only the word is wrapped in
// an ANSI colour code, yellow (33) for warn.
TEST(StderrLine, LevelWordBlankMessage) {
  EXPECT_EQ(stderr_line(Level::Info, "hello", false), " INFO hello\n");
  EXPECT_EQ(stderr_line(Level::Error, "bad", false), "ERROR bad\n");
  EXPECT_EQ(stderr_line(Level::Warn, "hm", true), "\x1b[33m WARN\x1b[0m hm\n");
  // Scrubbed exactly like a buffer line, after escaping.
  EXPECT_EQ(stderr_line(Level::Info, "token " + std::string(60, 'x'), false),
            " INFO token [redacted]\n");
  // Escaping turns the newline into a backslash and "n", so "n" plus the 59 "x" form a
  // 60-character word that is redacted, leaving the backslash in front.
  EXPECT_EQ(stderr_line(Level::Info, escape_controls("\n" + std::string(59, 'x')), false),
            " INFO \\[redacted]\n");
}


// Points standard error at a memory file while it lives.
class CapturedStderr {
 public:
  // stderr is flushed before dup2 so text already buffered for the real stream is not written into
  // the capture. saved_ keeps the original descriptor for the destructor.
  CapturedStderr() : file_(::memfd_create("stderr", MFD_CLOEXEC)), saved_(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    ::dup2(file_, STDERR_FILENO);
  }
  // Puts the saved descriptor back on standard error first, then closes both descriptors this
  // object holds.
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
  }

  // pread reads from offset 0 without moving the file position that writes through stderr advance.
  // It returns what it has at end of file or on error.
  std::string text() const {
    std::string out;
    char chunk[4096];
    for (off_t at = 0;;) {
      const auto n = ::pread(file_, chunk, sizeof chunk, at);
      if (n <= 0) return out;
      out.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  int file_;
  int saved_;
};

// Each test installs its own logger and puts the previous one back.
class InstalledLogger : public ::testing::Test {
 private:
  vr_test::ScopedLogger logger_scope_;
};

// The buffer lines without their time stamps ("2026-01-02T03:04:05.678901Z ").
std::vector<std::string> untimed(const std::vector<std::string>& lines) {
  // Each "0" in kForm matches any digit, and every other character must match exactly. A line
  // counts as stamped only if it starts with a full timestamp and one space; otherwise it gets the
  // prefix "NO STAMP: " so the comparison fails visibly.
  constexpr std::string_view kForm = "0000-00-00T00:00:00.000000Z ";
  std::vector<std::string> out;
  for (const auto& line : lines) {
    bool stamped = line.size() >= kForm.size();
    for (std::size_t i = 0; stamped && i < kForm.size(); ++i) {
      stamped = kForm[i] == '0' ? line[i] >= '0' && line[i] <= '9' : line[i] == kForm[i];
    }
    out.push_back(stamped ? line.substr(kForm.size()) : "NO STAMP: " + line);
  }
  return out;
}

using DaemonLogging = InstalledLogger;

TEST_F(DaemonLogging, EventsReachBothOutputsSafely) {
  // Debug is allowed only for the test target, so VR_DEBUG passes and VR_TRACE does not.
  vr_test::ScopedEnv filter("VR_LOG", "info,vr_daemon::logging_test=debug");
  CapturedStderr err;
  logbuf::LogBuffer buffer;
  // With true, each event goes to stderr as well as to the buffer. Both outputs carry the same
  // escaped and scrubbed text, but only the buffer lines have timestamps.
  init_logging(buffer, true);

  VR_INFO("location {}", "de-1\n2026-01-02T03:04:05.678901Z ERROR forged");
  VR_DEBUG("key {}", std::string(44, 'k') + "=");
  VR_TRACE("not shown");
  VR_WARN("multi\r\nline");

  EXPECT_EQ(
      untimed(buffer.tail(10)),
      (std::vector<std::string>{" INFO location de-1\\n2026-01-02T03:04:05.678901Z ERROR forged",
                                "DEBUG key [redacted]", " WARN multi\\r\\nline"}));
  EXPECT_EQ(err.text(),
            " INFO location de-1\\n2026-01-02T03:04:05.678901Z ERROR forged\n"
            "DEBUG key [redacted]\n"
            " WARN multi\\r\\nline\n");
}

TEST_F(DaemonLogging, UnparsableFilterLogsInfoAndAbove) {
  // A filter that does not parse falls back to info, as in the directive cases.
  vr_test::ScopedEnv filter("VR_LOG", "verbose please");
  logbuf::LogBuffer buffer;
  init_logging(buffer, false);
  VR_INFO("shown");
  VR_DEBUG("hidden");
  EXPECT_EQ(untimed(buffer.tail(10)), std::vector<std::string>{" INFO shown"});
}

TEST_F(DaemonLogging, WithoutTheFlagNothingGoesToStderr) {
  // VR_LOG is unset. With false as the second argument, even an error goes only to the buffer.
  vr_test::ScopedEnv filter("VR_LOG", std::nullopt);
  CapturedStderr err;
  logbuf::LogBuffer buffer;
  init_logging(buffer, false);
  VR_ERROR("only in the buffer");
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(buffer.tail(10).size(), 1u);
}

struct PlainCase {
  std::optional<std::string> no_color;
  std::string expected;
};

using PlainLogging = InstalledLogger;

TEST_F(PlainLogging, StderrUpToInfoColouredUnlessNoColor) {
  vr_test::ScopedEnv filter("VR_LOG", "trace");  // the plain logger reads no filter
  // Colour is on when NO_COLOR is unset or empty, and off for any other value. The message's own
  // trailing newline is escaped like any other.
  const PlainCase cases[] = {
      {std::nullopt, "\x1b[32m INFO\x1b[0m removed wg0\\n\n"},
      {"", "\x1b[32m INFO\x1b[0m removed wg0\\n\n"},
      {"1", " INFO removed wg0\\n\n"},
  };
  for (const auto& c : cases) {
    // Each round sets NO_COLOR, captures stderr and installs a fresh plain logger, in that order.
    // VR_DEBUG is dropped even though VR_LOG says trace.
    vr_test::ScopedEnv no_color("NO_COLOR", c.no_color);
    CapturedStderr err;
    init_plain_logging();
    VR_INFO("removed {}\n", "wg0");
    VR_DEBUG("hidden");
    EXPECT_EQ(err.text(), c.expected) << (c.no_color ? *c.no_color : "(unset)");
  }
}

}  // namespace
}  // namespace vr_daemon
