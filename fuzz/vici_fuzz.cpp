// Random bytes into the VICI decoder and the packet parse that the client runs on what charon
// sends: neither may crash, sections nest no deeper than the decoder's bound, and whatever
// decodes encodes again (unless a name grew past 255 bytes by U+FFFD replacements) to bytes that
// decode to the same message.
#include "vici/message.hpp"
#include "vici/packet.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

namespace {

using namespace vr_tunnel::vici;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

int depth(const Msg& m) {
  int deepest = 0;
  for (const auto& e : m.entries()) {
    if (const auto* sub = std::get_if<Msg>(&e.value)) deepest = std::max(deepest, 1 + depth(*sub));
  }
  return deepest;
}

// The longest name anywhere in the message.
std::size_t longest_name(const Msg& m) {
  std::size_t longest = 0;
  for (const auto& e : m.entries()) {
    longest = std::max(longest, e.name.size());
    if (const auto* sub = std::get_if<Msg>(&e.value)) longest = std::max(longest, longest_name(*sub));
  }
  return longest;
}

void check_round_trip(const Msg& m) {
  if (depth(m) > max_depth) fail("nesting beyond the bound");
  std::string again;
  if (!encode(m, again)) {
    // Invalid UTF-8 in a name grows by its replacement characters, past the wire's limit.
    if (longest_name(m) > 255) return;
    fail("a decoded message does not encode");
  }
  auto back = decode(again);
  if (!back) fail("a re-encoded message does not decode");
  if (!(*back == m)) fail("the round trip changed the message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto m = decode(input)) check_round_trip(*m);

  // As a packet off the socket: the length field, then the body it announces.
  if (size < 4) return 0;
  const unsigned char field[4] = {data[0], data[1], data[2], data[3]};
  auto length = body_length(field);
  if (!length) return 0;
  const std::string_view body = input.substr(4, *length);
  if (body.size() < *length) return 0;  // the client would wait for the rest
  if (auto p = parse_packet(body)) check_round_trip(p->msg);
  return 0;
}
