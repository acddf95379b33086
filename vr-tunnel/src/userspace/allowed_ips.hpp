// WireGuard's cryptokey routing on the receive side: a packet that arrived through the peer's
// session may enter the host only when its inner source address lies in the peer's allowed
// IPs. Otherwise the server could inject packets from any address it likes.
#pragma once

#include "profile.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace vr_tunnel::userspace {

class AllowedIps {
 public:
  explicit AllowedIps(std::vector<vr_core::profile::Cidr> ranges) : ranges_(std::move(ranges)) {}

  // For an IPv4 or IPv6 packet whose header the engine has already checked.
  bool permits_source(std::span<const std::uint8_t> packet) const;

 private:
  std::vector<vr_core::profile::Cidr> ranges_;
};

}  // namespace vr_tunnel::userspace
