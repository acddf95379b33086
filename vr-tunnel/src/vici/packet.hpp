// VICI packets: a 4-byte big-endian length, then a type byte, a name for the named types and an
// encoded message for the types that carry one. Building and parsing only; the socket is the
// client's.
#pragma once

#include "result.hpp"
#include "vici/message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vr_tunnel::vici {

enum class PacketType : std::uint8_t {
  CmdRequest = 0,
  CmdResponse = 1,
  CmdUnknown = 2,
  EventRegister = 3,
  EventUnregister = 4,
  EventConfirm = 5,
  EventUnknown = 6,
  Event = 7,
};

// The largest body (type byte, name, message) accepted on reading.
inline constexpr std::uint32_t max_packet_body = 524288;

struct Packet {
  std::uint8_t type = 0;
  std::optional<std::string> name;  // events only
  Msg msg;                          // responses and events only; empty for the rest
};

// The whole packet, length field first. Fails with "VICI name too long: {}" or the encoder's
// texts.
vr_core::Result<std::string> build_packet(PacketType type, std::optional<std::string_view> name,
                                          const Msg* msg);

// The body length read from the 4-byte length field; fails with "VICI: bad packet length {}"
// outside 1 to max_packet_body.
vr_core::Result<std::uint32_t> body_length(const unsigned char (&field)[4]);

// A body as read from the socket. Only CMD_RESPONSE and EVENT have their message decoded (the
// decoder's texts pass through); an EVENT without its whole name is "VICI: truncated event".
// Any other type ignores what follows its type byte.
vr_core::Result<Packet> parse_packet(std::string_view body);

}  // namespace vr_tunnel::vici
