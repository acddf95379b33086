#include "ipc_server/utf8.hpp"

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
  Decoder decoder;
  for (const char c : text) {
    if (decoder.feed(static_cast<unsigned char>(c)) == Decoder::Step::Invalid) return false;
  }
  return !decoder.mid_char();
}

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

bool blank(std::string_view text) {
  Decoder decoder;
  for (const char c : text) {
    switch (decoder.feed(static_cast<unsigned char>(c))) {
      case Decoder::Step::NeedMore: break;
      case Decoder::Step::Invalid: return false;
      case Decoder::Step::Char:
        if (!is_white_space(decoder.last())) return false;
        break;
    }
  }
  return !decoder.mid_char();
}

}  // namespace vr_daemon::ipc_server::utf8
