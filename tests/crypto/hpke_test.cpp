/*
 * Tests the sender side of HPKE with X25519 and two AEAD suites. load_vectors parses a text
 * fixture into vectors, each with its list of encryptions. The base-vector test goes through
 * HpkeTestAccess to fix the ephemeral key and the sequence, so encapsulation, the key schedule and
 * each seal can be compared byte for byte. The other tests check several behaviours: seal advances
 * the sequence and refuses once it reaches its maximum, each setup draws a new ephemeral key, bad
 * recipient keys and receiver calls fail with the listed error texts, and the suite table and
 * debug strings have the expected form.
 */
#include "crypto/hpke.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "crypto/hpke_internal.h"
#include "crypto_test_util.h"

namespace zq::crypto {
namespace {

using testing::bytes_of;
using testing::tohex;
using testing::unhex;
using testing::unhex_array;

// One recorded encryption: its sequence number and its named hex fields, such as aad, pt and ct.
struct Encryption {
  uint64_t seq = 0;
  std::map<std::string, std::string> values;
};
// One suite block: values holds the fields that come before its first "sequence number" line, and
// encryptions holds everything after it.
struct HpkeVector {
  std::string name;
  std::map<std::string, std::string> values;
  std::vector<Encryption> encryptions;
};

// Reads the RFC's "name: value" blocks: "suite" opens a vector, "sequence number" an encryption.
std::vector<HpkeVector> load_vectors() {
  // If the file cannot be opened, EXPECT records the failure, the read loop sees no lines, and an
  // empty list comes back; callers then fail on the size check or loop zero times.
  std::ifstream in(std::string(ZQ_FIXTURES) + "/hpke/rfc9180_base_x25519_sha256.txt");
  EXPECT_TRUE(in.good());
  std::vector<HpkeVector> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Lines without ": " are skipped; the key is the text before the first ": " and the value is
    // everything after it.
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string k = line.substr(0, colon), v = line.substr(colon + 2);
    if (k == "suite") {
      out.push_back({v, {}, {}});
    } else if (k == "sequence number") {
      out.back().encryptions.push_back({std::stoull(v), {}});
    } else if (!out.back().encryptions.empty()) {
      out.back().encryptions.back().values[k] = v;
    } else {
      out.back().values[k] = v;
    }
  }
  return out;
}

const RingHpke& suite_for(const std::string& aead_id) {
  // Any aead_id other than "1" selects the ChaCha20-Poly1305 suite; the next test then compares
  // the chosen suite's aead with the number, which catches an unexpected id.
  return aead_id == "1" ? RingHpke::aes128gcm() : RingHpke::chacha20poly1305();
}

TEST(Hpke, Rfc9180BaseVectorsForBothSuites) {
  const auto vectors = load_vectors();
  ASSERT_EQ(vectors.size(), 2u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    const RingHpke& suite = suite_for(v.values.at("aead_id"));
    EXPECT_EQ(suite.suite().aead, std::stoi(v.values.at("aead_id")));
    const Key sk_e = unhex_array<32>(v.values.at("skEm"));
    const auto pk_r = unhex(v.values.at("pkRm"));

    // With the ephemeral secret fixed, encapsulation is deterministic and returns the enc bytes
    // and the shared secret to compare.
    const auto encap = HpkeTestAccess::encap(suite, pk_r, sk_e);
    ASSERT_TRUE(encap.has_value());
    EXPECT_EQ(tohex(encap->first), v.values.at("enc"));
    EXPECT_EQ(tohex(encap->second.span()), v.values.at("shared_secret"));

    auto setup =
        HpkeTestAccess::setup_sealer_with_ephemeral(suite, unhex(v.values.at("info")), pk_r, sk_e);
    ASSERT_TRUE(setup.has_value());
    EXPECT_EQ(tohex(setup->first), v.values.at("enc"));
    HpkeSealer& sealer = setup->second;
    EXPECT_EQ(tohex(HpkeTestAccess::key(sealer)), v.values.at("key"));
    EXPECT_EQ(tohex(HpkeTestAccess::base_nonce(sealer)), v.values.at("base_nonce"));

    for (const auto& e : v.encryptions) {
      SCOPED_TRACE(e.seq);
      // Setting the sequence lets each recorded encryption be checked whatever its number; after
      // each seal the sequence must be exactly one higher.
      HpkeTestAccess::set_sequence(sealer, e.seq);
      const auto ct = sealer.seal(unhex(e.values.at("aad")), unhex(e.values.at("pt")));
      ASSERT_TRUE(ct.has_value());
      EXPECT_EQ(tohex(*ct), e.values.at("ct"));
      EXPECT_EQ(sealer.sequence(), e.seq + 1);
    }
  }
}

// Seals twice with no setter in between, showing that seal itself moves from sequence 0 to 1; this
// needs the fixture's first two encryptions to be numbered 0 and 1.
TEST(Hpke, SecondSealUsesSequenceOne) {
  for (const auto& v : load_vectors()) {
    SCOPED_TRACE(v.name);
    const RingHpke& suite = suite_for(v.values.at("aead_id"));
    auto setup = HpkeTestAccess::setup_sealer_with_ephemeral(suite, unhex(v.values.at("info")),
                                                             unhex(v.values.at("pkRm")),
                                                             unhex_array<32>(v.values.at("skEm")));
    ASSERT_TRUE(setup.has_value());
    // Seal 0 then 1 in a row, with no test setter in between.
    for (size_t i = 0; i < 2; ++i) {
      const auto& e = v.encryptions[i];
      ASSERT_EQ(e.seq, i);
      const auto ct = setup->second.seal(unhex(e.values.at("aad")), unhex(e.values.at("pt")));
      ASSERT_TRUE(ct.has_value());
      EXPECT_EQ(tohex(*ct), e.values.at("ct"));
    }
  }
}

// Starting at UINT64_MAX - 1 allows exactly one seal. At UINT64_MAX, seal returns "seq overflow"
// and leaves the sequence where it was.
TEST(Hpke, LastSequenceNumberIsRefusedAndNothingIsWritten) {
  for (const RingHpke* suite : RingHpke::suites()) {
    SCOPED_TRACE(suite->debug_string());
    auto setup = suite->setup_sealer(bytes_of("info"), x25519_public_key(Key{9}));
    ASSERT_TRUE(setup.has_value());
    HpkeSealer& sealer = setup->second;
    HpkeTestAccess::set_sequence(sealer, UINT64_MAX - 1);
    EXPECT_TRUE(sealer.seal({}, bytes_of("last")).has_value());
    EXPECT_EQ(sealer.sequence(), UINT64_MAX);
    const auto r = sealer.seal({}, bytes_of("one too many"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(to_string(r.error()), "seq overflow");
    EXPECT_EQ(sealer.sequence(), UINT64_MAX);
  }
}

// Two one-shot seals of the same inputs must differ in both enc and ciphertext, so each seal draws
// its own ephemeral key. A one-byte plaintext yields 1 + kAeadTag bytes of ciphertext.
TEST(Hpke, FreshEphemeralKeyEverySetup) {
  const auto pk_r = x25519_public_key(Key{7});
  const auto a = RingHpke::aes128gcm().seal(bytes_of("i"), bytes_of("a"), bytes_of("p"), pk_r);
  const auto b = RingHpke::aes128gcm().seal(bytes_of("i"), bytes_of("a"), bytes_of("p"), pk_r);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->first, b->first);
  EXPECT_NE(a->second, b->second);
  EXPECT_EQ(a->second.size(), 1 + kAeadTag);
}

// Each bad key must fail with "dh" through both setup_sealer and the one-shot seal. The 31-byte
// key shows that a wrong length gets the same error.
TEST(Hpke, RecipientKeysThatCannotAgree) {
  struct Case {
    const char* name;
    std::vector<uint8_t> key;
  };
  // Low-order points give the all-zero X25519 result that RFC 9180 requires refusing.
  const Case cases[] = {
      {"all zero", std::vector<uint8_t>(32, 0)},
      {"the point of order 1",
       unhex("0100000000000000000000000000000000000000000000000000000000000000")},
      {"a point of order 8",
       unhex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")},
      {"31 bytes", std::vector<uint8_t>(31, 9)},
  };
  for (const RingHpke* suite : RingHpke::suites()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto r = suite->setup_sealer(bytes_of("info"), c.key);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(to_string(r.error()), "dh");
      const auto s = suite->seal({}, {}, bytes_of("x"), c.key);
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(to_string(s.error()), "dh");
    }
  }
}

// Only the sender is implemented: open, setup_opener and generate_key_pair each return
// ReceiverNotSupported.
TEST(Hpke, ReceiverCallsAreRefused) {
  for (const RingHpke* suite : RingHpke::suites()) {
    const std::vector<uint8_t> k(32, 5);
    EXPECT_EQ(to_string(suite->open(k, {}, {}, std::vector<uint8_t>(32), k).error()),
              "hpke receiver not supported");
    EXPECT_EQ(to_string(suite->setup_opener(k, {}, k).error()), "hpke receiver not supported");
    EXPECT_EQ(to_string(suite->generate_key_pair().error()), "hpke receiver not supported");
  }
}

// suites() lists AES-128-GCM first, then ChaCha20-Poly1305. HpkeSuite holds kem, kdf and aead in
// that order, and aead_id is the aead id as two bytes, high byte first. A sealer's debug form is
// the bare word "Sealer".
TEST(Hpke, SuiteTableAndDebugForms) {
  const auto suites = RingHpke::suites();
  ASSERT_EQ(suites.size(), 2u);
  EXPECT_EQ(suites[0]->suite(), (HpkeSuite{0x0020, 0x0001, 0x0001}));
  EXPECT_EQ(suites[1]->suite(), (HpkeSuite{0x0020, 0x0001, 0x0003}));
  EXPECT_EQ((suites[1]->aead_id()), (std::array<uint8_t, 2>{0, 3}));
  EXPECT_FALSE(RingHpke::fips());
  EXPECT_EQ(suites[0]->debug_string(),
            "RingHpke { aead: AES_128_GCM, id: HpkeSuite { kem: 0x0020, kdf: 0x0001, aead: "
            "0x0001 }, aead_id: [0, 1] }");
  auto setup = suites[1]->setup_sealer({}, x25519_public_key(Key{3}));
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(setup->second.debug_string(), "Sealer");
}

TEST(Hpke, ErrorTexts) {
  const std::pair<HpkeError, const char*> cases[] = {
      {HpkeError::Keygen, "keygen"},
      {HpkeError::Pubkey, "pubkey"},
      {HpkeError::Dh, "dh"},
      {HpkeError::HkdfLength, "hkdf length"},
      {HpkeError::HmacLength, "hmac length"},
      {HpkeError::NonceLength, "nonce length"},
      {HpkeError::AeadKey, "aead key"},
      {HpkeError::SeqOverflow, "seq overflow"},
      {HpkeError::Seal, "seal"},
      {HpkeError::ReceiverNotSupported, "hpke receiver not supported"},
  };
  // Every HpkeError value is paired with its fixed text.
  for (const auto& [e, text] : cases) EXPECT_EQ(to_string(e), text);
}

}  // namespace
}  // namespace zq::crypto
