// AES-GCM one-shot seal and open (128- and 256-bit keys, 12-byte nonce, 16-byte tag) through
// OpenSSL.
#include <openssl/evp.h>

#include <memory>

#include "crypto/crypto.h"
#include "crypto/library_init.h"

namespace zq::crypto {

namespace {

// Lets unique_ptr free the cipher context on each return path, the early error returns included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

constexpr size_t kGcmNonce = 12;

// A failed allocation goes to detail::library_failure instead of coming back as an error result.
CtxPtr new_ctx() {
  CtxPtr c(EVP_CIPHER_CTX_new());
  if (!c) detail::library_failure("cipher context");
  return c;
}

// The output is the ciphertext followed by its kAeadTag-byte tag, so 100 bytes of plaintext give
// 116. A wrong key size is InvalidKey. A wrong nonce size, or additional data or plaintext too
// long for OpenSSL's int lengths, is InvalidLength. Any OpenSSL failure is Internal.
Result<std::vector<uint8_t>> gcm_seal(EVP_CIPHER* cipher, size_t key_size, Bytes key, Bytes nonce12,
                                      Bytes ad, Bytes plaintext) {
  if (key.size() != key_size) return tl::unexpected(CryptoError::InvalidKey);
  if (nonce12.size() != kGcmNonce || !detail::fits_int(ad.size()) ||
      !detail::fits_int(plaintext.size())) {
    return tl::unexpected(CryptoError::InvalidLength);
  }
  CtxPtr ctx = new_ctx();
  std::vector<uint8_t> out(plaintext.size() + kAeadTag);
  int outl = 0;
  bool ok = EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce12.data(), nullptr) == 1;
  // With a null output buffer the additional data is authenticated but not written out. Empty
  // parts are skipped rather than passed in.
  if (ok && !ad.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &outl, ad.data(), int(ad.size())) == 1;
  }
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), out.data(), &outl, plaintext.data(), int(plaintext.size())) ==
         1;
  }
  // GCM writes nothing at the final step, so aiming it at the tag's offset is harmless, and the
  // tag is then copied into that spot.
  if (ok) ok = EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &outl) == 1;
  if (ok) {
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(kAeadTag),
                             out.data() + plaintext.size()) == 1;
  }
  if (!ok) return tl::unexpected(CryptoError::Internal);
  return out;
}

Result<std::vector<uint8_t>> gcm_open(EVP_CIPHER* cipher, size_t key_size, Bytes key, Bytes nonce12,
                                      Bytes ad, Bytes ciphertext) {
  if (key.size() != key_size) return tl::unexpected(CryptoError::InvalidKey);
  if (nonce12.size() != kGcmNonce || !detail::fits_int(ad.size()) ||
      !detail::fits_int(ciphertext.size())) {
    return tl::unexpected(CryptoError::InvalidLength);
  }
  // Input shorter than a tag cannot be genuine and is refused before any context is made.
  if (ciphertext.size() < kAeadTag) return tl::unexpected(CryptoError::InvalidTag);
  const size_t plen = ciphertext.size() - kAeadTag;
  std::array<uint8_t, kAeadTag> tag{};
  std::copy(ciphertext.begin() + plen, ciphertext.end(), tag.begin());
  CtxPtr ctx = new_ctx();
  std::vector<uint8_t> out(plen);
  int outl = 0;
  // The expected tag is set before any data goes in, but it is only compared at the final step.
  bool ok = EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce12.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(kAeadTag), tag.data()) == 1;
  if (ok && !ad.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &outl, ad.data(), int(ad.size())) == 1;
  }
  if (ok && plen > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), out.data(), &outl, ciphertext.data(), int(plen)) == 1;
  }
  if (!ok) return tl::unexpected(CryptoError::Internal);
  // A tag mismatch shows only here, after all the plaintext has already been written to out.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + plen, &outl) != 1) {
    // Never hand back unauthenticated plaintext, not even in memory the caller may reuse.
    wipe(out.data(), out.size());
    return tl::unexpected(CryptoError::InvalidTag);
  }
  return out;
}

}  // namespace

// These wrappers fix the cipher and its key length: 32 bytes for AES-256 and 16 for AES-128.
Result<std::vector<uint8_t>> aes256gcm_seal(Bytes key, Bytes nonce12, Bytes ad, Bytes plaintext) {
  return gcm_seal(detail::aes256gcm_cipher(), 32, key, nonce12, ad, plaintext);
}

Result<std::vector<uint8_t>> aes256gcm_open(Bytes key, Bytes nonce12, Bytes ad, Bytes ciphertext) {
  return gcm_open(detail::aes256gcm_cipher(), 32, key, nonce12, ad, ciphertext);
}

Result<std::vector<uint8_t>> aes128gcm_seal(Bytes key, Bytes nonce12, Bytes ad, Bytes plaintext) {
  return gcm_seal(detail::aes128gcm_cipher(), 16, key, nonce12, ad, plaintext);
}

Result<std::vector<uint8_t>> aes128gcm_open(Bytes key, Bytes nonce12, Bytes ad, Bytes ciphertext) {
  return gcm_open(detail::aes128gcm_cipher(), 16, key, nonce12, ad, ciphertext);
}

}  // namespace zq::crypto
