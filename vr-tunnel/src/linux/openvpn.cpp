#include "linux/openvpn.hpp"

#include "async/blocking.hpp"
#include "linux/child.hpp"
#include "log.hpp"
#include "settings.hpp"
#include "text.hpp"

#include <signal.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vr_tunnel::linux {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vr_tunnel::linux::openvpn";

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

// A signed 32-bit decimal with an optional sign.
std::optional<std::int32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> cmdline_args(const std::string& raw) {
  std::vector<std::string> args;
  std::string_view rest = raw;
  if (rest.ends_with('\0')) rest.remove_suffix(1);
  if (rest.empty()) return args;
  while (true) {
    const auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

bool is_our_openvpn(const std::vector<std::string>& args, const fs::path& config) {
  return args.size() == 3 && fs::path(args[0]).filename() == "openvpn" && args[1] == "--config" &&
         args[2] == config.string();
}

// SIGTERM to `pid` when it is our openvpn; true when it was sent.
bool stop_if_ours(pid_t pid, const fs::path& config) {
  // Pinned first: should the process end and its pid be reused while the command line is
  // read, the signal goes to the ended process and nowhere else.
  const auto pinned = child::Pidfd::open(pid);
  if (!pinned) return false;
  const auto raw = read_text("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  if (!is_our_openvpn(cmdline_args(raw), config)) return false;
  pinned->signal(SIGTERM);
  return true;
}

// In this order, each whatever became of the one before.
void remove_files(const LinuxOpenvpn::Paths& files) {
  for (const auto& path : {files.config, files.management_socket, files.pid_file,
                           vr_core::settings::daemon_runtime_dir() / "openvpn-up.json"}) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

}  // namespace

LinuxOpenvpn::Paths LinuxOpenvpn::paths() {
  const auto dir = vr_core::settings::daemon_runtime_dir();
  return {dir / "openvpn.conf", dir / "openvpn-mgmt.sock", dir / "openvpn.pid"};
}

asio::awaitable<void> LinuxOpenvpn::kill_stale() {
  const auto files = paths();
  const auto pid_text = co_await vr_core::async::run_blocking([&] { return read_text(files.pid_file); });
  if (pid_text) {
    if (const auto pid = parse_pid(vr_core::text::trim(*pid_text)); pid && stop_if_ours(*pid, files.config)) {
      VR_INFO("stopped stale openvpn (pid {})", *pid);
    }
  }
  remove_files(files);
}

}  // namespace vr_tunnel::linux
