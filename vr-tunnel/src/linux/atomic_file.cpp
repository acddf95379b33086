#include "linux/atomic_file.hpp"

#include "unique_fd.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vr_tunnel::linux::atomic_file {
namespace {

using vr_core::Error;
using vr_core::Result;
using vr_core::retry_interrupted;
using vr_core::UniqueFd;
namespace fs = std::filesystem;

Error os_error(std::string_view step, const fs::path& path, int err) {
  return Error(std::generic_category().message(err))
      .context(fmt::format("{} {}", step, path.string()));
}

fs::path temporary_name(const fs::path& path) {
  fs::path tmp = path;
  tmp += ".verrinvpnd.tmp";
  return tmp;
}

fs::path folder_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

Result<void> write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = retry_interrupted([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return os_error("write", path, errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes, syncs and closes an open file, reporting the first failure.
Result<void> fill(UniqueFd& fd, std::string_view bytes, const fs::path& path) {
  VR_TRY_VOID(write_all(fd.get(), bytes, path));
  if (retry_interrupted([&] { return ::fsync(fd.get()); }) != 0) return os_error("sync", path, errno);
  if (fd.close() != 0) return os_error("close", path, errno);
  return {};
}

// `create_error` is the errno of the creation of `tmp` itself when that failed, else 0.
Result<void> make_file(const fs::path& tmp, std::string_view bytes, mode_t mode, int& create_error) {
  UniqueFd fd(retry_interrupted([&] {
    return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }));
  if (fd.get() < 0) {
    create_error = errno;
    return os_error("create", tmp, create_error);
  }
  // The umask would otherwise narrow or (at 000) widen what readers of the file see.
  if (::fchmod(fd.get(), mode) != 0) return os_error("set mode of", tmp, errno);
  return fill(fd, bytes, tmp);
}

Result<void> make_entry(const fs::path& tmp, const Entry& entry, mode_t mode, int& create_error) {
  create_error = 0;
  if (const auto* content = std::get_if<Content>(&entry)) {
    return make_file(tmp, content->bytes, mode, create_error);
  }
  if (::symlink(std::get<Link>(entry).target.c_str(), tmp.c_str()) != 0) {
    create_error = errno;
    return os_error("create link", tmp, create_error);
  }
  return {};
}

// 0 or the errno of the rename. With `keep`, an existing target is never replaced: EEXIST.
int move_into_place(const fs::path& tmp, const fs::path& path, bool keep) {
  if (!keep) return ::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without RENAME_NOREPLACE: a hard link is just as exclusive.
  if (::linkat(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), 0) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

Result<void> sync_folder(const fs::path& folder) {
  UniqueFd fd(retry_interrupted(
      [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (fd.get() < 0) return os_error("open folder", folder, errno);
  if (retry_interrupted([&] { return ::fsync(fd.get()); }) != 0) {
    return os_error("sync folder", folder, errno);
  }
  return {};
}

// Into the file that stands at `path` (through a link, and created when missing), which keeps
// its own mode.
Result<void> write_in_place(const fs::path& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(retry_interrupted(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode); }));
  if (fd.get() < 0) return os_error("open", path, errno);
  return fill(fd, bytes, path);
}

// Refusals that only the folder or the rename make, which writing into the standing file avoids.
bool folder_refuses_entry(int err) { return err == EROFS || err == EACCES; }
bool rename_refused(int err) { return err == EBUSY || err == EXDEV; }

Result<std::string> read_content(const fs::path& path, int flags) {
  UniqueFd fd(retry_interrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags); }));
  if (fd.get() < 0) return os_error("read", path, errno);
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = retry_interrupted([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) return os_error("read", path, errno);
    if (n == 0) return Result<std::string>(boost::system::in_place_value, std::move(bytes));
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<Entry> read(const fs::path& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (!ec) return Entry{Link{target.string()}};
  if (ec.value() != EINVAL) return os_error("read", path, ec.value());
  VR_TRY(std::string bytes, read_content(path, O_NOFOLLOW));
  return Entry{Content{std::move(bytes)}};
}

Result<std::string> read_bytes(const fs::path& path) { return read_content(path, 0); }

namespace {

// `put`, reporting in `refused` whether the folder or the rename refused the change in a way that
// writing in place avoids.
Result<void> put_atomically(const fs::path& path, const Entry& entry, mode_t mode, Existing existing,
                            bool& refused) {
  refused = false;
  const fs::path tmp = temporary_name(path);
  // A leftover of a killed run; should it stay, the exclusive create below names the problem.
  ::unlink(tmp.c_str());
  int create_error = 0;
  if (auto made = make_entry(tmp, entry, mode, create_error); !made) {
    refused = folder_refuses_entry(create_error);
    ::unlink(tmp.c_str());
    return made;
  }
  const int err = move_into_place(tmp, path, existing == Existing::Keep);
  if (err != 0) ::unlink(tmp.c_str());
  if (err == EEXIST && existing == Existing::Keep) return {};
  if (err != 0) {
    refused = rename_refused(err);
    return os_error("rename onto", path, err);
  }
  return sync_folder(folder_of(path));
}

}  // namespace

Result<void> put(const fs::path& path, const Entry& entry, mode_t mode, Existing existing) {
  bool refused = false;
  return put_atomically(path, entry, mode, existing, refused);
}

Result<void> put_content(const fs::path& path, std::string_view bytes, mode_t mode,
                         const std::function<Result<void>()>& before_in_place) {
  bool refused = false;
  auto put = put_atomically(path, Content{std::string(bytes)}, mode, Existing::Replace, refused);
  if (put || !refused) return put;
  VR_TRY_VOID(before_in_place());
  return write_in_place(path, bytes, mode);
}

Result<void> remove(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return os_error("remove", path, errno);
  return sync_folder(folder_of(path));
}

Result<void> make_folder(const fs::path& folder, mode_t mode) {
  if (::mkdir(folder.c_str(), mode) != 0) {
    if (errno == EEXIST) return {};
    const fs::path parent = folder.parent_path();
    if (errno != ENOENT || parent.empty() || parent == folder) {
      return os_error("create folder", folder, errno);
    }
    VR_TRY_VOID(make_folder(parent, 0755));
    if (::mkdir(folder.c_str(), mode) != 0) {
      if (errno == EEXIST) return {};
      return os_error("create folder", folder, errno);
    }
  }
  if (::chmod(folder.c_str(), mode) != 0) return os_error("set mode of", folder, errno);
  return {};
}

}  // namespace vr_tunnel::linux::atomic_file
