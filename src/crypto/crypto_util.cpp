// Error names, constant-time comparison and wiping.
#include <openssl/crypto.h>

#include "crypto/crypto.h"

namespace zq::crypto {

std::string_view to_string(CryptoError e) {
  switch (e) {
    case CryptoError::InvalidTag:
      return "invalid_tag";
    case CryptoError::InvalidLength:
      return "invalid_length";
    case CryptoError::ZeroSharedSecret:
      return "zero_shared_secret";
    case CryptoError::InvalidKey:
      return "invalid_key";
    case CryptoError::Internal:
      return "internal";
  }
  return "unknown";
}

bool ct_equal(Bytes a, Bytes b) {
  // The lengths are public (they are the sizes of MACs and keys), only the contents are secret.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  OPENSSL_cleanse(p, n);
}

}  // namespace zq::crypto
