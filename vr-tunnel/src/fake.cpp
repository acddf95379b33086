/*
 * Fake tunnel backends that answer from one shared FakeState instead of touching the system.
 * FakeFactory makes a single detail::Shared and hands it to every FakeBackend it creates and to
 * each FakeControl, so scripts, delays and the log set through a control are what all its backends
 * see. Each backend method copies or pops what it needs under the mutex, and the up, down and
 * health delays are slept only after that mutex is released. A backend's own `up_` flag, set only
 * by a successful up, decides whether down logs and whether health reads the shared answers.
 */
#include "fake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

namespace vr_tunnel::fake {
namespace {

using namespace std::chrono_literals;
using vr_core::models::word;

// name() indexes this by the numeric value of the protocol, so the order here must follow
// Protocol's.
constexpr std::array<std::string_view, 3> kNames{"wireguard-fake", "ikev2-fake", "openvpn-fake"};

// Releasing the only sender closes the progress channel.
void close(ProgressSender& progress) { ProgressSender closing = std::move(progress); }

class FakeBackend final : public TunnelBackend {
 public:
  FakeBackend(std::shared_ptr<detail::Shared> shared, Protocol protocol)
      : shared_(std::move(shared)), protocol_(protocol) {}

  std::string_view name() const override { return kNames[static_cast<std::size_t>(protocol_)]; }
  Protocol protocol() const override { return protocol_; }

  boost::asio::awaitable<UpResult> up(const TunnelConfig& config,
                                      ProgressSender progress) override {
    // Closing progress before returning ends any wait on the channel, as every other return path
    // of up also does.
    if (protocol_of(config) != protocol_) {
      close(progress);
      co_return UpError::setup(fmt::format("{} settings given to the {} backend",
                                           word(protocol_of(config)), name()));
    }
    // The path is copied so that the existence check and the 2 s sleep run without the mutex.
    std::optional<std::filesystem::path> down_file;
    {
      std::lock_guard lock(shared_->mu);
      shared_->state.log.push_back(fmt::format("up {}", word(protocol_)));
      down_file = shared_->state.down_file;
    }
    std::error_code ec;
    // With the error_code overload, a failed check counts as no file, so the up goes on.
    if (down_file && std::filesystem::exists(*down_file, ec)) {
      co_await shared_->clock->sleep(2s);
      close(progress);
      co_return UpError::timeout("servers do not answer (fake down file)");
    }

    const Scripted next = take_scripted();
    // take_scripted always fills `delay`, so the dereference is sound; a zero or negative delay
    // means no sleep.
    if (next.delay && next.delay->count() > 0) co_await shared_->clock->sleep(*next.delay);
    close(progress);
    switch (next.outcome) {
      case Outcome::Succeed:
        // Only a success marks the backend up, which down and health rely on.
        up_ = true;
        // Every success reports interface "fake0" and port 1194, with a UDP transport only for
        // OpenVPN.
        co_return UpInfo{"fake0", 1194,
                         protocol_ == Protocol::Openvpn ? std::optional(Transport::Udp)
                                                        : std::nullopt};
      case Outcome::Handshake:
        co_return UpError::handshake("scripted");
      case Outcome::Timeout:
        co_return UpError::timeout("scripted");
      case Outcome::NoData:
        co_return UpError::no_data();
    }
    // Reached only by a value outside the four outcomes.
    co_return UpError::no_data();
  }

  boost::asio::awaitable<vr_core::Result<void>> down() override {
    Duration delay;
    {
      std::lock_guard lock(shared_->mu);
      delay = shared_->state.down_delay;
    }
    if (delay.count() > 0) co_await shared_->clock->sleep(delay);
    // A down of a backend that never came up is not logged, yet still succeeds.
    if (up_) {
      std::lock_guard lock(shared_->mu);
      shared_->state.log.push_back(fmt::format("down {}", word(protocol_)));
    }
    up_ = false;
    co_return vr_core::Result<void>();
  }

  boost::asio::awaitable<Health> health() override {
    // A backend that is not up skips the health delay and consumes no scripted answer.
    if (!up_) co_return Health::down("not up");
    Duration delay;
    {
      std::lock_guard lock(shared_->mu);
      delay = shared_->state.health_delay;
    }
    if (delay.count() > 0) co_await shared_->clock->sleep(delay);
    std::lock_guard lock(shared_->mu);
    auto& state = shared_->state;
    if (!state.health_script.empty()) {
      Health next = std::move(state.health_script.front());
      state.health_script.pop_front();
      co_return next;
    }
    co_return state.health.value_or(Health::up());
  }

  boost::asio::awaitable<std::optional<Stats>> stats() override {
    {
      std::lock_guard lock(shared_->mu);
      auto& script = shared_->state.stats_script;
      if (!script.empty()) {
        auto next = script.front();
        script.pop_front();
        co_return next;
      }
    }
    // Unscripted calls grow the counter by 1000 each: the first gives 1000, the second 2000;
    // scripted answers leave it unchanged.
    counter_ += 1000;
    co_return Stats{true, 1, counter_, counter_};
  }

 private:
  // The next scripted outcome of this protocol (succeed when there is none) with its delay.
  Scripted take_scripted() {
    std::lock_guard lock(shared_->mu);
    auto& state = shared_->state;
    Scripted next{Outcome::Succeed, std::nullopt};
    auto entry = std::find_if(state.scripts.begin(), state.scripts.end(),
                              [&](const auto& e) { return e.first == protocol_; });
    if (entry != state.scripts.end() && !entry->second.empty()) {
      next = entry->second.front();
      entry->second.pop_front();
    }
    // A scripted delay wins over `up_delay`; e.g. {Timeout, 0s} answers at once even when
    // `up_delay` is 5 s.
    if (!next.delay) next.delay = state.up_delay;
    return next;
  }

  std::shared_ptr<detail::Shared> shared_;
  Protocol protocol_;
  std::uint64_t counter_ = 0;
  bool up_ = false;
};

}  // namespace

void FakeControl::set_down_file(std::optional<std::filesystem::path> path) const {
  std::lock_guard lock(shared_->mu);
  shared_->state.down_file = std::move(path);
}

void FakeControl::script(Protocol protocol, std::initializer_list<Scripted> outcomes) const {
  std::lock_guard lock(shared_->mu);
  auto& scripts = shared_->state.scripts;
  auto entry = std::find_if(scripts.begin(), scripts.end(),
                            [&](const auto& e) { return e.first == protocol; });
  // A protocol's queue is created on its first script and appended to afterwards, so repeated
  // calls add up in order.
  if (entry == scripts.end()) entry = scripts.insert(scripts.end(), {protocol, {}});
  entry->second.insert(entry->second.end(), outcomes.begin(), outcomes.end());
}

std::vector<std::string> FakeControl::log() const {
  std::lock_guard lock(shared_->mu);
  return shared_->state.log;
}

FakeFactory::FakeFactory(std::shared_ptr<const vr_core::async::Clock> clock)
    : shared_(std::make_shared<detail::Shared>(std::move(clock))) {}

vr_core::Result<std::unique_ptr<TunnelBackend>> FakeFactory::create(Protocol protocol) const {
  // All backends share one state, so two backends of the same protocol take turns consuming that
  // protocol's queue.
  return std::unique_ptr<TunnelBackend>(std::make_unique<FakeBackend>(shared_, protocol));
}

std::vector<std::string> FakeFactory::available() const {
  return {kNames.begin(), kNames.end()};
}

boost::asio::awaitable<void> FakeFactory::cleanup_stale() const { co_return; }

boost::asio::awaitable<bool> FakeFactory::dns_elsewhere() const {
  std::lock_guard lock(shared_->mu);
  co_return shared_->state.dns_elsewhere;
}

}  // namespace vr_tunnel::fake
