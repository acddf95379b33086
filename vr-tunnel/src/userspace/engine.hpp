// The WireGuard protocol engine for one peer: handshakes in both roles, transport sessions,
// timers and counters, over caller-owned byte buffers. It does no I/O; the caller moves the
// datagrams and packets it asks for and reads the time through the injected clock (only
// `now` and `unix_now`; the engine never sleeps). Not
// thread-safe: the caller serialises every call.
#pragma once

#include "userspace/crypto.hpp"
#include "userspace/handshake.hpp"
#include "userspace/replay.hpp"

#include "async/clock.hpp"
#include "result.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace vr_tunnel::userspace {

// The protocol's time constants.
namespace timing {
using namespace std::chrono_literals;
constexpr auto kRekeyAfterTime = 120s;
constexpr auto kRejectAfterTime = 180s;
constexpr auto kRekeyAttemptTime = 90s;
constexpr auto kRekeyTimeout = 5s;
constexpr auto kRekeyJitterMax = 333ms;
constexpr auto kKeepaliveTimeout = 10s;
constexpr auto kCookieLifetime = 120s;
constexpr auto kEraseKeysAfter = 3 * kRejectAfterTime;
// An initiator's session this old is renewed when data arrives on it.
constexpr auto kRekeyOnReceive = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);
}  // namespace timing

// Packets waiting for a session; the oldest is dropped beyond this.
constexpr std::size_t kMaxQueuedPackets = 256;

struct EngineConfig {
  crypto::Key private_key;
  handshake::PublicKey peer_public{};
  std::optional<crypto::Key> preshared;
  std::optional<std::uint16_t> persistent_keepalive;  // seconds; 0 means none
  // Any width is accepted: the low 24 bits name our sessions, a rolling byte tells them apart.
  std::uint32_t index = 0;
};

enum class Action { Done, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6, Error };

enum class EngineError {
  None,
  BufferTooSmall,
  InvalidMessage,   // unknown type or wrong size
  InvalidMac,
  HandshakeFailed,  // did not decrypt, wrong peer, or an old timestamp
  UnknownSession,   // no session under the receiver index
  SessionExpired,
  Replayed,
  DecryptFailed,
  InvalidPacket,    // the decrypted packet is no IPv4 or IPv6 packet
  ConnectionExpired,  // no handshake answer within the attempt time
};

// What the caller does next; `data` lies inside the output buffer it passed.
struct Answer {
  Action action = Action::Done;
  std::span<std::uint8_t> data;
  EngineError error = EngineError::None;
};

struct EngineStats {
  std::optional<std::chrono::nanoseconds> since_handshake;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
};

using vr_core::async::Clock;

class Engine {
 public:
  // Fails when the private key is unusable or its shared secret with the peer is all zeros.
  static vr_core::Result<std::unique_ptr<Engine>> create(const EngineConfig& config,
                                                         std::shared_ptr<const Clock> clock);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A packet from the tunnel: its datagram, or a handshake initiation when there is no
  // session yet (the packet then waits in the queue), or done.
  Answer encapsulate(crypto::Bytes packet, crypto::MutBytes out);
  // A datagram from the peer. An empty datagram asks for further output: queued packets
  // once a session exists, then a packet for the tunnel held back meanwhile.
  Answer decapsulate(crypto::Bytes datagram, crypto::MutBytes out);
  // Retries, rekeys, keepalives and key expiry; at most one datagram per call.
  Answer update_timers(crypto::MutBytes out);
  // A handshake initiation; when one is already under way, done unless `force`.
  Answer format_handshake_initiation(crypto::MutBytes out, bool force);
  EngineStats stats() const;

 private:
  struct Keypair;
  struct Attempt {
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point last_sent;
    std::chrono::nanoseconds jitter{};
  };
  using TimePoint = std::chrono::steady_clock::time_point;

  Engine(handshake::StaticKeys keys, const EngineConfig& config,
         std::shared_ptr<const Clock> clock);

  std::uint32_t next_local_index();
  bool usable(const Keypair* kp, TimePoint now) const;
  Keypair* find_keypair(std::uint32_t local_index);
  void install(handshake::SessionKeys keys, TimePoint now);
  void erase_sessions();

  Answer send_initiation(crypto::MutBytes out, TimePoint now);
  Answer seal(crypto::Bytes packet, crypto::MutBytes out, TimePoint now);
  Answer flush(crypto::MutBytes out, TimePoint now);
  Answer network(crypto::MutBytes out, std::size_t len);

  Answer on_initiation(crypto::Bytes msg, crypto::MutBytes out, TimePoint now);
  Answer on_response(crypto::Bytes msg, crypto::MutBytes out, TimePoint now);
  Answer on_cookie_reply(crypto::Bytes msg);
  Answer on_data(crypto::Bytes msg, crypto::MutBytes out, TimePoint now);

  handshake::StaticKeys keys_;
  std::shared_ptr<const Clock> clock_;
  std::chrono::seconds persistent_keepalive_{0};
  std::uint32_t index_base_;
  std::uint8_t index_seq_ = 0;

  std::unique_ptr<Keypair> next_, current_, previous_;
  std::optional<handshake::InitiatorState> pending_;
  std::optional<Attempt> attempt_;
  std::optional<crypto::Mac> cookie_;
  TimePoint cookie_at_{};
  std::optional<crypto::Mac> sent_mac1_;
  handshake::Tai64n last_timestamp_{};

  std::optional<TimePoint> last_handshake_;
  TimePoint last_sent_{};
  std::optional<TimePoint> received_unanswered_;  // data came in, nothing went out since
  std::optional<TimePoint> sent_unanswered_;      // data went out, nothing came in since
  bool want_rekey_ = false;

  std::deque<std::vector<std::uint8_t>> queue_;
  std::vector<std::uint8_t> held_;  // a tunnel packet waiting behind queued output
  Action held_action_ = Action::Done;

  std::uint64_t tx_bytes_ = 0;
  std::uint64_t rx_bytes_ = 0;
};

}  // namespace vr_tunnel::userspace
