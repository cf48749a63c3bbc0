/*
 * Covers the pieces that tls_config builds trust from. It decodes pin text, takes the
 * SubjectPublicKeyInfo out of certificate DER, and checks the pin and no-anchor verifiers with
 * their debug strings. It also checks the client configs each caller's choices produce. The SPKI
 * tests use real certificates from the shared fixture and certificate-shaped DER built by
 * fake_cert with a chosen length encoding, so the extractor's minimal re-encoding and its
 * rejections can be checked byte for byte.
 */
#include "wire/tls_config.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "tls_test_util.h"
#include "wire/der.h"
#include "wire/web_roots.h"

namespace zq::wire {
namespace {

using namespace zq::wire::testing;

TEST(DecodePin32, Table) {
  // 32 bytes encode to 44 base64 characters: 43 digits and one '='.
  const std::vector<uint8_t> b32(32, 0xa5);
  struct Case {
    const char* name;
    std::string text;
    std::optional<PinTextError> want;
  };
  std::string noncanonical = base64_encode(std::vector<uint8_t>(32, 0));
  // 32 bytes are 256 bits, but 43 digits carry 258. The last digit, at index 42, has two low bits
  // unused. 'B' (value 1) sets one of them, where 'A' leaves both clear.
  noncanonical[42] = 'B';  // the two unused low bits of the last digit set
  std::string unpadded = base64_encode(b32);
  unpadded.pop_back();
  const Case cases[] = {
      {"32 bytes", base64_encode(b32), std::nullopt},
      {"empty", "", PinTextError::Empty},
      {"31 bytes", base64_encode(std::vector<uint8_t>(31, 1)), PinTextError::Bad},
      {"33 bytes", base64_encode(std::vector<uint8_t>(33, 1)), PinTextError::Bad},
      {"unpadded 32 bytes", unpadded, PinTextError::Bad},
      {"non-canonical tail bits", noncanonical, PinTextError::Bad},
      {"URL-safe alphabet", std::string(42, '_') + "A=", PinTextError::Bad},
      {"surrounding space", " " + base64_encode(b32), PinTextError::Bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decode_pin32(c.text);
    if (!c.want) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(std::vector<uint8_t>(r->begin(), r->end()), b32);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.want);
      // Empty input reports "empty". Every other rejection reports "bad".
      EXPECT_EQ(to_string(r.error()), *c.want == PinTextError::Empty ? "empty" : "bad");
    }
  }
}

// A certificate-shaped DER value around the given SubjectPublicKeyInfo contents, with the SPKI's
// length written in `len_bytes` (0: short form).
std::vector<uint8_t> fake_cert(const std::vector<uint8_t>& spki_contents, int len_bytes = -1) {
  auto tlv = [](uint8_t tag, const std::vector<uint8_t>& v, int lb = -1) {
    std::vector<uint8_t> w{tag};
    // A negative width picks the minimal form: short below 128 bytes, one length byte below 256,
    // two otherwise. A positive width is used as given, so 5 bytes with width 2 become 30 82 00
    // 05.
    if (lb < 0) lb = v.size() < 128 ? 0 : (v.size() < 256 ? 1 : 2);
    if (lb == 0) {
      w.push_back(uint8_t(v.size()));
    } else {
      w.push_back(uint8_t(0x80 | lb));
      for (int i = lb - 1; i >= 0; --i) w.push_back(uint8_t(v.size() >> (8 * i)));
    }
    w.insert(w.end(), v.begin(), v.end());
    return w;
  };
  std::vector<uint8_t> tbs;
  auto add = [&](const std::vector<uint8_t>& v) { tbs.insert(tbs.end(), v.begin(), v.end()); };
  add(tlv(0xa0, tlv(0x02, {2})));
  add(tlv(0x02, {1}));
  for (int i = 0; i < 4; ++i) add(tlv(0x30, {}));
  add(tlv(0x30, spki_contents, len_bytes));
  std::vector<uint8_t> cert = tlv(0x30, tbs);
  // The signature BIT STRING holds only its unused-bits byte, 0.
  const auto alg = tlv(0x30, {}), sig = tlv(0x03, {0});
  cert.insert(cert.end(), alg.begin(), alg.end());
  cert.insert(cert.end(), sig.begin(), sig.end());
  return tlv(0x30, cert);
}

TEST(CertificateSpki, RealCertificatesMatchTheirKeyInfo) {
  for (const char* stem : {"leaf", "selfsigned_expired", "ca"}) {
    SCOPED_TRACE(stem);
    const auto spki = certificate_spki(Certs::get().der(stem));
    ASSERT_TRUE(spki.has_value());
    // The expected bytes come from the fixture's .spki file made for each certificate.
    EXPECT_EQ(*spki, read_file(Certs::get().path(std::string(stem) + ".spki")));
  }
}

TEST(CertificateSpki, ReencodedWithTheMinimalLength) {
  struct Case {
    const char* name;
    size_t size;
    int len_bytes_in;
    std::vector<uint8_t> want_header;
  };
  // The extractor must write the shortest length form whatever the input used. 128 needs one
  // length byte (81 80). 300 is 0x012c, so three bytes in come out as two (82 01 2c).
  const Case cases[] = {
      {"short form", 5, 0, {0x30, 0x05}},
      {"short form written long", 5, 2, {0x30, 0x05}},
      {"127 bytes", 127, 0, {0x30, 0x7f}},
      {"128 bytes", 128, 1, {0x30, 0x81, 0x80}},
      {"300 bytes written in three", 300, 3, {0x30, 0x82, 0x01, 0x2c}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> contents(c.size, 0x42);
    const auto spki = certificate_spki(fake_cert(contents, c.len_bytes_in));
    ASSERT_TRUE(spki.has_value());
    auto want = c.want_header;
    want.insert(want.end(), contents.begin(), contents.end());
    EXPECT_EQ(*spki, want);
  }
}

TEST(CertificateSpki, MalformedIsNothing) {
  // With 10 content bytes the whole value is 37 bytes. The outer length is 35, below 128, so
  // good[1] is the single short-form length byte that `indefinite` replaces with 0x80.
  const auto good = fake_cert(std::vector<uint8_t>(10, 1));
  auto trailing = good;
  trailing.push_back(0);
  const std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  auto wrong_tag = good;
  wrong_tag[0] = 0x31;
  auto indefinite = good;
  indefinite[1] = 0x80;
  std::vector<std::pair<const char*, std::vector<uint8_t>>> cases;
  cases.emplace_back("empty", std::vector<uint8_t>());
  cases.emplace_back("trailing byte", trailing);
  cases.emplace_back("truncated", truncated);
  // 0x31 is the SET tag, where a certificate must start with SEQUENCE (0x30).
  cases.emplace_back("outer SET", wrong_tag);
  cases.emplace_back("indefinite length", indefinite);
  cases.emplace_back("text", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'});
  for (const auto& [name, der] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(certificate_spki(der).has_value());
  }
  EXPECT_TRUE(certificate_spki(good).has_value());
}

TEST(Verifiers, PinOnTheKeyInfoDigestAndDebugForms) {
  const auto der = Certs::get().der("leaf");
  ServerCertificate cert;
  cert.end_entity = der;
  EXPECT_TRUE(PinVerifier(Certs::get().pin("leaf")).verify_server_cert(cert).has_value());
  auto other = Certs::get().pin("leaf");
  // Flipping one bit of the last pin byte is enough for the check to fail as an application
  // failure.
  other[31] ^= 1;
  EXPECT_EQ(PinVerifier(other).verify_server_cert(cert).error(),
            CertError::ApplicationVerificationFailure);
  // A SEQUENCE claiming 3 bytes with only 2 present. It fails as bad encoding before any pin
  // comparison.
  const std::vector<uint8_t> junk{0x30, 0x03, 1, 2};
  cert.end_entity = junk;
  EXPECT_EQ(PinVerifier(other).verify_server_cert(cert).error(), CertError::BadEncoding);
  // Without anchors, every certificate is refused as untrusted, whatever its encoding.
  EXPECT_EQ(NoAnchors().verify_server_cert(cert).error(), CertError::UntrustedIssuer);
  EXPECT_EQ(NoAnchors().debug_string(), "NoAnchors");
  EXPECT_EQ(PinVerifier(Pin32{}).debug_string(),
            "PinVerifier { provider: nss-default, pin: " + std::string(64, '0') + " }");
}

TEST(TlsConfigs, ChoicesOfEachCaller) {
  const auto anchors = std::make_shared<DerAnchors>(DerAnchors{Certs::get().der("ca")});
  // tls_config: TLS 1.3 only, kept with its trust.
  const auto shared = tls_config(RootStore{anchors});
  EXPECT_EQ(shared->client->min_version, kTls13);
  EXPECT_TRUE(std::holds_alternative<RootStore>(shared->trust));
  EXPECT_EQ(shared->client->verifier->debug_string(),
            "WebPkiVerifier { provider: nss-default, anchors: 1 }");
  // An empty store: a verifier pinned to 32 zero bytes.
  const auto empty = tls_config(RootStore{std::make_shared<DerAnchors>()});
  EXPECT_EQ(empty->client->verifier->debug_string(),
            "PinVerifier { provider: nss-default, pin: " + std::string(64, '0') + " }");
  // Anchor bytes that are not a certificate also yield a PinVerifier.
  const auto broken = tls_config(RootStore{std::make_shared<DerAnchors>(DerAnchors{{1, 2, 3}})});
  EXPECT_NE(dynamic_cast<const PinVerifier*>(broken->client->verifier.get()), nullptr);
  // The tcp road: pin without the string, 1.2 and 1.3, no SNI.
  const auto road = client_tls_config({PinChoice{Pin32{}, std::nullopt}, std::nullopt}, false);
  // With false, TLS 1.2 is allowed. A pin without its string sends no SNI; with an empty string it
  // does.
  EXPECT_EQ(road->min_version, kTls12);
  EXPECT_FALSE(road->send_sni);
  const auto relay = client_tls_config({PinChoice{Pin32{}, ""}, std::nullopt}, true);
  EXPECT_TRUE(relay->send_sni);
  // Defaults: every built-in anchor in a fresh store.
  const auto web = client_tls_config({DefaultChoice{}, std::nullopt}, false);
  EXPECT_EQ(web->verifier->debug_string(), "WebPkiVerifier { provider: nss-default, anchors: " +
                                               std::to_string(web_root_table().size()) + " }");
  EXPECT_GT(web_root_table().size(), 100u);
  EXPECT_EQ(builtin_web_anchors().size(), web_root_table().size());
}

}  // namespace
}  // namespace zq::wire
