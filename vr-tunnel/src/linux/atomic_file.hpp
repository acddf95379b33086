// Files that are never seen half-written: the new entry is made beside the target under a name
// of our own, synced, renamed over the target, and the folder is synced, so after a crash the
// path holds either the old entry or the new one, whole. An entry is a file's bytes or a
// symbolic link's target; links at the target are replaced, never followed. Only `put_content`
// falls back, where the folder leaves no other way, to writing a file in place.
#pragma once

#include "result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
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

// The bytes of the file at `path`, following a link. Fails with "read {path}" over the
// system error.
vr_core::Result<std::string> read_bytes(const std::filesystem::path& path);

// What `put` does when something already stands at the path.
enum class Existing { Replace, Keep };

// Puts `entry` at `path`. A file is created exclusively without following links under
// "{path}.verrinvpnd.tmp" (a leftover there is removed first), given exactly `mode` whatever the
// umask, and synced; a link is made there with the target. It is then renamed over `path` and
// the folder synced. With Existing::Keep an entry already at `path` stays and the new one is
// dropped, without error. Errors name the step and the path. A failure before the rename leaves
// `path` as it was and removes the temporary name; only a failed folder sync comes after it.
vr_core::Result<void> put(const std::filesystem::path& path, const Entry& entry, mode_t mode,
                          Existing existing);

// A file holding `bytes` put at `path` as `put` does (Existing::Replace) where that can be done.
// Where the folder takes no new entry (EROFS, EACCES: a read-only /etc whose file is a writable
// bind mount or a link into a writable folder) or the rename is refused (EBUSY: `path` is a
// mount point; EXDEV), `before_in_place` runs and, when it succeeds, the bytes are written into
// the file standing at `path` instead: through a link, created when missing, keeping the mode
// of a file that exists. That write is not atomic: a crash during it can leave the file cut
// short. A failure of `before_in_place` is returned and nothing is written.
vr_core::Result<void> put_content(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                  const std::function<vr_core::Result<void>()>& before_in_place);

// Removes `path` (not following a link) and syncs its folder.
vr_core::Result<void> remove(const std::filesystem::path& path);

// Creates `folder` with exactly `mode` and its missing parents with exactly 0755, whatever the
// umask; folders that already exist are left as they are.
vr_core::Result<void> make_folder(const std::filesystem::path& folder, mode_t mode);

}  // namespace vr_tunnel::linux::atomic_file
