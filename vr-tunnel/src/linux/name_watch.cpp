/*
 * Implements the folder watch behind `NameWatch`. `open` makes a non-blocking inotify descriptor,
 * hands it to an asio stream descriptor and watches the folder. `changed` waits until the
 * descriptor is readable, then `drain` reads every queued event and says whether any concerns
 * `name_`. `drain` sets `ended_` on `IN_IGNORED`, which makes every later `changed` call fail.
 */
#include "linux/name_watch.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vr_tunnel::linux {
namespace {

using vr_core::Error;
using vr_core::Result;

constexpr std::uint32_t kEvents =
    IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR | IN_DONT_FOLLOW;

Error watch_error(const std::filesystem::path& folder, int err) {
  return Error(std::generic_category().message(err)).context(fmt::format("watching {}", folder.string()));
}

// A regular file just created is still being written; anything else is whole at once.
bool whole_at_creation(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode);
}

}  // namespace

Result<NameWatch> NameWatch::open(const boost::asio::any_io_executor& ex, const std::filesystem::path& folder,
                                  std::string name) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return watch_error(folder, errno);
  // Wrapped before the watch is added, so the descriptor is closed when `inotify_add_watch` fails
  // and the result is returned early.
  boost::asio::posix::stream_descriptor descriptor(ex, fd);
  if (::inotify_add_watch(fd, folder.c_str(), kEvents) < 0) return watch_error(folder, errno);
  return NameWatch(std::move(descriptor), folder, std::move(name));
}

Result<bool> NameWatch::drain() {
  // Room for 16 events with the longest names, since the kernel only returns whole events.
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  bool ours = false;
  for (;;) {
    const ssize_t n = ::read(fd_.native_handle(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ours;
    if (n <= 0) return watch_error(folder_, n < 0 ? errno : EIO);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Moves past the header and the padded name, `len` bytes.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) ours = true;
      if (event->mask & IN_IGNORED) ended_ = true;
      // Events with no name concern the folder itself.
      if (event->len == 0 || name_ != event->name) continue;
      // A regular file just created waits for its `IN_CLOSE_WRITE`. If `lstat` fails because the
      // entry is already gone, that counts as a change.
      if (!(event->mask & IN_CREATE) || whole_at_creation(folder_ / name_)) ours = true;
    }
  }
}

boost::asio::awaitable<Result<void>> NameWatch::changed() {
  for (;;) {
    if (ended_) co_return watch_error(folder_, ENOENT);
    boost::system::error_code ec;
    co_await fd_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return watch_error(folder_, ec.value());
    auto ours = drain();
    if (!ours) co_return std::move(ours).error();
    // False means only other entries changed, so the loop waits again.
    if (*ours) co_return Result<void>{};
  }
}

}  // namespace vr_tunnel::linux
