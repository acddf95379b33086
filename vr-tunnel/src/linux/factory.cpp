#include "linux/factory.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

namespace vr_tunnel::linux {

LinuxFactory LinuxFactory::from_environment() {
  const char* value = std::getenv("VR_WG_USERSPACE");
  return LinuxFactory(value != nullptr && std::strcmp(value, "1") == 0);
}

vr_core::Result<std::unique_ptr<TunnelBackend>> LinuxFactory::create(Protocol protocol) const {
  return vr_core::Error(fmt::format("the {} backend is not available in this build",
                                    vr_core::models::word(protocol)));
}

std::vector<std::string> LinuxFactory::available() const { return {}; }

boost::asio::awaitable<void> LinuxFactory::cleanup_stale() const { co_return; }

}  // namespace vr_tunnel::linux
