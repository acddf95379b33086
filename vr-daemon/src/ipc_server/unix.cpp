#include "ipc_server/unix.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async/task.hpp"
#include "ipc/message.hpp"
#include "ipc_server/connection.hpp"
#include "ipc_server/status_fan_out.hpp"
#include "ipc_server/stream_end.hpp"
#include "log.hpp"
#include "manager_link.hpp"
#include "unique_fd.hpp"

namespace vr_daemon::ipc_server::unix {
namespace {

constexpr std::string_view kLogTarget = "vr_daemon::ipc_server::unix";

namespace fs = std::filesystem;
using vr_core::UniqueFd;

namespace asio = boost::asio;

constexpr const char* kAdministratorGroups[] = {"sudo", "admin", "wheel"};
constexpr auto kAcceptRetry = std::chrono::milliseconds(200);
constexpr const char* kStagedName = "socket";
// A local user who connects in a loop keeps the accept queue full, whatever its length, and a
// new app waits behind all of it: the length is that app's wait (at 4096, seconds on a busy
// machine). Apps connect a few at a time, so a short queue costs them nothing.
constexpr int kListenBacklog = 64;
// While anyone is shut out of the socket, the refused connects queued before, and one of each
// looping process that had just passed the file's check, are still queued, and the daemon takes
// them slowly beside the loops: room for them and for the apps. Once everyone else is shut out,
// fresh room again, as the loops of the users not yet shut out may have filled that.
constexpr int kShutOutBacklog = 512;
constexpr int kAllShutOutBacklog = 2048;

vr_core::Error system_error(int err) { return vr_core::Error(std::generic_category().message(err)); }

std::optional<sockaddr_un> unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// A folder only this process's user can change, made inside `parent`, where the new socket gets
// its group and mode before anyone can see it.
class StagingFolder {
 public:
  static vr_core::Result<StagingFolder> create(int parent_fd) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = ".verrinvpn-";
      for (int i = 0; i < 8; ++i) name += kAlphabet[random() % (sizeof kAlphabet - 1)];
      if (::mkdirat(parent_fd, name.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        return system_error(errno);
      }
      StagingFolder folder(parent_fd, std::move(name));
      folder.fd_ = UniqueFd(
          ::openat(parent_fd, folder.name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!folder.fd_.valid()) return system_error(errno);
      struct stat st {};
      if (::fstat(folder.fd_.get(), &st) != 0) return system_error(errno);
      // Someone who can write to the parent could have put a folder of theirs in its place.
      if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return system_error(EPERM);
      return folder;
    }
    return system_error(EEXIST);
  }

  StagingFolder(StagingFolder&&) = default;
  ~StagingFolder() {
    if (!fd_.valid()) return;
    ::unlinkat(fd_.get(), kStagedName, 0);
    ::unlinkat(parent_fd_, name_.c_str(), AT_REMOVEDIR);
  }

  int fd() const { return fd_.get(); }
  // The staged socket's path through this process's descriptor of the folder: short, and not
  // looked up through the parent again.
  std::string socket_path() const {
    return "/proc/self/fd/" + std::to_string(fd_.get()) + "/" + kStagedName;
  }

 private:
  StagingFolder(int parent_fd, std::string name) : parent_fd_(parent_fd), name_(std::move(name)) {}

  int parent_fd_;
  std::string name_;
  UniqueFd fd_;
};

// Clears the way at `name` in the parent: a socket left by an earlier run goes; anything else
// stays and is an error.
vr_core::Result<void> remove_old_socket(int parent_fd, const std::string& name,
                                        const std::string& path) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return system_error(errno);
  }
  if (!S_ISSOCK(st.st_mode)) return vr_core::Error("exists and is not a socket").context(path);
  ::unlinkat(parent_fd, name.c_str(), 0);
  return {};
}

// Gives the staged socket its group and mode; the mode is returned for the log line.
vr_core::Result<mode_t> set_group_and_mode(int folder_fd, const std::optional<std::string>& group) {
  mode_t mode = 0600;
  if (group) {
    if (const auto gid = group_id(*group)) {
      mode = 0666;
      if (::fchownat(folder_fd, kStagedName, static_cast<uid_t>(-1), *gid, AT_SYMLINK_NOFOLLOW) != 0) {
        VR_WARN("cannot give the socket to group {}: {}", *group,
                std::generic_category().message(errno));
      }
    } else {
      VR_WARN("group {} does not exist; socket is for root only", *group);
    }
  }
  if (::fchmodat(folder_fd, kStagedName, mode, 0) != 0) return system_error(errno);
  return mode;
}

// Moves the staged socket to its place; something that appeared there meanwhile is not replaced.
vr_core::Result<void> move_into_place(int folder_fd, int parent_fd, const std::string& name) {
  if (::renameat2(folder_fd, kStagedName, parent_fd, name.c_str(), RENAME_NOREPLACE) == 0) return {};
  return system_error(errno);
}

std::optional<std::string> user_name_of(std::uint32_t uid) {
  const auto passwd = accounts::passwd_text();
  if (!passwd) return std::nullopt;
  return accounts::user_with_uid(*passwd, uid, 4);
}

// The peer's user and group as the kernel recorded them at connect time.
std::optional<ucred> peer_credentials(Socket& socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials) {
    return std::nullopt;
  }
  return credentials;
}

std::string refusal_line() {
  vr_core::ipc::IpcError error{
      .code = "forbidden",
      .message_id = "Pengguna ini belum diizinkan memakai verrinVPN. Jalankan: sudo usermod -aG "
                    "verrinvpn $USER",
      .message_en = "This user may not use verrinVPN yet. Run: sudo usermod -aG verrinvpn $USER"};
  return vr_core::ipc::Message::failure(0, std::move(error)).text() + "\n";
}

// A refused peer beyond the limit gets the line only if its socket takes it at once.
void refuse_at_once(Socket& socket) {
  const std::string line = refusal_line();
  (void)::send(socket.native_handle(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Lifts each shut-out when it lapses, until nobody is shut out or the accept loop has ended.
asio::awaitable<void> lift_when_due(std::weak_ptr<ShutOut> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    std::optional<ShutOut::Clock::time_point> next;
    // Not held while waiting: the accept loop's end ends the shut-outs.
    if (const auto shut_out = weak.lock()) next = shut_out->lift(ShutOut::Clock::now());
    if (!next) co_return;
    timer.expires_at(*next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The gids of the groups whose members are admitted: `group` and the administrator groups found
// in /etc/group.
std::vector<std::uint32_t> admitted_groups(const std::optional<std::string>& group) {
  std::vector<std::uint32_t> gids;
  const auto text = accounts::group_text();
  if (!text) return gids;
  if (group) {
    if (const auto gid = accounts::group_id_in(*text, *group)) gids.push_back(*gid);
  }
  for (const char* admin : kAdministratorGroups) {
    if (const auto gid = accounts::group_id_in(*text, admin)) gids.push_back(*gid);
  }
  return gids;
}

// Runs `work` while `slot` is held: the frame owns it until the work ends.
asio::awaitable<void> holding([[maybe_unused]] ConnectionLimits::Slot slot, asio::awaitable<void> work) {
  co_await std::move(work);
}

}  // namespace

vr_core::Result<void> ensure_no_daemon_at(const std::string& path) {
  const auto address = unix_address(path);
  if (!address) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return {};
  const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  // EAGAIN: a listener whose backlog is full, still a daemon at work.
  if (rc == 0 || errno == EAGAIN) return vr_core::Error("another daemon is listening").context(path);
  return {};
}

vr_core::Result<BoundSocket> bind(const boost::asio::any_io_executor& ex, const std::string& path,
                                  const std::optional<std::string>& group) {
  const fs::path target(path);
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return vr_core::Error(ec.message());
  }
  const std::string name = target.filename();
  if (name.empty() || name == "." || name == "..") return system_error(EISDIR);
  if (!unix_address(path)) return system_error(ENAMETOOLONG);

  UniqueFd parent_fd(
      ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid()) return system_error(errno);
  VR_TRY_VOID(remove_old_socket(parent_fd.get(), name, path));
  VR_TRY(auto staging, StagingFolder::create(parent_fd.get()));

  UniqueFd socket_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd.valid()) return system_error(errno);
  const auto staged = unix_address(staging.socket_path());
  if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&*staged), sizeof *staged) != 0 ||
      ::listen(socket_fd.get(), kListenBacklog) != 0) {
    return system_error(errno);
  }
  VR_TRY(const mode_t mode, set_group_and_mode(staging.fd(), group));
  UniqueFd file(::openat(staging.fd(), kStagedName, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return system_error(errno);
  VR_TRY_VOID(move_into_place(staging.fd(), parent_fd.get(), name));

  BoundSocket bound{.listener = Listener(ex), .file = std::move(file)};
  boost::system::error_code ec;
  bound.listener.assign(boost::asio::local::stream_protocol(), socket_fd.get(), ec);
  if (ec) return vr_core::Error(ec.message());
  socket_fd.release();
  VR_INFO("listening on {} (mode {:o})", path, mode);
  return bound;
}

std::optional<std::uint32_t> group_id(std::string_view name) {
  const auto text = accounts::group_text();
  if (!text) return std::nullopt;
  return accounts::group_id_in(*text, name);
}

bool authorized(std::uint32_t uid, std::uint32_t gid, const std::optional<std::string>& group) {
  if (uid == 0 || uid == ::geteuid()) return true;
  const auto group_text = accounts::group_text();
  if (!group_text) return false;
  const auto user = user_name_of(uid);
  if (group && group_admits(*group_text, *group, gid, user)) return true;
  for (const char* admin : kAdministratorGroups) {
    if (group_admits(*group_text, admin, gid, user)) return true;
  }
  return false;
}

asio::awaitable<void> refuse(Socket socket) {
  const std::string line = refusal_line();
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  if (!ec) co_await end_stream(socket);
  boost::system::error_code ignored;
  socket.close(ignored);
}

std::optional<asio::awaitable<void>> admit(Socket socket, std::shared_ptr<ManagerLink> manager,
                                           std::shared_ptr<StatusFanOut> status,
                                           const std::optional<std::string>& group,
                                           ConnectionLimits& limits, const Budgets& budgets,
                                           const std::shared_ptr<ShutOut>& shut_out) {
  const auto peer = peer_credentials(socket);
  bool allowed = false;
  if (peer) {
    allowed = authorized(peer->uid, peer->gid, group);
    VR_DEBUG("IPC client uid {} {}", peer->uid, allowed ? "allowed" : "refused");
    if (!allowed && shut_out->refused(peer->uid, ShutOut::Clock::now()).start_lifting) {
      vr_core::async::spawn(socket.get_executor(), lift_when_due(shut_out), "ipc shut-out lifting");
    }
  }
  if (!allowed) {
    auto slot = limits.refused();
    if (!slot) {
      refuse_at_once(socket);
      return std::nullopt;
    }
    return holding(std::move(*slot), refuse(std::move(socket)));
  }
  const Peer whose{.uid = peer->uid, .privileged = peer->uid == 0 || peer->uid == ::geteuid()};
  auto slot = limits.admitted(whose.uid, whose.privileged);
  if (!slot) return std::nullopt;
  return holding(std::move(*slot), connection(std::move(socket), std::move(manager), std::move(status), budgets, whose));
}

asio::awaitable<void> serve(BoundSocket bound, std::shared_ptr<ManagerLink> manager,
                            std::optional<std::string> group) {
  auto& listener = bound.listener;
  const auto runtime = listener.get_executor();
  const auto status = StatusFanOut::start(runtime, manager->status());
  ConnectionLimits limits;
  const Budgets budgets;
  ShutOut::Queue queue{.listener = UniqueFd(::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0)),
                       .length = kListenBacklog,
                       .shut_length = kShutOutBacklog,
                       .all_shut_length = kAllShutOutBacklog};
  const auto shut_out = std::make_shared<ShutOut>(
      std::move(bound.file), ShutOut::Budget{}, [group] { return admitted_groups(group); }, std::move(queue));
  while (true) {
    auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      VR_WARN("accept: {}", ec.message());
      asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptRetry);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    // Admission runs here, before the next accept: what a flood of peers holds is bounded by
    // the limits, not by how fast they connect.
    auto served = admit(std::move(socket), manager, status, group, limits, budgets, shut_out);
    if (served) vr_core::async::spawn(runtime, std::move(*served), "ipc connection");
  }
}

}  // namespace vr_daemon::ipc_server::unix
