// zq-bench: device
// Sealing one crypto job batch (device/runtime/crypto_pool.h) of 1, 4, 16 and 64 messages of
// 1,420 bytes on the calling thread, beside two baselines over the same messages in the same
// run: one cipher context keyed once for the whole run (the floor: only the cipher itself), and
// a context keyed afresh for every batch (what each batch paid while batches keyed their own).
// Reports bytes per second; the batch figure should stay close to the floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "crypto/crypto.h"
#include "device/runtime/crypto_pool.h"
#include "seal_batch.h"
#include "tunnel/session.h"

namespace {

using zq::device::JobBatch;

constexpr size_t kPacket = zq::bench::kSealPacket;

zq::crypto::Key bench_key() {
  zq::crypto::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0x21 + 3 * i);
  return k;
}

JobBatch make_batch(size_t messages, const std::shared_ptr<zq::tunnel::KeyState>& key) {
  JobBatch b;
  zq::bench::fill_seal_batch(b, messages, key);
  return b;
}

void seal_all(JobBatch& b, const zq::crypto::ChaChaPoly& aead) {
  for (auto& j : b.jobs) {
    j.result_length = zq::tunnel::Session::seal_with(
        j.seal.message, aead, std::span<uint8_t>(b.data).subspan(j.offset, kPacket + 32));
  }
}

// Runs `body` over one batch of state.range(0) messages per iteration.
template <typename Body>
void measure(benchmark::State& state, Body body) {
  const size_t n = size_t(state.range(0));
  auto key = std::make_shared<zq::tunnel::KeyState>(zq::Secret<32>(bench_key()));
  JobBatch b = make_batch(n, key);
  for (auto _ : state) {
    body(b);
    benchmark::DoNotOptimize(b.data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n * kPacket));
}

void BatchRun(benchmark::State& state) {
  measure(state, [](JobBatch& b) { zq::device::crypto_batch_run(b); });
}

void KeyedOnce(benchmark::State& state) {
  const zq::crypto::ChaChaPoly aead(bench_key());
  measure(state, [&](JobBatch& b) { seal_all(b, aead); });
}

void KeyedPerBatch(benchmark::State& state) {
  measure(state, [](JobBatch& b) {
    const zq::crypto::ChaChaPoly aead(bench_key());
    seal_all(b, aead);
  });
}

}  // namespace

BENCHMARK(KeyedOnce)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(KeyedPerBatch)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BatchRun)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
