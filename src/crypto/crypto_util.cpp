// Error names, constant-time comparison and wiping.
#include <openssl/crypto.h>

#include "crypto/blind_rsa.h"
#include "crypto/crypto.h"
#include "crypto/hpke.h"
#include "crypto/mlkem1024.h"

namespace zq::crypto {

// Short snake_case names for each CryptoError. A value outside the enumerators leaves the switch
// and gets "unknown".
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

// BlindRsaError values map to readable phrases rather than identifiers; any other value gets
// "unknown".
std::string_view to_string(BlindRsaError e) {
  switch (e) {
    case BlindRsaError::BadKey:
      return "not a usable RSA public key";
    case BlindRsaError::RandomFailed:
      return "the random source failed";
    case BlindRsaError::BadInput:
      return "input out of range";
    case BlindRsaError::NotCoprime:
      return "value not invertible modulo n";
    case BlindRsaError::InvalidSignature:
      return "signature does not verify";
    case BlindRsaError::Internal:
      return "internal failure";
  }
  return "unknown";
}

std::string_view to_string(HpkeError e) {
  switch (e) {
    case HpkeError::Keygen:
      return "keygen";
    case HpkeError::Pubkey:
      return "pubkey";
    case HpkeError::Dh:
      return "dh";
    case HpkeError::HkdfLength:
      return "hkdf length";
    case HpkeError::HmacLength:
      return "hmac length";
    case HpkeError::NonceLength:
      return "nonce length";
    case HpkeError::AeadKey:
      return "aead key";
    case HpkeError::SeqOverflow:
      return "seq overflow";
    case HpkeError::Seal:
      return "seal";
    case HpkeError::ReceiverNotSupported:
      return "hpke receiver not supported";
  }
  return "seal";
}

// Each MlkemError message names the check that failed: a length, an encapsulation-key coefficient
// of 3329 or more, or a decapsulation key whose stored hash does not match.
std::string_view to_string(MlkemError e) {
  switch (e) {
    case MlkemError::InvalidLength:
      return "wrong length for an ML-KEM-1024 seed, message, key or ciphertext";
    case MlkemError::InvalidEncapsKey:
      return "invalid ML-KEM-1024 encapsulation key: a coefficient is not below 3329";
    case MlkemError::InvalidDecapsKey:
      return "invalid ML-KEM-1024 decapsulation key: its encapsulation-key hash does not match";
  }
  return "unknown ML-KEM-1024 error";
}

bool ct_equal(Bytes a, Bytes b) {
  // The lengths are public (they are the sizes of MACs and keys), only the contents are secret.
  if (a.size() != b.size()) return false;
  // Two empty spans compare equal without calling CRYPTO_memcmp, so a possibly null data pointer
  // from an empty span is never passed to it. CRYPTO_memcmp's running time depends on the length,
  // not on where the bytes differ.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(void* p, size_t n) {
  // A null pointer or zero length does nothing. OPENSSL_cleanse is used because a plain memset on
  // memory that is about to be freed may be removed by the optimiser.
  if (p == nullptr || n == 0) return;
  OPENSSL_cleanse(p, n);
}

}  // namespace zq::crypto
