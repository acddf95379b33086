// IKEv2 through the host's strongSwan charon, driven over its VICI socket. charon negotiates the
// IKE and child SAs, installs the IPsec state, its routes in table 220 and the virtual IP (on the
// dummy link "vrike0", by the installed drop-in); the backend loads the CA certificates, the EAP
// secret and the connection "verrinvpn", starts it, blocks IPv6 outside the tunnel and applies
// the DNS servers the server pushed (recorded in "ikev2-resolv.conf" of the runtime folder).
//
// Each operation opens its own VICI connection and closes it when it ends. The backend's only
// state is four flags naming what its up reached; down undoes exactly that.
#pragma once

#include "async/clock.hpp"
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

// The IKE SA "verrinvpn": its state, its children's states and their byte sums, the remote
// traffic selectors of all its children in charon's order, and whether charon awaits the
// server's answer to an exchange it started (its "tasks-active" is not empty).
struct SaSummary {
  std::string state;
  std::vector<std::string> children;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::vector<std::string> remote_ts;
  bool awaiting_reply = false;

  friend bool operator==(const SaSummary&, const SaSummary&) = default;
};

// "list-sas" for "verrinvpn" (without waiting for an SA in use): none when charon lists no such
// SA five times 100 ms apart; the client's error text.
boost::asio::awaitable<vr_core::Result<std::optional<SaSummary>>> list_sa(vici::Vici& vici);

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
  // Down when not up, when charon's table-220 rule is gone, when charon cannot be reached, or
  // when the child's remote selectors no longer carry all of IPv4; NetworkLost while the SA is
  // connecting, has no installed child, or has left an exchange unanswered for 10 s; an SA that
  // ends after that is Down ("the server stopped answering"), any other end TakenOver.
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
  boost::asio::awaitable<void> apply_pushed_dns();
  // Whether the server answers, as far as `sa` shows: false once an exchange has waited for its
  // answer on the looks of 10 s and more (one WARN line when it first gets there).
  bool server_answers(const ikev2::SaSummary& sa);

  Flags flags_;
  std::shared_ptr<const vr_core::async::Clock> clock_;
  // Since when the looks have found an exchange waiting for the server, and whether that lasted
  // past the limit.
  std::optional<vr_core::async::Clock::TimePoint> unanswered_since_;
  bool server_silent_ = false;
};

}  // namespace vr_tunnel::linux
