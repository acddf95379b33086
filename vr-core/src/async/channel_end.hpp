// Internal to the runtime kit: one end of a channel, holding its share of the channel's state.
// When an end goes (destroyed, assigned over) it tells the state through `Leave`, so the other
// side sees it gone; an end given a `Join` is copyable, and every copy joins as one more end.
#pragma once

#include "async/park.hpp"

#include <cstddef>
#include <memory>
#include <type_traits>
#include <mutex>
#include <utility>

namespace vr_core::async::detail {

template <class State, auto Leave, auto Join = nullptr>
class ChannelEnd {
  static constexpr bool kCopyable = !std::is_null_pointer_v<decltype(Join)>;

 public:
  explicit ChannelEnd(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ChannelEnd(const ChannelEnd& other)
    requires kCopyable
      : state_(other.state_) {
    if (state_) ((*state_).*Join)();
  }
  ChannelEnd(ChannelEnd&&) noexcept = default;
  ChannelEnd& operator=(const ChannelEnd& other)
    requires kCopyable
  {
    if (this != &other) {
      ChannelEnd copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  ChannelEnd& operator=(ChannelEnd&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelEnd() { leave(); }

  // The state; empty once this end was moved from or spent.
  const std::shared_ptr<State>& state() const { return state_; }

  // Hands the state over without leaving, for an end whose last act tells the state itself.
  std::shared_ptr<State> spend() { return std::move(state_); }

 private:
  void leave() {
    if (auto state = std::move(state_)) ((*state).*Leave)();  // the state outlives the call
  }

  std::shared_ptr<State> state_;
};

// The state of a channel with any number of senders: when the last one goes, waiters wake and
// see that nothing more can come.
struct CountedSenders : Parking {
  std::size_t senders = 1;

  void join_sender() {
    std::lock_guard lock(mu);
    ++senders;
  }
  void leave_sender() {
    std::lock_guard lock(mu);
    if (--senders == 0) notify();
  }
};

template <class State>
using CountedSender = ChannelEnd<State, &CountedSenders::leave_sender, &CountedSenders::join_sender>;

}  // namespace vr_core::async::detail
