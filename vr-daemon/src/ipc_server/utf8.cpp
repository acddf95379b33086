/*
 * Walks the text one sequence at a time with the shared JSON UTF-8 checker and fails at the first
 * rejected sequence; empty text passes.
 */
#include "ipc_server/utf8.hpp"

#include "json/utf8.hpp"

namespace vr_daemon::ipc_server::utf8 {

bool valid(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    const auto seq = vr_core::json::utf8::check(p, left);
    if (!seq.valid) return false;
    p += seq.length;
    left -= seq.length;
  }
  return true;
}

}  // namespace vr_daemon::ipc_server::utf8
