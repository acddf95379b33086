#include "ipc_server/shut_out.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "log.hpp"

namespace vr_daemon::ipc_server {
namespace {

constexpr std::string_view kLogTarget = "vr_daemon::ipc_server::shut_out";

// The kernel's POSIX access list, as the extended attribute holds it: a version word, then
// entries of tag, permission and id, all little-endian, sorted by tag and then by id.
constexpr const char* kAccessListName = "system.posix_acl_access";
constexpr std::uint32_t kVersion = 2;
constexpr std::uint16_t kOwner = 0x01;
constexpr std::uint16_t kUser = 0x02;
constexpr std::uint16_t kOwningGroup = 0x04;
constexpr std::uint16_t kGroup = 0x08;
constexpr std::uint16_t kMask = 0x10;
constexpr std::uint16_t kOther = 0x20;
constexpr std::uint32_t kNoId = 0xffffffff;
// Counts of users who were refused only now and then are dropped past this many.
constexpr std::size_t kCountsKept = 1024;

void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

void put_entry(std::string& out, std::uint16_t tag, mode_t permission, std::uint32_t id) {
  put_le(out, tag, 2);
  put_le(out, permission & 07, 2);
  put_le(out, id, 4);
}

// The list that keeps `mode` for everyone but `denied`, who may do nothing; with `others_shut`,
// everyone but the owner, the owning group and `open` (sorted, each once), who keep what the
// mode gives others, may do nothing. The kernel looks at a list only while the mode's group
// bits, which then show its mask, are not all clear: the mask is those bits (so a mode such as
// 0666 reads the same with the list), or all of them when there are none (the owning group's
// entry keeps it at none).
template <class Uids>
std::string access_list(mode_t mode, const Uids& denied, const std::vector<std::uint32_t>& open, bool others_shut) {
  const mode_t group = (mode >> 3) & 07;
  std::string out;
  put_le(out, kVersion, 4);
  put_entry(out, kOwner, mode >> 6, kNoId);
  for (const auto& [uid, until] : denied) put_entry(out, kUser, 0, uid);
  put_entry(out, kOwningGroup, group, kNoId);
  if (others_shut) {
    for (const std::uint32_t gid : open) put_entry(out, kGroup, mode, gid);
  }
  put_entry(out, kMask, group != 0 ? group : 07, kNoId);
  put_entry(out, kOther, others_shut ? 0 : mode, kNoId);
  return out;
}

std::string seconds(ShutOut::Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

ShutOut::ShutOut(vr_core::UniqueFd file, Budget budget, AdmittedGroups admitted, Queue queue)
    : file_(std::move(file)),
      budget_(budget),
      usable_(file_.valid()),
      admitted_(std::move(admitted)),
      queue_(std::move(queue)) {}

ShutOut::ShutOut(vr_core::UniqueFd file, Budget budget, AdmittedGroups admitted)
    : ShutOut(std::move(file), budget, std::move(admitted), Queue{}) {}

ShutOut::~ShutOut() {
  if (shut_until_.empty() && !all_shut_until_) return;
  shut_until_.clear();
  all_shut_until_.reset();
  write_access_list();
}

ShutOut::Refusal ShutOut::refused(std::uint32_t uid, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Connects that were queued before the entry was written still arrive: they count no more.
  if (!usable_ || all_shut_until_ || shut_until_.contains(uid)) return {};
  if (counts_.size() >= kCountsKept) {
    std::erase_if(counts_, [&](const auto& entry) { return now - entry.second.since >= budget_.window; });
  }
  const auto counted = [&](Count& count) {
    if (count.refusals == 0 || now - count.since >= budget_.window) count = Count{.since = now};
    return ++count.refusals;
  };
  const std::size_t of_user = counted(counts_[uid]);
  if (counted(all_) >= budget_.all_refusals) {
    all_ = {};
    counts_.clear();
    all_shut_until_ = now + budget_.shut;
    open_to_ = admitted_ ? admitted_() : std::vector<std::uint32_t>{};
    std::sort(open_to_.begin(), open_to_.end());
    open_to_.erase(std::unique(open_to_.begin(), open_to_.end()), open_to_.end());
    write_access_list();
    if (!usable_) return {};
    VR_WARN("refused users connect over and over ({} times within {} s); the socket is shut to all but root "
            "and its groups for {} s",
            budget_.all_refusals, seconds(budget_.window), seconds(budget_.shut));
    return started_shut();
  }
  if (of_user < budget_.refusals || shut_until_.size() >= budget_.users) return {};
  counts_.erase(uid);
  shut_until_[uid] = now + budget_.shut;
  write_access_list();
  if (!usable_) return {};
  VR_WARN("uid {} connects over and over although refused; the socket is shut to it for {} s", uid,
          seconds(budget_.shut));
  return started_shut();
}

ShutOut::Refusal ShutOut::started_shut() {
  Refusal refusal{.shut = true, .start_lifting = !lifting_};
  lifting_ = true;
  return refusal;
}

std::optional<ShutOut::Clock::time_point> ShutOut::lift(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  bool lapsed = std::erase_if(shut_until_, [&](const auto& entry) { return entry.second <= now; }) > 0;
  if (all_shut_until_ && *all_shut_until_ <= now) {
    all_shut_until_.reset();
    lapsed = true;
  }
  if (lapsed) write_access_list();
  std::optional<Clock::time_point> next = all_shut_until_;
  for (const auto& [uid, until] : shut_until_) {
    if (!next || until < *next) next = until;
  }
  if (!next) lifting_ = false;
  return next;
}

void ShutOut::write_access_list() {
  // The descriptor may be O_PATH, which takes no attribute or mode calls of its own; its /proc
  // link reaches the same file without a lookup of the socket's path.
  const std::string file = "/proc/self/fd/" + std::to_string(file_.get());
  int rc = 0;
  if (shut_until_.empty() && !all_shut_until_) {
    // Taking the list away leaves its mask in the mode: the mode from before goes back.
    rc = ::removexattr(file.c_str(), kAccessListName);
    if (rc == 0 || errno == ENODATA) rc = ::chmod(file.c_str(), *mode_);
    if (rc == 0) mode_.reset();
  } else {
    // While a list stands the mode's group bits show its mask: the mode is taken only before.
    if (!mode_) {
      struct stat st {};
      rc = ::fstat(file_.get(), &st);
      if (rc == 0) mode_ = st.st_mode & 0777;
    }
    if (rc == 0) {
      const std::string list = access_list(*mode_, shut_until_, open_to_, all_shut_until_.has_value());
      rc = ::setxattr(file.c_str(), kAccessListName, list.data(), list.size(), 0);
    }
  }
  if (rc == 0) {
    fit_queue();
    return;
  }
  // A file system without access lists, or a socket file gone: the daemon refuses as before,
  // and what an earlier call wrote goes.
  const int err = errno;
  ::removexattr(file.c_str(), kAccessListName);
  if (mode_) ::chmod(file.c_str(), *mode_);
  mode_.reset();
  errno = err;
  VR_WARN("cannot shut users out of the socket: {}; refused users are only refused",
          std::generic_category().message(errno));
  usable_ = false;
  shut_until_.clear();
  all_shut_until_.reset();
  fit_queue();
}

void ShutOut::fit_queue() {
  const int length = all_shut_until_ ? queue_.all_shut_length
                     : !shut_until_.empty() ? queue_.shut_length
                                            : queue_.length;
  if (!queue_.listener.valid() || length == queue_length_) return;
  // Lengthening the queue also wakes the connects waiting for room, which the kernel then checks
  // against the list again; shortening it keeps what is queued.
  if (::listen(queue_.listener.get(), length) != 0) {
    VR_WARN("cannot change the length of the socket's accept queue: {}", std::generic_category().message(errno));
    return;
  }
  queue_length_ = length;
}

}  // namespace vr_daemon::ipc_server
