// Mpsc<T>: an unbounded multi-producer, single-consumer queue between tasks.
//
//   auto [tx, rx] = async::Mpsc<Msg>::make();
//   tx.send(msg);                      // never waits; any thread
//   while (auto msg = co_await rx.recv()) handle(*msg);   // nullopt: every sender is gone
//
// Senders are copyable (each copy counts as a sender); the receiver is move-only. Once the
// receiver is gone, `send` hands the value back. Dropping the receiver destroys whatever is
// still queued, so one-shot senders travelling inside messages are dropped with it.
#pragma once

#include "async/park.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace vr_core::async {

template <class T>
class Mpsc {
  struct State : detail::Parking {
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { add_sender(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
      if (this != &other) {
        Sender copy(other);
        *this = std::move(copy);
      }
      return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { release(); }

    // Queues `value` and returns nullopt; when the receiver is gone (or this sender was moved
    // from) the value comes back instead.
    std::optional<T> send(T value) const {
      if (!state_) return value;
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return value;
      state_->queue.push_back(std::move(value));
      state_->notify();
      return std::nullopt;
    }

    // True once the receiver is gone: every later send fails.
    bool is_closed() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mu);
      return !state_->receiver_alive;
    }

   private:
    friend class Mpsc;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void add_sender() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
    void release() {
      if (!state_) return;
      auto state = std::move(state_);  // outlives the lock below
      std::lock_guard lock(state->mu);
      if (--state->senders == 0) state->notify();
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

    // The next value in sending order; nullopt once the queue is empty and every sender is
    // gone. Cancellation throws operation_aborted and loses no value.
    boost::asio::awaitable<std::optional<T>> recv() {
      auto state = state_;
      co_await state->park_until([&] { return !state->queue.empty() || state->senders == 0; });
      co_return take(*state);
    }

    // The next value if one is queued now.
    std::optional<T> try_recv() {
      std::lock_guard lock(state_->mu);
      return take_locked(*state_);
    }

   private:
    friend class Mpsc;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    static std::optional<T> take(State& state) {
      std::lock_guard lock(state.mu);
      return take_locked(state);
    }
    static std::optional<T> take_locked(State& state) {
      if (state.queue.empty()) return std::nullopt;
      std::optional<T> value(std::move(state.queue.front()));
      state.queue.pop_front();
      return value;
    }

    // Refuses further sends and destroys what is queued, outside the lock: a queued value's
    // destructor may itself touch other channels.
    void close() {
      if (!state_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lock(state_->mu);
        state_->receiver_alive = false;
        dropped.swap(state_->queue);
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
