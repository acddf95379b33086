// Changes to one entry of a folder as they happen: inotify on the folder, read on an executor.
// The entry is reported when a writer has closed it, when something is renamed onto it or away,
// when it is removed, and when a link (or anything but a regular file) is created under its
// name; a regular file just created is reported once its writer closes it, so a change is never
// seen half-written. A lost event queue counts as a change too. The descriptor is non-blocking
// and close-on-exec.
#pragma once

#include "result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <filesystem>
#include <string>

namespace vr_tunnel::linux {

class NameWatch {
 public:
  // Watches `name` in `folder` (not following a link at the folder) on `ex`. Fails with
  // "watching {folder}" over the system error.
  static vr_core::Result<NameWatch> open(const boost::asio::any_io_executor& ex,
                                         const std::filesystem::path& folder, std::string name);

  // Waits for the next change of the entry; changes queued meanwhile are one. Fails with "watching
  // {folder}" when the watch has ended (the folder removed or unmounted) or reading fails.
  // Cancellation throws operation_aborted.
  boost::asio::awaitable<vr_core::Result<void>> changed();

 private:
  NameWatch(boost::asio::posix::stream_descriptor fd, std::filesystem::path folder, std::string name)
      : fd_(std::move(fd)), folder_(std::move(folder)), name_(std::move(name)) {}

  // Reads what is queued; true when it concerns the entry. Notes when the watch is gone.
  vr_core::Result<bool> drain();

  boost::asio::posix::stream_descriptor fd_;
  std::filesystem::path folder_;
  std::string name_;
  bool ended_ = false;  // the kernel dropped the watch: nothing more will come
};

}  // namespace vr_tunnel::linux
