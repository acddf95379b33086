// What all of one user's IPC connections may hold together in the daemon. Each connection has
// bounds of its own (64 requests in flight, its outbox's lines and bytes), but a user may hold
// up to 128 connections at once: without a bound across them, one app that sends and never
// reads would make the daemon hold gigabytes. Two budgets are kept this way: the replies queued
// for the user's connections (kReplies; every user has an account, root and the daemon's own
// user included, so another user's flood never costs root's apps their room), and the requests
// they sent that the manager has not answered yet (kRequests; root's and the daemon's own user's
// requests are not counted).
//
// A connection's share counts the bytes and the items it holds. When a charge takes its user's
// account past the budget's bytes or count, the user's connections that hold the most (by bytes,
// then by count) are shed one by one until the account is within the budget again: each shed
// connection's action is called, and it counts no more. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

namespace vr_daemon::ipc_server {

// What a user's account may hold: bytes, and items (requests, lines).
struct UserBudgetLimits {
  std::size_t bytes = std::numeric_limits<std::size_t>::max();
  std::size_t count = std::numeric_limits<std::size_t>::max();
};

class UserBudget {
  struct Table;

 public:
  using Limits = UserBudgetLimits;

  // As much as one connection's outbox may queue by itself: a user's connections together may
  // hold what one of them could, so a single app is never shed sooner than its own bound would
  // close it.
  static constexpr Limits kReplies{.bytes = 16 * 1024 * 1024};
  // What requests waiting for the manager may hold for one user: at most 64 requests of a
  // connection wait, so one app on a few connections never comes near it, while 128
  // connections sending requests near the line bound (64 KiB) would hold 512 MiB.
  static constexpr Limits kRequests{.bytes = 8 * 1024 * 1024, .count = 1024};

  // One connection's place in its user's account; it leaves the account when destroyed.
  class Share {
   public:
    // A share of no account: counts nothing and is never shed.
    Share() = default;
    Share(Share&&) noexcept = default;
    Share& operator=(Share&&) noexcept;
    ~Share();

    // `bytes` and `count` more are held for this connection. Sheds as above; the shed actions
    // (this share's own among them) have run when it returns.
    void charge(std::size_t bytes, std::size_t count = 0) const;
    // `bytes` and `count` of what was charged are held no more.
    void credit(std::size_t bytes, std::size_t count = 0) const;
    // Nothing of this connection's is held any more.
    void clear() const;

   private:
    friend class UserBudget;
    Share(std::shared_ptr<Table> table, std::uint32_t uid, std::uint64_t id)
        : table_(std::move(table)), uid_(uid), id_(id) {}
    void leave();
    std::shared_ptr<Table> table_;
    std::uint32_t uid_ = 0;
    std::uint64_t id_ = 0;
  };

  // A handle: copies share the same accounts.
  explicit UserBudget(Limits limits);

  // A connection of `uid` joins that user's account. `shed` is called at most once, from the
  // thread whose charge went past the budget, with no lock of the budget's held; it must not wait
  // for anything a charging thread may hold.
  Share join(std::uint32_t uid, std::function<void()> shed) const;

 private:
  std::shared_ptr<Table> table_;
};

}  // namespace vr_daemon::ipc_server
