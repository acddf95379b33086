#include "install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>

#include "cleanup.hpp"
#include "ipc_server/account_files.hpp"
#include "ipc_server/unix.hpp"
#include "ipc_server/utf8.hpp"
#include "logging.hpp"
#include "site.hpp"
#include "text.hpp"
#include "unique_fd.hpp"

extern char** environ;

namespace vr_daemon::install {
namespace {

namespace fs = std::filesystem;
using vr_core::UniqueFd;
namespace accounts = ipc_server::accounts;

constexpr mode_t kProgramMode = 0755;
constexpr mode_t kTextMode = 0644;
constexpr mode_t kFolderMode = 0755;

// Every occurrence of "/usr/bin/verrinvpnd" becomes the installed program's path.
constexpr std::string_view kUnitProgramPlaceholder = "/usr/bin/verrinvpnd";
constexpr std::string_view kUnitBeforeDocumentation =
    "[Unit]\n"
    "Description=verrinVPN daemon\n"
    "Documentation=";
constexpr std::string_view kUnitAfterDocumentation =
    "\n"
    "After=network-online.target strongswan.service\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=/usr/bin/verrinvpnd run\n"
    "Restart=on-failure\n"
    "RestartSec=2\n"
    "KillMode=mixed\n"
    "TimeoutStopSec=15\n"
    "RuntimeDirectory=verrinvpn\n"
    "RuntimeDirectoryMode=0700\n"
    "StateDirectory=verrinvpn\n"
    "StateDirectoryMode=0700\n"
    "Environment=VR_LOG=info\n"
    "NoNewPrivileges=yes\n"
    "PrivateTmp=yes\n"
    "ProtectHome=read-only\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

constexpr std::string_view kHookText =
    "#!/bin/sh\n"
    "# verrinVPN: strongSwan resolve plugin hook (charon.plugins.resolve.resolvconf.path).\n"
    "# charon runs \"vr-resolvconf -a IFACE\" with \"nameserver ADDR\" lines on stdin for each DNS "
    "server pushed by the\n"
    "# IKEv2 server. We only record them; verrinvpnd applies them through systemd-resolved on "
    "the link vrike0 and\n"
    "# deletes the file on disconnect. Nothing else on the system is touched.\n"
    "F=/run/verrinvpn/ikev2-resolv.conf\n"
    "case \"$1\" in\n"
    "    -a) mkdir -p /run/verrinvpn && umask 077 && cat >> \"$F\" ;;\n"
    "    *) cat >/dev/null ;;\n"
    "esac\n"
    "exit 0\n";

// Every occurrence of "/usr/lib/verrinvpn/vr-resolvconf" becomes the installed hook's path.
constexpr std::string_view kStrongswanHookPlaceholder = "/usr/lib/verrinvpn/vr-resolvconf";
constexpr std::string_view kStrongswanTemplate =
    "# Installed by verrinVPN (/etc/strongswan.d/verrinvpn.conf).\n"
    "# IKEv2 of the verrinVPN app: the virtual IP goes on the dummy link vrike0 that the daemon "
    "creates, and the DNS\n"
    "# servers pushed by the server are recorded in /run/verrinvpn/ikev2-resolv.conf for the "
    "daemon (instead of\n"
    "# changing /etc/resolv.conf). The daemon points systemd-resolved at them through vrike0 and "
    "removes everything on\n"
    "# disconnect.\n"
    "# strongSwan 5.9.6 and later (Ubuntu 24.04) hand them to vr-resolvconf (resolvconf.path), "
    "which writes that file.\n"
    "# strongSwan 5.9.5 (Ubuntu 22.04) does not know resolvconf.path and writes them straight to "
    "\"file\", which would\n"
    "# otherwise be /etc/resolv.conf; pointing it at the same file keeps /etc/resolv.conf "
    "untouched there too.\n"
    "charon {\n"
    "    install_virtual_ip_on = vrike0\n"
    "    plugins {\n"
    "        resolve {\n"
    "            file = /run/verrinvpn/ikev2-resolv.conf\n"
    "            resolvconf {\n"
    "                path = /usr/lib/verrinvpn/vr-resolvconf\n"
    "                iface = vrike0\n"
    "            }\n"
    "        }\n"
    "    }\n"
    "}\n";

constexpr std::string_view kNetworkdText =
    "# Installed by verrinVPN (/etc/systemd/networkd.conf.d/verrinvpn.conf).\n"
    "# Without this, systemd-networkd deletes the VPN's routing rules and routes whenever a "
    "network link is\n"
    "# reconfigured (Wi-Fi change, cable re-plugged, DHCP renew), and traffic then leaves "
    "outside the VPN.\n"
    "# Only matters on systems managed by systemd-networkd; NetworkManager does not remove "
    "them.\n"
    "[Network]\n"
    "ManageForeignRoutingPolicyRules=no\n"
    "ManageForeignRoutes=no\n";

// Programs of the backup protocols, with the packages that bring them.
struct OptionalProgram {
  std::string_view name;
  std::string_view packages;
};
constexpr OptionalProgram kBackupPrograms[] = {
    {"openvpn", "openvpn"},
    {"swanctl", "strongswan-swanctl charon-systemd libcharon-extra-plugins"},
};
constexpr std::string_view kProgramFolders[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

constexpr std::string_view kUnitName = "verrinvpnd.service";
// Where the unit's daemon listens: the unit sets no VR_SOCKET.
constexpr std::string_view kUnitSocket = "/run/verrinvpn.sock";
// A daemon starts within a second or two; its start-up clean-up may wait on slow `ip` calls.
constexpr auto kStartBound = std::chrono::seconds(10);
// The unit's TimeoutStopSec: a daemon's stop ends well within it.
constexpr auto kStopBound = std::chrono::seconds(15);
constexpr auto kStartPoll = std::chrono::milliseconds(100);
// Present while systemd runs as the init system (the sd_booted convention).
constexpr std::string_view kSystemdRunning = "/run/systemd/system";

vr_core::Error system_error(int err) { return vr_core::Error(std::generic_category().message(err)); }
vr_core::Error system_error(const std::error_code& ec) { return vr_core::Error(ec.message()); }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

vr_core::Result<void> require_root() {
  if (::geteuid() != 0) return vr_core::Error("run as root (sudo or pkexec)");
  return {};
}

// Creates the folder and its missing parents; the folders it creates get kFolderMode, however
// the umask would have them. Existing folders are left as they are.
vr_core::Result<void> create_folders(const fs::path& folder) {
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), kFolderMode) == 0) {
      if (::chmod(partial.c_str(), kFolderMode) != 0) return system_error(errno);
    } else if (errno != EEXIST) {
      return system_error(errno);
    }
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return system_error(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  return {};
}

vr_core::Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

vr_core::Result<void> copy_all(int from, int to) {
  char buffer[64 * 1024];
  while (true) {
    const auto n = ::read(from, buffer, sizeof buffer);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    VR_TRY_VOID(write_all(to, std::string_view(buffer, static_cast<std::size_t>(n))));
  }
}

// A fresh file at `path` (an older one is removed first) with exactly `mode`.
vr_core::Result<int> create_fresh(const fs::path& path, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return system_error(errno);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return system_error(errno);
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return system_error(err);
  }
  return fd;
}

vr_core::Result<void> sync_and_close(UniqueFd& fd) {
  if (::fsync(fd.get()) != 0 || fd.close() != 0) return system_error(errno);
  return {};
}

vr_core::Result<void> rename_over(const fs::path& temporary, const fs::path& target) {
  if (::rename(temporary.c_str(), target.c_str()) != 0) return system_error(errno);
  return {};
}

// Writes `text` to a sibling whose extension is "tmp" and renames it over `target`, so that a
// reader sees either the old file or the whole new one, with `mode` from the start.
vr_core::Result<void> replace_file(const fs::path& target, std::string_view text, mode_t mode) {
  const fs::path temporary = fs::path(target).replace_extension("tmp");
  VR_TRY(const int raw, create_fresh(temporary, mode));
  UniqueFd fd(raw);
  VR_TRY_VOID(write_all(fd.get(), text));
  VR_TRY_VOID(sync_and_close(fd));
  return rename_over(temporary, target);
}

vr_core::Result<void> copy_program(const fs::path& source_path, const fs::path& copy_path) {
  UniqueFd source(::open(source_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) return system_error(errno);
  VR_TRY(const int raw, create_fresh(copy_path, kProgramMode));
  UniqueFd copy(raw);
  VR_TRY_VOID(copy_all(source.get(), copy.get()));
  return sync_and_close(copy);
}

// The program file of this process.
vr_core::Result<fs::path> own_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return system_error(ec).context("own path");
  return vr_core::Result<fs::path>(boost::system::in_place_value, std::move(path));
}

// The rename replaces an older program in one step, also while it is running.
// g++ 12 at -O2 takes the strings' small-buffer copies here, inlined from Error::context, for
// accesses past the string objects: false -Warray-bounds and -Wstringop-overflow/-overread
// warnings (GCC bugs 56456 and 88443 collect them).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
vr_core::Result<void> install_program(const fs::path& own_path) {
  const fs::path copy_path = std::string(kInstalledProgram) + ".new";
  if (auto copied = copy_program(own_path, copy_path); !copied) {
    return std::move(copied).error().context("copying the daemon");
  }
  return rename_over(copy_path, std::string(kInstalledProgram));
}
#pragma GCC diagnostic pop

}  // namespace

std::string strongswan_dropin() {
  return replace_all(std::string(kStrongswanTemplate), kStrongswanHookPlaceholder, kResolveHook);
}

namespace {

vr_core::Result<void> write_service_files() {
  const std::string unit =
      replace_all(std::string(kUnitBeforeDocumentation) + std::string(vr_core::site::kWebsite) +
                      std::string(kUnitAfterDocumentation),
                  kUnitProgramPlaceholder, kInstalledProgram);
  VR_TRY_VOID(replace_file(std::string(kUnitFile), unit, kTextMode));
  VR_TRY_VOID(replace_file(std::string(kResolveHook), kHookText, kProgramMode));
  std::error_code ec;
  if (fs::is_directory(std::string(kStrongswanDir), ec)) {
    VR_TRY_VOID(replace_file(std::string(kStrongswanDropin), strongswan_dropin(), kTextMode));
  }
  VR_TRY_VOID(create_folders(std::string(kNetworkdDir)));
  return replace_file(std::string(kNetworkdDropin), kNetworkdText, kTextMode);
}

// Starts `program` with `args`; the child shares this process's standard streams and no other
// descriptor (every other one is close-on-exec). With `actions`, those rearrange its streams.
std::optional<pid_t> spawn(std::string_view program, const std::vector<std::string>& args,
                           int& error, const posix_spawn_file_actions_t* actions = nullptr) {
  std::string name(program);
  std::vector<char*> argv;
  argv.push_back(name.data());
  std::vector<std::string> copies(args);
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  error = ::posix_spawnp(&pid, name.c_str(), actions, nullptr, argv.data(), environ);
  if (error != 0) return std::nullopt;
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// How the platform describes an unsuccessful end: "exit status: 1", "signal: 9 (SIGKILL)".
std::string describe(int status) {
  if (status == -1) return "unknown status";
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) text += " (SIG" + std::string(abbrev) + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "status " + std::to_string(status);
}

bool succeeded(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

void print_line(std::FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// What `program` with `args` printed on standard output, when it started and ended with status
// 0; its standard error is discarded. For the questions the installer asks systemd, whose
// failures are answers, not faults to report.
std::optional<std::string> output_of(std::string_view program, const std::vector<std::string>& args) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd reading(ends[0]);
  UniqueFd writing(ends[1]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, writing.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  int error = 0;
  const auto pid = spawn(program, args, error, &actions);
  ::posix_spawn_file_actions_destroy(&actions);
  writing.close();
  if (!pid) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (true) {
    const auto n = ::read(reading.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (!succeeded(wait_for(*pid))) return std::nullopt;
  return text;
}

// The unit's properties as `systemctl show` prints them ("Name=value" lines); none when
// systemctl cannot tell (missing, or no systemd to ask).
using UnitState = std::map<std::string, std::string, std::less<>>;
std::optional<UnitState> unit_state() {
  const auto shown = output_of("systemctl", {"show", "--property=LoadState,ActiveState,SubState,Result,MainPID",
                                             std::string(kUnitName)});
  if (!shown) return std::nullopt;
  UnitState state;
  for (const auto line : vr_core::text::lines(*shown)) {
    const auto equals = line.find('=');
    if (equals != std::string_view::npos) state.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return state;
}

std::string_view property(const UnitState& state, std::string_view name) {
  const auto found = state.find(name);
  return found == state.end() ? std::string_view() : std::string_view(found->second);
}

// A unit that neither runs nor is on its way to: its program runs no more.
bool surely_stopped(const UnitState& state) {
  const auto active = property(state, "ActiveState");
  return active == "inactive" || active == "failed";
}

// Restart=on-failure: a start that failed shows as a wait for the next attempt, or, past the
// start limit, as failed.
bool start_failed(const UnitState& state) {
  return property(state, "SubState") == "auto-restart" || property(state, "ActiveState") == "failed";
}

// The process listening at `path`, as the kernel recorded it at listen(); none when nothing
// accepts connections there.
std::optional<pid_t> listener_at(std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  path.copy(address.sun_path, path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;
  }
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.pid;
}

// The daemon's own last ERROR line in the journal since `since` (Unix seconds), without its
// level; none when the journal has none or cannot be read.
std::optional<std::string> journal_reason(std::time_t since) {
  const auto journal = output_of("journalctl", {"-u", std::string(kUnitName), "--since", "@" + std::to_string(since),
                                                "-o", "cat", "--no-pager", "-q"});
  if (!journal) return std::nullopt;
  std::optional<std::string> reason;
  for (const auto line : vr_core::text::lines(*journal)) {
    constexpr std::string_view kError = "ERROR ";
    const auto at = line.find(kError);
    if (at != std::string_view::npos) reason = std::string(line.substr(at + kError.size()));
  }
  return reason;
}

// Waits, bounded, until the unit's own main process answers on the unit's socket: one that
// answered there before (another daemon on the socket) is not it. Otherwise the error names the
// daemon's reason from the journal, else what the unit's state tells.
vr_core::Result<void> wait_for_daemon(std::time_t restarted_at) {
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  std::optional<UnitState> state;
  while (true) {
    state = unit_state();
    if (state) {
      const auto listener = listener_at(kUnitSocket);
      if (listener && std::to_string(*listener) == property(*state, "MainPID")) return {};
      if (start_failed(*state)) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kStartPoll);
  }
  if (const auto reason = journal_reason(restarted_at)) return vr_core::Error("the service did not start: " + *reason);
  if (state && start_failed(*state)) {
    return vr_core::Error("the service did not start (" + std::string(kUnitName) + ": " +
                          std::string(property(*state, "ActiveState")) + " (" +
                          std::string(property(*state, "SubState")) + "), result " +
                          std::string(property(*state, "Result")) + ")");
  }
  return vr_core::Error("the service did not start (no answer on " + std::string(kUnitSocket) + " within " +
                        std::to_string(kStartBound.count()) + " s)");
}

void restart_networkd_if_active() {
  int error = 0;
  const auto pid = spawn("systemctl", {"is-active", "--quiet", "systemd-networkd.service"}, error);
  if (pid && succeeded(wait_for(*pid))) run("systemctl", {"try-restart", "systemd-networkd.service"});
}

std::string missing_packages() {
  std::string hint;
  for (const auto& program : kBackupPrograms) {
    bool found = false;
    for (const auto folder : kProgramFolders) {
      std::error_code ec;
      found = found || fs::is_regular_file(fs::path(folder) / program.name, ec);
    }
    if (found) continue;
    if (!hint.empty()) hint += ' ';
    hint += program.packages;
  }
  return hint;
}

// A name that can go to usermod as its last argument: never taken for an option.
bool usable_user_name(std::string_view name) { return !name.empty() && !name.starts_with('-'); }

}  // namespace

bool run(std::string_view program, const std::vector<std::string>& args) {
  int error = 0;
  const auto pid = spawn(program, args, error);
  if (!pid) {
    print_line(stderr, std::string(program) + ": " + std::generic_category().message(error));
    return false;
  }
  const int status = wait_for(*pid);
  if (!succeeded(status)) {
    print_line(stderr,
               std::string(program) + " " + vr_core::text::join(args, " ") + ": exit " + describe(status));
    return false;
  }
  return true;
}

std::optional<std::string> invoking_user() {
  const auto passwd = accounts::read_text(accounts::kPasswdFile);
  if (const char* sudo_user = std::getenv("SUDO_USER")) {
    const std::string_view name(sudo_user);
    if (ipc_server::utf8::valid(name) && usable_user_name(name) && name != "root" && passwd &&
        accounts::user_exists(*passwd, name)) {
      return std::string(name);
    }
  }
  const char* pkexec_uid = std::getenv("PKEXEC_UID");
  if (!pkexec_uid || !passwd) return std::nullopt;
  const auto uid = accounts::parse_id(pkexec_uid);
  if (!uid) return std::nullopt;
  auto name = accounts::user_with_uid(*passwd, *uid, 3);
  if (!name || !usable_user_name(*name)) return std::nullopt;
  return name;
}

vr_core::Result<void> install() {
  VR_TRY_VOID(require_root());
  // Before anything is created: a failed lookup leaves no empty library folder behind.
  VR_TRY(const fs::path program, own_path());
  VR_TRY_VOID(create_folders(std::string(kLibraryDir)));
  VR_TRY_VOID(install_program(program));
  VR_TRY_VOID(write_service_files());

  const std::string group(kSocketGroup);
  if (!ipc_server::unix::group_id(group)) run("groupadd", {"--system", group});
  if (const auto user = invoking_user()) run("usermod", {"-aG", group, *user});
  run("systemctl", {"daemon-reload"});
  run("systemctl", {"enable", "verrinvpnd.service"});
  const std::time_t restarted_at = std::time(nullptr);
  const bool restarted = run("systemctl", {"restart", "verrinvpnd.service"});
  run("systemctl", {"try-restart", "strongswan.service"});
  restart_networkd_if_active();
  // With Type=simple the restart succeeds once the process is forked, also when the daemon then
  // refuses to start (another daemon on the socket, a file in its place) and systemd loops.
  auto started = restarted ? wait_for_daemon(restarted_at)
                           : vr_core::Result<void>(vr_core::Error(
                                 "the service did not start (systemctl restart verrinvpnd.service failed)"));

  const std::string hint = missing_packages();
  print_line(stdout, "verrinvpnd installed to " + std::string(kInstalledProgram));
  if (!hint.empty()) print_line(stdout, "For the backup protocols also install: " + hint);
  // A package script or an app running the installer must learn that no daemon serves now.
  return started;
}

namespace {

// A stop that systemd could not make: the service's process, named when systemd gave one.
vr_core::Error could_not_stop(std::string_view call, const std::optional<UnitState>& state) {
  const auto main_pid = state ? property(*state, "MainPID") : std::string_view();
  const std::string running =
      main_pid.empty() || main_pid == "0" ? std::string() : "; its process " + std::string(main_pid) + " runs on";
  return vr_core::Error("the service could not be stopped (systemctl " + std::string(call) + " " +
                        std::string(kUnitName) + " failed" + running + "); nothing removed");
}

// Ends the process `pid` as systemd's stop would (SIGTERM, then the unit's stop time-out); true
// once it has ended. Through a pidfd, so that a number reused meanwhile is never signalled.
bool terminate(pid_t pid) {
  UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process.valid()) return errno == ESRCH;
  if (::syscall(SYS_pidfd_send_signal, process.get(), SIGTERM, nullptr, 0) != 0 && errno != ESRCH) return false;
  pollfd ended{process.get(), POLLIN, 0};
  const int waited = ::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kStopBound).count()));
  return waited == 1;
}

// A daemon that systemd does not stop (one run by hand, or the service's after its unit went)
// still answers on the service's socket: deleting its program would leave it running from a
// deleted file, and the host's clean-up would take its live tunnel down. It gets the stop
// signal and the unit's time to end.
vr_core::Result<void> stop_daemon_outside_the_service() {
  const auto listener = listener_at(kUnitSocket);
  if (!listener) return {};
  const std::string named = "the daemon " + std::to_string(*listener) + " on " + std::string(kUnitSocket);
  if (!terminate(*listener)) {
    return vr_core::Error(named + " did not stop within " + std::to_string(kStopBound.count()) +
                          " s of SIGTERM; nothing removed");
  }
  print_line(stdout, "stopped " + named + ", which ran outside verrinvpnd.service");
  return {};
}

// The daemon's own stop names what it could not remove in its last ERROR; the host's clean-up
// tries those again, and what it cannot remove either is the uninstall's error.
void pass_on_the_stops_error(std::time_t stopped_at) {
  constexpr std::string_view kStopLeft = "stopped, but could not remove: ";
  const auto reason = journal_reason(stopped_at);
  if (reason && reason->starts_with(kStopLeft)) {
    print_line(stderr, std::string(kUnitName) + " " + *reason + "; trying again");
  }
}

}  // namespace

vr_core::Result<void> uninstall() {
  VR_TRY_VOID(require_root());
  const std::time_t stopped_at = std::time(nullptr);
  bool stopped = run("systemctl", {"disable", "--now", std::string(kUnitName)});
  std::error_code ec;
  const bool systemd_runs = stopped || fs::is_directory(std::string(kSystemdRunning), ec);
  // Disabling fails once the unit file is gone (a package tool removed it), while the service's
  // process may still run: systemd still stops a unit it has loaded.
  if (!stopped && systemd_runs) stopped = run("systemctl", {"stop", std::string(kUnitName)});
  if (stopped) {
    pass_on_the_stops_error(stopped_at);
  } else {
    // A service that may still run keeps its program, unit and drop-ins: deleted under it, its
    // tunnel would run on from a deleted file, and a second uninstall could not retry the stop.
    // A unit that is gone (removed before, by hand or by a package tool) or a host without
    // systemd runs nothing of ours, and must not block the removal for ever.
    const auto state = systemd_runs ? unit_state() : std::nullopt;
    if (systemd_runs && !(state && surely_stopped(*state))) return could_not_stop("stop", state);
    print_line(stdout, systemd_runs ? std::string(kUnitName) + " is " + std::string(property(*state, "LoadState")) +
                                          " and " + std::string(property(*state, "ActiveState")) + "; nothing to stop"
                                    : std::string("systemd does not run here; nothing to stop"));
  }
  VR_TRY_VOID(stop_daemon_outside_the_service());
  // What a crashed or killed daemon left (its links, rules, openvpn's recorded routes, DNS) goes
  // before the program that `cleanup` needs; the clean-up's log lines say what it removed.
  init_plain_logging();
  if (auto cleaned = clean_up_host(); !cleaned) {
    return vr_core::Error(cleaned.error().chain() + "; nothing removed, so that " + std::string(kInstalledProgram) +
                          " cleanup can try again");
  }
  for (const auto file : {kUnitFile, kStrongswanDropin, kNetworkdDropin}) {
    std::error_code ignored;
    fs::remove(std::string(file), ignored);
  }
  std::error_code ignored;
  fs::remove_all(std::string(kLibraryDir), ignored);
  if (systemd_runs) {
    run("systemctl", {"daemon-reload"});
    run("systemctl", {"try-restart", "strongswan.service"});
  }
  print_line(stdout,
             "verrinvpnd removed (state in /var/lib/verrinvpn kept; delete it to forget the device)");
  return {};
}

}  // namespace vr_daemon::install
