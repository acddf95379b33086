/*
 * Builds and checks the handshake messages, derives the transport keys, and reads and writes the
 * little-endian fields the engine also uses. StaticKeys::make precomputes everything that depends
 * only on the two long-term keys. write_initiation and read_initiation then advance a chaining key
 * and a running hash the same way on both sides, and write_response and read_response carry on
 * from that state to one final chain, which split turns into two transport keys. add_macs,
 * mac1_valid and read_cookie_reply handle the MAC fields at the end of each message. Any failed
 * decryption or key agreement returns nullopt.
 */
#include "userspace/handshake.hpp"

#include <cstring>
#include <string_view>

namespace vr_tunnel::userspace::handshake {

namespace {

// Both strings are hashed into the starting chain and hash in StaticKeys::make. Changing either
// makes every handshake fail with peers that still use the old values.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
// Labels prefixed to a public key to derive the mac1 key and the cookie key.
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Field offsets of the initiation and the response.
constexpr std::size_t kInitSender = 4, kInitEphemeral = 8, kInitStatic = 40, kInitTimestamp = 88;
// The encrypted static key and the timestamp each carry an AEAD tag after their plaintext.
constexpr std::size_t kStaticLen = crypto::kKeyLen + crypto::kTagLen;
constexpr std::size_t kTimestampLen = 12 + crypto::kTagLen;
constexpr std::size_t kRespSender = 4, kRespReceiver = 8, kRespEphemeral = 12, kRespEmpty = 44;
// A cookie reply holds its nonce between offsets 8 and 32, and the sealed cookie starts at 32.
constexpr std::size_t kCookieNonce = 8, kCookieBody = 32;

// C = KDF1(C, input)
void mix_chain(Key& chain, Bytes input) {
  Key out[1];
  crypto::kdf(chain, input, out);
  chain = out[0];
}

// (C, k) = KDF2(C, input)
void mix_key(Key& chain, Key& key, Bytes input) {
  Key out[2];
  crypto::kdf(chain, input, out);
  chain = out[0];
  key = out[1];
}

// The hash absorbs each public key and ciphertext in order and serves as AEAD associated data.
// Both sides must therefore mix identical bytes in identical order.
void mix_hash(Hash& h, Bytes input) { h = crypto::hash({Bytes(h), input}); }

void write_header(MutBytes msg, MessageType type) {
  write_u32(msg.data(), type);
}

// The two transport keys of a finished chain: (initiator to responder, responder to initiator).
void split(const Key& chain, SessionKeys& out) {
  // The caller must set out.initiator first. The first derived key always protects
  // initiator-to-responder traffic, so the two roles take their send keys from opposite slots.
  Key t[2];
  crypto::kdf(chain, {}, t);
  out.send = out.initiator ? t[0] : t[1];
  out.recv = out.initiator ? t[1] : t[0];
}

}  // namespace

// Fields are little-endian: write_u32(p, 0x01020304) stores 04 03 02 01.
std::uint32_t read_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
void write_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
std::uint64_t read_u64(const std::uint8_t* p) {
  return std::uint64_t(read_u32(p)) | std::uint64_t(read_u32(p + 4)) << 32;
}
void write_u64(std::uint8_t* p, std::uint64_t v) {
  write_u32(p, std::uint32_t(v));
  write_u32(p + 4, std::uint32_t(v >> 32));
}

std::optional<StaticKeys> StaticKeys::make(const Key& private_key, const PublicKey& peer_public,
                                           const std::optional<Key>& preshared) {
  StaticKeys k;
  k.private_key = private_key;
  k.peer_public = peer_public;
  if (preshared) k.preshared = *preshared;
  // Fails if either X25519 call fails. On success, static_dh is reused by every handshake in both
  // roles.
  if (!crypto::x25519_public(private_key, k.public_key)) return std::nullopt;
  if (!crypto::x25519(private_key, peer_public, k.static_dh)) return std::nullopt;
  // mac1_send is keyed by the peer's public key and mac1_recv by ours, so each side verifies with
  // the key the other side uses to write.
  k.mac1_send = crypto::hash({text(kLabelMac1), Bytes(peer_public)});
  k.mac1_recv = crypto::hash({text(kLabelMac1), Bytes(k.public_key)});
  k.cookie_key = crypto::hash({text(kLabelCookie), Bytes(peer_public)});
  k.chain0 = crypto::hash({text(kConstruction)});
  Hash h = crypto::hash({Bytes(k.chain0), text(kIdentifier)});
  // hash_to_peer seeds our initiations and hash_from_peer seeds the peer's; each mixes in the
  // responder's public key.
  k.hash_to_peer = crypto::hash({Bytes(h), Bytes(peer_public)});
  k.hash_from_peer = crypto::hash({Bytes(h), Bytes(k.public_key)});
  return k;
}

InitiatorState write_initiation(const StaticKeys& keys, std::uint32_t local_index,
                                const Tai64n& timestamp, MutBytes msg) {
  InitiatorState st;
  st.local_index = local_index;
  std::memcpy(st.chain.data(), keys.chain0.data(), crypto::kKeyLen);
  st.hash = keys.hash_to_peer;
  // Zeroing first leaves the MAC fields blank until add_macs fills them.
  std::memset(msg.data(), 0, kInitiationLen);
  write_header(msg, kInitiation);
  write_u32(msg.data() + kInitSender, local_index);

  PublicKey eph_pub;
  // A fresh ephemeral key is made for each initiation. Its private half stays in the returned
  // state for read_response.
  crypto::x25519_generate(st.ephemeral, eph_pub);
  std::memcpy(msg.data() + kInitEphemeral, eph_pub.data(), eph_pub.size());
  mix_chain(st.chain, eph_pub);
  mix_hash(st.hash, eph_pub);

  Key key, dh;
  // The peer's key passed the static check, so this DH cannot give the all-zero secret.
  crypto::x25519(st.ephemeral, keys.peer_public, dh);
  mix_key(st.chain, key, dh);
  MutBytes enc_static = msg.subspan(kInitStatic, kStaticLen);
  // Nonce 0 is used here and for the timestamp because each uses a key that mix_key has just
  // derived.
  crypto::seal(key, 0, st.hash, keys.public_key, enc_static);
  mix_hash(st.hash, enc_static);

  mix_key(st.chain, key, keys.static_dh);
  MutBytes enc_time = msg.subspan(kInitTimestamp, kTimestampLen);
  crypto::seal(key, 0, st.hash, timestamp, enc_time);
  mix_hash(st.hash, enc_time);
  return st;
}

std::optional<ConsumedInitiation> read_initiation(const StaticKeys& keys, Bytes msg) {
  if (msg.size() != kInitiationLen) return std::nullopt;
  ConsumedInitiation in;
  in.remote_index = read_u32(msg.data() + kInitSender);
  std::memcpy(in.chain.data(), keys.chain0.data(), crypto::kKeyLen);
  in.hash = keys.hash_from_peer;

  std::memcpy(in.ephemeral.data(), msg.data() + kInitEphemeral, crypto::kKeyLen);
  mix_chain(in.chain, in.ephemeral);
  mix_hash(in.hash, in.ephemeral);

  Key key, dh;
  if (!crypto::x25519(keys.private_key, in.ephemeral, dh)) return std::nullopt;
  mix_key(in.chain, key, dh);
  Bytes enc_static = msg.subspan(kInitStatic, kStaticLen);
  PublicKey peer_static;
  if (!crypto::open(key, 0, in.hash, enc_static, peer_static)) return std::nullopt;
  // Decryption shows the sender holds a matching key; this comparison ties it to the one
  // configured peer.
  if (!crypto::equal(peer_static, keys.peer_public)) return std::nullopt;
  mix_hash(in.hash, enc_static);

  mix_key(in.chain, key, keys.static_dh);
  Bytes enc_time = msg.subspan(kInitTimestamp, kTimestampLen);
  // in.timestamp is returned for the engine's replay check; this function does not compare it.
  if (!crypto::open(key, 0, in.hash, enc_time, in.timestamp)) return std::nullopt;
  mix_hash(in.hash, enc_time);
  return in;
}

std::optional<SessionKeys> write_response(const StaticKeys& keys, const ConsumedInitiation& init,
                                          std::uint32_t local_index, MutBytes msg) {
  Key chain = init.chain;
  Hash h = init.hash;
  std::memset(msg.data(), 0, kResponseLen);
  write_header(msg, kResponse);
  write_u32(msg.data() + kRespSender, local_index);
  write_u32(msg.data() + kRespReceiver, init.remote_index);

  Key eph;
  PublicKey eph_pub;
  crypto::x25519_generate(eph, eph_pub);
  std::memcpy(msg.data() + kRespEphemeral, eph_pub.data(), eph_pub.size());
  mix_chain(chain, eph_pub);
  mix_hash(h, eph_pub);

  Key dh;
  // Two DH results are mixed: ephemeral with ephemeral, then our ephemeral with the initiator's
  // static key.
  if (!crypto::x25519(eph, init.ephemeral, dh)) return std::nullopt;
  mix_chain(chain, dh);
  if (!crypto::x25519(eph, keys.peer_public, dh)) return std::nullopt;
  mix_chain(chain, dh);

  Key out[3];
  // keys.preshared is whatever StaticKeys holds; make sets it only when one was given.
  crypto::kdf(chain, keys.preshared, out);
  chain = out[0];
  mix_hash(h, out[1]);
  MutBytes empty = msg.subspan(kRespEmpty, crypto::kTagLen);
  // The tag over an empty payload lets the initiator check that both sides reached the same chain
  // and hash.
  crypto::seal(out[2], 0, h, {}, empty);

  SessionKeys s;
  s.local_index = local_index;
  s.remote_index = init.remote_index;
  s.initiator = false;
  split(chain, s);
  crypto::wipe(h.data(), h.size());
  return s;
}

std::optional<SessionKeys> read_response(const StaticKeys& keys, const InitiatorState& st,
                                         Bytes msg) {
  if (msg.size() != kResponseLen) return std::nullopt;
  // Checking the receiver index first rejects a response to an older initiation before any DH
  // work.
  if (read_u32(msg.data() + kRespReceiver) != st.local_index) return std::nullopt;
  Key chain = st.chain;
  Hash h = st.hash;

  PublicKey eph_r;
  std::memcpy(eph_r.data(), msg.data() + kRespEphemeral, eph_r.size());
  mix_chain(chain, eph_r);
  mix_hash(h, eph_r);

  Key dh;
  if (!crypto::x25519(st.ephemeral, eph_r, dh)) return std::nullopt;
  mix_chain(chain, dh);
  if (!crypto::x25519(keys.private_key, eph_r, dh)) return std::nullopt;
  mix_chain(chain, dh);

  Key out[3];
  crypto::kdf(chain, keys.preshared, out);
  chain = out[0];
  mix_hash(h, out[1]);
  // The one-byte array gives a valid pointer for the zero-length output.
  std::uint8_t nothing[1];
  if (!crypto::open(out[2], 0, h, msg.subspan(kRespEmpty, crypto::kTagLen), MutBytes(nothing, 0)))
    return std::nullopt;

  SessionKeys s;
  s.local_index = st.local_index;
  s.remote_index = read_u32(msg.data() + kRespSender);
  s.initiator = true;
  split(chain, s);
  crypto::wipe(h.data(), h.size());
  return s;
}

Mac add_macs(const StaticKeys& keys, MutBytes msg, const std::optional<Mac>& cookie) {
  const std::size_t n = msg.size();
  // mac1 covers everything before the two MAC fields. mac2 is computed after mac1 is written and
  // covers everything up to mac2, including mac1.
  Mac m1 = crypto::mac(keys.mac1_send, msg.first(n - 2 * crypto::kMacLen));
  std::memcpy(msg.data() + n - 2 * crypto::kMacLen, m1.data(), m1.size());
  if (cookie) {
    Mac m2 = crypto::mac(*cookie, msg.first(n - crypto::kMacLen));
    std::memcpy(msg.data() + n - crypto::kMacLen, m2.data(), m2.size());
  } else {
    std::memset(msg.data() + n - crypto::kMacLen, 0, crypto::kMacLen);
  }
  return m1;
}

bool mac1_valid(const StaticKeys& keys, Bytes msg) {
  const std::size_t n = msg.size();
  // Recomputes mac1 with the key derived from our own public key and compares it with the received
  // field.
  Mac m1 = crypto::mac(keys.mac1_recv, msg.first(n - 2 * crypto::kMacLen));
  return crypto::equal(m1, msg.subspan(n - 2 * crypto::kMacLen, crypto::kMacLen));
}

std::optional<Mac> read_cookie_reply(const StaticKeys& keys, Bytes msg, const Mac& sent_mac1) {
  if (msg.size() != kCookieReplyLen) return std::nullopt;
  Mac cookie;
  // The mac1 we last sent is the associated data, so a reply made for any other message fails to
  // open.
  if (!crypto::xopen(keys.cookie_key, msg.subspan(kCookieNonce, crypto::kXNonceLen), sent_mac1,
                     msg.subspan(kCookieBody, crypto::kMacLen + crypto::kTagLen), cookie))
    return std::nullopt;
  return cookie;
}

}  // namespace vr_tunnel::userspace::handshake
