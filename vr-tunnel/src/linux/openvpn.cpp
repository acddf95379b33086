#include "linux/openvpn.hpp"

#include "async/blocking.hpp"
#include "async/clock.hpp"
#include "async/mpsc.hpp"
#include "async/race.hpp"
#include "async/task.hpp"
#include "linux/atomic_file.hpp"
#include "linux/child.hpp"
#include "linux/dns.hpp"
#include "linux/dns_choice.hpp"
#include "linux/net.hpp"
#include "linux/openvpn_routes.hpp"
#include "linux/tunnel_routes.hpp"
#include "log.hpp"
#include "openvpn_mgmt.hpp"
#include "ovpn.hpp"
#include "settings.hpp"
#include "text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

extern char** environ;

namespace vr_tunnel::linux {
namespace {

constexpr std::string_view kLogTarget = "vr_tunnel::linux::openvpn";

namespace fs = std::filesystem;
namespace asio = boost::asio;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes all of `bytes`, retrying interrupted writes; a write that takes nothing is an error.
vr_core::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vr_core::Error(errno_text(errno));
    if (n == 0) return vr_core::Error(errno_text(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

fs::path hook_file(const fs::path& dir) { return dir / "openvpn-up.json"; }

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Not through a stream: libstdc++'s file buffer throws on a read error, which sysfs gives for
// the counters of a link removed after the open.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = atomic_file::read_bytes(path);
  if (!text) return std::nullopt;
  return std::move(*text);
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
                           vr_core::settings::daemon_runtime_dir() / "openvpn-up.json",
                           openvpn_routes::record_path()}) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  std::error_code ignored;
  fs::remove_all(files.working_dir, ignored);
}

}  // namespace

// ---- runtime folder, private files, the up hook ----

namespace openvpn {
namespace {

// The (name, value) pairs of the process environment that are valid UTF-8.
openvpn_mgmt::UpHookInfo::Environment process_environment() {
  openvpn_mgmt::UpHookInfo::Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || vr_core::text::lossy_utf8(text) != text) continue;
    env.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

}  // namespace

vr_core::Result<void> prepare_runtime_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return vr_core::Error(ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return vr_core::Error(errno_text(errno));
  // Whoever made it (systemd, the strongSwan hook, an earlier run), it is checked and set
  // through one descriptor, so that what is checked is what gets the mode.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link fails with ENOTDIR or ELOOP, depending on the flags' order of checks.
    const int err = errno;
    struct stat link {};
    if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return vr_core::Error(fmt::format("runtime folder {} is a symbolic link", dir.string()));
    }
    return vr_core::Error(errno_text(err));
  }
  struct stat st {};
  int rc = ::fstat(fd, &st);
  int err = errno;
  if (rc == 0 && st.st_uid != ::geteuid()) {
    ::close(fd);
    return vr_core::Error(fmt::format("runtime folder {} belongs to another user", dir.string()));
  }
  // openvpn makes its management socket open to everyone; only the folder keeps it ours.
  if (rc == 0 && (st.st_mode & 07777) != 0700) {
    rc = ::fchmod(fd, 0700);
    err = errno;
  }
  ::close(fd);
  if (rc != 0) return vr_core::Error(errno_text(err));
  return {};
}

vr_core::Result<void> run_up_hook() {
  const auto info = openvpn_mgmt::UpHookInfo::from_env(process_environment());
  const auto dir = vr_core::settings::daemon_runtime_dir();
  VR_TRY_VOID(prepare_runtime_dir(dir));
  const auto path = hook_file(dir);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return vr_core::Error(errno_text(errno));
  auto written = write_all(fd, info.to_json());
  ::close(fd);
  return written;
}

int up_hook_main() {
  const auto outcome = run_up_hook();
  if (outcome) return 0;
  const std::string line = "verrinvpnd hook-ovpn-up: " + outcome.error().chain() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

std::string up_command() {
  const fs::path running = fs::path("/proc") / std::to_string(::getpid()) / "exe";
  std::string program = running.string();
  std::error_code ec;
  // After a rename over it this reads "<path> (deleted)", which names no file or another one.
  const auto started_from = fs::read_symlink("/proc/self/exe", ec);
  const std::string path = started_from.native();
  // The config line is "up '<command>'" of at most 255 bytes, and single quotes and line breaks
  // could not stand in it.
  const bool writable = vr_core::text::lossy_utf8(path) == path && path.find_first_of("'\r\n") == std::string::npos &&
                        path.size() < 200;
  if (!ec && writable && fs::equivalent(started_from, running, ec) && !ec) program = path;
  return vr_core::profile::ovpn_mgmt_quote(program) + " hook-ovpn-up";
}

vr_core::Result<void> make_empty_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return vr_core::Error(ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0) return vr_core::Error(errno_text(errno));
  // Whatever the umask.
  if (::chmod(dir.c_str(), 0700) != 0) return vr_core::Error(errno_text(errno));
  return {};
}

asio::awaitable<vr_core::Result<void>> write_private(fs::path path, std::string bytes) {
  co_return co_await vr_core::async::run_blocking([&]() -> vr_core::Result<void> {
    remove_quietly(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return vr_core::Error(errno_text(errno));
    auto written = write_all(fd, bytes);
    ::close(fd);
    return written;
  });
}

}  // namespace openvpn

namespace {

using vr_core::models::Transport;
using Event = openvpn_mgmt::MgmtEvent;
using Commands = vr_core::async::Mpsc<std::string>;
using Events = vr_core::async::Mpsc<Event>;
using Socket = asio::local::stream_protocol::socket;
using Descriptor = asio::posix::stream_descriptor;

constexpr std::string_view kInterface = "vrovpn0";
constexpr std::uint16_t kDefaultPort = 1194;
constexpr auto kSocketRetry = std::chrono::milliseconds(50);
constexpr auto kExitAfterDown = std::chrono::milliseconds(200);

// openvpn's protocol words: tcp, tcp-client, tcp4, tcp6-client... and udp, udp4, udp6.
Transport transport_of(std::string_view proto) { return proto.starts_with("tcp") ? Transport::Tcp : Transport::Udp; }

// Reads a stream line by line, "\r\n" and "\n" line ends removed.
asio::awaitable<std::optional<std::string>> next_line(child::Pipe& stream) {
  auto line = co_await stream.read_line();
  if (line && line->ends_with('\r')) line->pop_back();
  co_return line;
}

// One output stream of openvpn: logged (redacted) when DEBUG is on, read to its end anyway so
// that openvpn never blocks on a full pipe.
asio::awaitable<void> log_output(child::Pipe pipe) {
  while (auto line = co_await next_line(pipe)) {
    if (!vr_core::log::enabled(vr_core::log::Level::Debug, kLogTarget)) continue;
    VR_DEBUG("{}", openvpn_mgmt::redact_log_line(vr_core::text::lossy_utf8(*line)));
  }
}

}  // namespace

// The status the management reader keeps for `health`.
namespace openvpn {

struct Shared {
  enum class Kind : std::uint8_t { Initial, Connected, Reconnecting, Failed };

  std::mutex mu;
  Kind kind = Kind::Initial;
  std::string reason;  // Failed only
  std::optional<vr_core::profile::IpAddr> server;  // as openvpn last reported it connected
  Event asked;  // the server openvpn last asked about (">REMOTE:"), the one it tries
  std::optional<std::pair<std::uint16_t, Transport>> used;  // the port and transport connected

  void asked_about(Event remote) {
    std::lock_guard lock(mu);
    asked = std::move(remote);
  }
  // On CONNECTED: the server is the one asked about last, on the port the state line names.
  void connected_on(const std::optional<std::string>& port_text) {
    std::lock_guard lock(mu);
    const auto& text = port_text ? port_text : asked.remote_port;
    const auto port = text ? vr_core::text::parse_decimal(*text, 65535) : std::nullopt;
    if (asked.kind != Event::Kind::Remote || !port) return;
    used = std::pair(static_cast<std::uint16_t>(*port), transport_of(asked.text));
  }
  std::optional<std::pair<std::uint16_t, Transport>> connection_used() {
    std::lock_guard lock(mu);
    return used;
  }

  void apply_state(std::string_view name, const std::optional<std::string>& remote) {
    std::lock_guard lock(mu);
    if (name == "CONNECTED") {
      kind = Kind::Connected;
      if (remote) server = vr_core::profile::IpAddr::parse(*remote);
    } else if (name == "RECONNECTING" && kind == Kind::Connected) {
      kind = Kind::Reconnecting;
    } else if (name == "EXITING") {
      fail_locked("exiting");
    }
  }
  void closed() {
    std::lock_guard lock(mu);
    if (kind != Kind::Failed) fail_locked("management closed");
  }
  std::optional<vr_core::profile::IpAddr> connected_to() {
    std::lock_guard lock(mu);
    return server;
  }
  // openvpn ended the session or its management connection is gone.
  bool ended() {
    std::lock_guard lock(mu);
    return kind == Kind::Failed;
  }
  Health health() {
    std::lock_guard lock(mu);
    switch (kind) {
      case Kind::Connected: return Health::up();
      case Kind::Failed: return Health::down(reason);
      default: return Health::network_lost();
    }
  }

 private:
  void fail_locked(std::string why) {
    kind = Kind::Failed;
    reason = std::move(why);
  }
};

struct Running {
  child::Child child;  // killed and reaped when dropped
  Commands::Sender commands;
  std::shared_ptr<Shared> shared;
  vr_core::async::TaskHandle reader;

  ~Running() { reader.abort(); }
};

}  // namespace openvpn

namespace {

// Writes queued commands in order; ends on a write error or once every sender is gone, then
// shuts the sending direction down.
asio::awaitable<void> write_commands(Socket socket, Commands::Receiver commands) {
  while (auto command = co_await commands.recv()) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*command),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  { auto dropped = std::move(commands); }
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
}

struct Credentials {
  std::string username;
  std::string password;
};

// Answers holds and credential requests, keeps `shared` up to date (before forwarding, so an
// attempt that sees CONNECTED finds it Connected) and forwards every event.
asio::awaitable<void> read_management(child::Pipe socket, Commands::Sender commands,
                                      std::shared_ptr<openvpn::Shared> shared,
                                      Events::Sender events, Credentials credentials) {
  while (auto line = co_await next_line(socket)) {
    auto event = openvpn_mgmt::parse_line(*line);
    switch (event.kind) {
      case Event::Kind::Hold:
        (void)commands.send("hold release\n");
        break;
      case Event::Kind::NeedAuth:
        (void)commands.send(openvpn_mgmt::auth_reply(credentials.username, credentials.password));
        break;
      case Event::Kind::Remote:
        (void)commands.send("remote ACCEPT\n");
        shared->asked_about(event);
        break;
      case Event::Kind::State:
        VR_DEBUG("openvpn state {}", event.text);
        shared->apply_state(event.text, event.remote_ip);
        if (event.text == "CONNECTED") shared->connected_on(event.remote_port);
        break;
      case Event::Kind::AuthFailed:
      case Event::Kind::Fatal:
      case Event::Kind::Error:
        VR_DEBUG("openvpn management: {}", event.debug());
        break;
      default:
        break;
    }
    (void)events.send(std::move(event));
  }
  shared->closed();
}

}  // namespace
namespace {

// The first try's port and transport: the first remote's port (1194 without one), and TCP when
// the protocol openvpn uses for it starts with "tcp" (tcp, tcp-client, tcp4, tcp6-client...):
// the remote's own, or the profile's last global "proto" line when the remote names none.
std::pair<std::uint16_t, Transport> first_port(std::string_view profile) {
  auto sanitized = vr_core::profile::sanitize_ovpn(profile);
  if (!sanitized || sanitized->remotes.empty()) return {kDefaultPort, Transport::Udp};
  const auto& remote = sanitized->remotes.front();
  const auto proto = remote.proto ? remote.proto : sanitized->proto;
  return {remote.port.value_or(kDefaultPort), proto ? transport_of(*proto) : Transport::Udp};
}

// The pushed servers of the up hook's file that are addresses, in order.
dns::Servers pushed_servers(const fs::path& file) {
  dns::Servers servers;
  const auto info = openvpn_mgmt::UpHookInfo::from_json(read_text(file).value_or(""));
  if (!info) return servers;
  for (const auto& entry : info->dns) {
    if (auto address = vr_core::profile::IpAddr::parse(entry)) servers.push_back(*address);
  }
  return servers;
}

std::optional<std::uint64_t> read_counter(const char* path) {
  const auto text = read_text(path);
  if (!text) return std::nullopt;
  return vr_core::text::parse_decimal(vr_core::text::trim(*text), std::numeric_limits<std::uint64_t>::max());
}

// Connects to openvpn's management socket, retrying every 50 ms within `limit`, and gives up at
// once when openvpn has exited meanwhile. The connection comes back as two descriptors of one
// socket: one for the line reader, and one for the writer as a socket (whose sends never raise
// SIGPIPE).
asio::awaitable<vr_core::Result<std::pair<Descriptor, Socket>, UpError>> connect_management(
    const fs::path& path, const child::Child& openvpn, LinuxOpenvpn::Duration limit) {
  const auto clock = vr_core::async::real_clock();
  const auto deadline = clock->now() + limit;
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return UpError::setup("management socket: " + errno_text(errno));
    Socket socket(ex, asio::local::stream_protocol(), fd);
    auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path.native()),
                                              asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      Descriptor reading(ex, socket.release());
      const int second = ::fcntl(reading.native_handle(), F_DUPFD_CLOEXEC, 0);
      if (second < 0) co_return UpError::setup("management socket: " + errno_text(errno));
      co_return std::pair(std::move(reading), Socket(ex, asio::local::stream_protocol(), second));
    }
    if (clock->now() >= deadline) co_return UpError::setup("management socket: " + ec.message());
    if (auto exit = openvpn.try_wait()) co_return UpError::setup("openvpn exited early (" + exit->text() + ")");
    co_await clock->sleep(kSocketRetry);
  }
}

// Waits for the attempt's outcome among the reader's events.
asio::awaitable<vr_core::Result<void, UpError>> until_connected(Events::Receiver& events) {
  while (auto event = co_await events.recv()) {
    switch (event->kind) {
      case Event::Kind::State:
        if (event->text == "CONNECTED") co_return vr_core::Result<void, UpError>();
        break;
      case Event::Kind::AuthFailed:
        co_return UpError::handshake("authentication failed");
      case Event::Kind::Fatal:
        co_return UpError::setup("openvpn: " + event->text);
      default:
        break;
    }
  }
  co_return UpError::setup("openvpn stopped");
}

}  // namespace

LinuxOpenvpn::LinuxOpenvpn(std::string openvpn, Limits limits)
    : openvpn_(std::move(openvpn)), limits_(limits) {}

LinuxOpenvpn::~LinuxOpenvpn() = default;

asio::awaitable<vr_core::Result<void, UpError>> LinuxOpenvpn::attempt(std::string_view profile,
                                                                      const OpenvpnSettings& settings,
                                                                      Duration limit) {
  co_await stop_process();
  auto sanitized = vr_core::profile::sanitize_ovpn(profile);
  if (!sanitized) co_return UpError::setup(sanitized.error().display());
  if (!sanitized->removed.empty()) {
    VR_DEBUG("openvpn: removed directives from profile: {}", vr_core::text::join(sanitized->removed, ", "));
  }
  const auto files = paths();
  const auto dir = vr_core::settings::daemon_runtime_dir();
  auto made = co_await vr_core::async::run_blocking([&] { return openvpn::prepare_runtime_dir(dir); });
  if (!made) co_return UpError::setup(made.error().message());
  remove_quietly(files.management_socket);
  remove_quietly(hook_file(dir));
  // openvpn opens a relative name in its working folder: nothing of the host's is ever there.
  auto folder = co_await vr_core::async::run_blocking([&] { return openvpn::make_empty_private_dir(files.working_dir); });
  if (!folder) co_return UpError::setup("working folder: " + folder.error().message());

  const auto config = openvpn_mgmt::build_config(
      sanitized->text, {.dev_name = std::string(kInterface),
                        .management_path = vr_core::text::lossy_utf8(files.management_socket.native()),
                        .up_command = openvpn::up_command(),
                        .pid_path = vr_core::text::lossy_utf8(files.pid_file.native()),
                        .runtime_dir = vr_core::text::lossy_utf8(dir.native()),
                        .named_dev = true});
  auto written = co_await openvpn::write_private(files.config, config);
  if (!written) co_return UpError::setup("config: " + written.error().message());

  auto ex = co_await asio::this_coro::executor;
  auto process = child::Child::spawn(ex, {.program = openvpn_,
                                          .args = {"--config", files.config.string()},
                                          .when_dropped = child::WhenDropped::Kill,
                                          .cwd = files.working_dir.string()});
  if (!process) co_return UpError::setup("cannot start openvpn: " + process.error().message());
  vr_core::async::spawn(ex, log_output(process->take_stdout()), "openvpn stdout");
  vr_core::async::spawn(ex, log_output(process->take_stderr()), "openvpn stderr");

  auto connection = co_await connect_management(files.management_socket, *process, limits_.socket);
  if (!connection) co_return connection.error();
  auto [reading, writing] = std::move(*connection);

  auto [commands, command_queue] = Commands::make();
  auto [events_tx, events] = Events::make();
  auto shared = std::make_shared<openvpn::Shared>();
  vr_core::async::spawn(ex, write_commands(std::move(writing), std::move(command_queue)),
                        "openvpn management writer");
  auto reader = vr_core::async::spawn(
      ex,
      read_management(child::Pipe(std::move(reading)), commands, shared, std::move(events_tx),
                      {settings.username, settings.password}),
      "openvpn management reader");
  (void)commands.send("state on\n");
  (void)commands.send("hold release\n");
  running_.reset(new openvpn::Running{std::move(*process), commands, shared, reader});

  auto outcome = co_await vr_core::async::with_timeout(limit, until_connected(events));
  if (!outcome) {
    co_return UpError::timeout(fmt::format(
        "no connection within {}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  co_return std::move(*outcome);
}

asio::awaitable<void> LinuxOpenvpn::stop_process() {
  if (auto running = std::move(running_)) {
    // Once the management connection is gone (or openvpn said it is exiting) the command may
    // never arrive; the signal ends openvpn just as cleanly, and telling its server.
    const bool queued = !running->commands.send("signal SIGTERM\n");
    if (!queued || running->reader.finished() || running->shared->ended()) {
      running->child.signal(SIGTERM);
    }
    auto exited = co_await vr_core::async::with_timeout(limits_.stop, running->child.wait());
    if (!exited) {
      running->child.signal(SIGKILL);
      (void)co_await running->child.wait();
    }
    running->reader.abort();
  }
  const auto files = paths();
  remove_quietly(files.management_socket);
  remove_quietly(files.pid_file);
}

std::string_view LinuxOpenvpn::name() const { return "openvpn"; }

Protocol LinuxOpenvpn::protocol() const { return Protocol::Openvpn; }

asio::awaitable<UpResult> LinuxOpenvpn::up(const TunnelConfig& config, ProgressSender progress) {
  const auto* settings = std::get_if<OpenvpnSettings>(&config);
  if (settings == nullptr) co_return UpError::setup("not an OpenVPN profile");
  (void)co_await down();
  routes_before_ = co_await openvpn_routes::snapshot(std::string(kInterface));
  auto host = co_await host_routing::read();
  host_before_ = host ? std::move(host->routes) : std::vector<host_routing::Route>{};
  auto [port, transport] = first_port(settings->ovpn);
  auto outcome = co_await attempt(settings->ovpn, *settings, limits_.attempt);
  if (!outcome && outcome.error().kind() == UpError::Kind::Timeout && settings->fallback) {
    const auto& fallback = *settings->fallback;
    VR_INFO("openvpn: first port timed out, trying fallback {} {}",
            vr_core::models::log_form(fallback.port.protocol), fallback.port.number);
    (void)progress.send(Progress{fallback.port.number, fallback.port.protocol});
    port = fallback.port.number;
    transport = fallback.port.protocol;
    outcome = co_await attempt(fallback.ovpn, *settings, limits_.attempt);
  }
  if (!outcome) {
    co_await stop_process();
    co_return outcome.error();
  }
  // The status names the connection openvpn took (a <connection> block's, a later remote's).
  if (auto used = running_->shared->connection_used()) std::tie(port, transport) = *used;
  link_ = net::ifindex(kInterface);
  co_await note_routes();
  co_await keep_tunnel_routes();
  if (auto covered = co_await keep_host_covered(); !covered) {
    (void)co_await down();
    co_return UpError::setup(covered.error().chain());
  }
  dns_servers_ = co_await choose_dns();
  // On before the call: an up abandoned during it still has its DNS reverted by down.
  dns_set_ = true;
  auto set = co_await dns::set(std::string(kInterface), dns_servers_);
  if (!set) {
    // Connected, every lookup would go in plain to the host's own resolver.
    (void)co_await down();
    co_return UpError::setup("dns: " + set.error().message());
  }
  co_return UpInfo{.interface = std::string(kInterface), .port = port, .transport = transport};
}

asio::awaitable<vr_core::Result<void>> LinuxOpenvpn::down() {
  // A restore that failed stays owed (the flag, or the backup an earlier tunnel left): every
  // tear-down tries it again.
  if (dns_set_ || dns::restore_owed()) {
    const bool restored = co_await dns::revert(std::string(kInterface));
    if (restored) dns_set_ = false;
  }
  co_await stop_process();
  link_.reset();
  tunnel_link_ = {};
  stranded_ = false;
  if (ipv6_blocked_) {
    co_await net::policy_routes_down();
    ipv6_blocked_ = false;
  }
  co_await net::delete_link(std::string(kInterface));
  // A killed openvpn could not undo what it changed beside its device. After the device: the
  // tunnel's default route, gone with it, would keep the host's replaced one from going back.
  auto routes = std::exchange(routes_, {});
  co_await openvpn_routes::undo(std::move(routes));
  const auto dir = vr_core::settings::daemon_runtime_dir();
  remove_quietly(hook_file(dir));
  // It holds the service's profile, often with inline keys; nothing reads it once openvpn ended.
  remove_quietly(paths().config);
  std::error_code ignored;
  fs::remove_all(paths().working_dir, ignored);
  co_return vr_core::Result<void>();
}

asio::awaitable<Health> LinuxOpenvpn::health() {
  if (!running_) co_return Health::down("not running");
  if (auto exit = running_->child.try_wait()) co_return Health::down("openvpn exited (" + exit->text() + ")");
  const auto health = running_->shared->health();
  if (health.kind() == Health::Kind::Down) co_return co_await down_unless_exited(health);
  // While openvpn reconnects it may be re-creating the device; once connected, it has one.
  if (health == Health::up()) {
    co_await follow_new_link();
    // Before the look's commands: IPv4 that leaves outside while all of the tunnel's own IPv4
    // routes stand is another program's doing, which no restore undoes. The session ends at
    // once, and nothing is put back. (A device deleted meanwhile is found right after.)
    if (link_) {
      if (auto leaving = co_await leaving_past_the_tunnel())
        co_return co_await down_unless_exited(Health::down(std::move(*leaving)));
    }
    // A deleted device stays gone: openvpn (persist-tun) goes on with the one it opened, and
    // reports CONNECTED on a tunnel that carries nothing while everything leaves by the host's
    // routes. Looked at before the look's commands, which it would wait behind, and before the
    // way out, which a lost network would answer with a wait that cannot bring the device back.
    if (link_ && !net::link_exists(kInterface)) {
      co_return co_await down_unless_exited(Health::down("interface gone"));
    }
  }
  if (ipv6_blocked_) co_await net::restore_ipv6_block();
  // openvpn notices only at its next ping-restart, and meanwhile nothing goes through.
  if (!co_await keep_way_to_server()) co_return Health::network_lost();
  if (health != Health::up()) co_return health;
  if (link_) {
    // The device can go between that look and the restore; an openvpn that died took it along.
    auto kept = co_await tunnel_routes::restore(std::string(kInterface), tunnel_link_);
    if (!kept) co_return co_await down_unless_exited(Health::down("cannot restore routes: " + kept.error().message()));
  }
  // What could not be put back, or what another program added beside the tunnel since.
  auto covered = co_await keep_host_covered();
  if (!covered) co_return co_await down_unless_exited(Health::down(covered.error().chain()));
  if (dns_set_) co_await dns::keep(std::string(kInterface), dns_servers_);
  co_return health;
}

asio::awaitable<Health> LinuxOpenvpn::down_unless_exited(Health down) {
  // An openvpn that dies takes its device and its management connection along at once, before
  // its exit is reaped: the exit, when it comes within a moment, is what tells the user why.
  // With both still there it is not dying, and the down (a leak among them) counts at once.
  if (net::link_exists(kInterface) && running_->shared->health() == Health::up()) co_return down;
  auto exited = co_await vr_core::async::with_timeout(kExitAfterDown, running_->child.wait());
  if (exited && *exited) co_return Health::down("openvpn exited (" + (*exited)->text() + ")");
  co_return down;
}

asio::awaitable<void> LinuxOpenvpn::note_routes() {
  const auto now = co_await openvpn_routes::snapshot(std::string(kInterface));
  for (const auto& changed : {openvpn_routes::added(routes_before_, now), openvpn_routes::replaced(routes_before_, now)}) {
    for (const auto& route : changed) {
      if (std::find(routes_.begin(), routes_.end(), route) == routes_.end()) routes_.push_back(route);
    }
  }
  co_await openvpn_routes::record(routes_);
}

asio::awaitable<void> LinuxOpenvpn::keep_tunnel_routes() {
  // Set down before this look, the link lost its routes and IPv6 addresses: up again, what it
  // still has is noted, and the judgement of the host's routing finds what the lost routes left
  // outside.
  if (net::link_exists(kInterface) && !net::link_is_up(kInterface)) {
    std::vector<std::string> set_up{"link", "set", "dev", std::string(kInterface), "up"};
    if (auto up = co_await net::ip(std::move(set_up)); !up) VR_WARN("openvpn: {}", up.error().chain());
  }
  tunnel_link_ = co_await tunnel_routes::snapshot(std::string(kInterface));
}

asio::awaitable<vr_core::Result<void>> LinuxOpenvpn::keep_host_covered() {
  auto leaks = co_await leaks_now();
  if (!leaks) co_return std::move(leaks).error();
  // No IPv6 block mends IPv4: its leak counts at once, without waiting on the block's commands.
  if (!leaks->ipv4.empty()) co_return vr_core::Error(*host_routing::describe(*leaks));
  if (!leaks->ipv6.empty()) {
    if (!ipv6_blocked_) {
      // The tunnel's own IPv6 routes stay usable: the block's rule 31800 lets every route but a
      // default win.
      ipv6_blocked_ = true;
      if (auto blocked = co_await net::block_ipv6_default(); !blocked) {
        co_return std::move(blocked).error().context("cannot block IPv6");
      }
    } else {
      // A block changed while this look ran (after its restore) gets one more restore before
      // it counts.
      co_await net::restore_ipv6_block();
    }
    leaks = co_await leaks_now();
    if (!leaks) co_return std::move(leaks).error();
  }
  if (auto leaving = host_routing::describe(*leaks)) co_return vr_core::Error(std::move(*leaving));
  co_return vr_core::Result<void>();
}

asio::awaitable<vr_core::Result<host_routing::Leaks>> LinuxOpenvpn::leaks_now() {
  auto now = co_await host_routing::read();
  if (!now) co_return std::move(now).error();
  co_return host_routing::leaks(*now, leak_context());
}

host_routing::Context LinuxOpenvpn::leak_context() const {
  host_routing::Context context{.tunnel_devices = {std::string(kInterface)}, .before = host_before_};
  if (auto server = running_ ? running_->shared->connected_to() : std::nullopt) context.transport.push_back(*server);
  return context;
}

asio::awaitable<std::optional<std::string>> LinuxOpenvpn::leaving_past_the_tunnel() {
  const auto now = co_await host_routing::read();
  // The link is looked at after the reading: set down while it ran, it took its routes along.
  if (!now || !net::link_is_up(kInterface) || !tunnel_routes::holds(*now, kInterface, tunnel_link_.routes, "-4"))
    co_return std::nullopt;
  auto leaks = host_routing::leaks(*now, leak_context());
  if (leaks.ipv4.empty()) co_return std::nullopt;
  leaks.ipv6.clear();  // IPv6 outside is the block's to mend
  co_return host_routing::describe(leaks);
}

asio::awaitable<bool> LinuxOpenvpn::keep_way_to_server() {
  const auto server = running_->shared->connected_to();
  if (!server) co_return true;
  openvpn_routes::Routes replaced;
  for (const auto& route : routes_)
    if (route.is_default()) replaced.push_back(route);
  // A named local: GCC 12 cannot keep a braced list alive across the co_await.
  std::vector<vr_core::profile::IpAddr> servers{*server};
  auto renewed =
      co_await openvpn_routes::renew_server_routes(std::move(servers), std::string(kInterface), std::move(replaced));
  if (!renewed.added.empty()) {
    for (auto& route : renewed.added) {
      // The one it replaces went with the old network.
      std::erase_if(routes_, [&](const openvpn_routes::Route& r) {
        return r.family == route.family && r.destination == route.destination;
      });
      routes_.push_back(std::move(route));
    }
    co_await openvpn_routes::record(routes_);
  }
  const bool stranded = !renewed.stranded.empty();
  if (stranded && !stranded_) {
    std::vector<std::string> names;
    for (const auto& server : renewed.stranded) names.push_back(server.to_string());
    VR_WARN("openvpn: no way to the server {} outside the tunnel (no default route); waiting for the network",
            vr_core::text::join(names, ", "));
  }
  stranded_ = stranded;
  co_return !stranded;
}

asio::awaitable<void> LinuxOpenvpn::follow_new_link() {
  const auto now = net::ifindex(kInterface);
  if (!now || now == link_) co_return;
  // The DNS of the old link went with it, and the tear-down reverts the link of this name,
  // whatever its index: only the new link needs setting.
  VR_INFO("openvpn: {} was re-created (index {}); setting its DNS again", kInterface, *now);
  link_ = now;
  co_await note_routes();
  co_await keep_tunnel_routes();
  if (!dns_set_) co_return;
  dns_servers_ = co_await choose_dns();
  auto set = co_await dns::set(std::string(kInterface), dns_servers_);
  if (!set) VR_WARN("openvpn: DNS: {}", set.error().message());
}

asio::awaitable<std::vector<vr_core::profile::IpAddr>> LinuxOpenvpn::choose_dns() {
  auto pushed = pushed_servers(hook_file(vr_core::settings::daemon_runtime_dir()));
  co_return co_await dns_choice::through_tunnel("openvpn", std::string(kInterface), std::move(pushed));
}

asio::awaitable<std::optional<Stats>> LinuxOpenvpn::stats() {
  const auto rx = read_counter("/sys/class/net/vrovpn0/statistics/rx_bytes");
  const auto tx = read_counter("/sys/class/net/vrovpn0/statistics/tx_bytes");
  if (!rx || !tx) co_return std::nullopt;
  co_return Stats{.rx_bytes = *rx, .tx_bytes = *tx};
}

LinuxOpenvpn::Paths LinuxOpenvpn::paths() {
  const auto dir = vr_core::settings::daemon_runtime_dir();
  return {dir / "openvpn.conf", dir / "openvpn-mgmt.sock", dir / "openvpn.pid", dir / "openvpn-wd"};
}

asio::awaitable<void> LinuxOpenvpn::kill_stale() {
  const auto files = paths();
  const auto pid_text = co_await vr_core::async::run_blocking([&] { return read_text(files.pid_file); });
  if (pid_text) {
    if (const auto pid = parse_pid(vr_core::text::trim(*pid_text)); pid && stop_if_ours(*pid, files.config)) {
      VR_INFO("stopped stale openvpn (pid {})", *pid);
    }
  }
  // A stopped openvpn takes back its own route changes; a killed one could not. One stopped just
  // now may still hold its device and default route: it puts the host's back itself as it ends.
  auto routes = co_await openvpn_routes::recorded();
  co_await openvpn_routes::undo(std::move(routes));
  remove_files(files);
}

}  // namespace vr_tunnel::linux
