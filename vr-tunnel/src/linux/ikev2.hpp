// IKEv2 through the host's strongSwan charon, driven over its VICI socket. charon negotiates the
// IKE and child SAs, installs the IPsec state, its routes in table 220 and the virtual IP (on the
// dummy link "vrike0", by the installed drop-in); the backend loads the CA certificates, the EAP
// secret and the connection "verrinvpn", starts it, blocks IPv6 outside the tunnel and applies
// the DNS servers the server pushed (recorded in "ikev2-resolv.conf" of the runtime folder) that
// the tunnel carries.
//
// Each operation opens its own VICI connection and closes it when it ends. The backend's only
// state is four flags naming what its up reached; down undoes exactly that.
#pragma once

#include "async/clock.hpp"
#include "linux/host_routing.hpp"
#include "tunnel.hpp"
#include "vici/client.hpp"
#include "vici/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vr_tunnel::linux {

namespace ikev2 {

inline constexpr std::string_view kConnection = "verrinvpn";
inline constexpr std::string_view kChild = "vr";
inline constexpr std::string_view kSecretId = "verrinvpn-eap";
inline constexpr std::string_view kLink = "vrike0";
// kernel-libipsec's device, which charon's table 220 routes into.
inline constexpr std::string_view kLibipsecLink = "ipsec0";
inline constexpr std::string_view kResolvFile = "ikev2-resolv.conf";

// The first of "/run/charon.vici", "/var/run/charon.vici", "/run/strongswan/charon.vici" that
// exists (links followed; any kind of file counts). Asked anew on every call.
std::optional<std::filesystem::path> vici_socket();

// A VICI connection to charon whose operations run under `limit` (connecting has 3 s). Fails
// with Setup("strongSwan VICI socket not found (is strongswan running?)"), Setup("VICI connect
// timed out") or Setup("VICI connect: {}").
boost::asio::awaitable<vr_core::Result<vici::Vici, UpError>> vici(std::chrono::milliseconds limit);

// One command whose answer is judged by `Msg::success`; the client's texts pass unchanged.
boost::asio::awaitable<vr_core::Result<void>> cmd(vici::Vici& vici, std::string name, const vici::Msg& msg);

// An IKE SA of "verrinvpn": charon's unique id of it, the server's address it talks to, its state, its children's states and their byte sums, the traffic
// selectors of both sides of the children that carry traffic (INSTALLED or REKEYING: a child
// already replaced or being deleted carries nothing) in charon's order, the virtual IPs the
// server gave the client, and whether charon awaits the server's answer to an exchange it
// started (its "tasks-active" is not empty).
struct SaSummary {
  std::string id;
  std::string remote_host;
  std::string state;
  std::vector<std::string> children;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::vector<std::string> remote_ts;
  std::vector<std::string> local_ts;
  std::vector<std::string> local_vips;
  bool awaiting_reply = false;

  friend bool operator==(const SaSummary&, const SaSummary&) = default;
};

// "list-sas" for "verrinvpn" (without waiting for an SA in use): its IKE SAs in charon's order,
// none when charon lists no such SA five times 100 ms apart; the client's error text.
boost::asio::awaitable<vr_core::Result<std::vector<SaSummary>>> list_sas(vici::Vici& vici);

// The first of `list_sas`, if any.
boost::asio::awaitable<vr_core::Result<std::optional<SaSummary>>> list_sa(vici::Vici& vici);

// Whether an IKE SA in `state` is being made or established (not being deleted or gone).
bool still_held(std::string_view state);

// Whether `sa` is established with a child that carries traffic and awaits no answer.
bool carries_and_answers(const SaSummary& sa);

// Whether a child carries traffic in `state`: INSTALLED or REKEYING.
bool child_carries(std::string_view state);

// What the children that carry traffic leave out, if anything: not all of IPv4 on the server's
// side, or not every protocol and port of one of the client's virtual IPs on its own side (one
// text naming the selectors), none when they carry it all.
std::optional<std::string> narrowed(const SaSummary& sa);

// The CERTIFICATE blocks of the first readable UTF-8 CA bundle of
// "/etc/ssl/certs/ca-certificates.crt" and "/etc/pki/tls/certs/ca-bundle.crt", in file order,
// each line ending in "\n"; empty without a bundle.
std::vector<std::string> system_ca_pems();

// WARN when /etc/resolv.conf says it was written by strongSwan (the drop-in is not in effect).
void warn_if_resolv_conf_touched();

}  // namespace ikev2

// Removes the daemon's connection, its IKE SA and its EAP secret from charon: one call,
// silent, never failing, bounded in time by the VICI client. The start-up clean-up awaits it
// only when `ikev2::vici_socket` finds a socket. `charon_unload()` is `LinuxIkev2::unload`;
// tests hand `LinuxFactory` a recording stand-in instead.
class Ikev2Unload {
 public:
  virtual ~Ikev2Unload() = default;
  virtual boost::asio::awaitable<void> unload() const = 0;
};

std::shared_ptr<const Ikev2Unload> charon_unload();

class LinuxIkev2 final : public TunnelBackend {
 public:
  // `clock` times how long the server leaves an exchange unanswered.
  explicit LinuxIkev2(std::shared_ptr<const vr_core::async::Clock> clock = vr_core::async::real_clock())
      : clock_(std::move(clock)) {}

  std::string_view name() const override { return "ikev2-strongswan"; }
  Protocol protocol() const override { return Protocol::Ikev2; }

  boost::asio::awaitable<UpResult> up(const TunnelConfig& config, ProgressSender progress) override;
  // Never fails.
  boost::asio::awaitable<vr_core::Result<void>> down() override;
  // Down when not up, when charon's table-220 rule is gone, when the host's routing sends a part
  // of either family outside the tunnel (table 220 flushed, the libipsec device down; see
  // host_routing.hpp), when charon cannot be reached, or when the children's selectors no longer
  // carry everything (`ikev2::narrowed`); NetworkLost while the SA is connecting or has no child
  // that carries traffic. A server that leaves an exchange unanswered for 10 s is judged silent:
  // a new SA is initiated beside the silent one, whose routes keep traffic in the tunnel
  // meanwhile, and initiated again after every 10 s without an answer; NetworkLost until one of
  // them carries traffic again, then the other is ended. An SA that ends by itself is TakenOver.
  // While the routing holds, the tunnel's DNS is kept in place (dns::keep).
  boost::asio::awaitable<Health> health() override;
  boost::asio::awaitable<std::optional<Stats>> stats() override;

  // Terminates the SA and unloads the connection and the EAP secret when a VICI socket exists:
  // each command on a connection of its own, bounded by 6 s and by one 8 s deadline for the
  // three (at least 0.5 s each), and sent whatever became of the one before; silent, at most
  // 8.5 s. CA certificates stay: charon keeps one copy of each whoever loaded it, and
  // "clear-creds" would drop the host's own too.
  static boost::asio::awaitable<void> unload();

  // Leftovers of a crashed run: `unload` when a VICI socket exists, then the link "vrike0"
  // and the runtime folder's "ikev2-resolv.conf", whether or not there is a socket.
  static boost::asio::awaitable<void> cleanup_stale(const Ikev2Unload& unload);

  // What of the daemon's state charon still holds, when a VICI socket exists: "IKEv2
  // connection verrinvpn in charon" and "IKEv2 SA verrinvpn in charon" (with its table-220
  // routes), or "IKEv2 state in charon unknown (charon does not answer)" when the two listings
  // do not both come within 1.5 s. Empty without a socket.
  static boost::asio::awaitable<std::vector<std::string>> left_in_charon();

  // What the flags say up reached; for tests.
  struct Flags {
    bool loaded = false;
    bool dns_set = false;
    bool ipv6_blocked = false;
    bool established = false;
    friend bool operator==(const Flags&, const Flags&) = default;
  };
  Flags flags() const { return flags_; }

  // Loads the system's CA certificates, the EAP secret and the connection into charon, as up
  // does after its checks; public for tests that read back what charon made of a profile.
  boost::asio::awaitable<vr_core::Result<void>> load(vici::Vici& vici, const Ikev2Settings& profile);

 private:
  // The pushed servers that `sa`'s tunnel carries (dns_choice.hpp), set for the host.
  boost::asio::awaitable<vr_core::Result<void>> apply_pushed_dns(const ikev2::SaSummary& sa);
  // Whether the server answers, as far as `waiting` (an exchange awaits its answer) shows on
  // this look: false once the looks have seen it waiting for 10 s and more.
  bool server_answers(bool waiting);
  // Ends the SAs of `sas` but the silent one and initiates a new one, not waiting for it.
  boost::asio::awaitable<void> initiate_again(vici::Vici& vici, const std::vector<ikev2::SaSummary>& sas);
  // Health while a new SA is being made beside the silent one.
  boost::asio::awaitable<Health> health_while_reinitiating(vici::Vici& vici, const std::vector<ikev2::SaSummary>& sas);
  // The host's routing judged now: none when nothing leaves outside the tunnel and the server
  // is reached around it; else what leaves, what loops, or why the routing cannot be read.
  boost::asio::awaitable<std::optional<std::string>> routing_leak() const;
  // What `ip route get` of each server says: none unless one is reached by the tunnel itself.
  boost::asio::awaitable<std::optional<std::string>> transport_loop() const;

  Flags flags_;
  std::shared_ptr<const vr_core::async::Clock> clock_;
  // Since when the looks have found an exchange waiting for the server (or, while a new SA is
  // being made, since it was initiated), and the id of the silent SA while a new one is made.
  std::optional<vr_core::async::Clock::TimePoint> unanswered_since_;
  std::optional<std::string> silent_sa_;
  // What may leave outside the tunnel: the host's routes before the connect, the server's
  // addresses.
  std::vector<host_routing::Route> routes_before_;
  std::vector<vr_core::profile::IpAddr> transport_;
  // The host's DNS servers while `dns_set`, which health keeps in place.
  std::vector<vr_core::profile::IpAddr> dns_servers_;
};

}  // namespace vr_tunnel::linux
