// Signed documents: the signature document, the check under the trusted keys, and acceptance
// (main list, floor, rollback), with keys made at test time; and one document signed by the
// openssl command line under a key it made.
#include "service/signed_doc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "crypto/crypto.h"
#include "support/catalog_signing_key.h"

namespace zq::service {
namespace {

using TestKey = test::CatalogSigningKey;

// Three keys are made for each test; keys_ trusts first_ and second_, in that order, and
// untrusted_ is left out to play any signer outside the list.
class SignedDoc : public ::testing::Test {
 protected:
  TestKey first_, second_, untrusted_;
  // The views point into first_.spki and second_.spki, which are declared, and so built, before
  // keys_; declaring keys_ first would make them views of strings not yet constructed.
  std::vector<std::string_view> keys_{first_.spki, second_.spki};
};

// Builds a catalog text with the given generated_at, a fixed expires_at and one location; extra is
// spliced in before the closing brace, so it must start with a comma.
std::string catalog(int64_t generated_at, const std::string& extra = "") {
  return R"({"generated_at":)" + std::to_string(generated_at) +
         R"(,"expires_at":1900000000,"locations":[{"id":"L","min_tier":"free","status":"live"}])" +
         extra + "}";
}

// The signature document may be an object holding exactly one sig field or an array holding
// exactly one string, with whitespace around it and other fields, even repeated ones, beside it.
// The value must be padded standard base64 of 64 bytes; a second sig, trailing text, a wrong key
// case, null, a nested array, a bare string, base64url or a wrong length are refused.
TEST_F(SignedDoc, SignatureDocumentForms) {
  const std::string doc = catalog(1'800'000'000);
  const auto raw = crypto::ed25519_sign(
      second_.seed, crypto::Bytes(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
  const std::string b64 = base64_encode(raw);
  struct Case {
    std::string sig_doc;
    bool valid;
  };
  // 64 signature bytes make 88 base64 characters ending in two pad characters, so keeping 86 of
  // them drops the padding.
  const Case cases[] = {
      {R"({"sig":")" + b64 + R"("})", true},
      {" \n\t{ \"sig\" : \"" + b64 + "\" } \n", true},
      {R"([")" + b64 + R"("])", true},
      {R"({"kid":1,"sig":")" + b64 + R"(","kid":2,"x":null})", true},
      {R"({"sig":")" + b64 + R"(","sig":")" + b64 + R"("})", false},
      {R"({"sig":")" + b64 + R"("} x)", false},
      {R"({"sig":")" + b64 + R"("}{})", false},
      {R"([")" + b64 + R"(",")" + b64 + R"("])", false},
      {R"([])", false},
      {R"({"Sig":")" + b64 + R"("})", false},
      {R"({"sig":null})", false},
      {R"({"sig":[")" + b64 + R"("]})", false},
      {"\"" + b64 + "\"", false},
      {R"({"sig":")" + b64.substr(0, 84) + R"(="})", false},  // 63 bytes
      {R"({"sig":")" + b64.substr(0, 86) + R"("})", false},   // padding missing
      {R"({"sig":")" + base64url_encode(raw) + R"("})", false},
      {R"({"sig":")" + base64_encode(std::vector<uint8_t>(65, 1)) + R"("})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig_doc);
    // Whatever read_sig_doc refuses makes verify_signed_doc refuse with CpCatalogUnsigned, and
    // whatever it reads verifies, since the signature itself is genuine.
    EXPECT_EQ(read_sig_doc(c.sig_doc).has_value(), c.valid);
    EXPECT_EQ(verify_signed_doc(doc, c.sig_doc, keys_),
              c.valid ? ReasonCode::None : ReasonCode::CpCatalogUnsigned);
  }
}

// Verification runs over the document's bytes exactly as signed, with no normalizing, so any
// added, removed or changed byte, whitespace included, is refused.
TEST_F(SignedDoc, OnlyTheTrustedKeysInTheirOrderAndOnlyTheBytesAsSigned) {
  const std::string doc = catalog(1'800'000'000);
  EXPECT_EQ(verify_signed_doc(doc, first_.sig_doc(doc), keys_), ReasonCode::None);
  EXPECT_EQ(verify_signed_doc(doc, second_.sig_doc(doc), keys_), ReasonCode::None);
  EXPECT_EQ(verify_signed_doc(doc, untrusted_.sig_doc(doc), keys_), ReasonCode::CpCatalogUnsigned);
  // Every one-byte change, whitespace included, after signing.
  const std::string sig = second_.sig_doc(doc);
  for (const std::string& changed :
       {doc + " ", " " + doc, doc + "\n", doc.substr(0, doc.size() - 1),
        std::string(doc).replace(15, 1, "9"), std::string(doc).replace(1, 1, "G")}) {
    EXPECT_EQ(verify_signed_doc(changed, sig, keys_), ReasonCode::CpCatalogUnsigned) << changed;
  }
  // Keys that do not decode to 44 bytes, or whose point is unusable, are skipped; a good key
  // after them still counts.
  const std::string not_a_point = "MCowBQYDK2VwAyEA" + std::string(42, '/') + "w=";
  // Dropping the first 16 characters, 12 bytes, leaves only the 32-byte key, which fails the
  // 44-byte length.
  const std::string bare_key = second_.spki.substr(16);
  std::vector<std::string_view> odd = {"",          "MCowBQYDK2VwAyEA", "not base64!",
                                       not_a_point, bare_key,           second_.spki};
  EXPECT_EQ(verify_signed_doc(doc, sig, odd), ReasonCode::None);
  // With the good key removed nothing left in the list verifies, and an empty list refuses too.
  odd.pop_back();
  EXPECT_EQ(verify_signed_doc(doc, sig, odd), ReasonCode::CpCatalogUnsigned);
  EXPECT_EQ(verify_signed_doc(doc, sig, {}), ReasonCode::CpCatalogUnsigned);
  // The prefix is not compared: the key is the last 32 bytes.
  std::string other_prefix = second_.spki;
  // Index 13 lies within the first 16 characters, the encoded prefix, so only the prefix changes
  // and the key still matches.
  other_prefix[13] = 'u';
  std::vector<std::string_view> relabelled = {other_prefix};
  EXPECT_EQ(verify_signed_doc(doc, sig, relabelled), ReasonCode::None);
  // A key named inside the document is never trusted.
  const std::string carries_key =
      catalog(1'800'000'000, R"(,"keys":[")" + untrusted_.spki + R"("])");
  // Signed by untrusted_ and naming untrusted_ inside: a document's own content never adds to the
  // trusted list.
  EXPECT_EQ(verify_signed_doc(carries_key, untrusted_.sig_doc(carries_key), keys_),
            ReasonCode::CpCatalogUnsigned);
  // Nobody holds the built-in placeholder keys' secret halves.
  EXPECT_EQ(built_in_catalog_keys().size(), 2u);
  // Without a key list the fixture's signatures are refused, as its keys are not among the
  // built-in ones.
  EXPECT_EQ(verify_signed_doc(doc, first_.sig_doc(doc)), ReasonCode::CpCatalogUnsigned);
}

// load_catalog checks the signature and parses; catalog_generated_at also needs the chosen main
// list to be non-empty and generated_at to reach the floor. A bad signature gives
// CpCatalogUnsigned from both, a text that is not a catalog gives CpBadRequest, and a time below
// 1'787'443'200, negative included, is refused with None rather than a reason.
TEST_F(SignedDoc, LoadAndGeneratedAtReasons) {
  struct Case {
    std::string doc;
    const TestKey* signer;
    MainList main;
    ReasonCode load;     // None: load_catalog returns the catalog
    ReasonCode refusal;  // what catalog_generated_at refuses with, or kAccept
  };
  // 254 lies outside the codes 0 to 76, so it can mark acceptance in the refusal column without
  // clashing with a real reason.
  constexpr auto kAccept = static_cast<ReasonCode>(254);
  const std::string no_locations =
      R"({"generated_at":1800000000,"expires_at":1900000000,"locations":[]})";
  const std::string epochs_only =
      R"({"generated_at":1800000000,"expires_at":1900000000,"epochs":[{"id":"e","tier":"pro",)"
      R"("spki":"MCow","started_at":1,"expires_at":2}]})";
  const Case cases[] = {
      {catalog(1'800'000'000), &second_, MainList::Locations, ReasonCode::None, kAccept},
      {catalog(1'800'000'000), &untrusted_, MainList::Locations, ReasonCode::CpCatalogUnsigned,
       ReasonCode::CpCatalogUnsigned},
      {"{}", &first_, MainList::Locations, ReasonCode::CpBadRequest, ReasonCode::CpBadRequest},
      {"not json", &first_, MainList::Epochs, ReasonCode::CpBadRequest, ReasonCode::CpBadRequest},
      {no_locations, &first_, MainList::Locations, ReasonCode::None, ReasonCode::CpBadRequest},
      {epochs_only, &first_, MainList::Epochs, ReasonCode::None, kAccept},
      {epochs_only, &first_, MainList::Locations, ReasonCode::None, ReasonCode::CpBadRequest},
      {catalog(1'800'000'000), &first_, MainList::Epochs, ReasonCode::None,
       ReasonCode::CpBadRequest},
      {catalog(1'787'443'199), &first_, MainList::Locations, ReasonCode::None, ReasonCode::None},
      {catalog(-1), &first_, MainList::Locations, ReasonCode::None, ReasonCode::None},
      {catalog(1'787'443'200), &first_, MainList::Locations, ReasonCode::None, kAccept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const std::string sig = c.signer->sig_doc(c.doc);
    auto loaded = load_catalog(c.doc, sig, keys_);
    EXPECT_EQ(loaded ? ReasonCode::None : loaded.error(), c.load);
    // No stored time and a now of 1'800'000'000, so only the signature, the parse, the main list
    // and the floor can refuse here.
    auto g = catalog_generated_at(c.doc, sig, c.main, std::nullopt, 1'800'000'000, keys_);
    if (c.refusal == kAccept) {
      ASSERT_TRUE(g);
      // On acceptance the time must equal the one load_catalog parsed; every accepting case also
      // loads, so loaded is set.
      EXPECT_EQ(*g, loaded->generated_at);
    } else {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error(), c.refusal);
    }
  }
}

// A time below the floor or below the stored time is refused; an equal one is accepted. The stored
// time is ignored when more than 86'400 seconds after now, e.g. 1'800'086'401 with now
// 1'800'000'000. now plus a day saturates at the int64 maximum: with now kMax - 86'399 the sum
// stays kMax, a stored kMax holds and kMax - 1 is refused; with now kMax - 86'401 the sum is kMax
// - 1 and a stored kMax is ignored.
TEST_F(SignedDoc, FloorAndRollback) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t g;
    std::optional<int64_t> last;
    int64_t now;
    bool accepted;
  };
  const Case cases[] = {
      {1'799'999'999, 1'800'000'000, 1'799'990'000, false},
      {1'800'000'000, 1'800'000'000, 1'799'990'000, true},
      {1'800'000'001, 1'800'000'000, 1'799'990'000, true},
      // A stored time more than a day ahead is disregarded (clock recovery)...
      {1'800'000'000, 1'900'000'000, 1'800'000'000, true},
      // ...but one at most a day ahead still holds.
      {1'800'000'000, 1'800'086'400, 1'800'000'000, false},
      {1'800'000'000, 1'800'086'401, 1'800'000'000, true},
      // ...and the floor holds whatever the stored time.
      {1'787'443'199, 1'900'000'000, 1'800'000'000, false},
      {1'787'443'200, std::nullopt, 0, true},
      // The day added to now saturates.
      {1'800'000'000, kMax, kMax, false},
      {kMax, kMax, kMax, true},
      {kMax - 1, kMax, kMax - 86'399, false},
      {1'800'000'000, kMax, kMax - 86'401, true},
      {1'800'000'000, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.g);
    const std::string doc = catalog(c.g);
    auto g =
        catalog_generated_at(doc, first_.sig_doc(doc), MainList::Locations, c.last, c.now, keys_);
    EXPECT_EQ(g.has_value(), c.accepted);
    if (g) {
      EXPECT_EQ(*g, c.g);
    } else {
      // Floor and rollback refusals carry ReasonCode::None, which sets them apart from refusals
      // that have a reason.
      EXPECT_EQ(g.error(), ReasonCode::None);
    }
  }
}

// Parts are read by index from the dotted kClientVersion text, and any index past the last part
// gives 0. Packing them as part0 * 10'000 + part1 * 100 + part2 gives 0 + 500 + 0 = 500.
TEST(ClientVersion, PiecesOfTheBuiltInText) {
  EXPECT_EQ(kClientVersion, "0.5.0");
  EXPECT_EQ(client_version_part(0), 0u);
  EXPECT_EQ(client_version_part(1), 5u);
  EXPECT_EQ(client_version_part(2), 0u);
  EXPECT_EQ(client_version_part(3), 0u);
  EXPECT_EQ(client_version_part(1000), 0u);
  EXPECT_EQ(client_version_part(0) * 10'000 + client_version_part(1) * 100 + client_version_part(2),
            500u);
}

// Runs a shell command with its error output discarded and returns what it wrote to standard
// output; the exit status is not checked and a failed popen gives an empty string.
std::string run(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Needs the openssl tool on the path. The document ends with spaces inside the object, so
// whitespace is part of the signed bytes, and -rawin makes pkeyutl sign those bytes as they are.
TEST(SignedDocOpenssl, ADocumentSignedByTheOpensslToolVerifies) {
  char tmpl[] = "/tmp/zq-signed-doc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string doc = catalog(1'800'000'000, R"(,"note":"signed by openssl"  )");
  std::ofstream(dir + "/doc") << doc;
  run("openssl genpkey -algorithm ed25519 -out " + dir + "/key.pem");
  run("openssl pkey -in " + dir + "/key.pem -pubout -outform DER -out " + dir + "/pub.der");
  run("openssl pkeyutl -sign -rawin -inkey " + dir + "/key.pem -in " + dir + "/doc -out " + dir +
      "/sig.bin");
  auto read_bytes = [&](const std::string& name) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return std::vector<uint8_t>(s.begin(), s.end());
  };
  const auto pub = read_bytes("pub.der");
  const auto sig = read_bytes("sig.bin");
  // The directory is removed before the assertions, so a failing check does not leave it behind.
  std::filesystem::remove_all(dir);
  // If openssl is missing or fails, the files are empty or absent and these size checks fail
  // first; 44 bytes is the encoded public key and 64 the signature.
  ASSERT_EQ(pub.size(), 44u);
  ASSERT_EQ(sig.size(), 64u);
  const std::string spki = base64_encode(pub);
  const std::string sig_doc = R"({"sig":")" + base64_encode(sig) + R"("})";
  std::vector<std::string_view> keys = {spki};
  EXPECT_EQ(verify_signed_doc(doc, sig_doc, keys), ReasonCode::None);
  auto g =
      catalog_generated_at(doc, sig_doc, MainList::Locations, std::nullopt, 1'800'000'000, keys);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, 1'800'000'000);
  // One trailing space breaks the signature though the JSON means the same.
  EXPECT_EQ(verify_signed_doc(doc + " ", sig_doc, keys), ReasonCode::CpCatalogUnsigned);
}

}  // namespace
}  // namespace zq::service
