#include "linux/child.hpp"

#include "async/park.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace vr_tunnel::linux::child {

namespace asio = boost::asio;

struct Child::Status : vr_core::async::detail::Parking {
  std::optional<vr_core::Result<Exit>> outcome;  // under `mu`
};

namespace {

constexpr std::size_t kLinePiece = 64 * 1024;

vr_core::Error system_error(int code) { return vr_core::Error(std::system_category().message(code)); }

Exit exit_of(const siginfo_t& info) {
  Exit exit;
  if (info.si_code == CLD_EXITED) {
    exit.code = info.si_status;
  } else {
    exit.signal = info.si_status;
    exit.core_dumped = info.si_code == CLD_DUMPED;
  }
  return exit;
}

// Reaps every child of this module. One thread polls all pidfds (level-triggered, so an exit
// is never missed) and an eventfd that announces new children; it lives as long as the process.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();  // never destroyed: its thread outlives static teardown
    return *reaper;
  }

  // Takes ownership of `pidfd`; `name` (the program's file name) and `pid` are for reports.
  void adopt(int pidfd, pid_t pid, std::string name, std::shared_ptr<Child::Status> status) {
    {
      std::lock_guard lock(mu_);
      children_.push_back({pidfd, pid, std::move(name), std::move(status)});
    }
    const std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // Sends `number` to every child not yet reaped, then waits up to `limit` until all are.
  // Returns the children still there, as `end_all` names them.
  std::vector<std::string> signal_all_and_wait(int number, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // Under the lock: a reaped child's pidfd is closed only once it has left the list.
    for (const auto& entry : children_) ::syscall(SYS_pidfd_send_signal, entry.pidfd, number, nullptr, 0);
    reaped_.wait_for(lock, limit, [&] { return children_.empty(); });
    std::vector<std::string> left;
    for (const auto& entry : children_) left.push_back(fmt::format("{} (pid {})", entry.name, entry.pid));
    return left;
  }

 private:
  struct Entry {
    int pidfd;
    pid_t pid;
    std::string name;
    std::shared_ptr<Child::Status> status;
  };

  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::vector<pollfd> fds;
    while (true) {
      fds.clear();
      fds.push_back({wake_, POLLIN, 0});
      {
        std::lock_guard lock(mu_);
        for (const auto& entry : children_) fds.push_back({entry.pidfd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto ignored = ::read(wake_, &count, sizeof count);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0) reap(fds[i].fd);
      }
    }
  }

  void reap(int pidfd) {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) return;  // readable but not yet reapable: poll again
    vr_core::Result<Exit> outcome = rc == 0 ? vr_core::Result<Exit>(exit_of(info))
                                            : vr_core::Result<Exit>(system_error(errno));
    {
      std::lock_guard lock(mu_);
      const auto it = std::find_if(children_.begin(), children_.end(),
                                   [&](const Entry& entry) { return entry.pidfd == pidfd; });
      if (it != children_.end()) {
        // The outcome is in place before the child leaves the list, which `end_all` watches.
        {
          std::lock_guard status_lock(it->status->mu);
          it->status->outcome = std::move(outcome);
          it->status->notify();
        }
        children_.erase(it);
      }
    }
    reaped_.notify_all();
    ::close(pidfd);
  }

  std::mutex mu_;
  std::condition_variable reaped_;
  std::vector<Entry> children_;
  int wake_;
};

// The context whose tasks alone may start children once a forced stop began; none before. A
// spawn holds `spawning` shared from its check until the reaper has its child, so once
// `end_all` has set the gate every child that passed it is among those it ends.
std::shared_mutex spawning;
const asio::execution_context* admitted_only = nullptr;  // under `spawning`

// Closes what a failed spawn leaves open.
struct Fds {
  std::array<int, 4> fd{-1, -1, -1, -1};  // out read, out write, err read, err write
  ~Fds() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  int release(int i) { return std::exchange(fd[i], -1); }
};

// Signals at their default actions and none blocked: an ignored SIGPIPE or a blocked SIGTERM
// of the daemon would otherwise pass into the child through exec.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup(int out_write, int err_write, const std::string& cwd) {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::optional<Pidfd> Pidfd::open(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // Through syscall(): glibc 2.36 declares its wrappers without C linkage for C++.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return std::nullopt;
  return Pidfd(fd);
}

bool Pidfd::signal(int number) const {
  return fd_.valid() && ::syscall(SYS_pidfd_send_signal, fd_.get(), number, nullptr, 0) == 0;
}

int Pidfd::duplicate() const { return fd_.valid() ? ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0) : -1; }

std::string Exit::text() const {
  if (signal == 0) return fmt::format("exit status: {}", code);
  const char* name = ::sigabbrev_np(signal);
  std::string out = name ? fmt::format("signal: {} (SIG{})", signal, name)
                         : fmt::format("signal: {}", signal);
  if (core_dumped) out += " (core dumped)";
  return out;
}

asio::awaitable<std::optional<std::string>> Pipe::read_line() {
  while (true) {
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      co_return line;
    }
    if (buffer_.size() >= kLinePiece) {
      std::string piece = buffer_.substr(0, kLinePiece);
      buffer_.erase(0, kLinePiece);
      co_return piece;
    }
    std::array<char, 8192> chunk;
    boost::system::error_code ec;
    std::size_t got = 0;
    if (fd()) {
      got = co_await fd()->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      ec = asio::error::bad_descriptor;
    }
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    buffer_.append(chunk.data(), got);
    if (ec) {
      if (buffer_.empty()) co_return std::nullopt;
      co_return std::exchange(buffer_, {});
    }
  }
}

asio::awaitable<std::string> Pipe::read_to_end() {
  std::string out = std::exchange(buffer_, {});
  if (!fd()) co_return out;
  std::array<char, 65536> chunk;
  while (true) {
    boost::system::error_code ec;
    const std::size_t got =
        co_await fd()->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    out.append(chunk.data(), got);
    if (ec) co_return out;
  }
}

vr_core::Result<Child> Child::spawn(const asio::any_io_executor& ex, Command command) {
  if (!command.program.starts_with('/')) return system_error(EINVAL);
  std::shared_lock gate(spawning);
  if (admitted_only != nullptr && admitted_only != &ex.context()) return vr_core::Error("the daemon is stopping");
  Fds fds;
  if (::pipe2(&fds.fd[0], O_CLOEXEC) != 0 || ::pipe2(&fds.fd[2], O_CLOEXEC) != 0) {
    return system_error(errno);
  }
  std::vector<char*> argv;
  argv.push_back(command.program.data());
  for (auto& arg : command.args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  {
    SpawnSetup setup(fds.fd[1], fds.fd[3], command.cwd);
    const int rc = ::posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr,
                                 argv.data(), environ);
    if (rc != 0) return system_error(rc);
  }
  ::close(fds.release(1));
  ::close(fds.release(3));

  // Nobody else reaps our children, so the pid still names this child (running or a zombie).
  auto pidfd = Pidfd::open(pid);
  const int reaper_fd = pidfd ? pidfd->duplicate() : -1;
  if (reaper_fd < 0) {
    const int code = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return system_error(code);
  }
  auto status = std::make_shared<Status>();
  Reaper::instance().adopt(reaper_fd, pid, std::filesystem::path(command.program).filename().string(), status);
  return Child(pid, std::move(*pidfd), command.when_dropped, std::move(status),
               Pipe(asio::posix::stream_descriptor(ex, fds.release(0))),
               Pipe(asio::posix::stream_descriptor(ex, fds.release(2))));
}

Child::Child(pid_t pid, Pidfd pidfd, WhenDropped when_dropped, std::shared_ptr<Status> status, Pipe out,
             Pipe err)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      when_dropped_(when_dropped),
      status_(std::move(status)),
      out_(std::move(out)),
      err_(std::move(err)) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      when_dropped_(other.when_dropped_),
      status_(std::move(other.status_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child::~Child() {
  if (pidfd_ && when_dropped_ == WhenDropped::Kill) pidfd_->signal(SIGKILL);
}

asio::awaitable<vr_core::Result<Exit>> Child::wait() {
  auto status = status_;
  co_await status->park_until([&] { return status->outcome.has_value(); });
  std::lock_guard lock(status->mu);
  co_return *status->outcome;
}

std::optional<Exit> Child::try_wait() const {
  std::lock_guard lock(status_->mu);
  if (!status_->outcome || !*status_->outcome) return std::nullopt;
  return **status_->outcome;
}

bool Child::signal(int number) const { return pidfd_ && pidfd_->signal(number); }

std::vector<std::string> end_all(const asio::execution_context& admitted, std::chrono::milliseconds grace) {
  {
    std::unique_lock gate(spawning);
    admitted_only = &admitted;
  }
  auto& reaper = Reaper::instance();
  if (reaper.signal_all_and_wait(SIGTERM, grace).empty()) return {};
  return reaper.signal_all_and_wait(SIGKILL, grace);
}

asio::awaitable<vr_core::Result<Output>> run(Command command) {
  auto ex = co_await asio::this_coro::executor;
  VR_CO_TRY(auto child, Child::spawn(ex, std::move(command)));
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  auto [order, out_failure, out_text, err_failure, err_text] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, out.read_to_end(), asio::deferred),
          asio::co_spawn(ex, err.read_to_end(), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (out_failure) std::rethrow_exception(out_failure);
  if (err_failure) std::rethrow_exception(err_failure);
  VR_CO_TRY(auto exit, co_await child.wait());
  co_return Output{exit, std::move(out_text), std::move(err_text)};
}

}  // namespace vr_tunnel::linux::child
