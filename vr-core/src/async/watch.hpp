// Watch<T>: the latest value of something, with a version, for any number of readers.
//
//   auto [tx, rx] = async::Watch<Status>::make(initial);
//   tx.send_if_modified([&](Status& s) { if (s == working) return false; s = working; return true; });
//   while (co_await rx.changed()) show(rx.latest());   // false: every sender is gone
//
// Each send that changes the value bumps the version; readers that were slow see only the
// latest value (changes coalesce). A receiver has seen the version that was current when it was
// made (`subscribe`) or copied, so it reports only later changes. Senders and receivers are
// copyable; the value is guarded by one internal lock, held while a modifier runs.
#pragma once

#include "async/channel_end.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace vr_core::async {

template <class T>
class Watch {
  struct State : detail::CountedSenders {
    explicit State(T initial) : value(std::move(initial)) {}
    T value;
    std::uint64_t version = 0;
    // What `Receiver::latest_derived` made of the value, and of which version.
    std::shared_ptr<const void> derived;
    std::uint64_t derived_version = 0;
  };

 public:
  class Receiver;

  class Sender {
   public:
    // Replaces the value and wakes every receiver, whether or not it differs.
    void send(T value) const {
      send_if_modified([&](T& current) {
        current = std::move(value);
        return true;
      });
    }

    // Runs modify(T&) under the lock; only when it returns true is the version bumped and are
    // receivers woken. Returns what modify returned. `modify` must not touch this channel.
    template <class Modify>
    bool send_if_modified(Modify&& modify) const {
      State& state = *end_.state();
      std::lock_guard lock(state.mu);
      if (!modify(state.value)) return false;
      ++state.version;
      state.notify();
      return true;
    }

    // A copy of the current value.
    T get() const {
      State& state = *end_.state();
      std::lock_guard lock(state.mu);
      return state.value;
    }

    // A new receiver that has seen the current version.
    Receiver subscribe() const { return Receiver(end_.state()); }

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<State> state) : end_(std::move(state)) {}

    detail::CountedSender<State> end_;
  };

  class Receiver {
   public:
    // A copy has seen the version current at the time of copying.
    Receiver(const Receiver& other) : Receiver(other.state_) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(const Receiver& other) {
      if (this != &other) *this = Receiver(other.state_);
      return *this;
    }
    Receiver& operator=(Receiver&&) noexcept = default;

    // A copy of the current value; does not mark it seen.
    T get() const {
      std::lock_guard lock(state_->mu);
      return state_->value;
    }

    // A copy of the current value, marked seen.
    T latest() {
      std::lock_guard lock(state_->mu);
      seen_ = state_->version;
      return state_->value;
    }

    // make(const T&) of the current value, marked seen. What it makes is kept with the value
    // and shared by every receiver until the next version, so that many receivers pay for one
    // conversion (the status's text for every subscriber). `make` runs under the lock: it must
    // not touch this channel. One channel, one kind of derived value `D`.
    template <class D, class Make>
    std::shared_ptr<const D> latest_derived(Make&& make) {
      std::lock_guard lock(state_->mu);
      seen_ = state_->version;
      if (!state_->derived || state_->derived_version != state_->version) {
        state_->derived = std::make_shared<const D>(make(state_->value));
        state_->derived_version = state_->version;
      }
      return std::static_pointer_cast<const D>(state_->derived);
    }

    // True when a version newer than the one seen exists.
    bool has_changed() const {
      std::lock_guard lock(state_->mu);
      return state_->version != seen_;
    }

    // Waits for a version newer than the one seen and marks it seen: true. When there is none
    // and every sender is gone: false. Cancellation throws operation_aborted.
    boost::asio::awaitable<bool> changed() {
      auto state = state_;
      co_await state->park_until([&] { return state->version != seen_ || state->senders == 0; });
      std::lock_guard lock(state->mu);
      if (state->version == seen_) co_return false;
      seen_ = state->version;
      co_return true;
    }

   private:
    friend class Watch;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {
      std::lock_guard lock(state_->mu);
      seen_ = state_->version;
    }

    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
  };

  static std::pair<Sender, Receiver> make(T initial) {
    auto state = std::make_shared<State>(std::move(initial));
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace vr_core::async
