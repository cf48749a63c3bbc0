// zq-bench: crypto
// ML-KEM-1024 key generation, encapsulation and decapsulation (each including its 72 KiB stack
// scrub), with the bare scrub and one SHAKE128 matrix-row stream as baselines measured in the same
// run. items_per_second is operations per second.
#include <benchmark/benchmark.h>

#include <array>

#include "crypto/keccak.h"
#include "crypto/mlkem1024.h"
#include "crypto/stack_wipe.h"

namespace {

using namespace zq::crypto;

void BM_Keygen(benchmark::State& state) {
  for (auto _ : state) {
    auto kp = mlkem1024_keygen();
    benchmark::DoNotOptimize(kp.ek.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Keygen);

void BM_Encaps(benchmark::State& state) {
  const auto kp = mlkem1024_keygen();
  for (auto _ : state) {
    auto enc = mlkem1024_encaps(kp.ek);
    benchmark::DoNotOptimize(enc->ct.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Encaps);

void BM_Decaps(benchmark::State& state) {
  const auto kp = mlkem1024_keygen();
  const auto enc = mlkem1024_encaps(kp.ek);
  for (auto _ : state) {
    auto shared = mlkem1024_decaps(kp.dk.span(), enc->ct);
    benchmark::DoNotOptimize(shared->data());
  }
  state.SetItemsProcessed(state.iterations());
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
