/*
 * Keeps each user's account of bytes and items in one mutex-guarded table, shared by the
 * UserBudget handle and every Share it hands out. join adds an entry under a fresh id. charge adds
 * to the entry and to its account, then, while the account is over a limit, removes the largest
 * entry and collects its shed action; those actions run once the lock is released. credit and
 * clear subtract amounts, leave removes the entry, and an account is erased together with its last
 * entry.
 */
#include "ipc_server/user_budget.hpp"

#include <algorithm>
#include <compare>
#include <map>
#include <mutex>
#include <vector>

namespace vr_daemon::ipc_server {

struct UserBudget::Table {
  // The defaulted <=> compares bytes first, then count: {10,7} beats {10,5}, and {11,0} beats
  // both. charge uses this to pick the connection to shed.
  struct Held {
    std::size_t bytes = 0;
    std::size_t count = 0;
    auto operator<=>(const Held&) const = default;
  };
  struct Entry {
    Held held;
    std::function<void()> shed;
  };
  struct Account {
    Held held;
    std::map<std::uint64_t, Entry> entries;  // the connections not shed
  };

  explicit Table(Limits budget) : limits(budget) {}

  // The account's entry of a share, none once it was shed or left. Requires mu held.
  std::pair<Account*, Entry*> find(std::uint32_t uid, std::uint64_t id) {
    const auto account = accounts.find(uid);
    if (account == accounts.end()) return {nullptr, nullptr};
    const auto entry = account->second.entries.find(id);
    if (entry == account->second.entries.end()) return {nullptr, nullptr};
    return {&account->second, &entry->second};
  }

  bool over(const Account& account) const {
    return account.held.bytes > limits.bytes || account.held.count > limits.count;
  }

  // Takes `what` (at most what the entry holds) off the entry and its account. Requires mu held.
  static void take_off(Account& account, Entry& entry, Held what) {
    // Clamping to what the entry holds keeps the entry and the account from wrapping below zero
    // when more is credited than was charged.
    what.bytes = std::min(what.bytes, entry.held.bytes);
    what.count = std::min(what.count, entry.held.count);
    entry.held.bytes -= what.bytes;
    entry.held.count -= what.count;
    account.held.bytes -= what.bytes;
    account.held.count -= what.count;
  }

  // Takes the entry out of its account; the account goes with its last entry. Requires mu held.
  void remove(std::uint32_t uid, Account& account, std::map<std::uint64_t, Entry>::iterator entry) {
    take_off(account, entry->second, entry->second.held);
    account.entries.erase(entry);
    if (account.entries.empty()) accounts.erase(uid);
  }

  std::mutex mu;
  const Limits limits;
  std::map<std::uint32_t, Account> accounts;  // under mu
  std::uint64_t next_id = 1;                   // under mu
};

UserBudget::UserBudget(Limits limits) : table_(std::make_shared<Table>(limits)) {}

UserBudget::Share UserBudget::join(std::uint32_t uid, std::function<void()> shed) const {
  const std::lock_guard lock(table_->mu);
  // Ids start at 1 and are never reused, so an entry that was shed or left is not found again
  // under its old id.
  const std::uint64_t id = table_->next_id++;
  table_->accounts[uid].entries.emplace(id, Table::Entry{.held = {}, .shed = std::move(shed)});
  return Share(table_, uid, id);
}

// leave runs first so this share's old place does not stay in its account; the moved-from
// shared_ptr becomes null, so the other share's destructor does nothing.
UserBudget::Share& UserBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    leave();
    table_ = std::move(other.table_);
    uid_ = other.uid_;
    id_ = other.id_;
  }
  return *this;
}

UserBudget::Share::~Share() { leave(); }

void UserBudget::Share::leave() {
  if (!table_) return;
  const std::lock_guard lock(table_->mu);
  const auto [account, entry] = table_->find(uid_, id_);
  if (account) table_->remove(uid_, *account, account->entries.find(id_));
}

void UserBudget::Share::charge(std::size_t bytes, std::size_t count) const {
  if (!table_) return;
  // Actions are gathered under the lock and run after it is released, so an action that destroys a
  // Share can lock mu again in leave.
  std::vector<std::function<void()>> shed;
  {
    const std::lock_guard lock(table_->mu);
    const auto [account, entry] = table_->find(uid_, id_);
    if (!account) return;
    entry->held.bytes += bytes;
    entry->held.count += count;
    account->held.bytes += bytes;
    account->held.count += count;
    // With a count limit of 1024, say A holds {20,1000}, B holds {10,30}, and B is charged 1 item.
    // The account then holds 1031 items; A compares greater by bytes and is shed, leaving 31.
    while (table_->over(*account)) {
      auto& entries = account->entries;
      const auto most = std::max_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.second.held < b.second.held;
      });
      shed.push_back(std::move(most->second.shed));
      // This is read before removal because removing the last entry erases the account, so over
      // must not be called on it afterwards.
      const bool last = entries.size() == 1;
      table_->remove(uid_, *account, most);
      if (last) break;
    }
  }
  for (const auto& action : shed) action();
}

void UserBudget::Share::credit(std::size_t bytes, std::size_t count) const {
  if (!table_) return;
  const std::lock_guard lock(table_->mu);
  const auto [account, entry] = table_->find(uid_, id_);
  if (account) Table::take_off(*account, *entry, {.bytes = bytes, .count = count});
}

void UserBudget::Share::clear() const {
  if (!table_) return;
  const std::lock_guard lock(table_->mu);
  const auto [account, entry] = table_->find(uid_, id_);
  // The held amounts go to zero but the entry stays, so the share can still be charged and shed
  // later.
  if (account) Table::take_off(*account, *entry, entry->held);
}

}  // namespace vr_daemon::ipc_server
