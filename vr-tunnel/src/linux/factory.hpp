// The Linux backend factory. This build carries no Linux backends yet: `create` refuses every
// protocol plainly and `available` lists none, so the manager asks only for WireGuard and each
// attempt fails as a set-up failure that says why.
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
