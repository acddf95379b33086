// What the OpenVPN filter does with each option openvpn 2.6 knows: one table, the only place
// where that is decided. openvpn runs as root with scripts allowed, so an option stays only when
// it is known to be harmless there; every name the table does not hold is dropped, so that a
// newer openvpn's options never pass unjudged.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vr_core::profile {

enum class OptionUse : std::uint8_t {
  Kept,            // the line stays as written
  KeptUnlessNone,  // stays, but a value "none" (clear or unauthenticated data) refuses the text
  KeptIntoTunnel,  // a route: stays only when its gateway is the tunnel's (or none is named)
  FramingOnly,     // compression: stays as the framing the server expects, never compressing
  KeptOrBlock,     // stays as written; its value may also come as an inline block
  BlockOnly,       // only an inline block of this tag is read; a line of the name is dropped
  Dropped,         // the line goes, and its name is listed as removed
};

struct OpenvpnOption {
  std::string_view name;  // as openvpn spells it, without the leading "--"
  OptionUse use;
  std::string_view why;   // for whoever reads the table; empty where the class says it all
};

// The whole table, grouped by use.
std::span<const OpenvpnOption> openvpn_options();

// The entry for `name` (compared exactly), or nullptr for a name the table does not hold.
const OpenvpnOption* find_openvpn_option(std::string_view name);

// Whether an inline block "<tag>" is read: the tags of KeptOrBlock and BlockOnly options.
bool opens_inline_block(std::string_view tag);

}  // namespace vr_core::profile
