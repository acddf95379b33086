#include "linux/factory.hpp"

#include "linux/net.hpp"
#include "linux/openvpn.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

namespace vr_tunnel::linux {

LinuxFactory LinuxFactory::from_environment() {
  const char* value = std::getenv("VR_WG_USERSPACE");
  return LinuxFactory(value != nullptr && std::strcmp(value, "1") == 0);
}

vr_core::Result<std::unique_ptr<TunnelBackend>> LinuxFactory::create(Protocol protocol) const {
  if (protocol == Protocol::Openvpn) {
    auto path = net::have_binary("openvpn");
    if (!path) return vr_core::Error("openvpn is not installed");
    return std::unique_ptr<TunnelBackend>(std::make_unique<LinuxOpenvpn>(std::move(*path)));
  }
  return vr_core::Error(fmt::format("the {} backend is not available in this build",
                                    vr_core::models::word(protocol)));
}

std::vector<std::string> LinuxFactory::available() const {
  std::vector<std::string> names;
  if (net::have_binary("openvpn")) names.emplace_back("openvpn");
  return names;
}

boost::asio::awaitable<void> LinuxFactory::cleanup_stale() const { co_return; }

}  // namespace vr_tunnel::linux
