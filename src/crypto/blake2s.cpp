// BLAKE2s through OpenSSL: the plain 256-bit hash, the keyed form (OpenSSL's BLAKE2SMAC with its
// output size setting) and HMAC with a 64-byte block built on the plain hash.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

#include "crypto/crypto.h"
#include "crypto/library_init.h"

namespace zq::crypto {

namespace {

constexpr size_t kBlock = 64;

// One streaming BLAKE2s-256; the context is freed (and cleansed by OpenSSL) on scope exit.
class Blake2sStream {
 public:
  Blake2sStream() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex2(ctx_, detail::blake2s_md(), nullptr) != 1) {
      detail::library_failure("BLAKE2s init");
    }
  }
  ~Blake2sStream() { EVP_MD_CTX_free(ctx_); }
  Blake2sStream(const Blake2sStream&) = delete;
  Blake2sStream& operator=(const Blake2sStream&) = delete;

  void update(Bytes b) {
    if (b.empty()) return;
    if (EVP_DigestUpdate(ctx_, b.data(), b.size()) != 1) detail::library_failure("BLAKE2s update");
  }
  Hash finish() {
    Hash out{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_, out.data(), &n) != 1 || n != out.size()) {
      detail::library_failure("BLAKE2s final");
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// One BLAKE2SMAC context per thread, made on the thread's first keyed hash and reused: making
// and freeing a context costs more than hashing a handshake message, and under a flood every
// message's mac1 is checked.
class KeyedContext {
 public:
  KeyedContext() : ctx_(EVP_MAC_CTX_new(detail::blake2s_mac())) {
    if (ctx_ == nullptr) detail::library_failure("BLAKE2SMAC context");
  }
  ~KeyedContext() { EVP_MAC_CTX_free(ctx_); }
  KeyedContext(const KeyedContext&) = delete;
  KeyedContext& operator=(const KeyedContext&) = delete;
  EVP_MAC_CTX* get() const { return ctx_; }

 private:
  EVP_MAC_CTX* ctx_;
};

EVP_MAC_CTX* keyed_context() {
  thread_local KeyedContext context;
  return context.get();
}

}  // namespace

Hash blake2s_256(std::initializer_list<Bytes> parts) {
  Blake2sStream h;
  for (Bytes p : parts) h.update(p);
  return h.finish();
}

void blake2s_keyed(Bytes key, std::initializer_list<Bytes> parts, MutBytes out) {
  // The sizes are fixed by each caller's wire format, so a wrong one is a programming error.
  if (key.empty() || key.size() > 32 || out.empty() || out.size() > 32) {
    detail::library_failure("keyed BLAKE2s: key and output must be 1..32 bytes");
  }
  EVP_MAC_CTX* ctx = keyed_context();
  size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
  for (Bytes p : parts) {
    if (ok && !p.empty()) ok = EVP_MAC_update(ctx, p.data(), p.size()) == 1;
  }
  size_t written = 0;
  if (ok) ok = EVP_MAC_final(ctx, out.data(), &written, out.size()) == 1 && written == out.size();
  // The context outlives the call: a blank key takes the place of the caller's (the hash state
  // itself is cleared by the final step).
  uint8_t blank[1] = {0};
  OSSL_PARAM forget[] = {OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, blank, 1),
                         OSSL_PARAM_construct_end()};
  if (!ok || EVP_MAC_CTX_set_params(ctx, forget) != 1) detail::library_failure("keyed BLAKE2s");
}

Hash hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts) {
  // RFC 2104: the key zero-padded to the block (hashed first when longer than the block).
  std::array<uint8_t, kBlock> pad{};
  if (key.size() > kBlock) {
    Hash kh = blake2s_256({key});
    std::memcpy(pad.data(), kh.data(), kh.size());
    wipe(kh.data(), kh.size());
  } else if (!key.empty()) {
    std::memcpy(pad.data(), key.data(), key.size());
  }
  for (auto& b : pad) b ^= 0x36;
  Blake2sStream inner;
  inner.update(pad);
  for (Bytes p : parts) inner.update(p);
  Hash ih = inner.finish();
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  Blake2sStream outer;
  outer.update(pad);
  outer.update(ih);
  wipe(pad.data(), pad.size());
  wipe(ih.data(), ih.size());
  return outer.finish();
}

}  // namespace zq::crypto
