// UTF-8 checks for text that comes from outside (request lines, the user and group files).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vr_daemon::ipc_server::utf8 {

// True when `text` is well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool valid(std::string_view text);

// Decodes UTF-8 one byte at a time, for text too long to hold whole.
class Decoder {
 public:
  enum class Step { NeedMore, Char, Invalid };

  // Feeds one byte. After Step::Char, `last()` is the completed code point; after
  // Step::Invalid the decoder has restarted.
  Step feed(unsigned char byte);
  char32_t last() const { return last_; }
  // True between the bytes of one character.
  bool mid_char() const { return remaining_ != 0; }

 private:
  char32_t partial_ = 0;
  char32_t last_ = 0;
  char32_t min_ = 0;
  int remaining_ = 0;
};

}  // namespace vr_daemon::ipc_server::utf8
