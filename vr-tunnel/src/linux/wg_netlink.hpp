// Kernel WireGuard's generic-netlink messages (linux/wireguard.h), built and read as plain bytes
// without I/O: the family lookup, WG_CMD_SET_DEVICE for one peer and WG_CMD_GET_DEVICE's dump.
// Nests are flagged NLA_F_NESTED; a peer whose allowed IPs do not fit one message continues in
// the next ones, which name the device and the peer's key again and carry no flags, as the
// kernel expects.
#pragma once

#include "linux/netlink.hpp"
#include "profile.hpp"
#include "result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vr_tunnel::linux::wgnl {

using netlink::WipedBytes;

// Well below a page, the size the kernel's generic netlink requests are read in.
constexpr std::size_t kMessageLimit = 4096;

struct PeerSettings {
  std::span<const std::uint8_t, 32> public_key;
  std::optional<std::span<const std::uint8_t, 32>> preshared_key;
  vr_core::profile::IpAddr endpoint_ip;
  std::uint16_t endpoint_port = 0;
  std::span<const vr_core::profile::Cidr> allowed_ips;
  std::optional<std::uint16_t> keepalive;
};

// What WG_CMD_SET_DEVICE configures: private key (raw), listen port, mark and exactly one peer,
// replacing every peer and allowed IP the device had.
struct DeviceSettings {
  std::string_view ifname;
  std::span<const std::uint8_t, 32> private_key;
  std::uint16_t listen_port = 0;
  std::uint32_t fwmark = 0;
  PeerSettings peer;
};

// CTRL_CMD_GETFAMILY for `name`, with ack.
WipedBytes get_family_message(std::uint32_t seq, std::string_view name);
// The family id in a CTRL_CMD_GETFAMILY answer stream, or the kernel's refusal.
vr_core::Result<std::uint16_t> family_id(std::span<const std::uint8_t> answer);

// WG_CMD_SET_DEVICE messages with consecutive sequence numbers from `seq`, each asking for an
// ack; one message unless the allowed IPs overflow `limit` bytes.
std::vector<WipedBytes> set_device_messages(std::uint16_t family, std::uint32_t seq,
                                            const DeviceSettings& settings,
                                            std::size_t limit = kMessageLimit);

// WG_CMD_GET_DEVICE dump request for the device `ifname`.
WipedBytes get_device_message(std::uint16_t family, std::uint32_t seq, std::string_view ifname);

// The first peer of a device dump.
struct PeerCounters {
  std::int64_t last_handshake_sec = 0;  // 0 before the first handshake
  std::int64_t last_handshake_nsec = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

// Reads a WG_CMD_GET_DEVICE dump (every message up to NLMSG_DONE): the first peer listed, none
// when the device has no peer, or the kernel's refusal.
vr_core::Result<std::optional<PeerCounters>> first_peer(std::span<const std::uint8_t> dump);

}  // namespace vr_tunnel::linux::wgnl
