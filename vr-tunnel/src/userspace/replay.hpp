// The receive counter window of one transport session: 2048 counters behind the highest one
// seen are remembered, anything older is refused (the sliding bitmap of RFC 6479).
#pragma once

#include <array>
#include <cstdint>

namespace vr_tunnel::userspace {

class ReplayWindow {
 public:
  static constexpr std::uint64_t kWords = 33;  // one word more than the window needs
  static constexpr std::uint64_t kSize = (kWords - 1) * 64;

  // True when `counter` was not seen and is not too old; changes nothing, so a datagram can
  // be checked before its tag is verified and marked only once it is authentic.
  bool fresh(std::uint64_t counter) const;
  // Records an authentic counter; false when it was seen meanwhile.
  bool mark(std::uint64_t counter);

 private:
  std::array<std::uint64_t, kWords> bits_{};
  std::uint64_t last_ = 0;
};

}  // namespace vr_tunnel::userspace
