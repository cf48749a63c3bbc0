/*
 * Tests the SHA-3 and SHAKE code at several levels. It checks the raw Keccak-f[1600] permutation,
 * known answers, and agreement with OpenSSL over many input and output lengths. The incremental
 * sponge types must give the one-shot result however the input or the output is split. ours and
 * openssl each give a one-shot result for an Alg, and the two are compared as hex. chunks turns a
 * size pattern into pieces for the streaming tests. Other tests check that reset restarts a sponge
 * and that absorbing after squeezing aborts.
 */
#include "crypto/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "crypto_test_util.h"

namespace zq::crypto {
namespace {

using testing::bytes_of;

enum class Alg { Sha3_256, Sha3_512, Shake128, Shake256 };

// These strings are also the algorithm names passed to EVP_MD_fetch, and they label failures.
const char* alg_name(Alg a) {
  switch (a) {
    case Alg::Sha3_256:
      return "SHA3-256";
    case Alg::Sha3_512:
      return "SHA3-512";
    case Alg::Shake128:
      return "SHAKE128";
    case Alg::Shake256:
      return "SHAKE256";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

bool is_xof(Alg a) { return a == Alg::Shake128 || a == Alg::Shake256; }

// Ours, one shot.
std::vector<uint8_t> ours(Alg a, std::span<const uint8_t> in, size_t out_len) {
  // out_len matters only for SHAKE; the fixed digests return their own size, so callers pass 0 or
  // 1 for them.
  switch (a) {
    case Alg::Sha3_256: {
      auto d = sha3_256(in);
      return {d.begin(), d.end()};
    }
    case Alg::Sha3_512: {
      auto d = sha3_512(in);
      return {d.begin(), d.end()};
    }
    case Alg::Shake128: {
      std::vector<uint8_t> out(out_len);
      shake128(in, out);
      return out;
    }
    case Alg::Shake256: {
      std::vector<uint8_t> out(out_len);
      shake256(in, out);
      return out;
    }
  }
  return {};
}

// OpenSSL's, one shot (its XOF is finalised once, which is all it can do).
std::vector<uint8_t> openssl(Alg a, std::span<const uint8_t> in, size_t out_len) {
  // Both OpenSSL objects are freed through unique_ptr on every return path. On failure a test
  // failure is recorded and an empty result is returned, so the comparison fails instead of the
  // test crashing.
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, alg_name(a), nullptr),
                                                     &EVP_MD_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || !ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), in.data(), in.size()) != 1) {
    ADD_FAILURE() << "OpenSSL refused " << alg_name(a);
    return {};
  }
  if (is_xof(a)) {
    std::vector<uint8_t> out(out_len);
    if (EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) != 1) ADD_FAILURE();
    return out;
  }
  // The buffer is sized from the fetched digest, then cut to the byte count that
  // EVP_DigestFinal_ex reports.
  std::vector<uint8_t> out(static_cast<size_t>(EVP_MD_get_size(md.get())));
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1) ADD_FAILURE();
  out.resize(n);
  return out;
}

// Tests the permutation alone, so a fault in it shows up separately from faults in padding or rate
// handling.
TEST(Keccak, PermutationOfZeroState) {
  // The first lanes of Keccak-f[1600] applied once, then twice, to the all-zero state.
  std::array<uint64_t, 25> s{};
  keccak_f1600(s);
  EXPECT_EQ(s[0], 0xF1258F7940E1DDE7ULL);
  EXPECT_EQ(s[1], 0x84D5CCF933C0478AULL);
  EXPECT_EQ(s[24], 0xEAF1FF7B5CECA249ULL);
  keccak_f1600(s);
  EXPECT_EQ(s[0], 0x2D5C954DF96ECB3CULL);
  EXPECT_EQ(s[1], 0x6A332CD07057B56DULL);
}

struct KnownAnswer {
  Alg alg;
  std::string input;
  size_t repeat;  // the input is repeated this many times
  size_t out_len;
  const char* hex;
};

// Each input is built by repetition: "a" repeated 1000000 times gives a one-million-byte message.
// out_len matters only for the SHAKE cases.
TEST(Keccak, KnownAnswers) {
  const std::string abc448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::vector<KnownAnswer> cases = {
      {Alg::Sha3_256, "", 1, 32,
       "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {Alg::Sha3_256, "abc", 1, 32,
       "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {Alg::Sha3_256, abc448, 1, 32,
       "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"},
      {Alg::Sha3_256, "a", 1000000, 32,
       "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
      {Alg::Sha3_512, "abc", 1, 64,
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
       "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
      {Alg::Sha3_512, "", 1, 64,
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
       "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
      {Alg::Shake128, "", 1, 32,
       "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
      {Alg::Shake256, "", 1, 64,
       "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
       "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"},
  };
  for (const auto& c : cases) {
    std::string input;
    for (size_t i = 0; i < c.repeat; ++i) input += c.input;
    EXPECT_EQ(hex_encode(ours(c.alg, bytes_of(input), c.out_len)), c.hex)
        << alg_name(c.alg) << " of " << c.repeat << " x \"" << c.input << "\"";
  }
}

// Lengths around every rate (72, 136, 168) and a few blocks long.
const std::vector<size_t> kLengths = {0,   1,   7,   8,   71,  72,  73,  135,  136,
                                      137, 167, 168, 169, 335, 336, 337, 1000, 4099};

// Fixed-size digests run only with out_len 1, since they ignore the length. For SHAKE, 168 and 169
// bytes straddle the SHAKE128 rate, so squeezing past one block is compared.
TEST(Keccak, MatchesOpenSslOnRandomInputs) {
  for (Alg a : {Alg::Sha3_256, Alg::Sha3_512, Alg::Shake128, Alg::Shake256}) {
    for (size_t len : kLengths) {
      std::vector<uint8_t> in(len);
      fill_random(in);
      for (size_t out_len : {size_t{1}, size_t{32}, size_t{168}, size_t{169}, size_t{700}}) {
        if (!is_xof(a) && out_len != 1) continue;  // fixed-size digests: once per input
        EXPECT_EQ(hex_encode(ours(a, in, out_len)), hex_encode(openssl(a, in, out_len)))
            << alg_name(a) << " input " << len << " output " << out_len;
      }
    }
  }
}

// Splits `total` into chunks of the given sizes (cycled), the last one cut to fit.
std::vector<size_t> chunks(size_t total, const std::vector<size_t>& pattern) {
  std::vector<size_t> out;
  size_t i = 0;
  while (total > 0) {
    // Pattern sizes repeat in a cycle: a total of 5 with {3} gives 3 then 2. A zero entry adds an
    // empty piece without progress, which tests empty absorbs and squeezes. The pattern must be
    // nonempty and contain a nonzero size, or the loop cannot finish.
    size_t n = std::min(total, pattern[i++ % pattern.size()]);
    out.push_back(n);
    total -= n;
  }
  return out;
}

// The patterns cover single bytes, sizes just under, at and over the 168-byte SHAKE128 rate, a
// 136-byte piece, and zero-length pieces.
const std::vector<std::vector<size_t>> kPatterns = {
    {1}, {3}, {167, 1}, {168}, {169}, {0, 5, 200}, {136, 0, 1}, {500},
};

// All four sponges receive the same pieces. The one-shot results from ours are the reference, with
// 0 passed as out_len for the fixed digests because they ignore it.
TEST(Keccak, AbsorbInChunksEqualsOneShot) {
  std::vector<uint8_t> in(1000);
  fill_random(in);
  for (const auto& pattern : kPatterns) {
    Shake128 x128;
    Shake256 x256;
    Sha3_256 h256;
    Sha3_512 h512;
    size_t at = 0;
    for (size_t n : chunks(in.size(), pattern)) {
      std::span<const uint8_t> part(in.data() + at, n);
      x128.absorb(part);
      x256.absorb(part);
      h256.absorb(part);
      h512.absorb(part);
      at += n;
    }
    std::vector<uint8_t> o128(300), o256(300);
    x128.squeeze(o128);
    x256.squeeze(o256);
    const auto d256 = h256.finish();
    const auto d512 = h512.finish();
    const std::string where = "pattern starting " + std::to_string(pattern[0]);
    EXPECT_EQ(hex_encode(o128), hex_encode(ours(Alg::Shake128, in, 300))) << where;
    EXPECT_EQ(hex_encode(o256), hex_encode(ours(Alg::Shake256, in, 300))) << where;
    EXPECT_EQ(hex_encode(d256), hex_encode(ours(Alg::Sha3_256, in, 0))) << where;
    EXPECT_EQ(hex_encode(d512), hex_encode(ours(Alg::Sha3_512, in, 0))) << where;
  }
}

// Absorbs the 77-byte input whole and draws 1500 bytes in pieces, so block boundaries are crossed
// at many offsets inside the squeeze. OpenSSL's single squeeze is the reference.
TEST(Keccak, SqueezeInChunksEqualsOneShot) {
  std::vector<uint8_t> in(77);
  fill_random(in);
  const size_t total = 1500;
  for (Alg a : {Alg::Shake128, Alg::Shake256}) {
    const auto whole = openssl(a, in, total);
    for (const auto& pattern : kPatterns) {
      Shake128 x128;
      Shake256 x256;
      // Both sponges are built each round, but only the one matching a is used, through the shared
      // KeccakSponge base.
      KeccakSponge& x = a == Alg::Shake128 ? static_cast<KeccakSponge&>(x128) : x256;
      x.absorb(in);
      std::vector<uint8_t> got;
      for (size_t n : chunks(total, pattern)) {
        std::vector<uint8_t> part(n);
        x.squeeze(part);
        got.insert(got.end(), part.begin(), part.end());
      }
      EXPECT_EQ(hex_encode(got), hex_encode(whole))
          << alg_name(a) << " pattern starting " << pattern[0];
    }
  }
}

// After a squeeze, reset must clear both the state and the squeezing phase. The following absorb
// of "abc" must then give the same output as a fresh SHAKE256.
TEST(Keccak, ResetStartsAgain) {
  Shake256 x;
  x.absorb(bytes_of("something else"));
  std::array<uint8_t, 16> junk;
  x.squeeze(junk);
  x.reset();
  x.absorb(bytes_of("abc"));
  std::vector<uint8_t> out(64);
  x.squeeze(out);
  EXPECT_EQ(hex_encode(out), hex_encode(openssl(Alg::Shake256, bytes_of("abc"), 64)));
}

// Squeezing ends the absorbing phase, so a later absorb must kill the process; the empty pattern
// lets EXPECT_DEATH accept any message.
TEST(KeccakDeathTest, AbsorbAfterSqueezeAborts) {
  Shake128 x;
  std::array<uint8_t, 8> out;
  x.squeeze(out);
  EXPECT_DEATH(x.absorb(out), "");
}

}  // namespace
}  // namespace zq::crypto
