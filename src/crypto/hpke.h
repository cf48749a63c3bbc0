// The HPKE sender (RFC 9180, mode_base) that Encrypted Client Hello seals its inner hello with:
// DHKEM(X25519, HKDF-SHA256) and HKDF-SHA256 with AES-128-GCM or ChaCha20-Poly1305. It only
// seals; every receiver-side call fails with "hpke receiver not supported".
//
// The TLS library we run on seals the inner hello with its own HPKE and takes no outside
// provider, so today the suite table below decides which ECH configurations the TLS client
// offers; the sealer is checked against RFC 9180 and kept ready for a library that takes one.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "base/secret.h"
#include "crypto/crypto.h"

namespace zq::crypto {

// The only ways HPKE fails; to_string gives the fixed text the TLS client reports.
enum class HpkeError {
  Keygen,                // "keygen": no ephemeral key from the random source
  Pubkey,                // "pubkey": the ephemeral public key could not be made
  Dh,                    // "dh": the recipient key is low-order (all-zero X25519 result)
  HkdfLength,            // "hkdf length": an expand of 65,536 bytes or more
  HmacLength,            // "hmac length": an extract that is not one hash long
  NonceLength,           // "nonce length": a base nonce that is not 12 bytes
  AeadKey,               // "aead key": a key the cipher refuses
  SeqOverflow,           // "seq overflow": the sealer has used every sequence number
  Seal,                  // "seal": the AEAD failed
  ReceiverNotSupported,  // "hpke receiver not supported"
};
std::string_view to_string(HpkeError e);

template <typename T>
using HpkeResult = tl::expected<T, HpkeError>;

enum class HpkeAead { Aes128Gcm, ChaCha20Poly1305 };

// RFC 9180 identifiers.
struct HpkeSuite {
  uint16_t kem;
  uint16_t kdf;
  uint16_t aead;
  bool operator==(const HpkeSuite&) const = default;
};

constexpr uint16_t kHpkeKemX25519 = 0x0020;
constexpr uint16_t kHpkeKdfSha256 = 0x0001;
constexpr uint16_t kHpkeAeadAes128Gcm = 0x0001;
constexpr uint16_t kHpkeAeadChaCha20Poly1305 = 0x0003;

// One context of a sender: the AEAD key, the base nonce and the sequence number. Key material is
// wiped when the sealer is dropped. Not thread-safe: one sealer per hello.
class HpkeSealer {
 public:
  HpkeSealer(HpkeSealer&&) noexcept = default;
  HpkeSealer& operator=(HpkeSealer&&) noexcept = default;
  HpkeSealer(const HpkeSealer&) = delete;
  HpkeSealer& operator=(const HpkeSealer&) = delete;

  // The plaintext sealed under the next sequence number: ciphertext then the 16-byte tag. At
  // 2^64-1 it fails with SeqOverflow before using the number, and a failure leaves the sequence
  // number where it was.
  HpkeResult<std::vector<uint8_t>> seal(Bytes aad, Bytes plaintext);
  uint64_t sequence() const { return seq_; }
  // "Sealer": never shows key bytes.
  std::string debug_string() const;

 private:
  friend class RingHpke;
  friend struct HpkeTestAccess;
  HpkeSealer(HpkeAead aead, SecretBytes key, const Secret<12>& base_nonce)
      : aead_(aead), key_(std::move(key)), base_nonce_(base_nonce) {}

  HpkeAead aead_;
  SecretBytes key_;
  Secret<12> base_nonce_;
  uint64_t seq_ = 0;
};

// One value per suite; the values are constants shared by every thread.
class RingHpke {
 public:
  static const RingHpke& aes128gcm();
  static const RingHpke& chacha20poly1305();
  // The suites offered, in the order ECH configurations are matched against them.
  static std::span<const RingHpke* const> suites();

  // A new ephemeral key from the system's random source, encapsulated to the recipient's
  // X25519 key: (encapsulated key, sealer).
  HpkeResult<std::pair<std::vector<uint8_t>, HpkeSealer>> setup_sealer(Bytes info,
                                                                       Bytes recipient) const;
  // setup_sealer and one seal: (encapsulated key, ciphertext).
  HpkeResult<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> seal(Bytes info, Bytes aad,
                                                                         Bytes plaintext,
                                                                         Bytes recipient) const;
  // A sender only: these always fail with ReceiverNotSupported.
  HpkeResult<std::vector<uint8_t>> open(Bytes enc, Bytes info, Bytes aad, Bytes ciphertext,
                                        Bytes recipient_private) const;
  HpkeResult<void> setup_opener(Bytes enc, Bytes info, Bytes recipient_private) const;
  HpkeResult<void> generate_key_pair() const;

  HpkeSuite suite() const { return id_; }
  HpkeAead aead() const { return aead_; }
  std::array<uint8_t, 2> aead_id() const {
    return {uint8_t(id_.aead >> 8), uint8_t(id_.aead & 0xff)};
  }
  // FIPS mode is not claimed.
  static constexpr bool fips() { return false; }
  // "RingHpke { aead: ..., id: ..., aead_id: [..] }"
  std::string debug_string() const;

 private:
  friend struct HpkeTestAccess;
  constexpr RingHpke(HpkeAead aead, HpkeSuite id) : aead_(aead), id_(id) {}
  // (encapsulated key, shared secret) of DHKEM(X25519, HKDF-SHA256).
  HpkeResult<std::pair<Key, SecretBytes>> encap(Bytes recipient, const Key& ephemeral) const;
  HpkeResult<std::pair<std::vector<uint8_t>, HpkeSealer>> setup_with(Bytes info, Bytes recipient,
                                                                     const Key& ephemeral) const;
  size_t key_length() const { return aead_ == HpkeAead::Aes128Gcm ? 16 : 32; }

  HpkeAead aead_;
  HpkeSuite id_;
};

}  // namespace zq::crypto
