#include "ipc_server/utf8.hpp"

#include "json/utf8.hpp"

namespace vr_daemon::ipc_server::utf8 {
namespace {

// Walks whole characters; with `blank_only` every one must be white space too.
bool blank_or_valid(std::string_view text, bool blank_only) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    const auto seq = vr_core::json::utf8::check(p, left);
    if (!seq.valid || (blank_only && !is_white_space(seq.code_point))) return false;
    p += seq.length;
    left -= seq.length;
  }
  return true;
}

}  // namespace

Decoder::Step Decoder::feed(unsigned char byte) {
  if (remaining_ == 0) {
    if (byte < 0x80) {
      last_ = byte;
      return Step::Char;
    }
    if ((byte & 0xE0) == 0xC0) {
      partial_ = byte & 0x1F;
      remaining_ = 1;
      min_ = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
      partial_ = byte & 0x0F;
      remaining_ = 2;
      min_ = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
      partial_ = byte & 0x07;
      remaining_ = 3;
      min_ = 0x10000;
    } else {
      return Step::Invalid;
    }
    return Step::NeedMore;
  }
  if ((byte & 0xC0) != 0x80) {
    remaining_ = 0;
    return Step::Invalid;
  }
  partial_ = (partial_ << 6) | (byte & 0x3F);
  if (--remaining_ > 0) return Step::NeedMore;
  const bool surrogate = partial_ >= 0xD800 && partial_ <= 0xDFFF;
  if (partial_ < min_ || partial_ > 0x10FFFF || surrogate) return Step::Invalid;
  last_ = partial_;
  return Step::Char;
}

bool valid(std::string_view text) { return blank_or_valid(text, false); }

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool blank(std::string_view text) { return blank_or_valid(text, true); }

}  // namespace vr_daemon::ipc_server::utf8
