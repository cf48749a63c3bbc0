// zq-bench: crypto
// HPKE as Encrypted Client Hello uses it: one setup (fresh ephemeral key, X25519, key schedule)
// plus one seal of a 512-byte inner hello, per suite. Beside it, from the same run, the two costs
// it is made of: one X25519 agreement and one bare AEAD seal of the same 512 bytes. Reports
// operations per second ("items_per_second").
#include "crypto/hpke.h"

#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/crypto.h"

namespace {

using namespace zq::crypto;

constexpr size_t kInnerHello = 512;

const std::vector<uint8_t>& inner_hello() {
  static const std::vector<uint8_t> v(kInnerHello, 0x16);
  return v;
}

const Key& recipient() {
  static const Key pk = x25519_public_key(Key{0x42, 1, 2, 3});
  return pk;
}

void SetupAndSeal(benchmark::State& state, const RingHpke* suite) {
  const std::vector<uint8_t> info(80, 0xfe);  // about an ECHConfig's size
  const std::vector<uint8_t> aad(200, 0x01);  // the outer hello
  for (auto _ : state) {
    auto r = suite->seal(info, aad, inner_hello(), recipient());
    if (!r) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(r->second.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void X25519Agreement(benchmark::State& state) {
  const Key sk = x25519_generate_private();
  for (auto _ : state) {
    auto r = x25519(sk, recipient());
    benchmark::DoNotOptimize(r->data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BareAes128GcmSeal(benchmark::State& state) {
  const std::vector<uint8_t> key(16, 9), nonce(12, 1), aad(200, 0x01);
  for (auto _ : state) {
    auto r = aes128gcm_seal(key, nonce, aad, inner_hello());
    benchmark::DoNotOptimize(r->data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BareChaChaPolySeal(benchmark::State& state) {
  const Key key{9};
  const Nonce12 nonce{1};
  const std::vector<uint8_t> aad(200, 0x01);
  for (auto _ : state) {
    auto r = chacha20poly1305_seal(key, nonce, aad, inner_hello());
    benchmark::DoNotOptimize(r->data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK_CAPTURE(SetupAndSeal, aes128gcm, &RingHpke::aes128gcm());
BENCHMARK_CAPTURE(SetupAndSeal, chacha20poly1305, &RingHpke::chacha20poly1305());
BENCHMARK(X25519Agreement);
BENCHMARK(BareAes128GcmSeal);
BENCHMARK(BareChaChaPolySeal);

}  // namespace
