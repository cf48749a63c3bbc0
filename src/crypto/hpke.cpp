// RFC 9180 mode_base, sender side, for DHKEM(X25519, HKDF-SHA256) and HKDF-SHA256. Every
// intermediate secret (the ephemeral key, dh, the PRKs, the shared secret, the key schedule
// secret, the key and the base nonce) sits in a wiped buffer and is wiped when dropped.
#include "crypto/hpke.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace zq::crypto {

namespace {

// This string starts every labeled input, followed by the suite id and the label, so derivations
// with different suite ids or labels hash different bytes.
constexpr std::string_view kHpkeVersion = "HPKE-v1";
// This is the SHA-256 output length. Every extract result is checked against it, and the KEM
// shared secret is expanded to this length.
constexpr size_t kHashLen = 32;
constexpr size_t kNonceLen = 12;

void append(std::vector<uint8_t>& out, Bytes b) { out.insert(out.end(), b.begin(), b.end()); }
void append(std::vector<uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}
// The value is written big-endian: 0x0020 is pushed as 0x00, then 0x20.
void append_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v & 0xff));
}

// The result is "KEM" followed by the two-byte KEM id, five bytes in all. Only encap uses it; the
// key schedule uses the ten-byte id from hpke_suite_id.
std::vector<uint8_t> kem_suite_id(const HpkeSuite& s) {
  std::vector<uint8_t> id;
  append(id, std::string_view("KEM"));
  append_u16(id, s.kem);
  return id;
}

// The result is "HPKE" followed by the KEM, KDF and AEAD ids, ten bytes in all. For the
// ChaCha20-Poly1305 suite, the last six bytes are 00 20 00 01 00 03.
std::vector<uint8_t> hpke_suite_id(const HpkeSuite& s) {
  std::vector<uint8_t> id;
  append(id, std::string_view("HPKE"));
  append_u16(id, s.kem);
  append_u16(id, s.kdf);
  append_u16(id, s.aead);
  return id;
}

// A vector whose contents are wiped when it goes out of scope.
struct Wiped {
  std::vector<uint8_t> v;
  ~Wiped() { wipe(v.data(), v.size()); }
};

// The labeled IKM is assembled in a wiped buffer and passed to HKDF-Extract with the given salt.
// The PRK is then copied into SecretBytes, and the temporary holding it is wiped.
HpkeResult<SecretBytes> labeled_extract(Bytes suite_id, Bytes salt, std::string_view label,
                                        Bytes ikm) {
  Wiped labeled;
  append(labeled.v, kHpkeVersion);
  append(labeled.v, suite_id);
  append(labeled.v, label);
  append(labeled.v, ikm);
  Wiped prk{hkdf_extract(Sha::Sha256, salt, labeled.v)};
  // A PRK of any length other than 32 bytes is reported as HmacLength instead of being used.
  if (prk.v.size() != kHashLen) return tl::unexpected(HpkeError::HmacLength);
  return SecretBytes(Bytes(prk.v));
}

HpkeResult<SecretBytes> labeled_expand(Bytes suite_id, Bytes prk, std::string_view label,
                                       Bytes info, size_t length) {
  // The length is checked before the cast because it must fit the two-byte prefix. Without the
  // check, 65536 would be encoded as 00 00; a 32-byte request encodes as 00 20.
  if (length >= 65536) return tl::unexpected(HpkeError::HkdfLength);
  std::vector<uint8_t> labeled;
  append_u16(labeled, uint16_t(length));
  append(labeled, kHpkeVersion);
  append(labeled, suite_id);
  append(labeled, label);
  append(labeled, info);
  auto out = hkdf_expand(Sha::Sha256, prk, labeled, length);
  // A failed expand is reported as HkdfLength, whatever its cause.
  if (!out) return tl::unexpected(HpkeError::HkdfLength);
  Wiped okm{std::move(*out)};
  return SecretBytes(Bytes(okm.v));
}

// For AES-128-GCM, the cipher's own checks judge the key. ChaCha20-Poly1305 needs exactly 32
// bytes, so any other size is refused as AeadKey before the key is copied into Secret<32>.
HpkeResult<std::vector<uint8_t>> aead_seal(HpkeAead aead, Bytes key, const Nonce12& nonce,
                                           Bytes aad, Bytes plaintext) {
  Result<std::vector<uint8_t>> r;
  if (aead == HpkeAead::Aes128Gcm) {
    r = aes128gcm_seal(key, nonce, aad, plaintext);
  } else {
    if (key.size() != sizeof(Key)) return tl::unexpected(HpkeError::AeadKey);
    Secret<32> k(std::span<const uint8_t, 32>(key.data(), 32));
    r = chacha20poly1305_seal(k.array(), nonce, aad, plaintext);
  }
  if (r) return std::move(*r);
  // InvalidKey from the cipher becomes AeadKey; every other crypto error becomes Seal.
  return tl::unexpected(r.error() == CryptoError::InvalidKey ? HpkeError::AeadKey
                                                             : HpkeError::Seal);
}

}  // namespace

HpkeResult<std::vector<uint8_t>> HpkeSealer::seal(Bytes aad, Bytes plaintext) {
  // Tested before use: the last number would make the next nonce repeat the first.
  if (seq_ == std::numeric_limits<uint64_t>::max()) return tl::unexpected(HpkeError::SeqOverflow);
  Secret<12> nonce(base_nonce_);
  // The sequence number is XORed, big-endian, into the last eight bytes of the base nonce. For
  // example, seq 0x0102 flips byte 11 by 0x02 and byte 10 by 0x01; bytes 0 to 3 never change.
  for (int i = 0; i < 8; ++i) nonce.data()[kNonceLen - 1 - i] ^= uint8_t(seq_ >> (8 * i));
  auto ct = aead_seal(aead_, key_.span(), nonce.array(), aad, plaintext);
  if (ct) ++seq_;
  return ct;
}

std::string HpkeSealer::debug_string() const { return "Sealer"; }

// This is a constexpr function-local static, constant-initialised, so the returned reference is
// ready before any thread asks for it.
const RingHpke& RingHpke::aes128gcm() {
  static constexpr RingHpke s(HpkeAead::Aes128Gcm,
                              {kHpkeKemX25519, kHpkeKdfSha256, kHpkeAeadAes128Gcm});
  return s;
}

const RingHpke& RingHpke::chacha20poly1305() {
  static constexpr RingHpke s(HpkeAead::ChaCha20Poly1305,
                              {kHpkeKemX25519, kHpkeKdfSha256, kHpkeAeadChaCha20Poly1305});
  return s;
}

std::span<const RingHpke* const> RingHpke::suites() {
  // Order matters here. usable_ech_configs walks this table first, so a configuration offering
  // both suites is matched with AES-128-GCM.
  static const RingHpke* const table[] = {&aes128gcm(), &chacha20poly1305()};
  return table;
}

HpkeResult<std::pair<std::vector<uint8_t>, HpkeSealer>> RingHpke::setup_sealer(
    Bytes info, Bytes recipient) const {
  Secret<32> ephemeral(x25519_generate_private());
  // An all-zero private key from the generator is reported as Keygen instead of being used.
  if (ephemeral.is_zero()) return tl::unexpected(HpkeError::Keygen);
  return setup_with(info, recipient, ephemeral.array());
}

HpkeResult<std::pair<Key, SecretBytes>> RingHpke::encap(Bytes recipient,
                                                        const Key& ephemeral) const {
  // Encap (RFC 9180 section 4.1).
  const Key enc = x25519_public_key(ephemeral);
  // An all-zero encapsulated key is refused as Pubkey before the recipient key is looked at.
  if (std::all_of(enc.begin(), enc.end(), [](uint8_t b) { return b == 0; })) {
    return tl::unexpected(HpkeError::Pubkey);
  }
  // Only a 32-byte recipient key is accepted; any other length reports Dh.
  if (recipient.size() != sizeof(Key)) return tl::unexpected(HpkeError::Dh);
  Key pk_r{};
  std::memcpy(pk_r.data(), recipient.data(), pk_r.size());
  auto dh_result = x25519(ephemeral, pk_r);
  if (!dh_result) return tl::unexpected(HpkeError::Dh);
  // The DH output is copied into a wiped holder, and the copy left in dh_result is wiped straight
  // away.
  Secret<32> dh(*dh_result);
  wipe(dh_result->data(), dh_result->size());

  const auto kem_id = kem_suite_id(id_);
  // kem_context is enc followed by the recipient key, 64 bytes for X25519.
  std::vector<uint8_t> kem_context(enc.begin(), enc.end());
  append(kem_context, recipient);
  // The salt is empty and the DH output is the IKM.
  auto eae_prk = labeled_extract(kem_id, {}, "eae_prk", dh.span());
  if (!eae_prk) return tl::unexpected(eae_prk.error());
  auto shared_secret =
      labeled_expand(kem_id, eae_prk->span(), "shared_secret", kem_context, kHashLen);
  if (!shared_secret) return tl::unexpected(shared_secret.error());
  return std::pair{enc, std::move(*shared_secret)};
}

HpkeResult<std::pair<std::vector<uint8_t>, HpkeSealer>> RingHpke::setup_with(
    Bytes info, Bytes recipient, const Key& ephemeral) const {
  auto encapsulated = encap(recipient, ephemeral);
  if (!encapsulated) return tl::unexpected(encapsulated.error());
  const Key& enc = encapsulated->first;
  const SecretBytes& shared_secret = encapsulated->second;

  // KeySchedule in mode_base: empty PSK and PSK id, no exporter secret.
  const auto suite_id = hpke_suite_id(id_);
  auto psk_id_hash = labeled_extract(suite_id, {}, "psk_id_hash", {});
  if (!psk_id_hash) return tl::unexpected(psk_id_hash.error());
  auto info_hash = labeled_extract(suite_id, {}, "info_hash", info);
  if (!info_hash) return tl::unexpected(info_hash.error());
  // The context is mode byte 0x00 (base) followed by the two 32-byte hashes, 65 bytes in all.
  std::vector<uint8_t> context{0x00};
  append(context, psk_id_hash->span());
  append(context, info_hash->span());
  // The shared secret serves as the salt, and the empty PSK serves as the IKM.
  auto secret = labeled_extract(suite_id, shared_secret.span(), "secret", {});
  if (!secret) return tl::unexpected(secret.error());
  auto key = labeled_expand(suite_id, secret->span(), "key", context, key_length());
  if (!key) return tl::unexpected(key.error());
  // The key must be 16 bytes for AES-128-GCM or 32 bytes for ChaCha20-Poly1305, as key_length()
  // gives.
  if (key->size() != key_length()) return tl::unexpected(HpkeError::AeadKey);
  auto base_nonce = labeled_expand(suite_id, secret->span(), "base_nonce", context, kNonceLen);
  if (!base_nonce) return tl::unexpected(base_nonce.error());
  if (base_nonce->size() != kNonceLen) return tl::unexpected(HpkeError::NonceLength);

  Secret<12> nonce(std::span<const uint8_t, 12>(base_nonce->data(), kNonceLen));
  return std::pair{std::vector<uint8_t>(enc.begin(), enc.end()),
                   HpkeSealer(aead_, std::move(*key), nonce)};
}

// Each call draws a fresh ephemeral key, and its sealer seals exactly once, at sequence number 0.
HpkeResult<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> RingHpke::seal(
    Bytes info, Bytes aad, Bytes plaintext, Bytes recipient) const {
  auto setup = setup_sealer(info, recipient);
  if (!setup) return tl::unexpected(setup.error());
  auto ct = setup->second.seal(aad, plaintext);
  if (!ct) return tl::unexpected(ct.error());
  return std::pair{std::move(setup->first), std::move(*ct)};
}

HpkeResult<std::vector<uint8_t>> RingHpke::open(Bytes, Bytes, Bytes, Bytes, Bytes) const {
  return tl::unexpected(HpkeError::ReceiverNotSupported);
}

HpkeResult<void> RingHpke::setup_opener(Bytes, Bytes, Bytes) const {
  return tl::unexpected(HpkeError::ReceiverNotSupported);
}

HpkeResult<void> RingHpke::generate_key_pair() const {
  return tl::unexpected(HpkeError::ReceiverNotSupported);
}

// The AEAD id bytes print in decimal, such as [0, 3] for ChaCha20-Poly1305. The suite ids print as
// 0x-prefixed, four-digit hex, such as 0x0020.
std::string RingHpke::debug_string() const {
  const auto a = aead_id();
  return fmt::format(
      "RingHpke {{ aead: {}, id: HpkeSuite {{ kem: {:#06x}, kdf: {:#06x}, aead: {:#06x} }}, "
      "aead_id: [{}, {}] }}",
      aead_ == HpkeAead::Aes128Gcm ? "AES_128_GCM" : "CHACHA20_POLY1305", id_.kem, id_.kdf,
      id_.aead, a[0], a[1]);
}

}  // namespace zq::crypto
