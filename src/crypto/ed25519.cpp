// Ed25519 (RFC 8032) through libsodium. The 64-byte expanded secret exists only for the length
// of one call and is wiped before it returns.
#include <sodium.h>

#include "crypto/crypto.h"
#include "crypto/ed25519_point.h"
#include "crypto/library_init.h"

namespace zq::crypto {

namespace {
// Expanding the seed yields both the 32-byte public key and the 64-byte secret in one call.
// Copying is deleted, so the secret lives in exactly one object, and its destructor wipes it on
// every return path. A failed expansion ends the process through library_failure.
struct ExpandedKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  explicit ExpandedKey(const Ed25519Seed& seed) {
    detail::ensure_sodium();
    if (crypto_sign_seed_keypair(pk, sk, seed.data()) != 0) {
      detail::library_failure("Ed25519 key expansion");
    }
  }
  ~ExpandedKey() { sodium_memzero(sk, sizeof sk); }
  ExpandedKey(const ExpandedKey&) = delete;
  ExpandedKey& operator=(const ExpandedKey&) = delete;
};
}  // namespace

Ed25519Public ed25519_public_key(const Ed25519Seed& seed) {
  ExpandedKey k(seed);
  Ed25519Public pub{};
  std::copy(std::begin(k.pk), std::end(k.pk), pub.begin());
  return pub;
}

// The signature array starts zeroed. A nonzero return from libsodium ends the process, so no
// partly written signature is ever returned.
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, Bytes message) {
  ExpandedKey k(seed);
  Ed25519Signature sig{};
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), k.sk) != 0) {
    detail::library_failure("Ed25519 signing");
  }
  return sig;
}

bool ed25519_verify(const Ed25519Public& pub, Bytes message, const Ed25519Signature& sig) {
  detail::ensure_sodium();
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), pub.data()) == 0;
}

// Only a return of exactly 1 counts as usable. Any other result from the point check makes the key
// unusable.
bool ed25519_public_usable(const Ed25519Public& pub) {
  detail::ensure_sodium();
  return crypto_core_ed25519_is_valid_point(pub.data()) == 1;
}

}  // namespace zq::crypto
