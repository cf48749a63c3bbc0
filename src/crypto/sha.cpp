// SHA-1/2 digests, HMAC over them and HKDF (RFC 5869) through OpenSSL.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "crypto/crypto.h"
#include "crypto/library_init.h"

namespace zq::crypto {

namespace {

// Maps each Sha value to OpenSSL's digest object; a value outside the four cases falls through the
// switch to library_failure.
const EVP_MD* md_of(Sha alg) {
  switch (alg) {
    case Sha::Sha1:
      return EVP_sha1();
    case Sha::Sha256:
      return EVP_sha256();
    case Sha::Sha384:
      return EVP_sha384();
    case Sha::Sha512:
      return EVP_sha512();
  }
  detail::library_failure("unknown SHA variant");
}

// OpenSSL wants a non-null key pointer even for an empty key.
const uint8_t kEmpty[1] = {0};

}  // namespace

// Digest lengths in bytes for the same four algorithms md_of picks; sha() and hmac() size their
// output with it and check it against the length OpenSSL reports.
size_t sha_size(Sha alg) {
  switch (alg) {
    case Sha::Sha1:
      return 20;
    case Sha::Sha256:
      return 32;
    case Sha::Sha384:
      return 48;
    case Sha::Sha512:
      return 64;
  }
  detail::library_failure("unknown SHA variant");
}

std::vector<uint8_t> sha(Sha alg, Bytes data) {
  std::vector<uint8_t> out(sha_size(alg));
  unsigned int n = 0;
  // An empty span may carry a null pointer, so kEmpty is passed instead; with a size of zero none
  // of its bytes are read.
  if (EVP_Digest(data.empty() ? kEmpty : data.data(), data.size(), out.data(), &n, md_of(alg),
                 nullptr) != 1 ||
      n != out.size()) {
    detail::library_failure("SHA digest");
  }
  return out;
}

std::array<uint8_t, 32> sha256(Bytes data) {
  std::array<uint8_t, 32> out{};
  const auto v = sha(Sha::Sha256, data);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

std::vector<uint8_t> hmac(Sha alg, Bytes key, Bytes data) {
  std::vector<uint8_t> out(sha_size(alg));
  unsigned int n = 0;
  // The key length is cast to int, which OpenSSL's HMAC takes as its key size.
  if (HMAC(md_of(alg), key.empty() ? kEmpty : key.data(), int(key.size()),
           data.empty() ? kEmpty : data.data(), data.size(), out.data(), &n) == nullptr ||
      n != out.size()) {
    detail::library_failure("HMAC");
  }
  return out;
}

std::vector<uint8_t> hkdf_extract(Sha alg, Bytes salt, Bytes ikm) {
  // An absent salt is HashLen zero bytes, which HMAC's zero padding makes the same as an empty
  // key.
  return hmac(alg, salt, ikm);
}

Result<std::vector<uint8_t>> hkdf_expand(Sha alg, Bytes prk, Bytes info, size_t length) {
  const size_t hl = sha_size(alg);
  // RFC 5869 allows at most 255 blocks, so for SHA-256 the limit is 8160 bytes; a PRK shorter than
  // one hash is refused. Because of the 255-block cap, the uint8_t counter i never wraps.
  if (length > 255 * hl || prk.size() < hl) return tl::unexpected(CryptoError::InvalidLength);
  // T(i) = HMAC(PRK, T(i-1) | info | i).
  std::vector<uint8_t> out;
  out.reserve(length);
  std::vector<uint8_t> t;
  std::vector<uint8_t> block;
  // Example with SHA-256 and length 40: block 1 gives T(1) of 32 bytes, all taken; block 2 hashes
  // T(1), info and 2, and only 8 of its bytes are taken.
  for (uint8_t i = 1; out.size() < length; ++i) {
    block.clear();
    block.insert(block.end(), t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    // The previous block is wiped before the assignment replaces it, so no copy of it is left in
    // memory.
    wipe(t.data(), t.size());
    t = hmac(alg, prk, block);
    const size_t take = std::min(hl, length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + take);
  }
  wipe(t.data(), t.size());
  wipe(block.data(), block.size());
  return out;
}

Result<std::vector<uint8_t>> hkdf(Sha alg, Bytes salt, Bytes ikm, Bytes info, size_t length) {
  // The same length limit is checked before extracting, so a request that hkdf_expand would refuse
  // costs no HMAC.
  if (length > 255 * sha_size(alg)) return tl::unexpected(CryptoError::InvalidLength);
  std::vector<uint8_t> prk = hkdf_extract(alg, salt, ikm);
  auto out = hkdf_expand(alg, prk, info, length);
  wipe(prk.data(), prk.size());
  return out;
}

}  // namespace zq::crypto
