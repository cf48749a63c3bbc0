// The cryptographic steps the handshake is composed of: hashing, the HMAC-based key derivation,
// the short keyed MACs and the zero-nonce AEAD of handshake messages, and the timestamp form.
// Everything here is a pure function of its inputs; temporaries that hold key material are wiped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <tl/expected.hpp>

#include "base/clock.h"
#include "base/secret.h"
#include "crypto/crypto.h"
#include "tunnel/tunnel_error.h"

namespace zq::tunnel::noise {

using crypto::Bytes;
using crypto::Hash;
using crypto::Key;
using crypto::Mac16;
using crypto::MutBytes;
using SecretKey = Secret<32>;

// The initial chaining key and hash of the handshake construction, stored precomputed.
extern const Key kInitialChainKey;
extern const Hash kInitialHash;

inline constexpr size_t kTimestampLen = 12;
using Timestamp = std::array<uint8_t, kTimestampLen>;

// BLAKE2s-256 of a followed by b.
Hash blake2s_hash(Bytes a, Bytes b);
// HMAC over BLAKE2s-256 with a 32-byte key.
SecretKey hmac_blake2s(Bytes key, Bytes data);
// hmac_blake2s(t0, previous || n): the second and third outputs of the derivation.
SecretKey kdf_blake2s(const SecretKey& t0, const SecretKey& previous, uint8_t n);

// The handshake key derivation from chaining key c and an input.
SecretKey kdf1(const SecretKey& c, Bytes input);
struct Kdf2 {
  SecretKey t1, t2;
};
Kdf2 kdf2(const SecretKey& c, Bytes input);
struct Kdf3 {
  SecretKey t1, t2, t3;
};
Kdf3 kdf3(const SecretKey& c, Bytes input);

// Keyed BLAKE2s with a 16-byte digest; the key is 16 or 32 bytes.
Mac16 keyed_mac(Bytes key, Bytes data);
// keyed_mac of a followed by b, without building the concatenation.
Mac16 keyed_mac_pair(Bytes key, Bytes a, Bytes b);

// ChaCha20-Poly1305 with the all-zero nonce and the hash as associated data. `out` receives the
// ciphertext and its 16-byte tag: out.size() == plaintext.size() + 16.
void aead_seal_handshake(const SecretKey& key, Bytes plaintext, const Hash& hash, MutBytes out);
// Opens `ciphertext` (with its tag) into `out` (ciphertext.size() - 16 bytes). InvalidAeadTag
// when the ciphertext is shorter than the tag or the tag does not verify; `out` is then wiped.
tl::expected<void, TunnelError> aead_open_handshake(const SecretKey& key, Bytes ciphertext,
                                                    const Hash& hash, MutBytes out);

// X25519. A low-order public key gives the all-zero value: nullopt, and the handshake treats the
// message as one that does not authenticate.
std::optional<SecretKey> dh(const SecretKey& private_key, const Key& public_key);
Key public_key_of(const SecretKey& private_key);
// Clamps 32 random bytes into an X25519 private key.
void clamp_private(SecretKey& key);

// TAI64N of a wall-clock time: 8 bytes big-endian seconds + 2^62 + 37, 4 bytes nanoseconds.
Timestamp tai64n(WallTime t);
// Big-endian comparison of two timestamps (seconds, then nanoseconds).
bool timestamp_newer(const Timestamp& candidate, const Timestamp& newest);

}  // namespace zq::tunnel::noise
