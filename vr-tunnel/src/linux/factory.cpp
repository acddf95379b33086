#include "linux/factory.hpp"

#include "linux/ikev2.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

namespace vr_tunnel::linux {

LinuxFactory LinuxFactory::from_environment() {
  const char* value = std::getenv("VR_WG_USERSPACE");
  return LinuxFactory(value != nullptr && std::strcmp(value, "1") == 0);
}

vr_core::Result<std::unique_ptr<TunnelBackend>> LinuxFactory::create(Protocol protocol) const {
  if (protocol == Protocol::Ikev2) {
    if (!ikev2::vici_socket()) {
      return vr_core::Error("strongSwan (charon) is not running: install strongswan-swanctl and charon-systemd");
    }
    return std::unique_ptr<TunnelBackend>(std::make_unique<LinuxIkev2>());
  }
  return vr_core::Error(fmt::format("the {} backend is not available in this build",
                                    vr_core::models::word(protocol)));
}

std::vector<std::string> LinuxFactory::available() const {
  std::vector<std::string> names;
  if (ikev2::vici_socket()) names.emplace_back("ikev2-strongswan");
  return names;
}

boost::asio::awaitable<void> LinuxFactory::cleanup_stale() const { co_return; }

}  // namespace vr_tunnel::linux
