/*
 * Frames VICI packets. build_packet writes a placeholder length, the type byte, an optional name
 * with a one-byte length and the encoded message, then fills in the length. A reader passes the
 * four length bytes through body_length, reads that many bytes, and hands them to parse_packet,
 * which decodes a message only for responses and events.
 */
#include "vici/packet.hpp"

#include "text.hpp"

#include <fmt/format.h>

namespace vr_tunnel::vici {

vr_core::Result<std::string> build_packet(PacketType type, std::optional<std::string_view> name,
                                          const Msg* msg) {
  // Four zero bytes reserve the length field, which is filled once the body size is known.
  std::string out(4, '\0');
  out.push_back(static_cast<char>(type));
  if (name) {
    if (name->size() > 255) return vr_core::Error(fmt::format("VICI name too long: {}", *name));
    out.push_back(static_cast<char>(name->size()));
    out.append(*name);
  }
  if (msg != nullptr) VR_TRY_VOID(encode(*msg, out));
  const auto n = static_cast<std::uint32_t>(out.size() - 4);
  // The length excludes its own four bytes; a 300-byte body writes 0, 0, 1, 44.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
  return vr_core::Result<std::string>(boost::system::in_place_value, std::move(out));
}

vr_core::Result<std::uint32_t> body_length(const unsigned char (&field)[4]) {
  const std::uint32_t n = (std::uint32_t{field[0]} << 24) | (std::uint32_t{field[1]} << 16) |
                          (std::uint32_t{field[2]} << 8) | field[3];
  // Refusing zero means a body always has its type byte.
  if (n == 0 || n > max_packet_body) return vr_core::Error(fmt::format("VICI: bad packet length {}", n));
  return n;
}

vr_core::Result<Packet> parse_packet(std::string_view body) {
  Packet p;
  if (body.empty()) return p;  // the length check keeps this from happening
  p.type = static_cast<std::uint8_t>(body.front());
  body.remove_prefix(1);
  // After the type byte, the whole rest of a response is one message.
  if (p.type == static_cast<std::uint8_t>(PacketType::CmdResponse)) {
    VR_TRY(p.msg, decode(body));
  } else if (p.type == static_cast<std::uint8_t>(PacketType::Event)) {
    if (body.empty()) return vr_core::Error("VICI: truncated event");
    // An event's name has a one-byte length, and the bytes after the name are the message.
    const std::size_t n = static_cast<std::uint8_t>(body.front());
    body.remove_prefix(1);
    if (body.size() < n) return vr_core::Error("VICI: truncated event");
    p.name = vr_core::text::lossy_utf8(body.substr(0, n));
    VR_TRY(p.msg, decode(body.substr(n)));
  }
  return p;
}

}  // namespace vr_tunnel::vici
