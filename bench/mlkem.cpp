// zq-bench: crypto
// ML-KEM-1024 key generation, encapsulation and decapsulation (each including its 72 KiB stack
// scrub). items_per_second is operations per second; vs_x25519 is what one operation costs in
// X25519 key agreements, measured in the same run. The bare scrub and 672 bytes of SHAKE128 (about
// one matrix polynomial; each operation samples 16) show where the time goes.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>

#include "crypto/crypto.h"
#include "crypto/keccak.h"
#include "crypto/mlkem1024.h"
#include "crypto/stack_wipe.h"

namespace {

using namespace zq::crypto;

// Seconds per X25519 key agreement on this machine, measured once.
double x25519_seconds() {
  static const double seconds = [] {
    const Key priv = x25519_generate_private();
    Key pub = x25519_public_key(x25519_generate_private());
    constexpr int kRounds = 2000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      auto shared = x25519(priv, pub);
      benchmark::DoNotOptimize(shared);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count() / kRounds;
  }();
  return seconds;
}

// Operations per second, and the cost of one operation in X25519 key agreements.
void report_rate(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double per_op = took.count() / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["vs_x25519"] = per_op / x25519_seconds();
}

void BM_Keygen(benchmark::State& state) {
  x25519_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto kp = mlkem1024_keygen();
    benchmark::DoNotOptimize(kp.ek.data());
  }
  report_rate(state, start);
}
BENCHMARK(BM_Keygen);

void BM_Encaps(benchmark::State& state) {
  const auto kp = mlkem1024_keygen();
  x25519_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto enc = mlkem1024_encaps(kp.ek);
    benchmark::DoNotOptimize(enc->ct.data());
  }
  report_rate(state, start);
}
BENCHMARK(BM_Encaps);

void BM_Decaps(benchmark::State& state) {
  const auto kp = mlkem1024_keygen();
  const auto enc = mlkem1024_encaps(kp.ek);
  x25519_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto shared = mlkem1024_decaps(kp.dk.span(), enc->ct);
    benchmark::DoNotOptimize(shared->data());
  }
  report_rate(state, start);
}
BENCHMARK(BM_Decaps);

// Baselines: what every operation pays for the scrub, and the cost of 672 bytes of SHAKE128
// (about one matrix polynomial; each operation samples 16 of them).
void BM_ScrubStack(benchmark::State& state) {
  for (auto _ : state) scrub_stack();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScrubStack);

void BM_Shake128Row(benchmark::State& state) {
  std::array<uint8_t, 34> seed{};
  std::array<uint8_t, 4 * Shake128::kRate> out;
  for (auto _ : state) {
    shake128(seed, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Shake128Row);

}  // namespace
