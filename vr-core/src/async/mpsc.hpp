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

#include "async/channel_end.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace vr_core::async {

template <class T>
class Mpsc {
  struct State : detail::CountedSenders {
    std::deque<T> queue;
    bool receiver_alive = true;

    // Refuses further sends and destroys what is queued, outside the lock: a queued value's
    // destructor may itself touch other channels.
    void leave_receiver() {
      std::deque<T> dropped;
      std::lock_guard lock(mu);
      receiver_alive = false;
      dropped.swap(queue);
    }
  };

 public:
  class Sender {
   public:
    // Queues `value` and returns nullopt; when the receiver is gone (or this sender was moved
    // from) the value comes back instead.
    std::optional<T> send(T value) const {
      const auto& state = end_.state();
      if (!state) return value;
      std::lock_guard lock(state->mu);
      if (!state->receiver_alive) return value;
      state->queue.push_back(std::move(value));
      state->notify();
      return std::nullopt;
    }

    // True once the receiver is gone: every later send fails.
    bool is_closed() const {
      const auto& state = end_.state();
      if (!state) return true;
      std::lock_guard lock(state->mu);
      return !state->receiver_alive;
    }

   private:
    friend class Mpsc;
    explicit Sender(std::shared_ptr<State> state) : end_(std::move(state)) {}

    detail::CountedSender<State> end_;
  };

  class Receiver {
   public:
    // The next value in sending order; nullopt once the queue is empty and every sender is
    // gone. Cancellation throws operation_aborted and loses no value.
    boost::asio::awaitable<std::optional<T>> recv() {
      auto state = end_.state();
      co_await state->park_until([&] { return !state->queue.empty() || state->senders == 0; });
      std::lock_guard lock(state->mu);
      co_return take_locked(*state);
    }

    // The next value if one is queued now.
    std::optional<T> try_recv() {
      const auto& state = end_.state();
      std::lock_guard lock(state->mu);
      return take_locked(*state);
    }

   private:
    friend class Mpsc;
    explicit Receiver(std::shared_ptr<State> state) : end_(std::move(state)) {}

    static std::optional<T> take_locked(State& state) {
      if (state.queue.empty()) return std::nullopt;
      std::optional<T> value(std::move(state.queue.front()));
      state.queue.pop_front();
      return value;
    }

    detail::ChannelEnd<State, &State::leave_receiver> end_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace vr_core::async
