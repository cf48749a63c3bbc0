// An Ed25519 catalog signing key made at test time: its trusted-key text and signature
// documents over any bytes. Nothing signed with it is trusted outside the test that made it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "crypto/crypto.h"

namespace zq::test {

struct CatalogSigningKey {
  crypto::Ed25519Seed seed{};
  std::string spki;  // 60-character base64 SubjectPublicKeyInfo

  CatalogSigningKey() {
    fill_random(seed);
    const auto pub = crypto::ed25519_public_key(seed);
    std::vector<uint8_t> der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    der.insert(der.end(), pub.begin(), pub.end());
    spki = base64_encode(der);
  }

  std::string sig_doc(std::string_view doc) const {
    const auto sig = crypto::ed25519_sign(
        seed, crypto::Bytes(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
    return R"({"sig":")" + base64_encode(sig) + R"("})";
  }
};

}  // namespace zq::test
