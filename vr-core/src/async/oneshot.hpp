// OneShot<T>: one value from one task to another, typically a reply.
//
//   auto [tx, rx] = async::OneShot<Reply>::make();
//   std::move(tx).send(reply);               // never waits; any thread
//   auto got = co_await rx.recv();           // value, SenderDropped or Cancelled
//
// Both ends are move-only. A sender destroyed without sending tells the receiver
// SenderDropped; a receiver gone before the send makes `send` hand the value back.
#pragma once

#include "async/park.hpp"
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
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { release(); }

    // Delivers `value` and returns nullopt; hands it back when the receiver is gone. The
    // sender is spent either way.
    std::optional<T> send(T value) && {
      auto state = std::move(state_);
      if (!state) return value;
      std::lock_guard lock(state->mu);
      state->sender_gone = true;
      if (!state->receiver_alive) return value;
      state->value.emplace(std::move(value));
      state->notify();
      return std::nullopt;
    }

    bool is_closed() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mu);
      return !state_->receiver_alive;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void release() {
      if (!state_) return;
      auto state = std::move(state_);  // outlives the lock below
      std::lock_guard lock(state->mu);
      state->sender_gone = true;
      state->notify();
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    // Waits for the value. Cancellation gives OneShotError::Cancelled (the receiver may wait
    // again); a sender gone without sending gives SenderDropped. The value is taken once.
    boost::asio::awaitable<Result<T, OneShotError>> recv() {
      auto state = state_;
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
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void close() {
      if (!state_) return;
      std::optional<T> dropped;
      {
        std::lock_guard lock(state_->mu);
        state_->receiver_alive = false;
        dropped.swap(state_->value);
      }
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace vr_core::async
