/*
 * Turns the arguments into an Invocation and dispatches it. parse picks the subcommand by the
 * first word, and only "run" reads options. main then calls each subcommand's module, or prints
 * the usage line and returns kExitUsage when parsing fails. print_line writes each message with
 * its newline and flushes it at once.
 */
#include "cli.hpp"

#include <cstdio>
#include <vector>

#include "cleanup.hpp"
#include "daemon.hpp"
#include "install.hpp"
#include "version_info.hpp"

namespace vr_daemon::cli {
namespace {

// Flags take no value. A value option points target at its field and then takes the next argument
// whatever it is, so "--socket --api" sets socket_path to "--api". An unknown word, or a value
// option as the last argument, fails the whole parse.
std::optional<RunOptions> parse_run_options(std::span<const std::string_view> args) {
  RunOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--no-group") {
      options.no_group = true;
      continue;
    }
    if (arg == "--fake-tunnel") {
      options.fake = true;
      continue;
    }
    std::optional<std::string>* target = nullptr;
    if (arg == "--socket") {
      target = &options.socket_path;
    } else if (arg == "--state-dir") {
      target = &options.state_dir;
    } else if (arg == "--api") {
      target = &options.api_base_url;
    } else if (arg == "--fake-down-file") {
      target = &options.fake_down_file;
    } else {
      return std::nullopt;
    }
    if (i + 1 == args.size()) return std::nullopt;
    *target = std::string(args[++i]);
  }
  return options;
}

std::optional<Subcommand> subcommand_named(std::string_view word) {
  if (word == "run") return Subcommand::Run;
  if (word == "install") return Subcommand::Install;
  if (word == "uninstall") return Subcommand::Uninstall;
  if (word == "cleanup") return Subcommand::Cleanup;
  // "--version" counts only as the first word, where parse looks it up.
  if (word == "version" || word == "--version") return Subcommand::Version;
  if (word == "hook-ovpn-up") return Subcommand::HookOvpnUp;
  return std::nullopt;
}

void print_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

int usage() {
  print_line(stderr, kUsage);
  return kExitUsage;
}

// Success prints nothing. A failure prints the error chain after the program name.
int report(const vr_core::Result<void>& outcome) {
  if (outcome) return kExitOk;
  print_line(stderr, "verrinvpnd: " + outcome.error().chain());
  return kExitFailure;
}

// Subcommands whose work lives in modules this build does not have yet.
int not_available(std::string_view subcommand) {
  print_line(stderr, "verrinvpnd: " + std::string(subcommand) +
                         " is not available yet in this build");
  return kExitFailure;
}

}  // namespace

std::optional<Invocation> parse(std::span<const std::string_view> args) {
  // Invocation's defaults are Run with empty RunOptions, so no arguments means a plain run.
  if (args.empty()) return Invocation{};
  const auto subcommand = subcommand_named(args.front());
  if (!subcommand) return std::nullopt;
  Invocation invocation{.subcommand = *subcommand};
  if (*subcommand == Subcommand::Run) {
    auto options = parse_run_options(args.subspan(1));
    if (!options) return std::nullopt;
    invocation.run = std::move(*options);
  }
  return invocation;
}

int main(int argc, char** argv) {
  // Skips argv[0] when present. With argc 0 the range is empty and the call is a plain run.
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto invocation = parse(args);
  if (!invocation) return usage();
  switch (invocation->subcommand) {
    case Subcommand::Run:
      return run_daemon(invocation->run);
    case Subcommand::Install:
      return report(install::install());
    case Subcommand::Uninstall:
      return report(install::uninstall());
    case Subcommand::Cleanup:
      return run_cleanup();
    case Subcommand::Version:
      print_line(stdout, "verrinvpnd " + std::string(vr_core::kRealVersion));
      return kExitOk;
    case Subcommand::HookOvpnUp:
      return not_available("hook-ovpn-up");
  }
  // Reached only for a value outside the listed enumerators, since every case above returns.
  return usage();
}

}  // namespace vr_daemon::cli
