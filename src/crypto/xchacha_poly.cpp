// XChaCha20-Poly1305 and HChaCha20 through libsodium (cookie replies and the header mask).
#include <sodium.h>

#include "crypto/crypto.h"
#include "crypto/library_init.h"

namespace zq::crypto {

// The tag is written detached, straight after the ciphertext in the same buffer, so the output is
// plaintext.size() + kAeadTag bytes.
Result<std::vector<uint8_t>> xchacha20poly1305_seal(const Key& key, const XNonce& nonce, Bytes ad,
                                                    Bytes plaintext) {
  detail::ensure_sodium();
  std::vector<uint8_t> out(plaintext.size() + kAeadTag);
  unsigned long long tag_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
          out.data(), out.data() + plaintext.size(), &tag_len, plaintext.data(), plaintext.size(),
          ad.data(), ad.size(), nullptr, nonce.data(), key.data()) != 0) {
    return tl::unexpected(CryptoError::Internal);
  }
  return out;
}

Result<std::vector<uint8_t>> xchacha20poly1305_open(const Key& key, const XNonce& nonce, Bytes ad,
                                                    Bytes ciphertext) {
  detail::ensure_sodium();
  // Input too short to hold a tag gets the same InvalidTag error as a failed authentication.
  if (ciphertext.size() < kAeadTag) return tl::unexpected(CryptoError::InvalidTag);
  const size_t plen = ciphertext.size() - kAeadTag;
  std::vector<uint8_t> out(plen);
  // The tag is read from the last kAeadTag bytes; on failure the partial plaintext in out is
  // dropped and only the error is returned.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
          out.data(), nullptr, ciphertext.data(), plen, ciphertext.data() + plen, ad.data(),
          ad.size(), nonce.data(), key.data()) != 0) {
    return tl::unexpected(CryptoError::InvalidTag);
  }
  return out;
}

// HChaCha20 derives a 32-byte key from key and the 16-byte input; nullptr selects libsodium's
// default constants.
Key hchacha20(const Key& key, const std::array<uint8_t, 16>& input) {
  detail::ensure_sodium();
  Key out{};
  crypto_core_hchacha20(out.data(), input.data(), key.data(), nullptr);
  return out;
}

}  // namespace zq::crypto
