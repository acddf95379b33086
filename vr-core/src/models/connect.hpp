// The service's answer to a connect: the chosen server and a ready tunnel profile for one
// protocol. Plain data; the WireGuard profile is validated by profile::parse_wireguard and the
// OpenVPN configuration filtered by profile::sanitize_ovpn before a tunnel uses them.
//
// These records carry secrets (keys, passwords): only ConnectServer and Port are ever shown
// in logs or in the status.
#pragma once

#include "models/enums.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vr_core::models {

// The transport of an OpenVPN port, written "udp" or "tcp".
enum class Transport : std::uint8_t { Udp, Tcp };

template <>
struct EnumWords<Transport> {
  static constexpr std::array<std::string_view, 2> words{"udp", "tcp"};
  static constexpr std::array<std::string_view, 2> log{"Udp", "Tcp"};
};

// An OpenVPN port with its transport.
struct Port {
  Transport protocol = Transport::Udp;
  std::uint16_t number = 0;

  friend bool operator==(const Port&, const Port&) = default;
};

// The server the service chose for a connect; also shown in the status.
struct ConnectServer {
  std::int64_t id = 0;
  std::string host;
  std::string ip;
  std::string label;
  bool online = false;
  std::string location_id;
  std::string country_code;

  friend bool operator==(const ConnectServer&, const ConnectServer&) = default;
};

// The local side of a WireGuard tunnel, as the service sent it (not yet validated).
struct WireguardInterface {
  std::string private_key;           // Base64
  std::vector<std::string> address;  // "ip" or "ip/prefix"
  std::vector<std::string> dns;
  std::optional<std::uint32_t> mtu;
};

// The server side of a WireGuard tunnel, as the service sent it (not yet validated).
struct WireguardPeer {
  std::string public_key;  // Base64
  std::optional<Secret> preshared_key;  // Base64
  std::string endpoint;                  // "host:port", "[v6]:port"
  std::vector<std::string> allowed_ips;  // "ip" or "ip/prefix"
  std::optional<std::uint16_t> persistent_keepalive;
};

struct WireguardProfile {
  WireguardInterface interface;
  WireguardPeer peer;
};

struct Ikev2Profile {
  std::string server_address;
  std::string remote_id;
  std::string local_id;
  std::string username;
  std::string password;
};

// A second OpenVPN port with its own configuration, tried when the first one times out.
struct OpenvpnFallback {
  Port port;
  std::string ovpn;
};

struct OpenvpnProfile {
  std::string ovpn;
  std::string username;
  std::string password;
  std::optional<OpenvpnFallback> fallback;
};

// The variants of a connect answer. `warming_up_until` is an RFC 3339 time, present while a
// new account is still being set up on the servers.
struct WireguardConnect {
  ConnectServer server;
  WireguardProfile profile;
  std::optional<std::string> warming_up_until;
};

struct Ikev2Connect {
  ConnectServer server;
  Ikev2Profile profile;
  std::optional<std::string> warming_up_until;
};

struct OpenvpnConnect {
  ConnectServer server;
  Port port;
  OpenvpnProfile profile;
  std::optional<std::string> warming_up_until;
};

// The connect answer; the alternative's index is its Protocol value.
using ConnectResponse = std::variant<WireguardConnect, Ikev2Connect, OpenvpnConnect>;

inline Protocol protocol_of(const ConnectResponse& response) {
  return static_cast<Protocol>(response.index());
}

inline const ConnectServer& server_of(const ConnectResponse& response) {
  return std::visit([](const auto& r) -> const ConnectServer& { return r.server; }, response);
}

inline const std::optional<std::string>& warming_up_until_of(const ConnectResponse& response) {
  return std::visit(
      [](const auto& r) -> const std::optional<std::string>& { return r.warming_up_until; },
      response);
}

}  // namespace vr_core::models
