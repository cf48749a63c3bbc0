// zq-bench: service
// Ticket blinding and finishing at 2048, 3072 and 4096 bits beside OpenSSL's own RSA-PSS
// (SHA-384, 48-byte salt) verify and private-key sign at the same sizes, in the same run.
// items_per_second is operations per second. blind_ticket draws the session key, nonce, salt
// and blinding factor and does one public-exponent operation plus an inverse; finalize_ticket
// unblinds and then runs one OpenSSL verify, so it should sit just under the bare verify.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "service/ticket.h"

namespace {

using namespace zq::service;

// One RSA key of one size, with its public half encoded as DER SubjectPublicKeyInfo, the form
// blind_ticket and finalize_ticket take as the issuer key.
struct KeySet {
  EVP_PKEY* pkey = nullptr;
  std::vector<uint8_t> spki;
};

// Keys are generated on first use per bit size and kept in a static map, so every benchmark of the
// same size shares one key and key generation stays out of the timed loops. References stay valid
// because std::map never moves its nodes on insert.
const KeySet& key_of(int bits) {
  static std::map<int, KeySet> keys;
  auto it = keys.find(bits);
  if (it != keys.end()) return it->second;
  KeySet k;
  k.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (k.pkey == nullptr) std::abort();
  // The first call with a null buffer only returns the encoded length; the second writes the bytes
  // and advances p, which is why a separate pointer is passed.
  const int len = i2d_PUBKEY(k.pkey, nullptr);
  k.spki.resize(static_cast<size_t>(len));
  unsigned char* p = k.spki.data();
  i2d_PUBKEY(k.pkey, &p);
  return keys.emplace(bits, std::move(k)).first->second;
}

// Adapts fill_random to the filler blind_ticket draws its randomness through; it always reports
// success.
bool system_fill(std::span<uint8_t> out) {
  zq::fill_random(out);
  return true;
}

// The issuer's side: m^d mod n, the raw private-key operation.
std::string blind_sign(const KeySet& k, const std::vector<uint8_t>& blinded) {
  // Decrypt with RSA_NO_PADDING computes the raw m^d mod n, with no padding checks. The output is
  // sized to the blinded value's length, and the result is hex-encoded because finalize_ticket
  // takes the signature as a string.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
  std::vector<uint8_t> out(blinded.size());
  size_t len = out.size();
  if (EVP_PKEY_decrypt_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx, out.data(), &len, blinded.data(), blinded.size()) != 1)
    std::abort();
  EVP_PKEY_CTX_free(ctx);
  return zq::hex_encode(out);
}

void set_pss(EVP_PKEY_CTX* pctx) {
  // Any failure aborts the run, so no benchmark goes on to time a context with the wrong
  // parameters.
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 48) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha384()) != 1)
    std::abort();
}

void BM_BlindTicket(benchmark::State& state) {
  // range(0) is the modulus size in bits, taken from the Arg list the benchmark is registered
  // with.
  const KeySet& k = key_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto t = blind_ticket("ep-2026-12", Tier::Pro, k.spki, system_fill);
    if (!t) state.SkipWithError("blind_ticket failed");
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FinalizeTicket(benchmark::State& state) {
  const KeySet& k = key_of(static_cast<int>(state.range(0)));
  // The ticket is blinded and signed once, before the loop, so only the unblinding and verify are
  // timed.
  auto t = blind_ticket("ep-2026-12", Tier::Pro, k.spki, system_fill);
  const std::string sig = blind_sign(k, t->blinded);
  for (auto _ : state) {
    auto v = finalize_ticket(*t, sig, k.spki, 3600, 1, std::nullopt, 0);
    if (!v) state.SkipWithError("finalize_ticket failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

// A fixed 72-byte message; its content has no effect on the cost, only its length does.
std::vector<uint8_t> sample_message() { return std::vector<uint8_t>(72, 0x5a); }

std::vector<uint8_t> openssl_sign(const KeySet& k, const std::vector<uint8_t>& msg) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  size_t len = 0;
  if (EVP_DigestSignInit(md, &pctx, EVP_sha384(), nullptr, k.pkey) != 1) std::abort();
  set_pss(pctx);
  // The first call with a null buffer only reports the maximum signature length; the second signs,
  // and the vector is then trimmed to the length actually written.
  if (EVP_DigestSign(md, nullptr, &len, msg.data(), msg.size()) != 1) std::abort();
  std::vector<uint8_t> sig(len);
  if (EVP_DigestSign(md, sig.data(), &len, msg.data(), msg.size()) != 1) std::abort();
  EVP_MD_CTX_free(md);
  sig.resize(len);
  return sig;
}

void BM_OpensslPssSign(benchmark::State& state) {
  const KeySet& k = key_of(static_cast<int>(state.range(0)));
  const auto msg = sample_message();
  for (auto _ : state) benchmark::DoNotOptimize(openssl_sign(k, msg));
  state.SetItemsProcessed(state.iterations());
}

void BM_OpensslPssVerify(benchmark::State& state) {
  const KeySet& k = key_of(static_cast<int>(state.range(0)));
  const auto msg = sample_message();
  const auto sig = openssl_sign(k, msg);
  for (auto _ : state) {
    // The digest context is created, set up and freed inside the loop, so that setup is part of
    // each timed verify.
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit(md, &pctx, EVP_sha384(), nullptr, k.pkey) != 1) std::abort();
    set_pss(pctx);
    const int ok = EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size());
    EVP_MD_CTX_free(md);
    if (ok != 1) state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Each benchmark runs at 2048, 3072 and 4096 bits, so their times at the same key size can be
// compared directly.
BENCHMARK(BM_BlindTicket)->Arg(2048)->Arg(3072)->Arg(4096);
BENCHMARK(BM_FinalizeTicket)->Arg(2048)->Arg(3072)->Arg(4096);
BENCHMARK(BM_OpensslPssVerify)->Arg(2048)->Arg(3072)->Arg(4096);
BENCHMARK(BM_OpensslPssSign)->Arg(2048)->Arg(3072)->Arg(4096);
