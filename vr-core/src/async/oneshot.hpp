// OneShot<T>: one value from one task to another, typically a reply.
//
//   auto [tx, rx] = async::OneShot<Reply>::make();
//   std::move(tx).send(reply);               // never waits; any thread
//   auto got = co_await rx.recv();           // value, SenderDropped or Cancelled
//
// Both ends are move-only. A sender destroyed without sending tells the receiver
// SenderDropped; a receiver gone before the send makes `send` hand the value back.
#pragma once

#include "async/channel_end.hpp"
#include "result.hpp"

#include <boost/system/system_error.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace vr_core::async {

enum class OneShotError {
  SenderDropped,  // the sender was destroyed without sending
  Cancelled,      // the waiting coroutine was cancelled; the value, if it comes, is kept
};

// Lets Result<T, OneShotError>::value() throw like any other failed result.
[[noreturn]] void throw_exception_from_error(OneShotError e, const boost::source_location& loc);

template <class T>
class OneShot {
  struct State : detail::Parking {
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_alive = true;

    void leave_sender() {
      std::lock_guard lock(mu);
      sender_gone = true;
      notify();
    }
    // A value sent but never received is destroyed outside the lock (it may be a channel end).
    void leave_receiver() {
      std::optional<T> dropped;
      std::lock_guard lock(mu);
      receiver_alive = false;
      dropped.swap(value);
    }
  };

 public:
  class Sender {
   public:
    // Delivers `value` and returns nullopt; hands it back when the receiver is gone. The
    // sender is spent either way.
    std::optional<T> send(T value) && {
      auto state = end_.spend();
      if (!state) return value;
      std::lock_guard lock(state->mu);
      state->sender_gone = true;
      if (!state->receiver_alive) return value;
      state->value.emplace(std::move(value));
      state->notify();
      return std::nullopt;
    }

    bool is_closed() const {
      const auto& state = end_.state();
      if (!state) return true;
      std::lock_guard lock(state->mu);
      return !state->receiver_alive;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> state) : end_(std::move(state)) {}

    detail::ChannelEnd<State, &State::leave_sender> end_;
  };

  class Receiver {
   public:
    // Waits for the value. Cancellation gives OneShotError::Cancelled (the receiver may wait
    // again); a sender gone without sending gives SenderDropped. The value is taken once.
    boost::asio::awaitable<Result<T, OneShotError>> recv() {
      auto state = end_.state();
      try {
        co_await state->park_until([&] { return state->value.has_value() || state->sender_gone; });
      } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::operation_aborted) throw;
        co_return OneShotError::Cancelled;
      }
      std::lock_guard lock(state->mu);
      if (!state->value) co_return OneShotError::SenderDropped;
      T value = std::move(*state->value);
      state->value.reset();
      co_return value;
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> state) : end_(std::move(state)) {}

    detail::ChannelEnd<State, &State::leave_receiver> end_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace vr_core::async
