// A tunnel backend that pretends: no process, link, route or DNS change is made. Used with
// `--fake-tunnel` so the whole connect, fallback and monitoring logic runs without a real VPN,
// and by tests, which script every answer through FakeControl.
//
// All fake objects of one factory share one FakeState behind one mutex, held only for short
// sections and never across a wait. By default every up succeeds at once; while the down file
// exists every up fails.
#pragma once

#include "async/clock.hpp"
#include "tunnel.hpp"

#include <deque>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vr_tunnel::fake {

using Duration = vr_core::async::Clock::Duration;

enum class Outcome : std::uint8_t { Succeed, Handshake, Timeout, NoData };

// One scripted up: its outcome, and a delay of its own in place of `up_delay` when set.
struct Scripted {
  Outcome outcome = Outcome::Succeed;
  std::optional<Duration> delay;
};

struct FakeState {
  // Outcomes the next ups of a protocol take in order; an up with none succeeds.
  std::vector<std::pair<Protocol, std::deque<Scripted>>> scripts;
  // "up {protocol}" per up and "down {protocol}" per down of a backend that was up.
  std::vector<std::string> log;
  // While a file exists here every up fails after 2 s.
  std::optional<std::filesystem::path> down_file;
  // What every backend that is up reports; none means Health::Up.
  std::optional<Health> health;
  // Answers taken one per health call of a backend that is up, before `health` applies.
  std::deque<Health> health_script;
  // Answers taken one per stats call, before the byte counter applies.
  std::deque<std::optional<Stats>> stats_script;
  Duration up_delay{};    // before a scripted outcome is delivered
  Duration down_delay{};  // at the start of every down
  Duration health_delay{};  // at the start of every health of a backend that is up
  bool dns_elsewhere = false;
};

namespace detail {
struct Shared {
  explicit Shared(std::shared_ptr<const vr_core::async::Clock> c) : clock(std::move(c)) {}
  std::shared_ptr<const vr_core::async::Clock> clock;  // times the fake's waits
  std::mutex mu;
  FakeState state;
};
}  // namespace detail

// A handle on the shared state for the shell (the down file) and for tests.
class FakeControl {
 public:
  void set_down_file(std::optional<std::filesystem::path> path) const;

  // Appends outcomes to the protocol's queue.
  void script(Protocol protocol, std::initializer_list<Scripted> outcomes) const;

  // A copy of the call log.
  std::vector<std::string> log() const;

  // Runs edit(FakeState&) under the lock and returns its result; `edit` must not wait.
  template <class Edit>
  auto with_state(Edit&& edit) const {
    std::lock_guard lock(shared_->mu);
    return edit(shared_->state);
  }

 private:
  friend class FakeFactory;
  explicit FakeControl(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::Shared> shared_;
};

class FakeFactory final : public BackendFactory {
 public:
  // `clock` times the fake's delays, so that tests need not wait for them.
  explicit FakeFactory(
      std::shared_ptr<const vr_core::async::Clock> clock = vr_core::async::real_clock());

  FakeControl control() const { return FakeControl(shared_); }

  // A new fake backend; never fails.
  vr_core::Result<std::unique_ptr<TunnelBackend>> create(Protocol protocol) const override;
  // "wireguard-fake", "ikev2-fake", "openvpn-fake".
  std::vector<std::string> available() const override;
  boost::asio::awaitable<void> cleanup_stale() const override;
  boost::asio::awaitable<bool> dns_elsewhere() const override;

 private:
  std::shared_ptr<detail::Shared> shared_;
};

}  // namespace vr_tunnel::fake
