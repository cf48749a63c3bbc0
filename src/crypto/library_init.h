// Process-wide start-up of the crypto libraries and the algorithm handles fetched once.
#pragma once

#include <openssl/evp.h>

#include <climits>
#include <cstddef>

namespace zq::crypto::detail {

// Runs sodium_init exactly once per process, from whichever thread gets here first; every
// libsodium call in this folder goes through it so that the fast implementations are chosen.
void ensure_sodium();

// Algorithms fetched from OpenSSL's default provider once and kept for the life of the process,
// so that a call on a hot path pays neither the name lookup nor its lock.
EVP_MD* blake2s_md();
EVP_MAC* blake2s_mac();
EVP_CIPHER* chacha20poly1305_cipher();
EVP_CIPHER* aes256gcm_cipher();
EVP_CIPHER* aes128gcm_cipher();

// Ends the process: the library failed where its inputs cannot explain it (out of memory, a
// missing built-in algorithm).
[[noreturn]] void library_failure(const char* what);

// OpenSSL takes lengths as int: a longer input is refused before it would be cast.
inline bool fits_int(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace zq::crypto::detail
