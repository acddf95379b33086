// What the queued replies of all of one user's IPC connections may hold together. Each
// connection's queue has a bound of its own (Outbox), but a user may hold up to 128 connections
// at once: without a bound across them, one app that sends and never reads would make the daemon
// hold gigabytes. Every user has an account of its own, root and the daemon's own user included,
// so another user's flood never costs root's apps their room.
//
// A connection's share counts the bytes queued for it and not yet written. When a charge takes
// its user's account past the budget, the user's connections with the most bytes queued (the ones
// that have read least of what they were sent) are shed one by one until the account is within
// the budget again: each shed connection's action is called, and it counts no more. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace vr_daemon::ipc_server {

class ReplyBudget {
  struct Table;

 public:
  // As much as one connection may queue by itself: a user's connections together may hold what
  // one of them could, so a single app is never shed sooner than its own bound would close it.
  static constexpr std::size_t kPerUserBytes = 16 * 1024 * 1024;

  // One connection's place in its user's account; it leaves the account when destroyed.
  class Share {
   public:
    // A share of no account: counts nothing and is never shed.
    Share() = default;
    Share(Share&&) noexcept = default;
    Share& operator=(Share&&) noexcept;
    ~Share();

    // `bytes` more are queued for this connection. Sheds as above; the shed actions (this
    // share's own among them) have run when it returns.
    void charge(std::size_t bytes) const;
    // `bytes` of what was charged have been written or dropped.
    void credit(std::size_t bytes) const;
    // Nothing of this connection's is queued any more.
    void clear() const;

   private:
    friend class ReplyBudget;
    Share(std::shared_ptr<Table> table, std::uint32_t uid, std::uint64_t id)
        : table_(std::move(table)), uid_(uid), id_(id) {}
    void leave();
    std::shared_ptr<Table> table_;
    std::uint32_t uid_ = 0;
    std::uint64_t id_ = 0;
  };

  // A handle: copies share the same accounts.
  explicit ReplyBudget(std::size_t per_user = kPerUserBytes);

  // A connection of `uid` joins that user's account. `shed` is called at most once, from the
  // thread whose charge went past the budget, with no lock of the budget's held; it must not wait
  // for anything a charging thread may hold.
  Share join(std::uint32_t uid, std::function<void()> shed) const;

 private:
  std::shared_ptr<Table> table_;
};

}  // namespace vr_daemon::ipc_server
