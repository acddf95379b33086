// The Linux backend factory: WireGuard on kernel WireGuard when the module is there, else (or
// when VR_WG_USERSPACE is exactly "1") on the userspace engine; IKEv2 on the host's charon while
// its VICI socket exists; OpenVPN where the `openvpn` program is installed. Nothing is cached:
// every call looks at the host again, so a charon started or an openvpn installed after the
// daemon is usable from the next `create` on.
#pragma once

#include "linux/ikev2.hpp"
#include "tunnel.hpp"

#include <memory>

namespace vr_tunnel::linux {

class LinuxFactory final : public BackendFactory {
 public:
  // Reads VR_WG_USERSPACE: userspace WireGuard is forced only when it is exactly "1".
  static LinuxFactory from_environment();

  // `ikev2_unload` removes the daemon's leftovers from charon during `cleanup_stale`.
  explicit LinuxFactory(bool userspace_forced,
                        std::shared_ptr<const Ikev2Unload> ikev2_unload = charon_unload());

  bool userspace_forced() const { return userspace_forced_; }

  vr_core::Result<std::unique_ptr<TunnelBackend>> create(Protocol protocol) const override;
  // "wireguard-userspace" or "wireguard-kernel", then "ikev2-strongswan" while charon runs, then
  // "openvpn" where it is installed.
  std::vector<std::string> available() const override;
  // What a crashed run left, strictly in this order, each step awaited and none failing: its
  // openvpn and openvpn files; charon's connection (only when a VICI socket exists), "vrike0"
  // and "ikev2-resolv.conf"; the links "vrwg0", "vrike0", "vrovpn0" that still exist, each
  // with its DNS reverted first and INFO "removed stale interface {}" after; rules 31801 and
  // 31800 and table 51820 of both families; the resolv.conf backup. Logs nothing on a clean
  // host.
  boost::asio::awaitable<void> cleanup_stale() const override;
  // The links "vrwg0", "vrike0", "vrovpn0" that exist, the families whose rules 31800/31801 or
  // table 51820 hold anything (net::policy_routes_left), a resolv.conf restore still owed, and
  // the daemon's connection and SA in charon (LinuxIkev2::left_in_charon).
  boost::asio::awaitable<std::vector<std::string>> leftovers() const override;
  // dns::elsewhere: a program fighting for /etc/resolv.conf, or with systemd-resolved another
  // link's or the global servers with "~.", take lookups beside the tunnel's DNS.
  boost::asio::awaitable<bool> dns_elsewhere() const override;

 private:
  // Forced, or no kernel WireGuard (asked only when not forced).
  bool userspace_wireguard() const;

  bool userspace_forced_;
  std::shared_ptr<const Ikev2Unload> ikev2_unload_;
};

}  // namespace vr_tunnel::linux
