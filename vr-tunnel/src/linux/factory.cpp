/*
 * Creates the Linux tunnel backend for a protocol and clears or lists what an earlier run left on
 * the host. Every call checks the host again: the WireGuard mode from the forced flag or kernel
 * support, IKEv2 from charon's VICI socket, OpenVPN from a found `openvpn` binary. `cleanup_stale`
 * and `leftovers` walk the same link names, so a leftover that is reported is also one that
 * cleanup removes.
 */
#include "linux/factory.hpp"

#include "linux/dns.hpp"
#include "linux/ikev2.hpp"
#include "linux/net.hpp"
#include "linux/openvpn.hpp"
#include "linux/wg.hpp"
#include "log.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

namespace vr_tunnel::linux {

namespace {

constexpr std::string_view kLogTarget = "vr_tunnel::linux";
constexpr const char* kLinks[] = {"vrwg0", "vrike0", "vrovpn0"};

}  // namespace

LinuxFactory LinuxFactory::from_environment() {
  const char* value = std::getenv("VR_WG_USERSPACE");
  // Only the exact value "1" forces userspace mode; unset, "true" or "01" do not.
  return LinuxFactory(value != nullptr && std::strcmp(value, "1") == 0);
}

LinuxFactory::LinuxFactory(bool userspace_forced, std::shared_ptr<const Ikev2Unload> ikev2_unload)
    : userspace_forced_(userspace_forced), ikev2_unload_(std::move(ikev2_unload)) {}

bool LinuxFactory::userspace_wireguard() const {
  // Short-circuit: the kernel is not asked when userspace mode is forced.
  return userspace_forced_ || !LinuxWireguard::kernel_available();
}

vr_core::Result<std::unique_ptr<TunnelBackend>> LinuxFactory::create(Protocol protocol) const {
  switch (protocol) {
    case Protocol::Wireguard:
      return std::make_unique<LinuxWireguard>(userspace_wireguard());
    case Protocol::Ikev2:
      // A missing socket yields an error instead of a backend, so charon must run before each
      // IKEv2 create.
      if (!ikev2::vici_socket()) {
        return vr_core::Error(
            "strongSwan (charon) is not running: install strongswan-swanctl and charon-systemd");
      }
      return std::unique_ptr<TunnelBackend>(std::make_unique<LinuxIkev2>());
    case Protocol::Openvpn: {
      // The path that was found is handed to the backend, which runs that path.
      auto path = net::have_binary("openvpn");
      if (!path) return vr_core::Error("openvpn is not installed");
      return std::unique_ptr<TunnelBackend>(std::make_unique<LinuxOpenvpn>(std::move(*path)));
    }
  }
  // Reached only for a value outside the named cases; the raw number is shown.
  return vr_core::Error(fmt::format("no backend for protocol {}", int(protocol)));
}

std::vector<std::string> LinuxFactory::available() const {
  std::vector<std::string> names{userspace_wireguard() ? "wireguard-userspace" : "wireguard-kernel"};
  if (ikev2::vici_socket()) names.emplace_back("ikev2-strongswan");
  if (net::have_binary("openvpn")) names.emplace_back("openvpn");
  return names;
}

// The same names every tear-down uses, so what a crashed run left goes the way a tear-down
// would have taken it, in reverse order of a bring-up: processes, links, routing, DNS.
boost::asio::awaitable<void> LinuxFactory::cleanup_stale() const {
  co_await LinuxOpenvpn::kill_stale();
  co_await LinuxIkev2::cleanup_stale(*ikev2_unload_);
  for (const char* name : kLinks) {
    // Links that do not exist are skipped, so a clean host logs nothing here.
    if (!net::link_exists(name)) continue;
    // DNS is reverted before the link is deleted, because the systemd-resolved revert needs the
    // link's index.
    co_await dns::revert(name);
    co_await net::delete_link(name);
    VR_INFO("removed stale interface {}", name);
  }
  co_await net::policy_routes_down();
  (void)co_await dns::restore_backup();
}

boost::asio::awaitable<std::vector<std::string>> LinuxFactory::leftovers() const {
  std::vector<std::string> left;
  for (const char* name : kLinks) {
    if (net::link_exists(name)) left.push_back(fmt::format("interface {}", name));
  }
  for (const auto& family : co_await net::policy_routes_left()) {
    // Families other than "-4" are reported as IPv6.
    left.push_back(fmt::format("{} policy routing (rules 31800, 31801, table 51820)",
                               family == "-4" ? "IPv4" : "IPv6"));
  }
  if (dns::restore_owed()) left.emplace_back("/etc/resolv.conf not restored from its backup");
  for (auto& in_charon : co_await LinuxIkev2::left_in_charon()) left.push_back(std::move(in_charon));
  co_return left;
}

boost::asio::awaitable<bool> LinuxFactory::dns_elsewhere() const { co_return co_await dns::elsewhere(); }

}  // namespace vr_tunnel::linux
