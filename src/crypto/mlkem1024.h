// ML-KEM-1024, the module-lattice key encapsulation mechanism of FIPS 203 at its highest
// parameter set (k = 4, eta1 = eta2 = 2, du = 11, dv = 5).
//
// Sizes: encapsulation key 1568 bytes, decapsulation key 3168 bytes, ciphertext 1568 bytes,
// shared secret 32 bytes, key-generation seed 64 bytes (d || z), encapsulation message 32 bytes.
//
// Inputs from outside (an encapsulation key or a ciphertext received from a peer) are checked as
// FIPS 203 requires and refused with an error, never a crash: wrong lengths, an encapsulation
// key with a coefficient at or above q = 3329, a decapsulation key whose stored H(ek) does not
// match its ek. A ciphertext of the right length is never refused: one that does not re-encrypt
// to itself yields the implicit-rejection secret J(z || c), chosen in constant time.
//
// Constant time with respect to secret data: no branch or table index depends on the seed, the
// decapsulation key, the message or anything derived from them. The one data-dependent loop,
// the rejection sampling of the matrix, reads only the public seed rho of the encapsulation key.
//
// Secrets: the decapsulation key and shared secret are returned in wiped buffers (Secret<N>);
// seeds and messages passed in are the caller's to wipe. Every operation zeroes the 72 KiB of
// stack below its caller before it returns (scrub_stack), so it must run on a thread with at
// least about 100 KiB of free stack; the default 8 MiB thread stack is plenty.
//
// All functions are thread-safe and keep no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tl/expected.hpp>

#include "base/secret.h"

namespace zq::crypto {

constexpr size_t kMlkemEncapsKeyBytes = 1568;
constexpr size_t kMlkemDecapsKeyBytes = 3168;
constexpr size_t kMlkemCiphertextBytes = 1568;
constexpr size_t kMlkemSharedBytes = 32;
constexpr size_t kMlkemSeedBytes = 64;
constexpr size_t kMlkemMessageBytes = 32;

using MlkemEncapsKey = std::array<uint8_t, kMlkemEncapsKeyBytes>;
using MlkemDecapsKey = Secret<kMlkemDecapsKeyBytes>;
using MlkemCiphertext = std::array<uint8_t, kMlkemCiphertextBytes>;
using MlkemShared = Secret<kMlkemSharedBytes>;

enum class MlkemError {
  InvalidLength,     // a seed, message, key or ciphertext of the wrong size
  InvalidEncapsKey,  // a coefficient of the encapsulation key is not below 3329
  InvalidDecapsKey,  // the decapsulation key's stored hash of its encapsulation key is wrong
};
std::string_view to_string(MlkemError e);

template <typename T>
using MlkemResult = tl::expected<T, MlkemError>;

struct MlkemKeyPair {
  MlkemEncapsKey ek;
  MlkemDecapsKey dk;
};

struct MlkemEncapsulation {
  MlkemShared shared;
  MlkemCiphertext ct;
};

// Deterministic key generation from the 64-byte seed d || z (FIPS 203 ML-KEM.KeyGen_internal).
MlkemResult<MlkemKeyPair> mlkem1024_keygen(std::span<const uint8_t> seed);
// Key generation from a fresh random seed, which is wiped afterwards.
MlkemKeyPair mlkem1024_keygen();

// Deterministic encapsulation to ek with the 32-byte message m (ML-KEM.Encaps_internal), after
// the length and modulus checks on ek.
MlkemResult<MlkemEncapsulation> mlkem1024_encaps(std::span<const uint8_t> ek,
                                                 std::span<const uint8_t> m);
// Encapsulation with a fresh random message, which is wiped afterwards.
MlkemResult<MlkemEncapsulation> mlkem1024_encaps(std::span<const uint8_t> ek);

// Decapsulation with implicit rejection, after the length checks and the hash check on dk.
MlkemResult<MlkemShared> mlkem1024_decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ct);

}  // namespace zq::crypto
