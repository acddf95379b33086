// UTF-8 checks for text that comes from outside (request lines, the user and group files).
#pragma once

#include <string_view>

namespace vr_daemon::ipc_server::utf8 {

// True when `text` is well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool valid(std::string_view text);

}  // namespace vr_daemon::ipc_server::utf8
