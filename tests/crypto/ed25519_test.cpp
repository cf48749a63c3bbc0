/*
 * Checks Ed25519 key derivation, signing and verification against fixed vectors. Each seed is
 * decoded to 32 bytes, the derived public key and signature are compared as lower-case hex, and
 * the pair the library produced must verify. A second test starts from one vector that verifies
 * and changes one thing at a time: a signature bit, a message bit, the message length, the public
 * key, and S raised by the group order. Each of these must be refused.
 */
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "crypto_test_util.h"

namespace zq::crypto {
namespace {

using testing::bytes_of;
using testing::tohex;
using testing::unhex;
using testing::unhex_array;

// Every field is hex text except message, which is raw bytes because one message is computed at
// run time from a hash.
struct Vector {
  const char* name;
  const char* seed;
  const char* pub;
  std::vector<uint8_t> message;
  const char* sig;
};

// Builds a fresh list on each call, so tests can index it directly. The long signatures are split
// into adjacent string literals, which concatenate back into 128 hex digits.
std::vector<Vector> rfc8032_vectors() {
  // RFC 8032 section 7.1, tests 1-3 and "SHA(abc)" (the message is SHA-512 of "abc").
  return {
      {"test 1",
       "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       {},
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9"
       "b46bd25bf5f0595bbe24655141438e7a100b"},
      {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", unhex("72"),
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "1"
       "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", unhex("af82"),
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984"
       "d"
       "c6594a7c15e9716ed28dc027beceea1ec40a"},
      {"SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       sha(Sha::Sha512, bytes_of("abc")),
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c6643"
       "1"
       "e0303dca179c138ac17ad9bef1177331a704"},
  };
}

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : rfc8032_vectors()) {
    SCOPED_TRACE(v.name);
    const auto seed = unhex_array<32>(v.seed);
    const auto pub = ed25519_public_key(seed);
    EXPECT_EQ(tohex(pub), v.pub);
    // Ed25519 signing is deterministic, so an exact match with the expected signature can be
    // required.
    const auto sig = ed25519_sign(seed, v.message);
    EXPECT_EQ(tohex(sig), v.sig);
    EXPECT_TRUE(ed25519_verify(pub, v.message, sig));
  }
}

TEST(Ed25519, AlteredInputsAreRefused) {
  // Index 2 is "test 3", whose message has two bytes, so both the flipped message and its one-byte
  // prefix differ from the signed one.
  const auto v = rfc8032_vectors()[2];
  const auto pub = unhex_array<32>(v.pub);
  const auto sig = unhex_array<64>(v.sig);
  const auto msg = v.message;
  ASSERT_TRUE(ed25519_verify(pub, msg, sig));

  // Bytes 0 and 31 are the ends of the R half and bytes 32 and 63 the ends of the S half, so each
  // half is altered at both ends.
  for (size_t i : {0, 31, 32, 63}) {
    SCOPED_TRACE("signature byte " + std::to_string(i));
    auto bad = sig;
    bad[i] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(pub, msg, bad));
  }
  auto bad_msg = msg;
  bad_msg[0] ^= 0x80;
  EXPECT_FALSE(ed25519_verify(pub, bad_msg, sig));
  EXPECT_FALSE(ed25519_verify(pub, Bytes(msg).first(1), sig));
  // Uses the public key of vector index 1, a valid key that did not make this signature.
  auto other_pub = unhex_array<32>(rfc8032_vectors()[1].pub);
  EXPECT_FALSE(ed25519_verify(other_pub, msg, sig));
  // S must be below the group order: S + L is the classic malleable twin of a valid signature.
  auto twin = sig;
  // These order bytes are least significant first, so the loop adds them to S from index 0 upward
  // and carries into the next byte; nothing uses the carry out of the top byte.
  const auto order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned s = twin[32 + i] + order[i] + carry;
    twin[32 + i] = uint8_t(s);
    carry = s >> 8;
  }
  EXPECT_FALSE(ed25519_verify(pub, msg, twin));
}

}  // namespace
}  // namespace zq::crypto
