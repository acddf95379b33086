#include "linux/openvpn.hpp"

#include "async/blocking.hpp"
#include "async/clock.hpp"
#include "async/mpsc.hpp"
#include "async/race.hpp"
#include "async/task.hpp"
#include "json/utf8.hpp"
#include "linux/dns.hpp"
#include "linux/net.hpp"
#include "log.hpp"
#include "openvpn_mgmt.hpp"
#include "ovpn.hpp"
#include "settings.hpp"
#include "text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace vr_tunnel::linux {
namespace {

constexpr std::string_view kLogTarget = "vr_tunnel::linux::openvpn";

namespace fs = std::filesystem;
namespace asio = boost::asio;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const auto seq = vr_core::json::utf8::check(p + i, text.size() - i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const auto seq = vr_core::json::utf8::check(p + i, text.size() - i);
    if (seq.valid) {
      out.append(text.substr(i, seq.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += seq.length;
  }
  return out;
}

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
    if (eq == std::string_view::npos || !is_utf8(text)) continue;
    env.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

}  // namespace

vr_core::Result<void> prepare_runtime_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return vr_core::Error(ec.message());
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // mkdir's mode passes through the umask; the folder must be 0700 whatever it is.
    if (::chmod(dir.c_str(), 0700) != 0) return vr_core::Error(errno_text(errno));
    return {};
  }
  if (errno != EEXIST) return vr_core::Error(errno_text(errno));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return vr_core::Error(fmt::format("runtime folder {} is a symbolic link", dir.string()));
    return vr_core::Error(errno_text(errno));
  }
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return vr_core::Error(errno_text(err));
  if (st.st_uid != ::geteuid()) {
    return vr_core::Error(fmt::format("runtime folder {} belongs to another user", dir.string()));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return vr_core::Error(fmt::format("runtime folder {} is writable by others", dir.string()));
  }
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

// PROVISIONAL child process (replaced by net's module).
class Child {
 public:
  static vr_core::Result<Child> spawn(const asio::any_io_executor& ex, const std::string& path,
                                      const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return vr_core::Error(std::strerror(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]); ::close(out[1]);
      return vr_core::Error(std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]); ::close(err[1]);
    if (rc != 0) {
      ::close(out[0]); ::close(err[0]);
      return vr_core::Error(std::strerror(rc));
    }
    Child child(ex, pid);
    child.out_.emplace(ex, out[0]);
    child.err_.emplace(ex, err[0]);
    return child;
  }
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_), pidfd_(std::move(o.pidfd_)), out_(std::move(o.out_)), err_(std::move(o.err_)) {}
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
    }
  }
  asio::readable_pipe take_stdout() { return std::move(*out_); }
  asio::readable_pipe take_stderr() { return std::move(*err_); }
  pid_t pid() const { return pid_; }
  std::optional<std::string> try_wait() {
    if (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    }
    if (!status_) return std::nullopt;
    return exit_text(*status_);
  }
  asio::awaitable<void> wait() {
    while (!try_wait()) {
      co_await pidfd_->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    }
  }
  void signal(int sig) { if (!status_) ::kill(pid_, sig); }

 private:
  Child(const asio::any_io_executor& ex, pid_t pid) : pid_(pid) {
    pidfd_.emplace(ex, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  static std::string exit_text(int st) {
    if (WIFEXITED(st)) return fmt::format("exit status: {}", WEXITSTATUS(st));
    const int sig = WTERMSIG(st);
    const char* abbrev = ::sigabbrev_np(sig);
    return fmt::format("signal: {} (SIG{})", sig, abbrev ? abbrev : "?");
  }
  pid_t pid_;
  std::optional<int> status_;
  std::optional<asio::posix::stream_descriptor> pidfd_;
  std::optional<asio::readable_pipe> out_, err_;
};

}  // namespace
namespace {

using vr_core::models::Transport;
using Event = openvpn_mgmt::MgmtEvent;
using Commands = vr_core::async::Mpsc<std::string>;
using Events = vr_core::async::Mpsc<Event>;
using Socket = asio::local::stream_protocol::socket;

constexpr std::string_view kInterface = "vrovpn0";
constexpr std::uint16_t kDefaultPort = 1194;
constexpr auto kSocketRetry = std::chrono::milliseconds(50);
// A line longer than this is handed on in pieces, so that a peer without line ends cannot make
// the reader's buffer grow without bound.
constexpr std::size_t kLongestLine = 64 * 1024;

// Calls `on_line` with every line of `stream` (line end removed) until its end or a read error.
template <class Stream, class OnLine>
asio::awaitable<void> for_each_line(Stream& stream, OnLine on_line) {
  std::array<char, 8192> chunk{};
  std::string pending;
  const auto emit = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    on_line(line);
  };
  while (true) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    pending.append(chunk.data(), n);
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      emit(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    if (pending.size() > kLongestLine) {
      emit(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) emit(pending);
}

// One output stream of openvpn: logged (redacted) when DEBUG is on, read to its end anyway so
// that openvpn never blocks on a full pipe.
asio::awaitable<void> log_output(asio::readable_pipe pipe) {
  co_await for_each_line(pipe, [](std::string_view line) {
    if (!vr_core::log::enabled(vr_core::log::Level::Debug, kLogTarget)) return;
    VR_DEBUG("{}", openvpn_mgmt::redact_log_line(lossy_utf8(line)));
  });
}

}  // namespace

// The status the management reader keeps for `health`.
namespace openvpn {

struct Shared {
  enum class Kind : std::uint8_t { Initial, Connected, Reconnecting, Failed };

  std::mutex mu;
  Kind kind = Kind::Initial;
  std::string reason;  // Failed only

  void apply_state(std::string_view name) {
    std::lock_guard lock(mu);
    if (name == "CONNECTED") {
      kind = Kind::Connected;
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
  Child child;  // killed and reaped when dropped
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
asio::awaitable<void> read_management(Socket socket, Commands::Sender commands,
                                      std::shared_ptr<openvpn::Shared> shared,
                                      Events::Sender events, Credentials credentials) {
  co_await for_each_line(socket, [&](std::string_view line) {
    auto event = openvpn_mgmt::parse_line(line);
    switch (event.kind) {
      case Event::Kind::Hold:
        (void)commands.send("hold release\n");
        break;
      case Event::Kind::NeedAuth:
        (void)commands.send(openvpn_mgmt::auth_reply(credentials.username, credentials.password));
        break;
      case Event::Kind::State:
        VR_DEBUG("openvpn state {}", event.text);
        shared->apply_state(event.text);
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
  });
  shared->closed();
}

}  // namespace
namespace {

// The first try's port and transport: the first remote's port (1194 without one), TCP when its
// protocol is exactly "tcp" or, failing that, when a line after the first starts with
// "proto tcp".
std::pair<std::uint16_t, Transport> first_port(std::string_view profile) {
  auto sanitized = vr_core::profile::sanitize_ovpn(profile);
  if (!sanitized || sanitized->remotes.empty()) return {kDefaultPort, Transport::Udp};
  const auto& remote = sanitized->remotes.front();
  const bool tcp = remote.proto ? *remote.proto == "tcp"
                                : profile.find("\nproto tcp") != std::string_view::npos;
  return {remote.port.value_or(kDefaultPort), tcp ? Transport::Tcp : Transport::Udp};
}

// The pushed servers of the up hook's file that are addresses, in order.
dns::Servers pushed_servers(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  dns::Servers servers;
  const auto info = openvpn_mgmt::UpHookInfo::from_json(text);
  if (!info) return servers;
  for (const auto& entry : info->dns) {
    if (auto address = vr_core::profile::IpAddr::parse(entry)) servers.push_back(*address);
  }
  return servers;
}

std::optional<std::uint64_t> read_counter(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return vr_core::text::parse_decimal(vr_core::text::trim(text),
                                      std::numeric_limits<std::uint64_t>::max());
}

// Connects to openvpn's management socket, retrying every 50 ms within `limit`, and gives up at
// once when openvpn has exited meanwhile.
asio::awaitable<vr_core::Result<Socket, UpError>> connect_management(const fs::path& path, Child& child,
                                                                    LinuxOpenvpn::Duration limit) {
  const auto clock = vr_core::async::real_clock();
  const auto deadline = clock->now() + limit;
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return UpError::setup("management socket: " + errno_text(errno));
    Socket socket(ex, asio::local::stream_protocol(), fd);
    auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path.native()),
                                              asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::move(socket);
    if (clock->now() >= deadline) co_return UpError::setup("management socket: " + ec.message());
    if (auto status = child.try_wait()) co_return UpError::setup("openvpn exited early (" + *status + ")");
    co_await clock->sleep(kSocketRetry);
  }
}

// A second socket on the same connection, so that the reader and the writer each own one.
vr_core::Result<Socket, UpError> duplicate(Socket& socket) {
  const int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return UpError::setup("management socket: " + errno_text(errno));
  return Socket(socket.get_executor(), asio::local::stream_protocol(), fd);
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
    VR_DEBUG("openvpn: removed directives from profile: {}", fmt::join(sanitized->removed, ", "));
  }
  const auto files = paths();
  const auto dir = vr_core::settings::daemon_runtime_dir();
  auto made = co_await vr_core::async::run_blocking([&] { return openvpn::prepare_runtime_dir(dir); });
  if (!made) co_return UpError::setup(made.error().message());
  remove_quietly(files.socket);
  remove_quietly(hook_file(dir));
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) co_return UpError::setup(ec.message());

  const auto config = openvpn_mgmt::build_config(
      sanitized->text, {.dev_name = std::string(kInterface),
                        .management_path = lossy_utf8(files.socket.native()),
                        .up_command = lossy_utf8(self.native()) + " hook-ovpn-up",
                        .pid_path = lossy_utf8(files.pid.native()),
                        .runtime_dir = lossy_utf8(dir.native()),
                        .named_dev = true});
  auto written = co_await openvpn::write_private(files.config, config);
  if (!written) co_return UpError::setup("config: " + written.error().message());

  auto ex = co_await asio::this_coro::executor;
  auto child = Child::spawn(ex, openvpn_, {"--config", files.config.string()});
  if (!child) co_return UpError::setup("cannot start openvpn: " + child.error().message());
  vr_core::async::spawn(ex, log_output(child->take_stdout()), "openvpn stdout");
  vr_core::async::spawn(ex, log_output(child->take_stderr()), "openvpn stderr");

  auto connection = co_await connect_management(files.socket, *child, limits_.socket);
  if (!connection) co_return connection.error();

  auto [commands, command_queue] = Commands::make();
  auto [events_tx, events] = Events::make();
  auto shared = std::make_shared<openvpn::Shared>();
  VR_CO_TRY(auto writer_socket, duplicate(*connection));
  vr_core::async::spawn(ex, write_commands(std::move(writer_socket), std::move(command_queue)),
                        "openvpn management writer");
  auto reader = vr_core::async::spawn(
      ex,
      read_management(std::move(*connection), commands, shared, std::move(events_tx),
                      {settings.username, settings.password}),
      "openvpn management reader");
  (void)commands.send("state on\n");
  (void)commands.send("hold release\n");
  running_.reset(new openvpn::Running{std::move(*child), commands, shared, reader});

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
      co_await running->child.wait();
    }
    running->reader.abort();
  }
  const auto files = paths();
  remove_quietly(files.socket);
  remove_quietly(files.pid);
}

std::string_view LinuxOpenvpn::name() const { return "openvpn"; }

Protocol LinuxOpenvpn::protocol() const { return Protocol::Openvpn; }

asio::awaitable<UpResult> LinuxOpenvpn::up(const TunnelConfig& config, ProgressSender progress) {
  const auto* settings = std::get_if<OpenvpnSettings>(&config);
  if (settings == nullptr) co_return UpError::setup("not an OpenVPN profile");
  (void)co_await down();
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
  const auto servers = pushed_servers(hook_file(vr_core::settings::daemon_runtime_dir()));
  if (servers.empty()) {
    VR_WARN("openvpn: server pushed no DNS");
  } else {
    // On before the call: an up abandoned during it still has its DNS reverted by down.
    dns_set_ = true;
    auto set = co_await dns::set(std::string(kInterface), servers);
    if (!set) VR_WARN("openvpn: DNS: {}", set.error().message());
  }
  co_return UpInfo{.interface = std::string(kInterface), .port = port, .transport = transport};
}

asio::awaitable<vr_core::Result<void>> LinuxOpenvpn::down() {
  if (dns_set_) {
    co_await dns::revert(std::string(kInterface));
    dns_set_ = false;
  }
  co_await stop_process();
  co_await net::delete_link(std::string(kInterface));
  const auto dir = vr_core::settings::daemon_runtime_dir();
  remove_quietly(hook_file(dir));
  // It holds the service's profile, often with inline keys; nothing reads it once openvpn ended.
  remove_quietly(paths().config);
  co_return vr_core::Result<void>();
}

asio::awaitable<Health> LinuxOpenvpn::health() {
  if (!running_) co_return Health::down("not running");
  if (auto status = running_->child.try_wait()) {
    co_return Health::down("openvpn exited (" + *status + ")");
  }
  co_return running_->shared->health();
}

asio::awaitable<std::optional<Stats>> LinuxOpenvpn::stats() {
  const auto rx = read_counter("/sys/class/net/vrovpn0/statistics/rx_bytes");
  const auto tx = read_counter("/sys/class/net/vrovpn0/statistics/tx_bytes");
  if (!rx || !tx) co_return std::nullopt;
  co_return Stats{.rx_bytes = *rx, .tx_bytes = *tx};
}

LinuxOpenvpn::Paths LinuxOpenvpn::paths() {
  const auto dir = vr_core::settings::daemon_runtime_dir();
  return {dir / "openvpn.conf", dir / "openvpn-mgmt.sock", dir / "openvpn.pid"};
}

}  // namespace vr_tunnel::linux
