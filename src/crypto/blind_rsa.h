// RSA blind signatures (RFC 9474), the RSABSSA-SHA384-PSS-Deterministic variant: EMSA-PSS with
// SHA-384, MGF1-SHA-384 and a 48-byte salt, the message itself being the signed message (no
// randomizer). OpenSSL 3.0 has no blind-signature API, so blinding and unblinding are written
// here on its BIGNUM; every finished signature is then checked by OpenSSL's own RSA-PSS verify,
// so that a fault in the hand-written encoding can never hand out a signature that verifies
// nowhere else. The blinding factor and its inverse live in constant-time BIGNUMs from a secure
// context and leave only in wiped buffers.
//
// Used for anonymous tickets and, later, report and observation tokens.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/secret.h"

namespace zq::crypto {

enum class BlindRsaError : uint8_t {
  BadKey,            // the key bytes are not an RSA public key this code accepts
  RandomFailed,      // the caller's random source refused; nothing weaker was used
  BadInput,          // a length or value the scheme refuses (blind signature size or range)
  NotCoprime,        // the encoded message shares a factor with n
  InvalidSignature,  // the unblinded signature does not verify
  Internal,          // the library failed where the inputs do not explain it
};
std::string_view to_string(BlindRsaError e);

// Fills the whole span with random bytes; false when the source refuses.
using RandomFill = std::function<bool(std::span<uint8_t>)>;

inline constexpr size_t kBlindRsaSaltLen = 48;

// An RSA public key, read from a DER SubjectPublicKeyInfo of the rsaEncryption or the
// id-RSASSA-PSS form (any PSS parameters are set aside: the scheme's own always apply).
// Moduli of 1024 to 8192 bits and odd exponents above 1 are accepted.
class RsaPublicKey {
 public:
  static tl::expected<RsaPublicKey, BlindRsaError> from_spki(std::span<const uint8_t> der);
  ~RsaPublicKey();
  RsaPublicKey(RsaPublicKey&&) noexcept;
  RsaPublicKey& operator=(RsaPublicKey&&) noexcept;
  RsaPublicKey(const RsaPublicKey&) = delete;
  RsaPublicKey& operator=(const RsaPublicKey&) = delete;

  // The modulus length in bytes (kLen) and bits.
  size_t modulus_len() const;
  size_t modulus_bits() const;

  struct State;  // opaque: the numbers and OpenSSL handles

 private:
  friend struct BlindRsaAccess;
  explicit RsaPublicKey(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

struct BlindedMessage {
  std::vector<uint8_t> blinded;  // kLen bytes, sent to the signer
  SecretBytes inv;               // the inverse of the blinding factor, kLen bytes
};

// Blind: the message encoded with a fresh salt, checked coprime to n, multiplied by r^e for r
// drawn uniformly from [1, n). Salt and r come from `fill`; a refusal gives RandomFailed.
tl::expected<BlindedMessage, BlindRsaError> blind(const RsaPublicKey& key,
                                                  std::span<const uint8_t> msg,
                                                  const RandomFill& fill);

// The same with the salt (48 bytes) and r (big-endian, at most kLen bytes, in [1, n)) given,
// for known-answer tests.
tl::expected<BlindedMessage, BlindRsaError> blind_with(const RsaPublicKey& key,
                                                       std::span<const uint8_t> msg,
                                                       std::span<const uint8_t> salt,
                                                       std::span<const uint8_t> r);

// Finalize: the blind signature must be exactly kLen bytes and below n (BadInput otherwise);
// it is unblinded with `inv` and the result verified over `msg` with OpenSSL's RSA-PSS
// (InvalidSignature when it does not verify). The signature is kLen bytes.
tl::expected<SecretBytes, BlindRsaError> finalize(const RsaPublicKey& key,
                                                  std::span<const uint8_t> msg,
                                                  std::span<const uint8_t> blind_sig,
                                                  std::span<const uint8_t> inv);

// Plain RSASSA-PSS verification with SHA-384, MGF1-SHA-384 and a 48-byte salt, by OpenSSL.
bool pss_verify(const RsaPublicKey& key, std::span<const uint8_t> msg,
                std::span<const uint8_t> sig);

// The EMSA-PSS encoding of `msg` with `salt` for a modulus of `modulus_bits` (emBits =
// modulus_bits - 1), exposed for tests.
tl::expected<std::vector<uint8_t>, BlindRsaError> emsa_pss_encode(std::span<const uint8_t> msg,
                                                                  std::span<const uint8_t> salt,
                                                                  size_t modulus_bits);

}  // namespace zq::crypto
