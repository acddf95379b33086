// Local users outside the socket group who connect over and over, shut out by the kernel.
//
// The socket file is open to every local user (mode 0666) so that a refused one reads why. One
// who connects in a loop keeps the accept queue full however fast the daemon refuses: blocked
// connects take every place the moment an accept frees one, and an app's non-blocking connect
// then fails with EAGAIN. Only the kernel can stop such a user before the queue. Past a budget of
// refused connects, the socket file's access list gets an entry that denies that user, so its
// connects fail with "Permission denied" without reaching the queue, until the entry lapses.
// Only refused users are ever named there: root passes every access list, and the daemon's own
// user and the users it admits are never counted. Many users refused together (a user's
// subordinate uids, a few accounts at work together) would fill the queue however few
// connects each makes: past a budget of refused connects of all users together, the list
// admits only the file's owner and group and the groups the daemon admits, whatever the
// number of users, until it lapses. The connects queued before a shut-out, and those that had
// passed the file's check just before, still fill the accept queue, and the daemon takes them
// only as fast as the loops leave it the processor (refused by the kernel at once, they spin):
// while anyone is shut out, the queue is longer, so that the apps still let in find room beside
// them, and longer again while everyone else is: the loops of users not yet shut out may have
// filled the first length.
//
// The socket file is held by a descriptor taken when it was created, never looked up by path
// again, so a file put at the path later is never the one changed. Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "unique_fd.hpp"

namespace vr_daemon::ipc_server {

class ShutOut {
 public:
  using Clock = std::chrono::steady_clock;

  struct Budget {
    // Refused connects of one user within `window` that shut it out. An app that retries now
    // and then never comes near it; a loop reaches it within a millisecond.
    std::size_t refusals = 32;
    Clock::duration window = std::chrono::seconds(1);
    // How long a user stays shut out; a loop that goes on is shut out again at once after.
    Clock::duration shut = std::chrono::seconds(10);
    // Users shut out at once: the access list is one extended attribute of bounded size.
    std::size_t users = 64;
    // Refused connects of all users together within `window` that shut everyone out but the
    // owner and the admitted groups, for `shut`; a user who connects in a loop alone is shut
    // out by itself before.
    std::size_t all_refusals = 128;
  };

  // The gids whose members the daemon admits, asked each time everyone else is shut out.
  using AdmittedGroups = std::function<std::vector<std::uint32_t>()>;

  // The socket listening at the file, by a descriptor of its own, and the lengths of its accept
  // queue: as it listens, while anyone is shut out, and while everyone else is.
  struct Queue {
    vr_core::UniqueFd listener;
    int length = 0;
    int shut_length = 0;
    int all_shut_length = 0;
  };

  // `file`: a descriptor of the socket file (O_PATH is enough). The access list keeps the file's
  // mode for everyone else, whatever it is when a user is shut out; while everyone else is,
  // `admitted` get what the mode gives others. `queue`'s listener (when valid) listens with the
  // queue's length for the moment.
  ShutOut(vr_core::UniqueFd file, Budget budget, AdmittedGroups admitted, Queue queue);
  ShutOut(vr_core::UniqueFd file, Budget budget, AdmittedGroups admitted = {});
  explicit ShutOut(vr_core::UniqueFd file) : ShutOut(std::move(file), Budget{}) {}
  // Lifts every entry, so that a socket file handed on keeps only its mode.
  ~ShutOut();
  ShutOut(const ShutOut&) = delete;
  ShutOut& operator=(const ShutOut&) = delete;

  struct Refusal {
    // This refusal shut `uid` out (alone, or with everyone else).
    bool shut = false;
    // Nobody watched for lapses until now: the caller starts the task that calls `lift`.
    bool start_lifting = false;
  };

  // Counts a refused connect of `uid` at `now`; shuts the user out when it was its budget's last,
  // everyone else when it was the last of the budget of all.
  Refusal refused(std::uint32_t uid, Clock::time_point now);

  // Lifts the entries that have lapsed at `now`. The time of the next lapse, or none when nobody
  // is shut out any more (the caller's lifting task then ends; a later shut-out asks again).
  std::optional<Clock::time_point> lift(Clock::time_point now);

 private:
  struct Count {
    Clock::time_point since;
    std::size_t refusals = 0;
  };

  // What a refusal that shut someone out returns: who is to start lifting. Requires mutex_ held.
  Refusal started_shut();
  // Writes the access list for the users shut out now; an empty one goes back to the bare mode.
  // Then fits the accept queue's length to it.
  void write_access_list();
  void fit_queue();

  std::mutex mutex_;
  vr_core::UniqueFd file_;
  Budget budget_;
  bool usable_ = false;
  bool lifting_ = false;
  // The file's mode from before the list, while one stands.
  std::optional<mode_t> mode_;
  AdmittedGroups admitted_;
  std::map<std::uint32_t, Count> counts_;
  Count all_;
  std::map<std::uint32_t, Clock::time_point> shut_until_;
  // While everyone else is shut out: until when, and the groups still let in.
  std::optional<Clock::time_point> all_shut_until_;
  std::vector<std::uint32_t> open_to_;
  Queue queue_;
  int queue_length_ = queue_.length;  // what the listener listens with now
};

}  // namespace vr_daemon::ipc_server
