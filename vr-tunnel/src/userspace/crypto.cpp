/*
 * Implements BLAKE2s directly and builds the keyed MAC, HMAC and the chained KDF on top of it. It
 * wraps OpenSSL for randomness, X25519 and ChaCha20-Poly1305. XChaCha20-Poly1305 derives a subkey
 * with a local HChaCha20, then runs the one-shot ChaCha20-Poly1305 with the nonce's last 8 bytes
 * as the counter. Blake2s keeps a 64-byte buffer that is compressed only when more input arrives,
 * so finish can still mark it as the final block. Secret material held in locals is wiped before
 * each function returns.
 */
#include "userspace/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace vr_tunnel::userspace::crypto {

void wipe(void* data, std::size_t len) { OPENSSL_cleanse(data, len); }

bool equal(Bytes a, Bytes b) {
  // Sizes are compared first; equal-size contents are compared by CRYPTO_memcmp, whose time does
  // not depend on where they differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- BLAKE2s -------------------------------------------------------------------------------

namespace {

// Initial state words: copied into h_ at construction and into v[8..15] on every compression.
constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// One message-word permutation per round; compress applies all ten rows, one per round.
constexpr std::uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// Called only with n of 7, 8, 12 or 16, so neither shift reaches 32.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Little-endian reads and writes, independent of the machine's byte order.
inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}
inline void store64(std::uint8_t* p, std::uint64_t v) {
  store32(p, std::uint32_t(v));
  store32(p + 4, std::uint32_t(v >> 32));
}

// The mixing step: four words of v are stirred with the two message words x and y.
inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

}  // namespace

Blake2s::Blake2s(std::size_t out_len, Bytes key) : out_len_(out_len) {
  std::memcpy(h_, kIv, sizeof h_);
  // The key length goes into the second byte and the output length into the low byte of the first
  // state word.
  h_[0] ^= 0x01010000u ^ (std::uint32_t(key.size()) << 8) ^ std::uint32_t(out_len);
  std::memset(buf_, 0, sizeof buf_);
  // A key is zero-padded to a full 64-byte block that counts as the first input block. Setting
  // buf_len_ to 64 makes update compress it before further data, or makes finish compress it as
  // the last block if nothing follows.
  if (!key.empty()) {
    std::memcpy(buf_, key.data(), key.size());
    buf_len_ = 64;
  }
}

Blake2s::~Blake2s() {
  wipe(h_, sizeof h_);
  wipe(buf_, sizeof buf_);
}

void Blake2s::compress(bool last) {
  std::uint32_t m[16];
  std::uint32_t v[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(buf_ + 4 * i);
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = kIv[i];
  }
  // The 64-bit byte counter t_ enters state words 12 and 13.
  v[12] ^= t_[0];
  v[13] ^= t_[1];
  // Inverting word 14 marks the final block.
  if (last) v[14] = ~v[14];
  for (const auto& s : kSigma) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  // Feed-forward: the new chaining value combines the old one with both halves of the working
  // state.
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
  wipe(m, sizeof m);
  wipe(v, sizeof v);
}

Blake2s& Blake2s::update(Bytes data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    // A full buffer is compressed only once more input follows: the last block is special.
    if (buf_len_ == 64) {
      // t_ is a 64-bit byte count split over two words; a low word smaller than the value just
      // added means it wrapped, so the high word is carried.
      t_[0] += 64;
      if (t_[0] < 64) ++t_[1];
      compress(false);
      buf_len_ = 0;
    }
    // Fills the buffer up to 64 bytes; any remainder loops back, and the full buffer is compressed
    // on the next pass.
    std::size_t take = std::min<std::size_t>(64 - buf_len_, n);
    std::memcpy(buf_ + buf_len_, p, take);
    buf_len_ += take;
    p += take;
    n -= take;
  }
  return *this;
}

void Blake2s::finish(MutBytes out) {
  // Only the block's real length is added to the counter before zero padding. With no key and no
  // data, buf_len_ is 0 and one all-padding block is compressed with counter 0.
  t_[0] += std::uint32_t(buf_len_);
  if (t_[0] < buf_len_) ++t_[1];
  std::memset(buf_ + buf_len_, 0, 64 - buf_len_);
  compress(true);
  std::uint8_t full[32];
  for (int i = 0; i < 8; ++i) store32(full + 4 * i, h_[i]);
  // Copies at most out_len_ bytes; a shorter out gets a prefix of the digest.
  std::memcpy(out.data(), full, std::min(out.size(), out_len_));
  wipe(full, sizeof full);
}

Hash hash(std::initializer_list<Bytes> parts) {
  Blake2s b;
  for (auto p : parts) b.update(p);
  Hash out;
  b.finish(out);
  return out;
}

Mac mac(Bytes key, Bytes data) {
  Blake2s b(kMacLen, key);
  b.update(data);
  Mac out;
  b.finish(out);
  return out;
}

Hash hmac(Bytes key, std::initializer_list<Bytes> parts) {
  // Keys longer than the 64-byte block are hashed first; shorter ones are zero-padded, as HMAC
  // needs a full block.
  std::uint8_t block[64] = {};
  if (key.size() > 64) {
    Hash k = hash({key});
    std::memcpy(block, k.data(), k.size());
    wipe(k.data(), k.size());
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  std::uint8_t pad[64];
  // Inner pad: key block XOR 0x36, followed by the message parts.
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
  Blake2s inner;
  inner.update(pad);
  for (auto p : parts) inner.update(p);
  Hash inner_hash;
  inner.finish(inner_hash);
  // The same buffer is reused for the outer pad, key block XOR 0x5c, then hashed with the inner
  // digest.
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
  Hash out = hash({Bytes(pad), Bytes(inner_hash)});
  wipe(block, sizeof block);
  wipe(pad, sizeof pad);
  wipe(inner_hash.data(), inner_hash.size());
  return out;
}

void kdf(Bytes key, Bytes input, std::span<Key> outputs) {
  // t0 is the key extracted from input. Output i is HMAC(t0, previous output || i+1), and the
  // first output has no previous part.
  Hash t0 = hmac(key, {input});
  Hash prev{};
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // The counter is 1 for the first output, 2 for the second and 3 for the third.
    const std::uint8_t counter = std::uint8_t(i + 1);
    Hash t = i == 0 ? hmac(t0, {Bytes(&counter, 1)})
                    : hmac(t0, {Bytes(prev), Bytes(&counter, 1)});
    // Hash and Key are both 32 bytes, so each output takes the whole HMAC.
    std::memcpy(outputs[i].data(), t.data(), kKeyLen);
    prev = t;
    wipe(t.data(), t.size());
  }
  wipe(t0.data(), t0.size());
  wipe(prev.data(), prev.size());
}

void random_bytes(MutBytes out) {
  // RAND_bytes takes an int length and returns 1 on success; anything else aborts rather than
  // continue without randomness.
  if (RAND_bytes(out.data(), int(out.size())) != 1) std::abort();
}

// ---- X25519 --------------------------------------------------------------------------------

namespace {

// Deleters so OpenSSL objects are freed on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

Pkey private_pkey(const Key& k) {
  // Null when OpenSSL rejects the key; every caller tests the pointer.
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), kKeyLen));
}

}  // namespace

bool x25519_public(const Key& private_key, MutBytes public_out) {
  Pkey pkey = private_pkey(private_key);
  std::size_t len = public_out.size();
  // The output must be exactly kKeyLen bytes; len is passed in as capacity and checked again as
  // the length written.
  return pkey && len == kKeyLen &&
         EVP_PKEY_get_raw_public_key(pkey.get(), public_out.data(), &len) == 1 && len == kKeyLen;
}

bool x25519(const Key& private_key, Bytes public_key, Key& shared_out) {
  // A wrong-size peer key is rejected before OpenSSL sees it.
  if (public_key.size() != kKeyLen) return false;
  Pkey ours = private_pkey(private_key);
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), kKeyLen));
  if (!ours || !theirs) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
  std::size_t len = kKeyLen;
  // Each step runs only if the previous one succeeded; len must come back as 32.
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
            EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) == 1 &&
            EVP_PKEY_derive(ctx.get(), shared_out.data(), &len) == 1 && len == kKeyLen;
  // A low-order peer key gives the all-zero secret, which would make every key predictable.
  static const std::uint8_t zeros[kKeyLen] = {};
  // On any failure the output is wiped, so no partial or zero secret is left for the caller to
  // use.
  if (!ok || equal(shared_out, Bytes(zeros))) {
    wipe(shared_out.data(), kKeyLen);
    return false;
  }
  return true;
}

void x25519_generate(Key& private_out, MutBytes public_out) {
  // Draws fresh random bytes until OpenSSL accepts the private key and produces its public half.
  for (;;) {
    random_bytes(private_out);
    if (x25519_public(private_out, public_out)) return;
  }
}

// ---- ChaCha20-Poly1305 ---------------------------------------------------------------------

namespace {

void wg_nonce(std::uint64_t counter, std::uint8_t out[12]) {
  std::memset(out, 0, 4);
  store64(out + 4, counter);
}

}  // namespace

Aead::Aead(Bytes key, Dir dir) : ctx_(EVP_CIPHER_CTX_new()), dir_(dir) {
  if (!ctx_) std::abort();
  // The direction is fixed for the object's life; start later only changes the nonce.
  const int enc = dir == Dir::Seal ? 1 : 0;
  if (EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, enc) != 1)
    std::abort();
}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

bool Aead::start(const std::uint8_t* nonce12) {
  // Null cipher and key keep the ones set in the constructor, and -1 keeps the direction, so only
  // the nonce is reset.
  return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce12, -1) == 1;
}

bool Aead::seal(std::uint64_t counter, Bytes aad, std::initializer_list<Bytes> parts,
                MutBytes out) {
  if (dir_ != Dir::Seal) return false;
  std::uint8_t nonce[12];
  wg_nonce(counter, nonce);
  if (!start(nonce)) return false;
  int len = 0;
  // AAD is fed with a null output buffer; an empty AAD is skipped.
  if (!aad.empty() && EVP_EncryptUpdate(ctx_, nullptr, &len, aad.data(), int(aad.size())) != 1)
    return false;
  std::size_t at = 0;
  for (auto p : parts) {
    // Empty parts are skipped. Before each part is encrypted, out is checked for room for it plus
    // the tag, so ciphertext never runs into the tag's place.
    if (p.empty()) continue;
    if (at + p.size() + kTagLen > out.size()) return false;
    if (EVP_EncryptUpdate(ctx_, out.data() + at, &len, p.data(), int(p.size())) != 1)
      return false;
    at += std::size_t(len);
  }
  if (at + kTagLen > out.size()) return false;
  // Any bytes Final writes are appended, and the 16-byte tag follows the ciphertext.
  if (EVP_EncryptFinal_ex(ctx_, out.data() + at, &len) != 1) return false;
  at += std::size_t(len);
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, int(kTagLen), out.data() + at) == 1;
}

bool Aead::open(std::uint64_t counter, Bytes aad, Bytes in, MutBytes out) {
  // out needs room only for the body; the tag is read from in and never copied.
  if (dir_ != Dir::Open || in.size() < kTagLen || out.size() < in.size() - kTagLen) return false;
  std::uint8_t nonce[12];
  wg_nonce(counter, nonce);
  if (!start(nonce)) return false;
  const std::size_t body = in.size() - kTagLen;
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx_, nullptr, &len, aad.data(), int(aad.size())) != 1)
    return false;
  if (body > 0 && EVP_DecryptUpdate(ctx_, out.data(), &len, in.data(), int(body)) != 1)
    return false;
  // The expected tag must be set before Final, which checks it.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, int(kTagLen),
                          const_cast<std::uint8_t*>(in.data() + body)) != 1)
    return false;
  // On a bad tag the plaintext already written is wiped, so unauthenticated data does not stay in
  // out.
  if (EVP_DecryptFinal_ex(ctx_, out.data() + body, &len) != 1) {
    wipe(out.data(), body);
    return false;
  }
  return true;
}

// A fresh context is built per call, so each key here serves a single message.
bool seal(Bytes key, std::uint64_t counter, Bytes aad, Bytes plain, MutBytes out) {
  Aead a(key, Aead::Dir::Seal);
  return a.seal(counter, aad, {plain}, out);
}

bool open(Bytes key, std::uint64_t counter, Bytes aad, Bytes in, MutBytes out) {
  Aead a(key, Aead::Dir::Open);
  return a.open(counter, aad, in, out);
}

// ---- XChaCha20-Poly1305 --------------------------------------------------------------------

void hchacha20(Bytes key, Bytes nonce16, Key& out) {
  // Fixed constant words, then eight key words and four nonce words, all little-endian.
  std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = load32(nonce16.data() + 4 * i);
  auto qr = [&x](int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
  };
  // Ten double rounds: four column rounds, then four diagonal rounds.
  for (int i = 0; i < 10; ++i) {
    qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15);
    qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14);
  }
  // The subkey is words 0-3 and 12-15, taken without adding the input back in.
  for (int i = 0; i < 4; ++i) {
    store32(out.data() + 4 * i, x[i]);
    store32(out.data() + 16 + 4 * i, x[12 + i]);
  }
  wipe(x, sizeof x);
}

namespace {

// The XChaCha nonce's last 8 bytes become the ChaCha20-Poly1305 counter position.
std::uint64_t tail_counter(Bytes nonce24) {
  std::uint64_t c = 0;
  // Bytes 16..23 are read little-endian: byte 23 is shifted in first and ends as the top byte.
  for (int i = 7; i >= 0; --i) c = (c << 8) | nonce24[16 + std::size_t(i)];
  return c;
}

}  // namespace

bool xseal(Bytes key, Bytes nonce24, Bytes aad, Bytes plain, MutBytes out) {
  Key sub;
  // The first 16 nonce bytes choose the subkey; the remaining 8 become the counter.
  hchacha20(key, nonce24.first(16), sub);
  return seal(sub, tail_counter(nonce24), aad, plain, out);
}

bool xopen(Bytes key, Bytes nonce24, Bytes aad, Bytes in, MutBytes out) {
  Key sub;
  hchacha20(key, nonce24.first(16), sub);
  return open(sub, tail_counter(nonce24), aad, in, out);
}

}  // namespace vr_tunnel::userspace::crypto
