/*
 * Counts IPC connections in one Table that the ConnectionLimits and every Slot it hands out share.
 * refused and admitted check the bounds and raise the counters under the table's mutex, then wrap
 * that place in a Slot. Place's destructor lowers the same counters, so each count lasts exactly
 * as long as its slot, and the shared_ptr keeps the table alive for slots that outlive the
 * ConnectionLimits.
 */
#include "ipc_server/connection_limits.hpp"

namespace vr_daemon::ipc_server {

// What one slot counts: a refused peer, or an admitted connection and whose it is.
struct ConnectionLimits::Slot::Place {
  Place(std::shared_ptr<Table> of, bool refused_peer, std::optional<std::uint32_t> user)
      : table(std::move(of)), refused(refused_peer), other_user(user) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  std::shared_ptr<Table> table;
  bool refused;
  std::optional<std::uint32_t> other_user;  // an admitted connection of an unprivileged user

  // find always succeeds because admitted created the entry. An entry is erased at zero, so
  // per_user holds only users with open connections.
  ~Place() {
    const std::lock_guard lock(table->mutex);
    if (refused) {
      --table->refused;
      return;
    }
    --table->admitted;
    if (!other_user) return;
    --table->others;
    if (const auto it = table->per_user.find(*other_user); --it->second == 0) table->per_user.erase(it);
  }
};

ConnectionLimits::Slot::Slot(std::unique_ptr<Place> place) : place_(std::move(place)) {}
// A moved-from slot holds a null place, so only the last owner gives the place back.
ConnectionLimits::Slot::Slot(Slot&&) noexcept = default;
ConnectionLimits::Slot& ConnectionLimits::Slot::operator=(Slot&&) noexcept = default;
ConnectionLimits::Slot::~Slot() = default;

ConnectionLimits::ConnectionLimits(Bounds bounds) : table_(std::make_shared<Table>()) {
  table_->bounds = bounds;
}

std::optional<ConnectionLimits::Slot> ConnectionLimits::refused() {
  const std::lock_guard lock(table_->mutex);
  if (table_->refused >= table_->bounds.refused) return std::nullopt;
  ++table_->refused;
  return Slot(std::make_unique<Slot::Place>(table_, true, std::nullopt));
}

std::optional<ConnectionLimits::Slot> ConnectionLimits::admitted(std::uint32_t uid, bool privileged) {
  const std::lock_guard lock(table_->mutex);
  const auto& bounds = table_->bounds;
  if (table_->admitted >= bounds.total) return std::nullopt;
  if (!privileged) {
    const auto it = table_->per_user.find(uid);
    const std::size_t held = it == table_->per_user.end() ? 0 : it->second;
    // With the default bounds, a user who holds 128 is refused even when others is only 10, and
    // the 257th unprivileged connection is refused even for a user who holds none.
    if (table_->others >= bounds.others || held >= bounds.per_user) return std::nullopt;
    ++table_->others;
    ++table_->per_user[uid];
  }
  ++table_->admitted;
  // A privileged slot records no user, so releasing it lowers only `admitted`.
  return Slot(std::make_unique<Slot::Place>(table_, false, privileged ? std::nullopt : std::optional(uid)));
}

}  // namespace vr_daemon::ipc_server
