// The primitives of WireGuard's Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s: BLAKE2s (plain, keyed
// and inside HMAC), the HKDF-style KDF over it, X25519 and ChaCha20-Poly1305 through OpenSSL's
// libcrypto, and XChaCha20-Poly1305 for cookie replies (HChaCha20 is ours: OpenSSL 3.0 has none).
// No I/O besides the system's random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace vr_tunnel::userspace::crypto {

using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;

constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kHashLen = 32;
constexpr std::size_t kMacLen = 16;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kXNonceLen = 24;

// Overwrites memory in a way the compiler cannot drop.
void wipe(void* data, std::size_t len);
// Compares secrets in time independent of their content.
bool equal(Bytes a, Bytes b);

// A fixed-size secret that is wiped when it goes away.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};

  Secret() = default;
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { wipe(bytes.data(), N); }

  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  static constexpr std::size_t size() { return N; }
  operator Bytes() const { return {bytes.data(), N}; }
  operator MutBytes() { return {bytes.data(), N}; }
};
using Key = Secret<kKeyLen>;
using Hash = std::array<std::uint8_t, kHashLen>;
using Mac = std::array<std::uint8_t, kMacLen>;

// BLAKE2s (RFC 7693) with an output of 1 to 32 bytes and an optional key of up to 32 bytes.
class Blake2s {
 public:
  explicit Blake2s(std::size_t out_len = kHashLen, Bytes key = {});
  ~Blake2s();
  Blake2s& update(Bytes data);
  void finish(MutBytes out);  // out.size() must equal the output length

 private:
  void compress(bool last);
  std::uint32_t h_[8];
  std::uint32_t t_[2] = {0, 0};
  std::uint8_t buf_[64];
  std::size_t buf_len_ = 0;
  std::size_t out_len_;
};

// HASH(a || b || ...) with the 32-byte BLAKE2s.
Hash hash(std::initializer_list<Bytes> parts);
// MAC(key, data): keyed BLAKE2s with a 16-byte output.
Mac mac(Bytes key, Bytes data);
// HMAC over BLAKE2s-256.
Hash hmac(Bytes key, std::initializer_list<Bytes> parts);
// KDF_n(key, input) for n = 1..3, writing n 32-byte outputs.
void kdf(Bytes key, Bytes input, std::span<Key> outputs);

// The system's random source; aborts the process when it fails (no key can be made without it).
void random_bytes(MutBytes out);

// X25519 public key of a private key; false when the key cannot be used.
bool x25519_public(const Key& private_key, MutBytes public_out);
// X25519(private, public); false when the peer's key is unusable or the result is all zeros.
bool x25519(const Key& private_key, Bytes public_key, Key& shared_out);
// A fresh private key with its public half.
void x25519_generate(Key& private_out, MutBytes public_out);

// ChaCha20-Poly1305 (RFC 8439) with WireGuard's nonce: 32 zero bits then the 64-bit counter,
// little-endian. One object holds one key for one direction and is reused per message.
class Aead {
 public:
  enum class Dir { Seal, Open };
  Aead(Bytes key, Dir dir);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Encrypts the concatenation of `parts` into `out` (their total size plus the tag).
  bool seal(std::uint64_t counter, Bytes aad, std::initializer_list<Bytes> parts, MutBytes out);
  // Decrypts `in` (ciphertext with tag) into `out` (in.size() - kTagLen bytes); false when
  // the tag does not verify.
  bool open(std::uint64_t counter, Bytes aad, Bytes in, MutBytes out);

 private:
  bool start(const std::uint8_t* nonce12);
  EVP_CIPHER_CTX* ctx_;
  Dir dir_;
};

// One-shot forms with a key used once (handshake messages).
bool seal(Bytes key, std::uint64_t counter, Bytes aad, Bytes plain, MutBytes out);
bool open(Bytes key, std::uint64_t counter, Bytes aad, Bytes in, MutBytes out);

// HChaCha20 (the XChaCha20 draft, section 2.2): a subkey from a key and a 16-byte nonce.
void hchacha20(Bytes key, Bytes nonce16, Key& out);
// XChaCha20-Poly1305 with a 24-byte nonce.
bool xseal(Bytes key, Bytes nonce24, Bytes aad, Bytes plain, MutBytes out);
bool xopen(Bytes key, Bytes nonce24, Bytes aad, Bytes in, MutBytes out);

}  // namespace vr_tunnel::userspace::crypto
