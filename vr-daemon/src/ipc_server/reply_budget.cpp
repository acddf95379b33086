/*
 * Keeps, for each user, the bytes queued on each of that user's connections and their sum, and
 * sheds connections while the sum is over the budget. join gives a connection a fresh id and an
 * entry in its user's account; the returned Share charges, credits and clears that entry, and
 * removes it when destroyed. ReplyBudget and every Share hold the table by shared_ptr, so a Share
 * stays usable after its ReplyBudget is gone. All counts change under the one mutex.
 */
#include "ipc_server/reply_budget.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace vr_daemon::ipc_server {

struct ReplyBudget::Table {
  struct Entry {
    std::size_t bytes = 0;
    std::function<void()> shed;
  };
  struct Account {
    std::size_t bytes = 0;
    std::map<std::uint64_t, Entry> entries;  // the connections not shed
  };

  explicit Table(std::size_t budget) : per_user(budget) {}

  // The account's entry of a share, none once it was shed or left. Requires mu held.
  std::pair<Account*, Entry*> find(std::uint32_t uid, std::uint64_t id) {
    const auto account = accounts.find(uid);
    if (account == accounts.end()) return {nullptr, nullptr};
    const auto entry = account->second.entries.find(id);
    if (entry == account->second.entries.end()) return {nullptr, nullptr};
    return {&account->second, &entry->second};
  }

  // Takes the entry out of its account; the account goes with its last entry. Requires mu held.
  void remove(std::uint32_t uid, Account& account, std::map<std::uint64_t, Entry>::iterator entry) {
    // Keeps an account's bytes equal to the sum of its entries' bytes.
    account.bytes -= entry->second.bytes;
    account.entries.erase(entry);
    if (account.entries.empty()) accounts.erase(uid);
  }

  std::mutex mu;
  const std::size_t per_user;
  std::map<std::uint32_t, Account> accounts;  // under mu
  std::uint64_t next_id = 1;                   // under mu
};

ReplyBudget::ReplyBudget(std::size_t per_user) : table_(std::make_shared<Table>(per_user)) {}

ReplyBudget::Share ReplyBudget::join(std::uint32_t uid, std::function<void()> shed) const {
  const std::lock_guard lock(table_->mu);
  const std::uint64_t id = table_->next_id++;
  table_->accounts[uid].entries.emplace(id, Table::Entry{.bytes = 0, .shed = std::move(shed)});
  return Share(table_, uid, id);
}

ReplyBudget::Share& ReplyBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    // The old place is left first; the moved-from share's table_ becomes null, so its destructor
    // leaves nothing.
    leave();
    table_ = std::move(other.table_);
    uid_ = other.uid_;
    id_ = other.id_;
  }
  return *this;
}

ReplyBudget::Share::~Share() { leave(); }

void ReplyBudget::Share::leave() {
  if (!table_) return;
  const std::lock_guard lock(table_->mu);
  const auto [account, entry] = table_->find(uid_, id_);
  if (account) table_->remove(uid_, *account, account->entries.find(id_));
}

void ReplyBudget::Share::charge(std::size_t bytes) const {
  if (!table_) return;
  std::vector<std::function<void()>> shed;
  {
    const std::lock_guard lock(table_->mu);
    const auto [account, entry] = table_->find(uid_, id_);
    if (!account) return;
    entry->bytes += bytes;
    account->bytes += bytes;
    // With per_user 100, A at 60 and B at 30, charging A 20 makes 110: A, now 80, is shed and the
    // account falls to 30.
    while (account->bytes > table_->per_user) {
      auto& entries = account->entries;
      // Among equal counts the first in id order, the earliest joined, is shed.
      const auto slowest = std::max_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.second.bytes < b.second.bytes;
      });
      shed.push_back(std::move(slowest->second.shed));
      const bool last = entries.size() == 1;
      table_->remove(uid_, *account, slowest);
      // Removing the last entry erased the account, so `account` must not be read again.
      if (last) break;
    }
  }
  // Actions run only after mu is released; one that reaches this table again would otherwise
  // deadlock.
  for (const auto& action : shed) action();
}

void ReplyBudget::Share::credit(std::size_t bytes) const {
  if (!table_) return;
  const std::lock_guard lock(table_->mu);
  const auto [account, entry] = table_->find(uid_, id_);
  if (!account) return;
  // The clamp keeps the unsigned counts from wrapping when more is credited than the entry holds,
  // as after clear.
  bytes = std::min(bytes, entry->bytes);
  entry->bytes -= bytes;
  account->bytes -= bytes;
}

void ReplyBudget::Share::clear() const {
  if (!table_) return;
  const std::lock_guard lock(table_->mu);
  const auto [account, entry] = table_->find(uid_, id_);
  if (!account) return;
  account->bytes -= entry->bytes;
  entry->bytes = 0;
}

}  // namespace vr_daemon::ipc_server
