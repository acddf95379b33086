// The Linux backend factory. This build carries the IKEv2 backend on the host's charon; `create`
// refuses the other protocols plainly, so their attempts fail as set-up failures that say why.
#pragma once

#include "tunnel.hpp"

namespace vr_tunnel::linux {

class LinuxFactory final : public BackendFactory {
 public:
  // Reads VR_WG_USERSPACE: userspace WireGuard is forced only when it is exactly "1".
  static LinuxFactory from_environment();

  explicit LinuxFactory(bool userspace_forced) : userspace_forced_(userspace_forced) {}

  bool userspace_forced() const { return userspace_forced_; }

  vr_core::Result<std::unique_ptr<TunnelBackend>> create(Protocol protocol) const override;
  std::vector<std::string> available() const override;
  boost::asio::awaitable<void> cleanup_stale() const override;

 private:
  bool userspace_forced_;
};

}  // namespace vr_tunnel::linux
