// Every cryptographic primitive the system uses, behind one small interface. Nothing outside
// this folder calls OpenSSL or libsodium for these. All functions are pure and thread-safe
// unless a type says otherwise; secrets passed in are never copied into unwiped memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace zq::crypto {

using Bytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;
using Key = std::array<uint8_t, 32>;
using Hash = std::array<uint8_t, 32>;
using Mac16 = std::array<uint8_t, 16>;

enum class CryptoError {
  InvalidTag,        // an AEAD tag or signature did not verify
  InvalidLength,     // an input or output buffer has the wrong size
  ZeroSharedSecret,  // X25519 produced the all-zero value (a low-order public key)
  InvalidKey,        // a key that the primitive refuses
  Internal,          // the library failed in a way the inputs do not explain
};
std::string_view to_string(CryptoError e);

template <typename T>
using Result = tl::expected<T, CryptoError>;

// Constant-time equality of two equal-length buffers (false when the lengths differ).
bool ct_equal(Bytes a, Bytes b);
// Overwrites memory in a way the optimiser cannot remove.
void wipe(void* p, size_t n);

// ---- X25519 (RFC 7748) ----
Key x25519_public_key(const Key& private_key);
// An all-zero shared result is ZeroSharedSecret.
Result<Key> x25519(const Key& private_key, const Key& public_key);
// A new private key from the operating system's random source (clamped as RFC 7748 does).
Key x25519_generate_private();

// ---- Ed25519 (RFC 8032) ----
using Ed25519Seed = std::array<uint8_t, 32>;
using Ed25519Public = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;
Ed25519Public ed25519_public_key(const Ed25519Seed& seed);
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, Bytes message);
bool ed25519_verify(const Ed25519Public& pub, Bytes message, const Ed25519Signature& sig);

// ---- BLAKE2s ----
// BLAKE2s-256 of the concatenation of the parts.
Hash blake2s_256(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s (key 1..32 bytes) with an out.size() digest (1..32 bytes) of the parts. The
// sizes come from fixed wire formats, so one outside 1..32 is a programming error that ends the
// process.
void blake2s_keyed(Bytes key, std::initializer_list<Bytes> parts, MutBytes out);
// HMAC over BLAKE2s-256 (64-byte block).
Hash hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts);

// ---- ChaCha20-Poly1305 (RFC 8439) ----
constexpr size_t kAeadTag = 16;
// A keyed context for the data path: no allocation per call, one context per thread or lock.
class ChaChaPoly {
 public:
  ChaChaPoly();
  explicit ChaChaPoly(const Key& key);
  ~ChaChaPoly();
  ChaChaPoly(ChaChaPoly&& other) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&& other) noexcept;
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  // Which directions a context is keyed for: a context that only ever seals (or only opens)
  // need not pay for keying the other direction.
  enum class Use : uint8_t { Both, Seal, Open };
  void set_key(const Key& key, Use use = Use::Both);
  // Seals data[0, len) in place and writes the tag at data[len, len+16); data.size() >= len+16.
  Result<void> seal(const std::array<uint8_t, 12>& nonce, Bytes ad, MutBytes data,
                    size_t len) const;
  // Opens data (ciphertext followed by the tag) in place; the plaintext is data[0, size-16).
  // Data shorter than the tag, or a tag that does not verify, is InvalidTag and leaves data as
  // it was (never unauthenticated plaintext). Without a key for the direction (none set, or
  // set for the other direction only) the call is InvalidKey.
  Result<void> open(const std::array<uint8_t, 12>& nonce, Bytes ad, MutBytes data) const;
  // WireGuard's nonce: four zero bytes then the little-endian counter.
  static std::array<uint8_t, 12> counter_nonce(uint64_t counter);

 private:
  void* enc_ = nullptr;  // reused cipher contexts, one per direction
  void* dec_ = nullptr;
};

// One-shot forms (allocate nothing on success paths beyond the output).
Result<std::vector<uint8_t>> chacha20poly1305_seal(const Key& key, uint64_t counter, Bytes ad,
                                                   Bytes plaintext);
Result<std::vector<uint8_t>> chacha20poly1305_open(const Key& key, uint64_t counter, Bytes ad,
                                                   Bytes ciphertext);

// The same under a caller's 12-byte nonce (RFC 8439 as written), for protocols such as HPKE whose
// nonces are not a WireGuard counter.
using Nonce12 = std::array<uint8_t, 12>;
Result<std::vector<uint8_t>> chacha20poly1305_seal(const Key& key, const Nonce12& nonce, Bytes ad,
                                                   Bytes plaintext);
Result<std::vector<uint8_t>> chacha20poly1305_open(const Key& key, const Nonce12& nonce, Bytes ad,
                                                   Bytes ciphertext);

// ---- XChaCha20-Poly1305 and HChaCha20 ----
using XNonce = std::array<uint8_t, 24>;
Result<std::vector<uint8_t>> xchacha20poly1305_seal(const Key& key, const XNonce& nonce, Bytes ad,
                                                    Bytes plaintext);
Result<std::vector<uint8_t>> xchacha20poly1305_open(const Key& key, const XNonce& nonce, Bytes ad,
                                                    Bytes ciphertext);
// HChaCha20 of a 16-byte input under a 32-byte key: 32 bytes.
Key hchacha20(const Key& key, const std::array<uint8_t, 16>& input);

// ---- AES-GCM (256- and 128-bit keys) ----
// A key of the wrong size is InvalidKey; a nonce that is not 12 bytes is InvalidLength.
Result<std::vector<uint8_t>> aes256gcm_seal(Bytes key, Bytes nonce12, Bytes ad, Bytes plaintext);
Result<std::vector<uint8_t>> aes256gcm_open(Bytes key, Bytes nonce12, Bytes ad, Bytes ciphertext);
Result<std::vector<uint8_t>> aes128gcm_seal(Bytes key, Bytes nonce12, Bytes ad, Bytes plaintext);
Result<std::vector<uint8_t>> aes128gcm_open(Bytes key, Bytes nonce12, Bytes ad, Bytes ciphertext);

// ---- SHA and HMAC/HKDF over SHA ----
enum class Sha { Sha1, Sha256, Sha384, Sha512 };
size_t sha_size(Sha alg);
std::vector<uint8_t> sha(Sha alg, Bytes data);
std::array<uint8_t, 32> sha256(Bytes data);
std::vector<uint8_t> hmac(Sha alg, Bytes key, Bytes data);
// RFC 5869; an output longer than 255 hash lengths is InvalidLength.
Result<std::vector<uint8_t>> hkdf(Sha alg, Bytes salt, Bytes ikm, Bytes info, size_t length);
// The two steps of RFC 5869 apart, for key schedules that extract once and expand under several
// labels. Extract gives a hash-length PRK; Expand refuses a PRK shorter than the hash length and
// an output longer than 255 hash lengths (InvalidLength).
std::vector<uint8_t> hkdf_extract(Sha alg, Bytes salt, Bytes ikm);
Result<std::vector<uint8_t>> hkdf_expand(Sha alg, Bytes prk, Bytes info, size_t length);

}  // namespace zq::crypto
