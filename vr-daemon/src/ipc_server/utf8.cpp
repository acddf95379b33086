#include "ipc_server/utf8.hpp"

#include "json/utf8.hpp"

namespace vr_daemon::ipc_server::utf8 {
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
