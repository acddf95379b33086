/*
 * Checks the crypto helpers against fixed known-answer vectors and against OpenSSL. BLAKE2s
 * hashing, keying, `mac` and `hmac` are compared with OpenSSL's BLAKE2s digest, BLAKE2SMAC and
 * HMAC at lengths on both sides of the 64-byte block. Piecewise `update` calls must match a single
 * `hash`. X25519, HChaCha20 and the XChaCha20-Poly1305 seal/open pair are checked against fixed
 * vectors, and must refuse bad input and tampered ciphertext. Reusable `Aead` contexts are checked
 * over several counters. Small helpers build byte vectors from hex text and counting sequences.
 */
#include "userspace/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace vr_tunnel::userspace::crypto {
namespace {

// Parses consecutive pairs of hex digits into bytes. An odd trailing digit is dropped because the
// loop needs `i + 1 < size`, and `std::stoi` throws on a pair with no hex digit.
std::vector<std::uint8_t> hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(std::uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}
// Copies any container with `data()` and `size()` into a vector, so `EXPECT_EQ` compares contents
// and prints both sides on failure.
template <class T>
std::vector<std::uint8_t> vec(const T& t) {
  return {t.data(), t.data() + t.size()};
}
// Wraps the string's pointer and length as `Bytes`, so the string must outlive the result.
Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
// Byte i holds i mod 256 because of the `uint8_t` cast. For example, `n = 300` ends with 255, 0,
// 1, …, 43.
std::vector<std::uint8_t> iota_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i);
  return v;
}
// `std::copy` does no bounds check, so the hex must decode to at most `k.bytes.size()` bytes.
Key key_from(std::string_view h) {
  Key k;
  auto b = hex(h);
  std::copy(b.begin(), b.end(), k.bytes.begin());
  return k;
}

TEST(Blake2s, Rfc7693Vectors) {
  EXPECT_EQ(vec(hash({text("abc")})),
            hex("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));
  EXPECT_EQ(vec(hash({})), hex("69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"));
  // Keyed, empty message: the first entry of the reference keyed answers.
  auto key = iota_bytes(32);
  // A 32-byte output with a 32-byte key, finished with no `update`, hashes an empty message under
  // that key.
  Blake2s b(32, key);
  std::array<std::uint8_t, 32> out;
  b.finish(out);
  EXPECT_EQ(vec(out), hex("48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"));
}

// OpenSSL's own BLAKE2s digest, keyed MAC and HMAC serve as a second opinion over many lengths
// (block edges included).
std::vector<std::uint8_t> openssl_mac(const char* alg, const OSSL_PARAM* params, Bytes key,
                                      Bytes data, std::size_t out_len) {
  // Failures are only recorded with `EXPECT`, so the test goes on and reports every length. `out`
  // is trimmed to the length `EVP_MAC_final` reports, so a short MAC shows as a size mismatch.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, alg, nullptr);
  EXPECT_NE(mac, nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  std::vector<std::uint8_t> out(out_len);
  std::size_t len = 0;
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, data.data(), data.size()), 1);
  EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &len, out.size()), 1);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  out.resize(len);
  return out;
}

TEST(Blake2s, AgreesWithOpenSsl) {
  auto key = iota_bytes(32);
  // The lengths cover empty input, each side of one and two 64-byte blocks, and a long multi-block
  // message.
  for (std::size_t n : {0, 1, 63, 64, 65, 127, 128, 129, 1000}) {
    auto data = iota_bytes(n);
    std::vector<std::uint8_t> digest(32);
    unsigned len = 0;
    ASSERT_EQ(EVP_Digest(data.data(), n, digest.data(), &len, EVP_get_digestbyname("BLAKE2S-256"),
                         nullptr),
              1);
    EXPECT_EQ(vec(hash({data})), digest) << n;

    // BLAKE2SMAC's output size is set to 16 bytes, the length this comparison expects from
    // `mac()`.
    std::size_t mac_len = 16;
    OSSL_PARAM size_params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &mac_len),
                                OSSL_PARAM_construct_end()};
    EXPECT_EQ(vec(mac(key, data)), openssl_mac("BLAKE2SMAC", size_params, key, data, 16)) << n;

    // `OSSL_PARAM_construct_utf8_string` takes a non-const `char*`, hence the mutable array. A
    // size of 0 lets OpenSSL take the string's length itself.
    char digest_name[] = "BLAKE2S-256";
    OSSL_PARAM hmac_params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end()};
    EXPECT_EQ(vec(hmac(key, {data})), openssl_mac("HMAC", hmac_params, key, data, 32)) << n;
  }
}

TEST(Blake2s, PiecewiseUpdateEqualsWhole) {
  auto data = iota_bytes(300);
  Blake2s b;
  // The calls split at byte 1 and byte 65 (1 byte, then 64, then the remaining 235), so pieces end
  // inside and at block edges. `update` returns the object, which allows chaining.
  b.update(Bytes(data).first(1)).update(Bytes(data).subspan(1, 64)).update(Bytes(data).subspan(65));
  Hash out;
  b.finish(out);
  EXPECT_EQ(out, hash({data}));
}

TEST(X25519, Rfc7748Vectors) {
  Key scalar = key_from("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  Key shared;
  ASSERT_TRUE(x25519(scalar, hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"),
                     shared));
  EXPECT_EQ(vec(shared.bytes), hex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));

  Key alice = key_from("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = key_from("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  std::array<std::uint8_t, 32> alice_pub, bob_pub;
  ASSERT_TRUE(x25519_public(alice, alice_pub));
  ASSERT_TRUE(x25519_public(bob, bob_pub));
  EXPECT_EQ(vec(alice_pub), hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(vec(bob_pub), hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  Key s1, s2;
  ASSERT_TRUE(x25519(alice, bob_pub, s1));
  ASSERT_TRUE(x25519(bob, alice_pub, s2));
  EXPECT_EQ(vec(s1.bytes), hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
  // Both directions must reach the same shared secret.
  EXPECT_TRUE(equal(s1, s2));
}

TEST(X25519, RefusesAllZeroSecret) {
  Key alice = key_from("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key shared;
  // For each of these two peer inputs, `x25519` must report failure rather than hand back a
  // result.
  for (auto low_order : {hex("0000000000000000000000000000000000000000000000000000000000000000"),
                         hex("0100000000000000000000000000000000000000000000000000000000000000")})
    EXPECT_FALSE(x25519(alice, low_order, shared));
  // After the refusals, `shared` must compare equal to 32 zero bytes.
  EXPECT_TRUE(equal(shared, Bytes(std::array<std::uint8_t, 32>{})));
}

TEST(XChaCha, HChaCha20DraftVector) {
  Key out;
  hchacha20(iota_bytes(32), hex("000000090000004a0000000031415927"), out);
  EXPECT_EQ(vec(out.bytes), hex("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"));
}

TEST(XChaCha, Poly1305DraftVector) {
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  auto aad = hex("50515253c0c1c2c3c4c5c6c7");
  auto key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  // `xseal` writes the ciphertext followed by a `kTagLen`-byte tag, so `sealed` must be the
  // plaintext length plus the tag length.
  std::vector<std::uint8_t> sealed(plain.size() + kTagLen);
  ASSERT_TRUE(xseal(key, nonce, aad, text(plain), sealed));
  EXPECT_EQ(sealed, hex("bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
                        "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
                        "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
                        "21f9664c97637da9768812f615c68b13b52e"
                        "c0875924c1c7987947deafd8780acf49"));
  std::vector<std::uint8_t> opened(plain.size());
  ASSERT_TRUE(xopen(key, nonce, aad, sealed, opened));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
  // Flipping one ciphertext bit must make `xopen` fail authentication.
  sealed[3] ^= 1;
  EXPECT_FALSE(xopen(key, nonce, aad, sealed, opened));
}

TEST(Aead, SealOpenWithReusedContexts) {
  auto key = iota_bytes(32);
  // Separate seal and open contexts share one key and are reused across counters, including one
  // above 32 bits.
  Aead s(key, Aead::Dir::Seal), o(key, Aead::Dir::Open);
  for (std::uint64_t counter : {0ull, 1ull, 1ull << 40}) {
    auto a = iota_bytes(100), b = iota_bytes(7);
    std::vector<std::uint8_t> sealed(107 + kTagLen), opened(107);
    // `seal` takes a list of pieces (100 + 7 bytes here) and produces one 107-byte ciphertext plus
    // tag. Only the first 100 opened bytes are compared.
    ASSERT_TRUE(s.seal(counter, {}, {a, b}, sealed));
    ASSERT_TRUE(o.open(counter, {}, sealed, opened));
    EXPECT_TRUE(std::equal(a.begin(), a.end(), opened.begin()));
    // The counter is bound into authentication: the same bytes under `counter + 1` must be
    // refused.
    EXPECT_FALSE(o.open(counter + 1, {}, sealed, opened));
  }
}

}  // namespace
}  // namespace vr_tunnel::userspace::crypto
