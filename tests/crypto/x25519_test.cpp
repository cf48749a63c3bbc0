/*
 * Checks X25519 against RFC 7748: single scalar multiplications, the iterated chain, the
 * Diffie-Hellman example, refusal of low-order peer points, and the form of generated private
 * keys. x25519 returns an expected value, which holds the 32-byte result or
 * CryptoError::ZeroSharedSecret when the output would be all zero.
 */
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "crypto_test_util.h"

namespace zq::crypto {
namespace {

using testing::tohex;
using testing::unhex_array;

TEST(X25519, Rfc7748ScalarMultiplication) {
  // Section 5.2; the second input u has its top bit set, which must be ignored.
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scalar);
    // unhex_array<32> builds the fixed-size arrays that x25519 takes for scalar and point.
    const auto r = x25519(unhex_array<32>(c.scalar), unhex_array<32>(c.u));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(tohex(*r), c.out);
  }
}

// One thousand scalar multiplications, so this is the slowest test in the file.
TEST(X25519, Rfc7748Iterated) {
  // k = u = 9; each step k, u = X25519(k, u), k. Checked after 1 and 1000 steps.
  Key k{};
  k[0] = 9;
  Key u = k;
  for (int i = 1; i <= 1000; ++i) {
    const auto r = x25519(k, u);
    ASSERT_TRUE(r.has_value());
    // u must take the old k before k is overwritten. Swapping these two lines would feed the new k
    // back in as u and follow a different chain.
    u = k;
    k = *r;
    if (i == 1) {
      EXPECT_EQ(tohex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(tohex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// Public keys are derived from each private key, then each side combines its own private key with
// the other's public key. Both results must equal the one listed shared value.
TEST(X25519, Rfc7748DiffieHellman) {
  // Section 6.1.
  const auto alice =
      unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob =
      unhex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Key alice_pub = x25519_public_key(alice);
  const Key bob_pub = x25519_public_key(bob);
  EXPECT_EQ(tohex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(tohex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  const auto ab = x25519(alice, bob_pub);
  const auto ba = x25519(bob, alice_pub);
  ASSERT_TRUE(ab.has_value());
  ASSERT_TRUE(ba.has_value());
  EXPECT_EQ(tohex(*ab), shared);
  EXPECT_EQ(tohex(*ba), shared);
}

TEST(X25519, LowOrderPublicKeysGiveZeroSharedSecret) {
  // Points of small order (and their non-canonical encodings): the shared value is all zero
  // whatever the private key, so a peer could force a known secret.
  const char* points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p (= 0)
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1 (= 1)
  };
  // Any private key works for these points. This one is the same scalar used for the first side of
  // the Diffie-Hellman test.
  const auto priv =
      unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  for (const char* p : points) {
    SCOPED_TRACE(p);
    const auto r = x25519(priv, unhex_array<32>(p));
    // ASSERT ensures r.error() is only read when no value is present.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CryptoError::ZeroSharedSecret);
  }
}

// Generated private keys must be distinct and carry X25519 clamping: the low three bits of byte 0
// clear, the top bit of byte 31 clear and bit 6 of byte 31 set. Two of them must still agree on a
// shared secret.
TEST(X25519, GeneratedKeysAreClampedAndAgree) {
  const Key a = x25519_generate_private();
  const Key b = x25519_generate_private();
  EXPECT_NE(a, b);
  for (const Key& k : {a, b}) {
    EXPECT_EQ(k[0] & 7, 0);
    EXPECT_EQ(k[31] & 0x80, 0);
    EXPECT_EQ(k[31] & 0x40, 0x40);
  }
  const auto ab = x25519(a, x25519_public_key(b));
  const auto ba = x25519(b, x25519_public_key(a));
  ASSERT_TRUE(ab.has_value());
  ASSERT_TRUE(ba.has_value());
  EXPECT_EQ(*ab, *ba);
}

}  // namespace
}  // namespace zq::crypto
