/*
 * Builds the log form of a protocol set and holds Secret's handling: moves and destruction
 * overwrite the text before clearing it, and equality compares the bytes with CRYPTO_memcmp.
 */
#include "models/enums.hpp"

#include <openssl/crypto.h>
#include <string.h>

namespace vr_core::models {

std::string log_list(const ProtocolSet& set) {
  std::string out = "[";
  for (Protocol p : set) {
    // A size above 1 means an entry already follows "[", so {Wireguard, Openvpn} gives
    // "[Wireguard, Openvpn]".
    if (out.size() > 1) out += ", ";
    out += log_form(p);
  }
  out += "]";
  return out;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

bool operator==(const Secret& a, const Secret& b) {
  return a.text_.size() == b.text_.size() &&
         CRYPTO_memcmp(a.text_.data(), b.text_.data(), a.text_.size()) == 0;
}

void Secret::wipe() noexcept {
  if (!text_.empty()) explicit_bzero(text_.data(), text_.size());
  text_.clear();
}

}  // namespace vr_core::models
