/*
 * Cryptographic building blocks for the handshake. They cover hashing, HMAC and the chained key
 * derivations, and 16-byte keyed MACs. They also seal and open handshake fields with
 * ChaCha20-Poly1305 under nonce 0 and the running hash, and provide X25519 agreement, key clamping
 * and TAI64N timestamps. Secret intermediates are copied into SecretKey and their plain arrays
 * wiped. Size mismatches that only a caller could cause end the process through fatal, while a
 * failed tag check is returned as InvalidAeadTag.
 */
#include "tunnel/noise.h"

#include <cstdlib>
#include <cstring>

#include "base/fatal.h"

namespace zq::tunnel::noise {

// BLAKE2s of the construction name, and BLAKE2s of that followed by the protocol identifier.
const Key kInitialChainKey = {0x60, 0xe2, 0x6d, 0xae, 0xf3, 0x27, 0xef, 0xc0, 0x2e, 0xc3, 0x35,
                              0xe2, 0xa0, 0x25, 0xd2, 0xd0, 0x16, 0xeb, 0x42, 0x06, 0xf8, 0x72,
                              0x77, 0xf5, 0x2d, 0x38, 0xd1, 0x98, 0x8b, 0x78, 0xcd, 0x36};
const Hash kInitialHash = {0x22, 0x11, 0xb3, 0x61, 0x08, 0x1a, 0xc5, 0x66, 0x69, 0x12, 0x43,
                           0xdb, 0x45, 0x8a, 0xd5, 0x32, 0x2d, 0x9c, 0x6c, 0x66, 0x22, 0x93,
                           0xe8, 0xb7, 0x0e, 0xe1, 0x9c, 0x65, 0xba, 0x07, 0x9e, 0xf3};

Hash blake2s_hash(Bytes a, Bytes b) { return crypto::blake2s_256({a, b}); }

SecretKey hmac_blake2s(Bytes key, Bytes data) {
  Hash h = crypto::hmac_blake2s(key, {data});
  SecretKey out(h);
  secure_wipe(h.data(), h.size());
  return out;
}

// One chained step: HMAC keyed by t0 over the previous output followed by the index byte n.
SecretKey kdf_blake2s(const SecretKey& t0, const SecretKey& previous, uint8_t n) {
  Hash h = crypto::hmac_blake2s(t0.span(), {previous.span(), Bytes(&n, 1)});
  SecretKey out(h);
  secure_wipe(h.data(), h.size());
  return out;
}

namespace {
// The first output has no previous block, so it is HMAC(t0, 0x01).
SecretKey first_output(const SecretKey& t0) {
  const uint8_t one = 0x01;
  return hmac_blake2s(t0.span(), Bytes(&one, 1));
}
}  // namespace

SecretKey kdf1(const SecretKey& c, Bytes input) {
  // t0 is extracted with the chaining key c over the input, and every output is then expanded from
  // t0.
  SecretKey t0 = hmac_blake2s(c.span(), input);
  return first_output(t0);
}

Kdf2 kdf2(const SecretKey& c, Bytes input) {
  SecretKey t0 = hmac_blake2s(c.span(), input);
  Kdf2 r;
  r.t1 = first_output(t0);
  // Each output feeds the next, so t2 must exist before t3 and these lines keep that order.
  r.t2 = kdf_blake2s(t0, r.t1, 0x02);
  return r;
}

Kdf3 kdf3(const SecretKey& c, Bytes input) {
  SecretKey t0 = hmac_blake2s(c.span(), input);
  Kdf3 r;
  r.t1 = first_output(t0);
  r.t2 = kdf_blake2s(t0, r.t1, 0x02);
  r.t3 = kdf_blake2s(t0, r.t2, 0x03);
  return r;
}

Mac16 keyed_mac(Bytes key, Bytes data) {
  Mac16 out{};
  crypto::blake2s_keyed(key, {data}, out);
  return out;
}

Mac16 keyed_mac_pair(Bytes key, Bytes a, Bytes b) {
  Mac16 out{};
  crypto::blake2s_keyed(key, {a, b}, out);
  return out;
}

void aead_seal_handshake(const SecretKey& key, Bytes plaintext, const Hash& hash, MutBytes out) {
  // A caller invariant: the message layouts fix both sizes.
  if (out.size() != plaintext.size() + crypto::kAeadTag)
    fatal("handshake seal: output must be the plaintext plus its tag");
  crypto::ChaChaPoly aead(key.array());
  // Sealing happens in place inside `out`, so the plaintext is moved there first unless it already
  // lives there. memmove tolerates overlapping buffers.
  if (!plaintext.empty() && out.data() != plaintext.data())
    std::memmove(out.data(), plaintext.data(), plaintext.size());
  // The nonce is always counter 0, and the hash is passed as associated data.
  auto sealed = aead.seal(crypto::ChaChaPoly::counter_nonce(0), hash, out, plaintext.size());
  if (!sealed) fatal("handshake seal failed");
}

tl::expected<void, TunnelError> aead_open_handshake(const SecretKey& key, Bytes ciphertext,
                                                    const Hash& hash, MutBytes out) {
  // A field shorter than the tag is bad input and is returned as an error. A mismatch with `out`
  // can only come from the caller and is fatal.
  if (ciphertext.size() < crypto::kAeadTag) return tl::make_unexpected(TunnelError::InvalidAeadTag);
  if (out.size() + crypto::kAeadTag != ciphertext.size())
    fatal("handshake open: output must be the ciphertext less its tag");
  // Open in a scratch copy so that a forged message never leaves plaintext in `out`.
  std::array<uint8_t, 64> scratch{};
  // The scratch buffer caps a field, tag included, at 64 bytes.
  if (ciphertext.size() > scratch.size()) fatal("handshake open: field longer than 64 bytes");
  std::memcpy(scratch.data(), ciphertext.data(), ciphertext.size());
  crypto::ChaChaPoly aead(key.array());
  auto opened = aead.open(crypto::ChaChaPoly::counter_nonce(0), hash,
                          MutBytes(scratch.data(), ciphertext.size()));
  if (!opened) {
    secure_wipe(scratch.data(), scratch.size());
    return tl::make_unexpected(TunnelError::InvalidAeadTag);
  }
  // Plaintext reaches `out` only after the tag verifies, and the scratch is wiped on both paths.
  if (!out.empty()) std::memcpy(out.data(), scratch.data(), out.size());
  secure_wipe(scratch.data(), scratch.size());
  return {};
}

std::optional<SecretKey> dh(const SecretKey& private_key, const Key& public_key) {
  auto shared = crypto::x25519(private_key.array(), public_key);
  // nullopt whenever x25519 reports failure, so callers must handle a missing shared secret.
  if (!shared) return std::nullopt;
  SecretKey out(*shared);
  secure_wipe(shared->data(), shared->size());
  return out;
}

Key public_key_of(const SecretKey& private_key) {
  return crypto::x25519_public_key(private_key.array());
}

// Clears the low three bits of the first byte, clears the top bit of the last byte and sets its
// second-highest bit.
void clamp_private(SecretKey& key) {
  key.data()[0] &= 248;
  key.data()[31] &= 127;
  key.data()[31] |= 64;
}

Timestamp tai64n(WallTime t) {
  Timestamp out{};
  // Seconds are offset by 2^62 plus 37. Example: t.sec 0 gives 0x4000000000000025. Both parts are
  // written big-endian: 8 bytes of seconds, then 4 of nanoseconds.
  uint64_t secs = static_cast<uint64_t>(t.sec) + (uint64_t{1} << 62) + 37;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(t.nsec >> (24 - 8 * i));
  return out;
}

// Big-endian fields let a byte-wise comparison order timestamps by time. An equal timestamp is not
// newer.
bool timestamp_newer(const Timestamp& candidate, const Timestamp& newest) {
  return std::memcmp(candidate.data(), newest.data(), candidate.size()) > 0;
}

}  // namespace zq::tunnel::noise
