// The WireGuard handshake messages (Noise_IKpsk2 over X25519, ChaCha20-Poly1305 and BLAKE2s):
// writing and reading the initiation (type 1) and the response (type 2), their mac1/mac2
// fields, and reading a cookie reply (type 3). Pure functions over byte buffers; the engine
// keeps the state between them.
#pragma once

#include "userspace/crypto.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace vr_tunnel::userspace::handshake {

using crypto::Bytes;
using crypto::Hash;
using crypto::Key;
using crypto::Mac;
using crypto::MutBytes;
using PublicKey = std::array<std::uint8_t, crypto::kKeyLen>;
using Tai64n = std::array<std::uint8_t, 12>;

enum MessageType : std::uint32_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kData = 4 };
constexpr std::size_t kInitiationLen = 148;
constexpr std::size_t kResponseLen = 92;
constexpr std::size_t kCookieReplyLen = 64;
constexpr std::size_t kDataHeaderLen = 16;
constexpr std::size_t kDataMinLen = kDataHeaderLen + crypto::kTagLen;

// Little-endian fields of the wire format.
std::uint32_t read_u32(const std::uint8_t* p);
void write_u32(std::uint8_t* p, std::uint32_t v);
std::uint64_t read_u64(const std::uint8_t* p);
void write_u64(std::uint8_t* p, std::uint64_t v);

// The long-lived keys of one local interface and its one peer, with everything that can be
// derived from them once.
struct StaticKeys {
  Key private_key;
  PublicKey public_key{};
  PublicKey peer_public{};
  Key preshared;     // all zeros without a preshared key
  Key static_dh;     // DH(private, peer public)
  Hash mac1_send{};  // HASH("mac1----" || peer public): mac1 of what we send
  Hash mac1_recv{};  // HASH("mac1----" || own public): mac1 of what we receive
  Hash cookie_key{}; // HASH("cookie--" || peer public): decrypts the peer's cookie replies
  Hash chain0{};     // HASH(construction)
  Hash hash_to_peer{};   // initial hash when the peer responds
  Hash hash_from_peer{}; // initial hash when we respond

  // False when the private key is unusable or the static shared secret is all zeros.
  static std::optional<StaticKeys> make(const Key& private_key, const PublicKey& peer_public,
                                        const std::optional<Key>& preshared);
};

// Transport keys of a completed handshake; `send`/`recv` as seen from this side.
struct SessionKeys {
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  Key send;
  Key recv;
  bool initiator = false;
};

// What the initiator keeps between sending the initiation and reading the response.
struct InitiatorState {
  std::uint32_t local_index = 0;
  Key ephemeral;
  Key chain;
  Hash hash{};
  ~InitiatorState() { crypto::wipe(hash.data(), hash.size()); }
};

// Writes an initiation (without macs) into `msg` (kInitiationLen bytes).
InitiatorState write_initiation(const StaticKeys& keys, std::uint32_t local_index,
                                const Tai64n& timestamp, MutBytes msg);
// Reads a response (kResponseLen bytes, macs already checked) to `state`.
std::optional<SessionKeys> read_response(const StaticKeys& keys, const InitiatorState& state,
                                         Bytes msg);

// A peer's initiation that decrypted: its sender index, timestamp and the Noise state to respond.
struct ConsumedInitiation {
  std::uint32_t remote_index = 0;
  Tai64n timestamp{};
  PublicKey ephemeral{};
  Key chain;
  Hash hash{};
  ~ConsumedInitiation() { crypto::wipe(hash.data(), hash.size()); }
};
// Reads an initiation (kInitiationLen bytes, macs already checked); none when it does not
// decrypt or does not come from the configured peer.
std::optional<ConsumedInitiation> read_initiation(const StaticKeys& keys, Bytes msg);
// Writes the response (without macs) into `msg` (kResponseLen bytes).
std::optional<SessionKeys> write_response(const StaticKeys& keys, const ConsumedInitiation& init,
                                          std::uint32_t local_index, MutBytes msg);

// Fills mac1 and, with a cookie, mac2 of a handshake message we send; returns mac1.
Mac add_macs(const StaticKeys& keys, MutBytes msg, const std::optional<Mac>& cookie);
// Checks mac1 of a handshake message we received.
bool mac1_valid(const StaticKeys& keys, Bytes msg);
// Decrypts the cookie of a cookie reply (kCookieReplyLen bytes) to the message whose mac1 we sent.
std::optional<Mac> read_cookie_reply(const StaticKeys& keys, Bytes msg, const Mac& sent_mac1);

}  // namespace vr_tunnel::userspace::handshake
