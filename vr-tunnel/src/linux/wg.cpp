#include "linux/wg.hpp"

#include "async/race.hpp"
#include "async/task.hpp"
#include "linux/dns.hpp"
#include "linux/dns_choice.hpp"
#include "linux/net.hpp"
#include "linux/wg_endpoint.hpp"
#include "log.hpp"
#include "text.hpp"
#include "userspace/device.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>

namespace vr_tunnel::linux {

namespace {

constexpr std::string_view kLogTarget = "vr_tunnel::linux::wg";

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vr_core::profile::IpAddr;

constexpr std::string_view kInterface = "vrwg0";
constexpr std::uint32_t kFirewallMark = 51820;
constexpr std::uint32_t kDefaultMtu = 1420;
constexpr auto kEndpointLookupLimit = 8s;
constexpr auto kProbeDelay = 2s;
constexpr auto kProbeConnectLimit = 4s;
// Passes of a health restore: a link set down again while its routes went back is set up again.
constexpr int kRestorePasses = 3;

asio::ip::tcp::endpoint probe_target() {
  return {asio::ip::make_address("2606:4700:4700::1111"), 443};
}

asio::ip::udp::endpoint udp_endpoint(const IpAddr& ip, std::uint16_t port) {
  return {asio::ip::make_address(ip.to_string()), port};
}

// Whether IPv6 works through the tunnel; when it does not, IPv6 is made to fail fast. The
// tunnel's down aborts it and awaits its block.
asio::awaitable<void> ipv6_probe(std::shared_ptr<const vr_core::async::Clock> clock,
                                 std::shared_ptr<std::atomic<bool>> blocked, std::shared_ptr<HostSteps> steps) {
  co_await clock->sleep(kProbeDelay);
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto connect = [&socket]() -> asio::awaitable<bool> {
    auto [ec] = co_await socket.async_connect(probe_target(), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
  const auto connected = co_await vr_core::async::with_timeout(*clock, kProbeConnectLimit, connect());
  if (connected && *connected) co_return;
  // The time limit also ends the connect when down aborts the probe: then the tunnel is going.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
  VR_INFO("IPv6 through the tunnel does not work; IPv6 now fails fast (R7.6)");
  // Marked before the command: a health restore that ran alongside sees it and blocks again.
  *blocked = true;
  (void)co_await steps->run(net::block_ipv6_in_table());
}

// The profile as this host can carry it. A host without IPv6 refuses IPv6 addresses on the
// link (and routes through it), so while an IPv4 address remains, the IPv6 ones are left out
// and the tunnel comes up for IPv4 alone; none when the profile needs no change.
std::optional<vr_core::profile::WgConfig> fitted_to_host(const vr_core::profile::WgConfig& config,
                                                         bool host_ipv6, std::string_view backend) {
  if (host_ipv6) return std::nullopt;
  std::vector<vr_core::profile::Cidr> kept;
  std::vector<std::string> left_out;
  for (const auto& address : config.addresses) {
    if (address.addr.is_v4()) {
      kept.push_back(address);
    } else {
      left_out.push_back(address.to_string());
    }
  }
  if (kept.empty() || left_out.empty()) return std::nullopt;
  VR_INFO("{}: IPv6 is disabled on this host; interface address {} left out, the tunnel carries IPv4 only",
          backend, vr_core::text::join(left_out, ", "));
  std::optional<vr_core::profile::Key32> preshared;
  if (config.preshared_key) preshared.emplace(config.preshared_key->clone());
  return vr_core::profile::WgConfig{config.private_key.clone(),
                                    std::move(kept),
                                    config.dns,
                                    config.mtu,
                                    config.peer_public_key.clone(),
                                    std::move(preshared),
                                    config.endpoint_host,
                                    config.endpoint_port,
                                    config.allowed_ips,
                                    config.keepalive};
}

bool carries_ipv6(const vr_core::profile::WgConfig& config) {
  for (const auto& cidr : config.allowed_ips)
    if (!cidr.addr.is_v4()) return true;
  return false;
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

LinuxWireguard::LinuxWireguard(bool userspace, std::shared_ptr<const vr_core::async::Clock> clock)
    : userspace_(userspace), clock_(std::move(clock)) {}

// Dropped without a down (the daemon's exit): the probe ends instead of waiting on the loop.
LinuxWireguard::~LinuxWireguard() { steps_->abort(); }

std::string_view LinuxWireguard::name() const {
  return userspace_ ? "wireguard-userspace" : "wireguard-kernel";
}

bool LinuxWireguard::kernel_available(const std::filesystem::path& root) {
  if (path_exists(root / "sys/module/wireguard")) return true;
  std::ifstream in(root / "proc/sys/kernel/osrelease");
  const std::string release = trimmed({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  return path_exists(root / ("lib/modules/" + release + "/kernel/drivers/net/wireguard"));
}

asio::awaitable<UpResult> LinuxWireguard::up(const TunnelConfig& tunnel, ProgressSender progress) {
  const ProgressSender released = std::move(progress);  // never used; closed when up returns
  const auto* settings = std::get_if<WireguardSettings>(&tunnel);
  if (!settings || !settings->config) co_return UpError::setup("not a WireGuard profile");
  const bool host_ipv6 = net::host_has_ipv6();
  const auto fitted = fitted_to_host(*settings->config, host_ipv6, name());
  const vr_core::profile::WgConfig& config = fitted ? *fitted : *settings->config;

  (void)co_await down();
  auto host = co_await host_routing::read();
  host_before_ = host ? std::move(host->routes) : std::vector<host_routing::Route>{};

  auto endpoint = co_await wg::resolve_endpoint(config.endpoint_host, config.endpoint_port, *clock_,
                                                kEndpointLookupLimit);
  if (!endpoint) co_return UpError::handshake("endpoint: " + endpoint.error().message());
  VR_INFO("{}: endpoint {} resolved", name(), config.endpoint_host);

  const std::uint32_t mtu = config.mtu.value_or(kDefaultMtu);
  if (userspace_) {
    auto device = co_await userspace::UserspaceDevice::start(
        config, udp_endpoint(*endpoint, config.endpoint_port), kInterface, kFirewallMark);
    if (!device) co_return device.error();
    engine_.emplace(std::move(*device));
  } else {
    auto kernel = KernelWireguard::create(kInterface);
    if (!kernel) co_return UpError::setup(kernel.error().message());
    engine_.emplace(std::move(*kernel));
    auto configured = std::get<KernelWireguard>(*engine_).configure(config, *endpoint, config.endpoint_port,
                                                                    mtu, kFirewallMark);
    if (!configured) co_return UpError::setup(configured.error().message());
  }

  std::vector<std::string> link_up{"link", "set", "dev", std::string(kInterface), "up"};
  if (auto link = co_await steps_->run(net::ip(std::move(link_up))); !link)
    co_return UpError::setup(link.error().message());

  // What the engine put on the link, for health to put back.
  addresses_ = net::link_addresses(kInterface);
  ipv6_ = host_ipv6 && carries_ipv6(config);
  *ipv6_blocked_ = false;
  // IPv6 outside a tunnel that does not carry it would leave in plain: it is blocked instead.
  routes_ = {std::string(kInterface), !host_ipv6 ? net::Ipv6Route::None
                                      : ipv6_    ? net::Ipv6Route::Tunnel
                                                 : net::Ipv6Route::Blocked};
  if (auto routes = co_await steps_->run(net::policy_routes_up(routes_)); !routes)
    co_return UpError::setup("routes: " + routes.error().message());
  // Another program's rule or route can take part of the space from table 51820 from the start.
  if (auto leaks = co_await leaving()) co_return UpError::setup(std::move(*leaks));

  dns_servers_ = co_await dns_choice::through_tunnel(std::string(name()), std::string(kInterface), config.dns);
  // Set before the call: a set that fails or is abandoned half-way is still reverted by down.
  dns_set_ = true;
  if (auto dns = co_await dns::set(std::string(kInterface), dns_servers_); !dns)
    co_return UpError::setup("dns: " + dns.error().message());

  IpAddr poke_target = dns_servers_.front();
  const auto waited = co_await wg::wait_for_handshake(
      *clock_, [poke_target]() -> asio::awaitable<void> { (void)co_await net::poke_dns(poke_target); },
      [this]() { return read_stats(); });
  if (!waited)
    co_return UpError::handshake(fmt::format(
        "no handshake within {}s", std::chrono::duration_cast<std::chrono::seconds>(wg::kHandshakeLimit).count()));
  VR_INFO("{}: handshake after {:.1f}s", name(), std::chrono::duration<double>(*waited).count());

  traffic_sample_.reset();
  if (routes_.ipv6 == net::Ipv6Route::Tunnel)
    steps_->start(co_await asio::this_coro::executor, ipv6_probe(clock_, ipv6_blocked_, steps_), "IPv6 probe");
  co_return UpInfo{std::string(kInterface), 0, std::nullopt};
}

asio::awaitable<vr_core::Result<void>> LinuxWireguard::down() {
  co_await steps_->settle();
  // A restore that failed stays owed (the flag, or the backup an earlier tunnel left): every
  // tear-down tries it again.
  if (dns_set_ || dns::restore_owed()) {
    const bool restored = co_await dns::revert(std::string(kInterface));
    if (restored) dns_set_ = false;
  }
  co_await net::policy_routes_down();
  engine_.reset();
  co_await net::delete_link(std::string(kInterface));
  traffic_sample_.reset();
  co_return vr_core::Result<void>();
}

asio::awaitable<Health> LinuxWireguard::health() {
  if (!engine_ || !net::link_exists(kInterface)) co_return Health::down("interface gone");
  // One reading of the host's routing tells both what of the tunnel's own is missing and what
  // leaves outside it, before any command runs. With the tunnel's own whole, a leak is another
  // program's, which no restore undoes: it ends the session at once, and nothing is put back. A
  // restore is judged on a reading taken after it, and a change of the tunnel's own made while
  // this look ran (after its restore) gets one more restore before it counts.
  auto now = co_await host_routing::read();
  if (!now) co_return Health::down(now.error().chain());
  for (int pass = 1;; ++pass) {
    auto restored = co_await restore_routes(*now);
    if (!restored) co_return Health::down("cannot restore routes: " + restored.error().message());
    if (*restored) {
      now = co_await host_routing::read();
      if (!now) co_return Health::down(now.error().chain());
    }
    auto leaks = leaving(*now);
    if (!leaks) break;
    if (!*restored || pass == 2) co_return Health::down(std::move(*leaks));
  }
  if (dns_set_) co_await dns::keep(std::string(kInterface), dns_servers_);
  const auto read = co_await read_stats();
  if (!read) co_return Health::down("cannot read interface");
  co_return wg::judge_traffic(traffic_sample_, clock_->now(), read->rx_bytes, read->tx_bytes);
}

asio::awaitable<vr_core::Result<bool>> LinuxWireguard::restore_routes(const host_routing::State& now) {
  const bool blocked_before = *ipv6_blocked_;
  if (blocked_before && routes_.ipv6 == net::Ipv6Route::Tunnel) routes_.ipv6 = net::Ipv6Route::Blocked;
  // The link is looked at after the reading: set down while it ran, it took its routes along.
  auto missing = net::policy_routes_missing(routes_, now);
  if (net::link_is_up(kInterface) && missing.empty() && addresses_missing().empty()) co_return false;
  VR_WARN("routing rules were removed by the system (network change?); restoring them");
  auto restored = co_await put_back(std::move(missing));
  // Set down again while they went back, the link's routes were refused: once more.
  for (int pass = 2; !restored && pass <= kRestorePasses && !net::link_is_up(kInterface); ++pass) {
    missing = co_await missing_now();
    restored = co_await put_back(std::move(missing));
  }
  if (!restored) co_return std::move(restored).error();
  // The probe blocked IPv6 while this ran: the restore may have put the tunnel's route back.
  if (!blocked_before && *ipv6_blocked_) (void)co_await net::block_ipv6_in_table();
  co_return true;
}

asio::awaitable<vr_core::Result<void>> LinuxWireguard::put_back(std::vector<net::RoutePiece> missing) {
  if (!net::link_is_up(kInterface)) {
    // Routes through a link that is down are refused (IPv6) or dropped again.
    std::vector<std::string> set_up{"link", "set", "dev", std::string(kInterface), "up"};
    if (auto link = co_await net::ip(std::move(set_up)); !link) co_return std::move(link).error();
    missing = co_await missing_now();
  }
  // A link set down loses its IPv6 addresses, and IPv6 through it stays broken without them.
  for (const auto& address : addresses_missing())
    VR_CO_TRY_VOID(co_await net::add_link_address(std::string(kInterface), address));
  co_return co_await net::policy_routes_add(routes_, std::move(missing));
}

asio::awaitable<std::vector<net::RoutePiece>> LinuxWireguard::missing_now() const {
  const auto now = co_await host_routing::read();
  if (!now) co_return net::policy_route_pieces(routes_);
  co_return net::policy_routes_missing(routes_, *now);
}

asio::awaitable<std::optional<std::string>> LinuxWireguard::leaving() {
  auto now = co_await host_routing::read();
  if (!now) co_return now.error().chain();
  co_return leaving(*now);
}

std::optional<std::string> LinuxWireguard::leaving(const host_routing::State& now) const {
  return host_routing::describe(host_routing::leaks(now, {.tunnel_devices = {std::string(kInterface)},
                                                          .before = host_before_}));
}

std::vector<vr_core::profile::Cidr> LinuxWireguard::addresses_missing() const {
  const auto present = net::link_addresses(kInterface);
  std::vector<vr_core::profile::Cidr> missing;
  for (const auto& address : addresses_)
    if (std::find(present.begin(), present.end(), address) == present.end()) missing.push_back(address);
  return missing;
}

asio::awaitable<std::optional<Stats>> LinuxWireguard::stats() { co_return co_await read_stats(); }

asio::awaitable<std::optional<Stats>> LinuxWireguard::read_stats() const {
  if (!engine_) co_return std::nullopt;
  if (const auto* device = std::get_if<std::unique_ptr<userspace::UserspaceDevice>>(&*engine_))
    co_return (*device)->stats();
  auto peer = std::get<KernelWireguard>(*engine_).read_peer();
  if (!peer || !*peer) co_return std::nullopt;
  co_return wg::kernel_stats(**peer, clock_->unix_now());
}

}  // namespace vr_tunnel::linux
