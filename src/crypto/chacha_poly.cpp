// ChaCha20-Poly1305 (RFC 8439). The data path uses OpenSSL cipher contexts keyed once and reused
// for every packet (only the nonce is set per call), which measured faster here than libsodium;
// the one-shot forms for handshakes use libsodium, which needs no context at all.
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

#include "crypto/crypto.h"
#include "crypto/library_init.h"

namespace zq::crypto {

namespace {

EVP_CIPHER_CTX* as_ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// enc_ and dec_ are held as void*, and this cast is the only way back to the OpenSSL cipher
// context.
EVP_CIPHER_CTX* new_keyed(const Key& key, bool encrypt) {
  // Builds a context tied to the cipher and key but with no nonce yet. Seal and open supply the
  // nonce on each call through a second init that passes a null cipher and key, which keeps this
  // key. A failure here goes to library_failure rather than an error result, because set_key and
  // the keyed constructor return nothing.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) detail::library_failure("cipher context");
  const int ok = encrypt ? EVP_EncryptInit_ex2(ctx, detail::chacha20poly1305_cipher(), key.data(),
                                               nullptr, nullptr)
                         : EVP_DecryptInit_ex2(ctx, detail::chacha20poly1305_cipher(), key.data(),
                                               nullptr, nullptr);
  if (ok != 1) detail::library_failure("ChaCha20-Poly1305 key setup");
  return ctx;
}

// Takes the field by reference and nulls it, so a second free of the same field passes null, which
// EVP_CIPHER_CTX_free ignores.
void free_ctx(void*& p) {
  EVP_CIPHER_CTX_free(as_ctx(p));  // OpenSSL clears the key schedule it frees
  p = nullptr;
}

}  // namespace

ChaChaPoly::ChaChaPoly() = default;

ChaChaPoly::ChaChaPoly(const Key& key) { set_key(key); }

ChaChaPoly::~ChaChaPoly() {
  free_ctx(enc_);
  free_ctx(dec_);
}

// The moved-from object is left with null contexts, so its destructor frees nothing and its seal
// and open return InvalidKey.
ChaChaPoly::ChaChaPoly(ChaChaPoly&& other) noexcept : enc_(other.enc_), dec_(other.dec_) {
  other.enc_ = nullptr;
  other.dec_ = nullptr;
}

ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&& other) noexcept {
  // Without this check a self-move would free both contexts and then copy the dangling pointers
  // back.
  if (this != &other) {
    free_ctx(enc_);
    free_ctx(dec_);
    enc_ = other.enc_;
    dec_ = other.dec_;
    other.enc_ = nullptr;
    other.dec_ = nullptr;
  }
  return *this;
}

void ChaChaPoly::set_key(const Key& key, Use use) {
  // New contexts rather than rekeying the old ones: the old key schedule is cleared on free.
  void* e = use == Use::Open ? nullptr : new_keyed(key, true);
  // Both new contexts are built before the old ones are freed and replaced. With Use::Seal, dec_
  // ends up null, so open returns InvalidKey; Use::Open leaves enc_ null the same way.
  void* d = use == Use::Seal ? nullptr : new_keyed(key, false);
  free_ctx(enc_);
  free_ctx(dec_);
  enc_ = e;
  dec_ = d;
}

Result<void> ChaChaPoly::seal(const std::array<uint8_t, 12>& nonce, Bytes ad, MutBytes data,
                              size_t len) const {
  if (enc_ == nullptr) return tl::unexpected(CryptoError::InvalidKey);
  // Data must hold len plus the 16-byte tag, so len 100 needs data.size() >= 116. The subtraction
  // runs only after len <= size is known, so it cannot wrap. Both lengths must fit an int because
  // the update calls take int.
  if (len > data.size() || data.size() - len < kAeadTag || !detail::fits_int(len) ||
      !detail::fits_int(ad.size())) {
    return tl::unexpected(CryptoError::InvalidLength);
  }
  EVP_CIPHER_CTX* ctx = as_ctx(enc_);
  int outl = 0;
  // A null cipher and key re-initialise the reused context with only this packet's nonce, keeping
  // the key set in new_keyed.
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) {
    return tl::unexpected(CryptoError::Internal);
  }
  // Additional data is fed with a null output buffer, so it is authenticated but never written.
  // Empty additional data skips the call.
  if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &outl, ad.data(), int(ad.size())) != 1) {
    return tl::unexpected(CryptoError::Internal);
  }
  // Encrypts in place. A zero length skips the update, and a packet with only additional data
  // still gets a tag.
  if (len > 0 && EVP_EncryptUpdate(ctx, data.data(), &outl, data.data(), int(len)) != 1) {
    return tl::unexpected(CryptoError::Internal);
  }
  // Final outputs no further bytes for this stream cipher. The tag is then read into data[len,
  // len+16).
  if (EVP_EncryptFinal_ex(ctx, data.data() + len, &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kAeadTag), data.data() + len) != 1) {
    return tl::unexpected(CryptoError::Internal);
  }
  return {};
}

Result<void> ChaChaPoly::open(const std::array<uint8_t, 12>& nonce, Bytes ad, MutBytes data) const {
  if (dec_ == nullptr) return tl::unexpected(CryptoError::InvalidKey);
  // Too short to hold a tag cannot be authentic.
  if (data.size() < kAeadTag) return tl::unexpected(CryptoError::InvalidTag);
  // For example, a 48-byte buffer is 32 bytes of ciphertext followed by the tag at data[32, 48).
  const size_t clen = data.size() - kAeadTag;
  if (!detail::fits_int(clen) || !detail::fits_int(ad.size()))
    return tl::unexpected(CryptoError::InvalidLength);
  EVP_CIPHER_CTX* ctx = as_ctx(dec_);
  int outl = 0;
  // The expected tag must be handed over before decryption; OpenSSL compares it only in
  // DecryptFinal.
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kAeadTag), data.data() + clen) != 1) {
    return tl::unexpected(CryptoError::Internal);
  }
  if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &outl, ad.data(), int(ad.size())) != 1) {
    return tl::unexpected(CryptoError::Internal);
  }
  if (clen > 0 && EVP_DecryptUpdate(ctx, data.data(), &outl, data.data(), int(clen)) != 1) {
    return tl::unexpected(CryptoError::Internal);
  }
  // On success data[0, clen) holds the plaintext and the tag bytes are left in place.
  if (EVP_DecryptFinal_ex(ctx, data.data() + clen, &outl) == 1) return {};
  // OpenSSL decrypts before it checks the tag. Run the same key stream over the buffer again so
  // the caller gets its ciphertext back instead of unauthenticated plaintext.
  if (clen > 0) {
    // ChaCha20 XORs a key stream, so running the plaintext through again under the same key and
    // nonce restores the ciphertext. If that second pass fails, the bytes are wiped instead, so
    // the buffer still never holds unauthenticated plaintext.
    if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(ctx, data.data(), &outl, data.data(), int(clen)) != 1) {
      wipe(data.data(), clen);
      return tl::unexpected(CryptoError::InvalidTag);
    }
  }
  return tl::unexpected(CryptoError::InvalidTag);
}

std::array<uint8_t, 12> ChaChaPoly::counter_nonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  // Bytes 0 to 3 stay zero and the counter goes least significant byte first. For example, counter
  // 1 gives byte 4 = 01 and every other byte 00.
  for (int i = 0; i < 8; ++i) n[4 + i] = uint8_t(counter >> (8 * i));
  return n;
}

// The counter forms only build the WireGuard nonce and pass it to the Nonce12 overloads below.
Result<std::vector<uint8_t>> chacha20poly1305_seal(const Key& key, uint64_t counter, Bytes ad,
                                                   Bytes plaintext) {
  return chacha20poly1305_seal(key, ChaChaPoly::counter_nonce(counter), ad, plaintext);
}

Result<std::vector<uint8_t>> chacha20poly1305_open(const Key& key, uint64_t counter, Bytes ad,
                                                   Bytes ciphertext) {
  return chacha20poly1305_open(key, ChaChaPoly::counter_nonce(counter), ad, ciphertext);
}

Result<std::vector<uint8_t>> chacha20poly1305_seal(const Key& key, const Nonce12& nonce, Bytes ad,
                                                   Bytes plaintext) {
  detail::ensure_sodium();
  // Output layout is the ciphertext followed by the 16-byte tag, which is written detached at
  // out[plaintext.size()].
  std::vector<uint8_t> out(plaintext.size() + kAeadTag);
  unsigned long long tag_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(
          out.data(), out.data() + plaintext.size(), &tag_len, plaintext.data(), plaintext.size(),
          ad.data(), ad.size(), nullptr, nonce.data(), key.data()) != 0) {
    return tl::unexpected(CryptoError::Internal);
  }
  return out;
}

Result<std::vector<uint8_t>> chacha20poly1305_open(const Key& key, const Nonce12& nonce, Bytes ad,
                                                   Bytes ciphertext) {
  detail::ensure_sodium();
  // Input too short to hold a tag is reported as InvalidTag, as ChaChaPoly::open does.
  if (ciphertext.size() < kAeadTag) return tl::unexpected(CryptoError::InvalidTag);
  const size_t plen = ciphertext.size() - kAeadTag;
  std::vector<uint8_t> out(plen);
  // libsodium checks the tag before it decrypts, so nothing unauthenticated is ever written.
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
          out.data(), nullptr, ciphertext.data(), plen, ciphertext.data() + plen, ad.data(),
          ad.size(), nonce.data(), key.data()) != 0) {
    return tl::unexpected(CryptoError::InvalidTag);
  }
  return out;
}

}  // namespace zq::crypto
