/*
 * Tests the blind RSA signature code end to end: a public key parsed from SPKI, a message
 * PSS-encoded and blinded with a salt and factor r, a blind signature made by the key holder, and
 * finalize, which unblinds it with the kept inverse and checks it as a PSS signature. Known
 * answers come from JSON fixtures with hex fields, so each step is compared with recorded bytes.
 * Other tests feed finalize and blind_with out-of-shape or out-of-range values and give blind
 * random sources that fail or repeat. The last test runs the openssl command and python3 in a
 * scratch directory to make keys, sign blinded messages and verify the results.
 */
#include "crypto/blind_rsa.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "crypto/crypto_test_util.h"
#include "support/openssl_cli.h"

namespace zq::crypto {
namespace {

using testing::unhex;

// Reads the whole fixture into a string and parses it as JSON; a parse failure throws with the
// fixture's name, which fails the calling test.
json::Json blind_rsa_fixture(const std::string& name) {
  std::ifstream in(std::string(ZQ_FIXTURES) + "/blindrsa/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::parse(ss.str());
  if (!v) throw std::runtime_error("fixture " + name + ": " + v.error());
  return *v;
}

// Decodes one named hex string member of a fixture object into bytes.
std::vector<uint8_t> field(const json::Json& o, const char* name) {
  return unhex(o.at(name).get<std::string>());
}

// Copies a secret's bytes into an ordinary vector so EXPECT_EQ can compare them.
std::vector<uint8_t> bytes_of_secret(const SecretBytes& s) {
  return std::vector<uint8_t>(s.span().begin(), s.span().end());
}

// Throws when the SPKI is refused, so a bad fixture key stops the test at once.
RsaPublicKey key_of(const std::vector<uint8_t>& spki) {
  auto k = RsaPublicKey::from_spki(spki);
  if (!k) throw std::runtime_error("fixture key refused");
  return std::move(*k);
}

// One known answer: encoding, blinding with the recorded salt and r, finalising the recorded
// blind signature, and OpenSSL's verify of the result.
void check_known_answer(const RsaPublicKey& key, const json::Json& c) {
  const auto msg = field(c, "msg");
  // encoded_msg is optional; only cases that record it check the PSS encoding step on its own.
  if (c.contains("encoded_msg")) {
    auto em = emsa_pss_encode(msg, field(c, "salt"), key.modulus_bits());
    ASSERT_TRUE(em);
    EXPECT_EQ(*em, field(c, "encoded_msg"));
  }
  // The recorded salt and r make blinding deterministic and so comparable with the fixture.
  auto blinded = blind_with(key, msg, field(c, "salt"), field(c, "r"));
  ASSERT_TRUE(blinded) << to_string(blinded.error());
  EXPECT_EQ(blinded->blinded, field(c, "blinded_msg"));
  EXPECT_EQ(bytes_of_secret(blinded->inv), field(c, "inv"));
  // finalize gets the recorded blind signature and inverse, not the ones just computed, so its
  // check does not depend on the blinding step above.
  auto sig = finalize(key, msg, field(c, "blind_sig"), field(c, "inv"));
  ASSERT_TRUE(sig) << to_string(sig.error());
  EXPECT_EQ(bytes_of_secret(*sig), field(c, "sig"));
  // The finished signature must also pass as an ordinary PSS signature on msg.
  EXPECT_TRUE(pss_verify(key, msg, field(c, "sig")));
}

TEST(BlindRsa, Rfc9474DeterministicVector) {
  const json::Json v = blind_rsa_fixture("rfc9474_a3.json");
  const RsaPublicKey key = key_of(field(v, "spki"));
  // 4096 bits is 512 bytes of modulus, the length blinded messages and signatures take for this
  // key.
  EXPECT_EQ(key.modulus_bits(), 4096u);
  EXPECT_EQ(key.modulus_len(), 512u);
  check_known_answer(key, v);
}

TEST(BlindRsa, MatchesAnIndependentImplementationAtEverySize) {
  const json::Json v = blind_rsa_fixture("blindrsa_lib.json");
  // Three keys of different sizes, each with its own list of cases.
  ASSERT_EQ(v.at("keys").size(), 3u);
  for (const auto& k : v.at("keys")) {
    SCOPED_TRACE(k.at("bits").get<int>());
    const RsaPublicKey key = key_of(field(k, "spki"));
    EXPECT_EQ(key.modulus_bits(), k.at("bits").get<size_t>());
    for (const auto& c : k.at("cases")) check_known_answer(key, c);
  }
}

struct Mutation {
  const char* name;
  // apply receives the valid blind signature by value plus the modulus and returns the altered
  // signature; the captureless lambdas below convert to this function pointer.
  std::vector<uint8_t> (*apply)(std::vector<uint8_t> sig, const std::vector<uint8_t>& n);
  // The error finalize must report for that change.
  BlindRsaError want;
};

std::vector<uint8_t> modulus_of(const json::Json& v) {
  // The modulus sits at the end of the SPKI's INTEGER before the 3-byte exponent 0x010001.
  const auto spki = field(v, "spki");
  // Fixed at 512 bytes, the modulus length of the 4096-bit fixture key only.
  const size_t len = 512;
  // The last 5 bytes are the exponent INTEGER's tag, length and three value bytes, so the modulus
  // is the 512 bytes just before them.
  return std::vector<uint8_t>(spki.end() - 5 - len, spki.end() - 5);
}

TEST(BlindRsa, FinalizeRefusesBlindSignaturesOutOfShape) {
  const json::Json v = blind_rsa_fixture("rfc9474_a3.json");
  const RsaPublicKey key = key_of(field(v, "spki"));
  const auto n = modulus_of(v);
  ASSERT_EQ(n.size(), 512u);
  // Checking the leading byte confirms the slice landed on the modulus; a wrong offset fails here
  // instead of in the cases.
  ASSERT_EQ(n[0], 0xae);
  // A wrong length or a value at or above n gives BadInput; a value of the right shape that does
  // not unblind to a valid signature gives InvalidSignature.
  const std::vector<Mutation> cases = {
      {"one byte short",
       [](auto s, const auto&) {
         s.pop_back();
         return s;
       },
       BlindRsaError::BadInput},
      {"one byte long",
       [](auto s, const auto&) {
         // A leading zero keeps the number's value but makes it 513 bytes, which is still refused,
         // so the length must match exactly.
         s.insert(s.begin(), 0);
         return s;
       },
       BlindRsaError::BadInput},
      {"empty", [](auto, const auto&) { return std::vector<uint8_t>{}; }, BlindRsaError::BadInput},
      {"equal to n", [](auto, const auto& n) { return n; }, BlindRsaError::BadInput},
      {"above n", [](auto, const auto&) { return std::vector<uint8_t>(512, 0xff); },
       BlindRsaError::BadInput},
      {"one bit flipped",
       [](auto s, const auto&) {
         s[100] ^= 0x04;
         return s;
       },
       BlindRsaError::InvalidSignature},
      {"last bit flipped",
       [](auto s, const auto&) {
         // Byte 511 is the last, so this flips the lowest bit of the number.
         s[511] ^= 0x01;
         return s;
       },
       BlindRsaError::InvalidSignature},
      {"zero", [](auto, const auto&) { return std::vector<uint8_t>(512, 0); },
       BlindRsaError::InvalidSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = finalize(key, field(v, "msg"), c.apply(field(v, "blind_sig"), n), field(v, "inv"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
  // The right blind signature against another message, and with a wrong inverse.
  auto other = field(v, "msg");
  // A valid blind signature, but for a message with one bit of its first byte changed.
  other[0] ^= 1;
  auto got = finalize(key, other, field(v, "blind_sig"), field(v, "inv"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), BlindRsaError::InvalidSignature);
  // An inverse of 511 bytes, one short of the modulus length, is refused; only the failure is
  // checked.
  EXPECT_FALSE(finalize(key, field(v, "msg"), field(v, "blind_sig"), std::vector<uint8_t>(511, 1)));
}

TEST(BlindRsa, FinalizeRefusesASignatureMadeUnderAnotherKey) {
  const json::Json lib = blind_rsa_fixture("blindrsa_lib.json");
  const json::Json rfc = blind_rsa_fixture("rfc9474_a3.json");
  const RsaPublicKey rfc_key = key_of(field(rfc, "spki"));
  const auto& k4096 = lib.at("keys").at(2);
  // The third fixture key is also 4096 bits, so its blind signature has the right length for the
  // other key.
  ASSERT_EQ(k4096.at("bits"), 4096);
  const auto& c = k4096.at("cases").at(0);
  auto got = finalize(rfc_key, field(c, "msg"), field(c, "blind_sig"), field(c, "inv"));
  ASSERT_FALSE(got);
  // Either error is accepted: a value under the other modulus may be at or above this key's n,
  // giving BadInput, or below it and then fail verification.
  EXPECT_TRUE(got.error() == BlindRsaError::InvalidSignature ||
              got.error() == BlindRsaError::BadInput);
}

TEST(BlindRsa, RandomSourceRefusalsAndFixedSources) {
  const json::Json v = blind_rsa_fixture("blindrsa_lib.json");
  const RsaPublicKey key = key_of(field(v.at("keys").at(0), "spki"));
  const std::vector<uint8_t> msg(98, 7);

  // A source that returns false makes blind report RandomFailed instead of using unfilled bytes.
  auto refused = blind(key, msg, [](std::span<uint8_t>) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), BlindRsaError::RandomFailed);

  int calls = 0;
  auto salt_only = blind(key, msg, [&](std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), 1);
    return ++calls == 1;  // the salt, then no r
  });
  ASSERT_FALSE(salt_only);
  EXPECT_EQ(salt_only.error(), BlindRsaError::RandomFailed);

  // A source that only ever gives zero never yields a usable r.
  auto zeros = blind(key, msg, [](std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), 0);
    return true;
  });
  ASSERT_FALSE(zeros);
  EXPECT_EQ(zeros.error(), BlindRsaError::RandomFailed);

  // Each draw continues the byte count, wrapping after 255; resetting counter before each call
  // gives both calls the same salt and r.
  uint8_t counter = 0;
  auto fixed = [&counter](std::span<uint8_t> out) {
    for (auto& b : out) b = ++counter;
    return true;
  };
  counter = 0;
  auto a = blind(key, msg, fixed);
  counter = 0;
  auto b = blind(key, msg, fixed);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // Identical random bytes give an identical blinded message and inverse.
  EXPECT_EQ(a->blinded, b->blinded);
  EXPECT_EQ(bytes_of_secret(a->inv), bytes_of_secret(b->inv));
  // The blinded message is padded out to the modulus length of this first fixture key.
  EXPECT_EQ(a->blinded.size(), key.modulus_len());
}

TEST(BlindRsa, BlindWithRefusesAnROutsideTheGroup) {
  const json::Json v = blind_rsa_fixture("rfc9474_a3.json");
  const RsaPublicKey key = key_of(field(v, "spki"));
  const auto salt = field(v, "salt");
  const auto msg = field(v, "msg");
  // Zero, n itself, a 513-byte value and 512 bytes of 0xff are each out of range or the wrong
  // length; all 0xff exceeds n because n begins with 0xae.
  for (const auto& r : {std::vector<uint8_t>(512, 0), modulus_of(v), std::vector<uint8_t>(513, 1),
                        std::vector<uint8_t>(512, 0xff)}) {
    auto got = blind_with(key, msg, salt, r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), BlindRsaError::BadInput);
  }
  // A 47-byte salt is refused, while 48-byte salts pass elsewhere; only the failure is checked.
  EXPECT_FALSE(blind_with(key, msg, std::vector<uint8_t>(47, 0), field(v, "r")));
}

// Keys and signatures made by the openssl command: both SPKI forms, other key types refused,
// and a whole round trip where openssl signs the blinded message and checks the result.
TEST(BlindRsa, OpensslKeysSignaturesAndForms) {
  // A scratch directory where dir.run executes shell commands and reports success, and read and
  // write move files in and out.
  zq::testing::ScratchDir dir;
  ASSERT_TRUE(dir.run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem"));
  ASSERT_TRUE(dir.run("openssl pkey -in rsa.pem -pubout -outform DER -out rsa.der"));
  ASSERT_TRUE(dir.run("openssl pkey -in rsa.pem -pubout -out rsa.pub"));
  // A PSS-form key restricted to SHA-384, MGF1 with SHA-384 and a 48-byte salt.
  ASSERT_TRUE(
      dir.run("openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 "
              "-pkeyopt rsa_pss_keygen_md:sha384 -pkeyopt rsa_pss_keygen_mgf1_md:sha384 "
              "-pkeyopt rsa_pss_keygen_saltlen:48 -out pss.pem"));
  ASSERT_TRUE(dir.run("openssl pkey -in pss.pem -pubout -outform DER -out pss.der"));
  // A PSS-form key with no restrictions.
  ASSERT_TRUE(
      dir.run("openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out "
              "pss0.pem && openssl pkey -in pss0.pem -pubout -outform DER -out pss0.der"));
  ASSERT_TRUE(
      dir.run("openssl genpkey -algorithm ed25519 -out ed.pem && "
              "openssl pkey -in ed.pem -pubout -outform DER -out ed.der"));
  ASSERT_TRUE(
      dir.run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem "
              "&& openssl pkey -in ec.pem -pubout -outform DER -out ec.der"));
  // A 768-bit key, a size from_spki refuses below.
  ASSERT_TRUE(
      dir.run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:768 -out small.pem "
              "&& openssl pkey -in small.pem -pubout -outform DER -out small.der"));

  EXPECT_TRUE(RsaPublicKey::from_spki(dir.read("pss.der")));
  EXPECT_TRUE(RsaPublicKey::from_spki(dir.read("pss0.der")));
  auto rsa_der = dir.read("rsa.der");
  // The DER with one extra byte after it, and below with its last byte cut.
  auto with_trailing = rsa_der;
  with_trailing.push_back(0);
  auto truncated = rsa_der;
  truncated.pop_back();
  for (const auto& bad :
       {dir.read("ed.der"), dir.read("ec.der"), dir.read("small.der"), with_trailing, truncated,
        std::vector<uint8_t>{}, std::vector<uint8_t>(300, 0x30)}) {
    auto k = RsaPublicKey::from_spki(bad);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), BlindRsaError::BadKey);
  }

  // A blinding factor that shares a prime with n has no inverse and is refused.
  ASSERT_TRUE(
      dir.run("/usr/bin/python3 -c 'from cryptography.hazmat.primitives import serialization as s\n"
              "k = s.load_pem_private_key(open(\"rsa.pem\", \"rb\").read(), None)\n"
              "p = k.private_numbers().p\n"
              "open(\"p.bin\", \"wb\").write(p.to_bytes(256, \"big\"))'"));
  {
    const RsaPublicKey key = key_of(rsa_der);
    // With r = p, gcd(r, n) = p, so r has no inverse mod n; the 48 bytes of 7 are a salt of valid
    // size.
    auto shared = blind_with(key, std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>(48, 7),
                             dir.read("p.bin"));
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error(), BlindRsaError::BadInput);
  }

  for (const char* name : {"rsa", "pss"}) {
    SCOPED_TRACE(name);
    const std::string n = name;
    const RsaPublicKey key = key_of(dir.read(n + ".der"));
    const std::vector<uint8_t> msg = {'q', 'u', 'o', 'r', ' ', 't', 'e', 's', 't'};
    // Fills draws with std::rand bytes; the round trip needs a working source, not fixed values.
    auto blinded = blind(key, msg, [](std::span<uint8_t> out) {
      for (auto& b : out) b = static_cast<uint8_t>(std::rand());
      return true;
    });
    ASSERT_TRUE(blinded);
    // The blinded message goes to the signer as a file.
    dir.write("blinded.bin", blinded->blinded);
    // The blind signature is the raw private-key operation m^d mod n: openssl 3.0 runs it as
    // an unpadded "decrypt" (its unpadded "sign" takes only digest-sized input), and only with
    // rsaEncryption keys; the PSS-form key goes to a small python3-cryptography signer.
    if (n == "rsa") {
      ASSERT_TRUE(
          dir.run("openssl pkeyutl -decrypt -inkey rsa.pem -pkeyopt rsa_padding_mode:none "
                  "-in blinded.bin -out bsig.bin"));
    } else {
      ASSERT_TRUE(dir.run(
          "/usr/bin/python3 -c 'from cryptography.hazmat.primitives import serialization as s\n"
          "k = s.load_pem_private_key(open(\"pss.pem\", \"rb\").read(), None)\n"
          "p = k.private_numbers(); n = p.public_numbers.n; ln = (n.bit_length() + 7) // 8\n"
          "m = int.from_bytes(open(\"blinded.bin\", \"rb\").read(), \"big\")\n"
          "open(\"bsig.bin\", \"wb\").write(pow(m, p.d, n).to_bytes(ln, \"big\"))'"));
    }
    // finalize unblinds with the inverse blind kept and checks the result against key.
    auto sig = finalize(key, msg, dir.read("bsig.bin"), blinded->inv.span());
    ASSERT_TRUE(sig) << to_string(sig.error());
    dir.write("sig.bin", bytes_of_secret(*sig));
    dir.write("msg.bin", msg);
    ASSERT_TRUE(dir.run("openssl pkey -in " + n + ".pem -pubout -out pub.pem"));
    // openssl checks the result with SHA-384, PSS, a 48-byte salt and MGF1 SHA-384, the parameters
    // the finished signature must use.
    EXPECT_TRUE(
        dir.run("openssl dgst -sha384 -binary msg.bin > hash.bin && "
                "openssl pkeyutl -verify -pubin -inkey pub.pem -in hash.bin -sigfile sig.bin "
                "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:48 -pkeyopt digest:sha384 "
                "-pkeyopt rsa_mgf1_md:sha384"));
  }
}

}  // namespace
}  // namespace zq::crypto
