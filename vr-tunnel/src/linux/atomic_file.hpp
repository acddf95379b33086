// Files that are never seen half-written: the new entry is made beside the target under a name
// of our own, synced, renamed over the target, and the folder is synced, so after a crash the
// path holds either the old entry or the new one, whole. An entry is a file's bytes or a
// symbolic link's target; links at the target are replaced, never followed.
#pragma once

#include "result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <variant>

namespace vr_tunnel::linux::atomic_file {

struct Content {
  std::string bytes;
  friend bool operator==(const Content&, const Content&) = default;
};
struct Link {
  std::string target;  // as written in the link, relative targets unresolved
  friend bool operator==(const Link&, const Link&) = default;
};
using Entry = std::variant<Content, Link>;

// What stands at `path`: a link's target when it is a symbolic link (never followed), else the
// whole content. Fails with "read {path}" over the system error (ENOENT when missing).
vr_core::Result<Entry> read(const std::filesystem::path& path);

// What `put` does when something already stands at the path.
enum class Existing { Replace, Keep };

// Puts `entry` at `path`. A file is created exclusively without following links under
// "{path}.verrinvpnd.tmp" (a leftover there is removed first), given exactly `mode` whatever the
// umask, and synced; a link is made there with the target. It is then renamed over `path` and
// the folder synced. With Existing::Keep an entry already at `path` stays and the new one is
// dropped, without error. Only when the rename is refused with EBUSY (`path` is a mount point)
// is a file's content written into the existing file in place; a link cannot be put on a mount
// point. Errors name the step and the path; on failure `path` is unchanged (except for the
// in-place write) and the temporary name is removed.
vr_core::Result<void> put(const std::filesystem::path& path, const Entry& entry, mode_t mode,
                          Existing existing);

// Removes `path` (not following a link) and syncs its folder.
vr_core::Result<void> remove(const std::filesystem::path& path);

// Creates `folder` with exactly `mode` and its missing parents with exactly 0755, whatever the
// umask; folders that already exist are left as they are.
vr_core::Result<void> make_folder(const std::filesystem::path& folder, mode_t mode);

}  // namespace vr_tunnel::linux::atomic_file
