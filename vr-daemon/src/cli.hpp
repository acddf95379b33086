// The command line of verrinvpnd: which subcommand, and for "run" which settings replace the
// configured defaults. Reading the arguments creates nothing and logs nothing, so a malformed
// call ends with the usage line before any file, socket or thread exists.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vr_daemon::cli {

// Printed on standard error, with a newline, for every malformed call (exit status 2).
inline constexpr std::string_view kUsage =
    "usage: verrinvpnd run [--fake-tunnel [--fake-down-file PATH]] [--socket PATH] "
    "[--state-dir DIR] [--api URL] | install | uninstall | cleanup | version "
    "(Windows also: service | purge)";

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

enum class Subcommand { Run, Install, Uninstall, Cleanup, Version, HookOvpnUp };

// What the options of "run" change. The daemon's configuration is built from the environment
// first; each field set here then replaces the matching field of it, so an option always wins.
struct RunOptions {
  std::optional<std::string> socket_path;
  std::optional<std::string> state_dir;
  std::optional<std::string> api_base_url;
  bool no_group = false;  // the socket gets no group (mode 0600) and the peer check none either
  bool fake = false;      // the fake backend factory instead of the Linux one
  std::optional<std::string> fake_down_file;  // only looked at together with `fake`

  friend bool operator==(const RunOptions&, const RunOptions&) = default;
};

struct Invocation {
  Subcommand subcommand = Subcommand::Run;
  RunOptions run;  // meaningful for Subcommand::Run only

  friend bool operator==(const Invocation&, const Invocation&) = default;
};

// Reads the arguments after the program name. No argument means "run" with no options; every
// subcommand but "run" ignores what follows it. Options are recognised only after "run", each
// compared whole (no "=" form, no short form); a value is the next argument taken unchanged,
// and a later occurrence replaces an earlier one. Gives none for a usage error.
std::optional<Invocation> parse(std::span<const std::string_view> args);

// The program: reads the command line, runs the subcommand and returns the exit status.
int main(int argc, char** argv);

}  // namespace vr_daemon::cli
