// Scenes for the connect-series and heartbeat tests on the manager bench: a service stand-in
// that chooses the protocol as the real service does, a fake factory with broken or missing
// backends, and the few steps every scene repeats (connect and wait, poll health once, read
// the requests the service saw).
#pragma once

#include "manager_rig.hpp"
#include "scoped_env.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vr_daemon::manager::testing {

using Kind = vr_core::state::State::Kind;
using vr_core::models::Protocol;
using vr_core::state::ErrorReason;


// The bodies the service received on one path, parsed.
inline std::vector<nlohmann::json> bodies(const ManagerRig& rig, std::string_view method,
                                          std::string_view target) {
  std::vector<nlohmann::json> out;
  for (const auto& r : rig.requests_to(method, target)) {
    out.push_back(nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false));
  }
  return out;
}
inline std::size_t connect_calls(const ManagerRig& rig, std::int64_t service = 7) {
  return rig.requests_to("POST", "/services/" + std::to_string(service) + "/connect").size();
}
// The heartbeats that told the service the connection has ended.
inline std::size_t final_beats(const ManagerRig& rig) {
  const auto beats = rig.requests_to("POST", "/devices/5/heartbeat");
  return static_cast<std::size_t>(std::count_if(
      beats.begin(), beats.end(), [](const auto& b) { return b.body == R"({"connected":false})"; }));
}

// The connect answer for `protocol`, with `extra` JSON members appended.
inline std::string answer_for(Protocol protocol, std::string_view extra = "") {
  std::string text = protocol == Protocol::Wireguard ? wireguard_answer()
                     : protocol == Protocol::Ikev2   ? ikev2_answer()
                                                     : openvpn_answer();
  text.insert(text.size() - 1, extra);
  return text;
}

// The service's connect call as the service answers it: the first protocol (in protocol order)
// the request does not exclude, or 409 no_protocol when it excludes all three.
inline standin::Server::Handler choosing_service(std::string extra = "") {
  return [extra](const standin::Logged& request) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    std::set<std::string> excluded;
    if (body.is_object() && body.contains("exclude_protocols")) {
      for (const auto& p : body["exclude_protocols"]) excluded.insert(p.get<std::string>());
    }
    for (Protocol p : {Protocol::Wireguard, Protocol::Ikev2, Protocol::Openvpn}) {
      if (!excluded.contains(std::string(vr_core::models::word(p)))) {
        return standin::Reply::json(200, answer_for(p, extra));
      }
    }
    return standin::Reply::json(
        409, R"({"error":"no_protocol","message_id":"Tidak ada protokol.","message_en":"No protocol left."})");
  };
}

// The fake backends, with some that cannot be made on this host (`broken`) and some this host
// does not have at all (`missing`, left out of `available`).
class PartialFactory final : public vr_tunnel::BackendFactory {
 public:
  PartialFactory(std::shared_ptr<vr_tunnel::fake::FakeFactory> inner, std::set<Protocol> broken,
                 std::set<Protocol> missing)
      : inner_(std::move(inner)), broken_(std::move(broken)), missing_(std::move(missing)) {}

  vr_core::Result<std::unique_ptr<vr_tunnel::TunnelBackend>> create(Protocol protocol) const override {
    if (broken_.contains(protocol)) return vr_core::Error("kernel module missing");
    return inner_->create(protocol);
  }
  std::vector<std::string> available() const override {
    std::vector<std::string> names;
    for (auto& name : inner_->available()) {
      const bool gone = std::any_of(missing_.begin(), missing_.end(), [&](Protocol p) {
        return name.starts_with(vr_core::models::word(p));
      });
      if (!gone) names.push_back(name);
    }
    return names;
  }
  boost::asio::awaitable<void> cleanup_stale() const override { co_await inner_->cleanup_stale(); }
  boost::asio::awaitable<bool> dns_elsewhere() const override { co_return co_await inner_->dns_elsewhere(); }

 private:
  std::shared_ptr<vr_tunnel::fake::FakeFactory> inner_;
  std::set<Protocol> broken_;
  std::set<Protocol> missing_;
};


// RFC 3339 in UTC for Unix seconds.
inline std::string rfc3339(std::int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", tm);
}

// A signed-in rig with the usual account answers, logging into its buffer.
inline void prepare_signed_in(ManagerRig& rig) {
  vr_daemon::init_logging(rig.logs, std::getenv("VR_TEST_LOG") != nullptr);
  rig.sign_in_on_disk();
  rig.script_account();
}

// Signed in, with service 7 answering connect with a WireGuard profile.
inline void prepare_wireguard_service(ManagerRig& rig) {
  prepare_signed_in(rig);
  rig.api.on("POST", "/services/7/connect", standin::Reply::json(200, wireguard_answer()));
}

// Connects to `location` and waits until the tunnel is confirmed.
inline void connect_and_wait(ManagerRig& rig, std::string location = "sg-sin") {
  ASSERT_TRUE(rig.request(vr_core::ipc::Request::Connect{std::move(location)}).ok());
  ASSERT_TRUE(rig.pump_until([&] { return rig.state() == Kind::Connected; }));
  rig.drain();
}

// The health answers the next polls get, then one poll (2 s later, on the next tick).
inline void script_health(ManagerRig& rig, std::initializer_list<vr_tunnel::Health> answers) {
  rig.fake.with_state([&](vr_tunnel::fake::FakeState& s) {
    s.health_script.insert(s.health_script.end(), answers.begin(), answers.end());
  });
}
inline void poll_health(ManagerRig& rig) {
  rig.advance(std::chrono::seconds(2));
  rig.drain();
}

// Handles inbox messages until one of kind `K` has been handled (the late answer a test waits
// for); false when none came within `limit`.
template <class K>
bool handle_until(ManagerRig& rig, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto msg = rig.next(std::chrono::milliseconds(200));
    if (!msg) continue;
    const bool hit = std::holds_alternative<K>(msg->kind);
    rig.handle(std::move(*msg));
    if (hit) return true;
  }
  return false;
}

}  // namespace vr_daemon::manager::testing
