// zq-fuzz: crypto
// Outside key bytes (an epoch's SubjectPublicKeyInfo) through the RSA key reader, then a blind
// with a fixed random source: no input may crash either, and an accepted key must blind to
// exactly its modulus length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "crypto/blind_rsa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::crypto;
  auto key = RsaPublicKey::from_spki(std::span<const uint8_t>(data, size));
  if (!key) return 0;
  if (key->modulus_bits() < 1024 || key->modulus_bits() > 8192) std::abort();
  uint8_t next = 1;
  auto fixed = [&next](std::span<uint8_t> out) {
    for (auto& b : out) b = next++;
    return true;
  };
  static const uint8_t kMsg[] = "quor-ticket-v1 fuzz";
  auto blinded = blind(*key, kMsg, fixed);
  if (blinded &&
      (blinded->blinded.size() != key->modulus_len() || blinded->inv.size() != key->modulus_len()))
    std::abort();
  return 0;
}
