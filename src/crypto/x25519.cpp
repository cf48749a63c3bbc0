// X25519 (RFC 7748) through libsodium, which works on caller buffers without allocating.
#include <sodium.h>

#include "base/random.h"
#include "crypto/crypto.h"
#include "crypto/library_init.h"

namespace zq::crypto {

Key x25519_public_key(const Key& private_key) {
  detail::ensure_sodium();
  Key pub{};
  // Fails only for a scalar that clamps to zero, which clamping makes impossible.
  if (crypto_scalarmult_base(pub.data(), private_key.data()) != 0) {
    detail::library_failure("X25519 base point multiplication");
  }
  return pub;
}

Result<Key> x25519(const Key& private_key, const Key& public_key) {
  detail::ensure_sodium();
  Key shared{};
  // libsodium refuses low-order points and an all-zero result with -1; both mean the peer's
  // key contributes nothing, which the handshake must reject rather than use.
  if (crypto_scalarmult(shared.data(), private_key.data(), public_key.data()) != 0) {
    wipe(shared.data(), shared.size());
    return tl::unexpected(CryptoError::ZeroSharedSecret);
  }
  uint8_t acc = 0;
  for (uint8_t b : shared) acc |= b;
  if (acc == 0) return tl::unexpected(CryptoError::ZeroSharedSecret);
  return shared;
}

Key x25519_generate_private() {
  Key k{};
  fill_random(k);
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

}  // namespace zq::crypto
