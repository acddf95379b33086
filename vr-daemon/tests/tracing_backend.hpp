// A backend factory for tests that records every call the daemon makes on it and its
// backends, and passes each on to the scripted fake. It can also refuse to make a backend,
// fail a down, or send a progress message at the start of an up.
#pragma once

#include "fake.hpp"
#include "tunnel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vr_daemon::testing {

class TracingFactory final : public vr_tunnel::BackendFactory {
 public:
  explicit TracingFactory(std::shared_ptr<vr_tunnel::fake::FakeFactory> fake)
      : fake_(std::move(fake)), shared_(std::make_shared<Shared>()) {}

  // What to do differently from the fake; set before the calls it should affect.
  struct Knobs {
    std::optional<vr_core::Error> create_error;     // create fails with this
    std::optional<vr_core::Error> down_error;       // every down fails with this
    std::optional<vr_tunnel::Progress> progress;    // sent when an up starts
  };
  void set(Knobs knobs) const {
    std::lock_guard lock(shared_->mu);
    shared_->knobs = std::move(knobs);
  }

  // The calls in order: "create {protocol}", "up {name}", "down {name}", "health {name}",
  // "stats {name}", "release {name}" (the backend object was destroyed), "dns_elsewhere".
  std::vector<std::string> calls() const {
    std::lock_guard lock(shared_->mu);
    return shared_->calls;
  }
  // Health calls that returned; one abandoned at a wait never does.
  std::size_t healths_returned() const {
    std::lock_guard lock(shared_->mu);
    return shared_->healths_returned;
  }
  std::size_t count(std::string_view call) const {
    const auto all = calls();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
  }

  vr_core::Result<std::unique_ptr<vr_tunnel::TunnelBackend>> create(
      vr_tunnel::Protocol protocol) const override {
    shared_->add(fmt::format("create {}", vr_core::models::word(protocol)));
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->knobs.create_error) return *shared_->knobs.create_error;
    }
    auto inner = fake_->create(protocol);
    if (!inner) return inner.error();
    return std::unique_ptr<vr_tunnel::TunnelBackend>(
        std::make_unique<Backend>(std::move(*inner), shared_));
  }
  std::vector<std::string> available() const override { return fake_->available(); }
  boost::asio::awaitable<void> cleanup_stale() const override { co_await fake_->cleanup_stale(); }
  boost::asio::awaitable<bool> dns_elsewhere() const override {
    shared_->add("dns_elsewhere");
    co_return co_await fake_->dns_elsewhere();
  }

 private:
  struct Shared {
    std::mutex mu;
    std::vector<std::string> calls;
    std::size_t healths_returned = 0;
    Knobs knobs;
    void add(std::string call) {
      std::lock_guard lock(mu);
      calls.push_back(std::move(call));
    }
    Knobs copy() {
      std::lock_guard lock(mu);
      return knobs;
    }
  };

  class Backend final : public vr_tunnel::TunnelBackend {
   public:
    Backend(std::unique_ptr<vr_tunnel::TunnelBackend> inner, std::shared_ptr<Shared> shared)
        : inner_(std::move(inner)), shared_(std::move(shared)) {}
    ~Backend() override { shared_->add(fmt::format("release {}", name())); }

    std::string_view name() const override { return inner_->name(); }
    vr_tunnel::Protocol protocol() const override { return inner_->protocol(); }

    boost::asio::awaitable<vr_tunnel::UpResult> up(const vr_tunnel::TunnelConfig& config,
                                                   vr_tunnel::ProgressSender progress) override {
      shared_->add(fmt::format("up {}", name()));
      if (auto message = shared_->copy().progress) (void)progress.send(*message);
      co_return co_await inner_->up(config, std::move(progress));
    }
    boost::asio::awaitable<vr_core::Result<void>> down() override {
      shared_->add(fmt::format("down {}", name()));
      auto done = co_await inner_->down();
      if (auto error = shared_->copy().down_error) co_return *error;
      co_return done;
    }
    boost::asio::awaitable<vr_tunnel::Health> health() override {
      shared_->add(fmt::format("health {}", name()));
      auto health = co_await inner_->health();
      std::lock_guard lock(shared_->mu);
      ++shared_->healths_returned;
      co_return health;
    }
    boost::asio::awaitable<std::optional<vr_tunnel::Stats>> stats() override {
      shared_->add(fmt::format("stats {}", name()));
      co_return co_await inner_->stats();
    }

   private:
    std::unique_ptr<vr_tunnel::TunnelBackend> inner_;
    std::shared_ptr<Shared> shared_;
  };

  std::shared_ptr<vr_tunnel::fake::FakeFactory> fake_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vr_daemon::testing
