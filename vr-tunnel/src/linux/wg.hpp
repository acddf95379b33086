// The WireGuard backend: one tunnel on the interface "vrwg0", on kernel WireGuard (over
// netlink) or the userspace engine on a TUN device, chosen when the object is made. `up` brings
// the interface up with policy routing and DNS and waits for the handshake; it undoes nothing on
// failure, since the worker's `down` that follows removes what it recorded, and the link by name.
// On a host without IPv6 (`net::host_has_ipv6`) a dual-stack profile comes up for IPv4 alone:
// no IPv6 interface address, IPv6 routes or probe.
#pragma once

#include "async/clock.hpp"
#include "linux/host_routing.hpp"
#include "linux/host_steps.hpp"
#include "linux/net.hpp"
#include "linux/wg_kernel.hpp"
#include "linux/wg_rules.hpp"
#include "tunnel.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

namespace vr_tunnel::userspace {
class UserspaceDevice;
}

namespace vr_tunnel::linux {

class LinuxWireguard final : public TunnelBackend {
 public:
  // The running engine: the kernel interface's handle or the userspace device.
  using Engine = std::variant<KernelWireguard, std::unique_ptr<userspace::UserspaceDevice>>;

  explicit LinuxWireguard(bool userspace,
                          std::shared_ptr<const vr_core::async::Clock> clock = vr_core::async::real_clock());
  // Stops a userspace engine; reverts no DNS, removes no route and no interface.
  ~LinuxWireguard() override;

  // "wireguard-userspace" or "wireguard-kernel".
  std::string_view name() const override;
  Protocol protocol() const override { return Protocol::Wireguard; }

  boost::asio::awaitable<UpResult> up(const TunnelConfig& config, ProgressSender progress) override;
  // First ends and awaits every routing step and the IPv6 probe of this tunnel, then removes
  // DNS when this object set it, the policy routes, the engine and any link "vrwg0". Never fails.
  boost::asio::awaitable<vr_core::Result<void>> down() override;
  // Interface present; "vrwg0" up and every piece of the tunnel's policy routes in place, what
  // is missing added back (nothing removed first, an IPv6 block kept); nothing of the host's
  // routing leaving outside the tunnel (judged on the same reading before any command when
  // nothing is missing, so that such a leak ends it with nothing put back); counters readable;
  // and the stale-traffic rule.
  boost::asio::awaitable<Health> health() override;
  boost::asio::awaitable<std::optional<Stats>> stats() override;

  // The engine's counters; none without an engine or when they cannot be read.
  boost::asio::awaitable<std::optional<Stats>> read_stats() const;

  // /sys/module/wireguard exists, or the running kernel's module file does; `root` moves both
  // paths (and /proc/sys/kernel/osrelease) for tests. Loads nothing.
  static bool kernel_available(const std::filesystem::path& root = "/");

 private:
  // "vrwg0" up with its addresses and the policy routes whole: adds what `now` lacks (one WARN
  // line when anything is missing), again when the link went down meanwhile (at most three
  // passes); the first failing command's error; else whether anything was missing. Runs no
  // command when nothing is.
  boost::asio::awaitable<vr_core::Result<bool>> restore_routes(const host_routing::State& now);
  // One pass: the link set up (and the routes read again) when it is down, then the missing
  // addresses, then `missing`.
  boost::asio::awaitable<vr_core::Result<void>> put_back(std::vector<net::RoutePiece> missing);
  // The pieces of the policy routes the host lacks now; all of them when its routing cannot be read.
  boost::asio::awaitable<std::vector<net::RoutePiece>> missing_now() const;
  // The link's addresses since up that it lacks now.
  std::vector<vr_core::profile::Cidr> addresses_missing() const;
  // What of the host's routing leaves outside the tunnel now (or in `now`); none when nothing does.
  boost::asio::awaitable<std::optional<std::string>> leaving();
  std::optional<std::string> leaving(const host_routing::State& now) const;

  bool userspace_;
  std::shared_ptr<const vr_core::async::Clock> clock_;
  std::optional<Engine> engine_;
  std::optional<wg::TrafficSample> traffic_sample_;
  bool ipv6_ = false;
  bool dns_set_ = false;
  std::vector<vr_core::profile::IpAddr> dns_servers_;  // the servers given to the host's resolver
  // The link's addresses as the engine set them (read after up brought the link up).
  std::vector<vr_core::profile::Cidr> addresses_;
  // What the tunnel's policy routes are; IPv6 Blocked from the start when the allowed IPs carry
  // no IPv6, or once the probe found that IPv6 does not work (`ipv6_blocked_`, set by the probe).
  net::PolicyRoutes routes_;
  std::shared_ptr<std::atomic<bool>> ipv6_blocked_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<HostSteps> steps_ = std::make_shared<HostSteps>();
  std::vector<host_routing::Route> host_before_;  // the host's routes before the policy routes
};

}  // namespace vr_tunnel::linux
