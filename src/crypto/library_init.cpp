/*
 * Process-wide crypto setup. libsodium is initialised behind a function-local static, and OpenSSL
 * algorithm handles are fetched on first use into statics that are never freed. Any failure ends
 * the process through library_failure.
 */
#include "crypto/library_init.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "base/fatal.h"

namespace zq::crypto::detail {

void ensure_sodium() {
  // A function-local static is initialised once, and other threads wait for it to finish.
  static const bool ready = [] { return sodium_init() >= 0; }();
  // A failed init is cached too, so every later call ends the process again without retrying
  // sodium_init.
  if (!ready) library_failure("libsodium could not initialise");
}

namespace {
// A null fetch ends the process, so each cached handle that is returned is non-null.
template <typename T>
T* must(T* p, const char* what) {
  if (p == nullptr) library_failure(what);
  return p;
}
}  // namespace

EVP_MD* blake2s_md() {
  static EVP_MD* md = must(EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr), "no BLAKE2S-256");
  return md;
}

EVP_MAC* blake2s_mac() {
  static EVP_MAC* mac = must(EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr), "no BLAKE2SMAC");
  return mac;
}

EVP_CIPHER* chacha20poly1305_cipher() {
  static EVP_CIPHER* c =
      must(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr), "no ChaCha20-Poly1305");
  return c;
}

EVP_CIPHER* aes256gcm_cipher() {
  static EVP_CIPHER* c = must(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr), "no AES-256-GCM");
  return c;
}

EVP_CIPHER* aes128gcm_cipher() {
  static EVP_CIPHER* c = must(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr), "no AES-128-GCM");
  return c;
}

void library_failure(const char* what) { fatal(fmt::format("crypto library failure: {}", what)); }

}  // namespace zq::crypto::detail
