/*
 * Checks the SHA, HMAC and HKDF free functions against published known-answer vectors. Each test
 * is a table of cases run in a loop under SCOPED_TRACE, so a failing row is named in the output.
 * Digests are compared as lowercase hex strings produced by tohex, and inputs are built with
 * bytes_of and unhex. HKDF is checked both as the one-shot hkdf and as its two halves,
 * hkdf_extract and hkdf_expand. The tests also cover the output-length boundaries where the result
 * is CryptoError::InvalidLength instead of bytes.
 */
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "crypto_test_util.h"

namespace zq::crypto {
namespace {

using testing::bytes_of;
using testing::tohex;
using testing::unhex;

// Each row pairs an algorithm with its expected digest. The loop checks both the digest length
// against sha_size and the hex value, so a wrong size table fails even when the hashing is right.
TEST(Sha, AbcKnownAnswers) {
  // FIPS 180 example "abc" for each size.
  struct Case {
    Sha alg;
    const char* digest;
  };
  const Case cases[] = {
      {Sha::Sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Sha::Sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Sha::Sha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c"
       "825a7"},
      {Sha::Sha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "eebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  const auto abc = bytes_of("abc");
  for (const auto& c : cases) {
    // Case has no name field, so the expected digest labels any failure.
    SCOPED_TRACE(c.digest);
    const auto d = sha(c.alg, abc);
    EXPECT_EQ(d.size(), sha_size(c.alg));
    EXPECT_EQ(tohex(d), c.digest);
  }
  // cases[1] is the Sha256 row, so the sha256 convenience call must agree with the generic
  // sha(Sha::Sha256, ...). Reordering the table would break this check.
  EXPECT_EQ(tohex(sha256(abc)), cases[1].digest);
  // The empty input (a null span) must hash too.
  EXPECT_EQ(tohex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Each row holds one key and message and the expected HMAC for three hash sizes. Case 6 uses a
// 131-byte key, which is longer than the 64-byte SHA-256 block and the 128-byte SHA-384/512 block,
// so it takes the path where the key is hashed before use.
TEST(Hmac, Rfc4231Cases) {
  struct Case {
    const char* name;
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    const char* sha256;
    const char* sha384;
    const char* sha512;
  };
  const Case cases[] = {
      {"case 1", std::vector<uint8_t>(20, 0x0b), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2f"
       "a9cb6",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea"
       "3f4e4be9d914eeb61f1702e696c203a126854"},
      {"case 2", bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab"
       "21649",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f"
       "0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"case 3", std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a"
       "34f27",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e6"
       "7c807b946a337bee8942674278859e13292fb"},
      {"case 6 (key longer than the block)", std::vector<uint8_t>(131, 0xaa),
       bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f"
       "44952",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6"
       "a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tohex(hmac(Sha::Sha256, c.key, c.data)), c.sha256);
    EXPECT_EQ(tohex(hmac(Sha::Sha384, c.key, c.data)), c.sha384);
    EXPECT_EQ(tohex(hmac(Sha::Sha512, c.key, c.data)), c.sha512);
  }
}

// One-shot HKDF-SHA256 against RFC 5869. The output length is passed explicitly, and the hex
// comparison checks both the bytes and the size.
TEST(Hkdf, Rfc5869Cases) {
  struct Case {
    const char* name;
    std::vector<uint8_t> ikm, salt, info;
    size_t length;
    const char* okm;
  };
  // Case 2 uses 80-byte inputs: ikm counts 0x00 to 0x4f, salt 0x60 to 0xaf and info 0xb0 to 0xff.
  // The largest value is 0xb0 + 79 = 0xff, so no byte wraps.
  std::vector<uint8_t> ikm2, salt2, info2;
  for (int i = 0; i < 80; ++i) {
    ikm2.push_back(uint8_t(i));
    salt2.push_back(uint8_t(0x60 + i));
    info2.push_back(uint8_t(0xb0 + i));
  }
  // Case 2 asks for 82 bytes, which needs ceil(82 / 32) = 3 SHA-256 blocks. This covers chaining
  // across several expand rounds and truncating the last block.
  const Case cases[] = {
      {"case 1", std::vector<uint8_t>(22, 0x0b), unhex("000102030405060708090a0b0c"),
       unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2 (long inputs, several blocks)", ikm2, salt2, info2, 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e5"
       "90e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3 (empty salt and info)",
       std::vector<uint8_t>(22, 0x0b),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // hkdf takes the salt before the ikm, the reverse of the Case field order.
    const auto okm = hkdf(Sha::Sha256, c.salt, c.ikm, c.info, c.length);
    // ASSERT leaves the whole test on failure, so *okm is never dereferenced when the result holds
    // an error.
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(tohex(*okm), c.okm);
  }
}

// The PRKs that RFC 5869 lists for its SHA-256 cases, and the OKM from Expand over them alone.
TEST(Hkdf, Rfc5869ExtractAndExpandApart) {
  struct Case {
    const char* name;
    std::vector<uint8_t> ikm, salt, info;
    size_t length;
    const char *prk, *okm;
  };
  const Case cases[] = {
      {"case 1", std::vector<uint8_t>(22, 0x0b), unhex("000102030405060708090a0b0c"),
       unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 3 (empty salt and info)",
       std::vector<uint8_t>(22, 0x0b),
       {},
       {},
       42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto prk = hkdf_extract(Sha::Sha256, c.salt, c.ikm);
    EXPECT_EQ(tohex(prk), c.prk);
    // Expand is fed the PRK listed in the table, not the one just computed. A wrong extract
    // therefore does not also fail the expand check.
    const auto okm = hkdf_expand(Sha::Sha256, unhex(c.prk), c.info, c.length);
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(tohex(*okm), c.okm);
  }
  const std::vector<uint8_t> prk(32, 1);
  // 255 * 32 + 1 = 8161 bytes is one byte past 255 SHA-256 blocks and must be refused.
  EXPECT_EQ(hkdf_expand(Sha::Sha256, prk, {}, 255 * 32 + 1).error(), CryptoError::InvalidLength);
  // A 31-byte PRK, one byte shorter than the SHA-256 output, is refused even for a valid length.
  EXPECT_EQ(hkdf_expand(Sha::Sha256, std::vector<uint8_t>(31, 1), {}, 32).error(),
            CryptoError::InvalidLength);
  // Exactly 255 blocks (8160 bytes) is accepted and returned at full size.
  EXPECT_EQ(hkdf_expand(Sha::Sha256, prk, {}, 255 * 32)->size(), 255u * 32);
}

// Boundary lengths for the one-shot hkdf: zero bytes is allowed; for SHA-256 and SHA-512, 255 hash
// outputs is the last accepted length (8160 and 16320 bytes); SHA-1 fails at 255 * 20 + 1 = 5101
// bytes.
TEST(Hkdf, LengthLimit) {
  const std::vector<uint8_t> ikm(32, 1);
  struct Case {
    Sha alg;
    size_t length;
    bool ok;
  };
  const Case cases[] = {
      {Sha::Sha256, 0, true},
      {Sha::Sha256, 255 * 32, true},
      {Sha::Sha256, 255 * 32 + 1, false},
      {Sha::Sha512, 255 * 64, true},
      {Sha::Sha512, 255 * 64 + 1, false},
      {Sha::Sha1, 255 * 20 + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // Salt and info are empty, so only the length decides the outcome.
    const auto r = hkdf(c.alg, {}, ikm, {}, c.length);
    // ASSERT keeps r->size() and r.error() from being reached when the result is in the other
    // state.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->size(), c.length);
    } else {
      EXPECT_EQ(r.error(), CryptoError::InvalidLength);
    }
  }
}

}  // namespace
}  // namespace zq::crypto
