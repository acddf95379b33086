// The interfaces through which the daemon drives tunnels: one BackendFactory per process and
// one TunnelBackend per tunnel attempt, with the records that cross them. The Linux backends
// and the fake backend stand behind these; the tunnel worker is their only caller.
#pragma once

#include "async/mpsc.hpp"
#include "models/connect.hpp"
#include "profile.hpp"
#include "result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vr_tunnel {

using vr_core::models::Protocol;
using vr_core::models::Transport;

// The settings of one tunnel; the alternative's index is its Protocol value. Built by the
// manager from a connect answer and only read by TunnelBackend::up.
struct WireguardSettings {
  std::unique_ptr<vr_core::profile::WgConfig> config;  // keys wiped on release
};

struct Ikev2Settings {
  std::string server_address;
  std::string remote_id;
  std::string local_id;
  std::string username;
  std::string password;
};

// No port of its own: the first try's port comes from `ovpn`; `fallback` is the only other.
struct OpenvpnSettings {
  std::string ovpn;
  std::string username;
  std::string password;
  std::optional<vr_core::models::OpenvpnFallback> fallback;
};

using TunnelConfig = std::variant<WireguardSettings, Ikev2Settings, OpenvpnSettings>;

inline Protocol protocol_of(const TunnelConfig& config) {
  return static_cast<Protocol>(config.index());
}

// A tunnel that works: the interface carrying it and the server port; for OpenVPN also the
// transport.
struct UpInfo {
  std::string interface;
  std::uint16_t port = 0;
  std::optional<Transport> transport;

  friend bool operator==(const UpInfo&, const UpInfo&) = default;
};

// Why an up failed. Backends produce the first four kinds; Cancelled and the Setup of a
// failed BackendFactory::create come from the worker.
class UpError {
 public:
  enum class Kind : std::uint8_t { Handshake, Timeout, NoData, Setup, Cancelled };

  // boost::system::result (1.81) needs it: its error() of a success is a default error.
  UpError() : UpError(Kind::Cancelled, {}) {}
  static UpError handshake(std::string text) { return UpError(Kind::Handshake, std::move(text)); }
  static UpError timeout(std::string text) { return UpError(Kind::Timeout, std::move(text)); }
  static UpError no_data() { return UpError(Kind::NoData, {}); }
  static UpError setup(std::string text) { return UpError(Kind::Setup, std::move(text)); }
  static UpError cancelled() { return UpError(Kind::Cancelled, {}); }

  Kind kind() const { return kind_; }
  // The payload of Handshake, Timeout and Setup; empty for the others.
  const std::string& text() const { return text_; }
  // "handshake failed: {}", "timed out: {}", "no data after handshake", "setup failed: {}",
  // "cancelled".
  std::string display() const;

  friend bool operator==(const UpError&, const UpError&) = default;

 private:
  UpError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// For Result<UpInfo, UpError>::value(): throws the display text as a std::runtime_error.
[[noreturn]] void throw_exception_from_error(const UpError& e, const boost::source_location& loc);

using UpResult = vr_core::Result<UpInfo, UpError>;

// A backend's view of its tunnel. Health problems are values, never errors.
class Health {
 public:
  enum class Kind : std::uint8_t { Up, NetworkLost, Stale, TakenOver, Down };

  Health() : Health(Kind::Up, {}) {}
  static Health up() { return Health(Kind::Up, {}); }
  static Health network_lost() { return Health(Kind::NetworkLost, {}); }
  static Health stale() { return Health(Kind::Stale, {}); }
  static Health taken_over() { return Health(Kind::TakenOver, {}); }
  static Health down(std::string reason) { return Health(Kind::Down, std::move(reason)); }

  Kind kind() const { return kind_; }
  // Why the tunnel is down; empty for the other kinds.
  const std::string& reason() const { return reason_; }

  friend bool operator==(const Health&, const Health&) = default;

 private:
  Health(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

  Kind kind_;
  std::string reason_;
};

struct Stats {
  bool handshake = false;
  std::uint64_t handshake_age_secs = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;

  friend bool operator==(const Stats&, const Stats&) = default;
};

// Sent by an up that moves on to another port (OpenVPN's fallback).
struct Progress {
  std::uint16_t port = 0;
  Transport transport = Transport::Udp;

  friend bool operator==(const Progress&, const Progress&) = default;
};

using ProgressSender = vr_core::async::Mpsc<Progress>::Sender;

// One tunnel, made for one attempt and owned by the tunnel worker alone, which runs an up or a
// down beside no other operation (a health look may run beside a stats question).
class TunnelBackend {
 public:
  virtual ~TunnelBackend() = default;

  // A short fixed name ("wireguard-fake") for log lines.
  virtual std::string_view name() const = 0;
  virtual Protocol protocol() const = 0;

  // Brings the tunnel up and returns once it works or has failed, within the backend's own
  // time limits. Called once, with a config of the backend's protocol that the caller keeps
  // alive until the call has finished. May be abandoned (cancelled) at any wait; the caller
  // then calls `down`, which must remove whatever was set up so far. The progress sender is
  // released when the call returns, which closes the channel.
  virtual boost::asio::awaitable<UpResult> up(const TunnelConfig& config,
                                              ProgressSender progress) = 0;

  // Removes everything the backend set up. Works in every state: after a good, failed or
  // abandoned up, or with no up at all. Its error is never fatal to the caller.
  virtual boost::asio::awaitable<vr_core::Result<void>> down() = 0;

  // A cheap check, asked every few seconds while the tunnel is up; may be abandoned as `up` may.
  virtual boost::asio::awaitable<Health> health() = 0;

  // The current counters; nothing when the backend has none.
  virtual boost::asio::awaitable<std::optional<Stats>> stats() = 0;
};

// The platform's factory, one per process, used concurrently from several tasks: every
// operation is const and takes shared access only.
class BackendFactory {
 public:
  virtual ~BackendFactory() = default;

  // A new backend for `protocol`, or why none can be made.
  virtual vr_core::Result<std::unique_ptr<TunnelBackend>> create(Protocol protocol) const = 0;

  // Names of the backends usable on this host. A protocol none of whose names starts with its
  // word ("ikev2", "openvpn") is never asked of the service.
  virtual std::vector<std::string> available() const = 0;

  // Removes what an earlier run left behind (processes, links, routes, DNS). Never fails.
  virtual boost::asio::awaitable<void> cleanup_stale() const = 0;

  // What of a tunnel still stands on the host, each a short phrase for a log line ("interface
  // vrwg0"); empty when nothing does. The default knows of nothing.
  virtual boost::asio::awaitable<std::vector<std::string>> leftovers() const;

  // True when another DNS configuration of the host takes precedence over the tunnel's.
  virtual boost::asio::awaitable<bool> dns_elsewhere() const;
};

// The platform's factory: on Linux a LinuxFactory read from the environment. Never fails.
std::unique_ptr<BackendFactory> platform_factory();

}  // namespace vr_tunnel
