// How many IPC connections the daemon holds at once, so that no local user, in the socket group
// or not, can take the descriptors that its tunnel work needs (a TUN device, UDP sockets,
// netlink, the service's HTTP connections). An admitted connection holds two descriptors, a
// refused one holds one while its refusal line is read.
//
//   refused peers:        at most `refused` at once
//   admitted connections: at most `total` at once; root and the daemon's own user may fill them
//                         all, other users together at most `others`, each at most `per_user`,
//                         so that root's and other members' apps always find room
//
// A connection that finds no room is the one shed: it is closed at once, and every connection
// already served keeps its place. Thread-safe; slots may be released from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace vr_daemon::ipc_server {

class ConnectionLimits {
 public:
  struct Bounds {
    std::size_t refused = 64;
    std::size_t total = 320;
    std::size_t others = 256;
    std::size_t per_user = 128;
  };

  // A place in the table, given back when the slot is destroyed.
  class Slot {
   public:
    Slot(Slot&&) noexcept;
    Slot& operator=(Slot&&) noexcept;
    ~Slot();

   private:
    friend class ConnectionLimits;
    struct Place;
    explicit Slot(std::unique_ptr<Place> place);
    std::unique_ptr<Place> place_;
  };

  explicit ConnectionLimits(Bounds bounds);
  ConnectionLimits() : ConnectionLimits(Bounds{}) {}

  // A place for a refused peer while its refusal line is read; none when `refused` are held.
  std::optional<Slot> refused();

  // A place for an admitted connection of `uid`; `privileged` (root, the daemon's own user)
  // counts only against `total`. None when the bounds are reached.
  std::optional<Slot> admitted(std::uint32_t uid, bool privileged);

 private:
  struct Table {
    std::mutex mutex;
    Bounds bounds;
    std::size_t refused = 0;
    std::size_t admitted = 0;
    std::size_t others = 0;
    std::map<std::uint32_t, std::size_t> per_user;
  };

  std::shared_ptr<Table> table_;
};

}  // namespace vr_daemon::ipc_server
