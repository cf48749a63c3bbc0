// zq-bench: tunnel
// Handshake cost on one core: building initiations, answering them with responses, and whole
// handshakes (initiation, response, completion with its keepalive).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "base/log.h"
#include "tunnel/noise.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_test_util.h"

using namespace zq;
using namespace zq::tunnel;

namespace {

RandomFill seeded(uint64_t seed) { return tunnel::testing::seeded_random(seed); }
Secret<32> fixed_key(uint8_t seed) { return tunnel::testing::key_pair(seed).priv; }

// The random seed is the index, so tunnels 1 and 2 draw different streams. The local index is
// shifted left by 8.
std::unique_ptr<Tunnel> make(uint8_t own, uint8_t peer, uint32_t index, BootTime now) {
  TunnelConfig c;
  c.static_private = fixed_key(own);
  c.peer_public = noise::public_key_of(fixed_key(peer));
  c.local_index = index << 8;
  c.now = now;
  return std::make_unique<Tunnel>(c, seeded(index));
}

void BM_Initiation(benchmark::State& state) {
  BootTime now = BootTime::from_s(1000);
  auto a = make(1, 2, 1, now);
  std::vector<uint8_t> out(512);
  for (auto _ : state) {
    // `force` builds a new initiation on every iteration.
    auto r = a->send_handshake_initiation(out, now, {.force = true});
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Response(benchmark::State& state) {
  BootTime now = BootTime::from_s(1000);
  auto a = make(1, 2, 1, now);
  auto b = make(2, 1, 2, now);
  constexpr size_t kBatch = 256;
  std::vector<std::vector<uint8_t>> inits(kBatch);
  std::vector<uint8_t> out(512);
  size_t at = kBatch;
  for (auto _ : state) {
    // 256 initiations are built with timing paused so only b's responses are timed. `at` starts at
    // kBatch, so the first iteration fills the batch.
    if (at == kBatch) {
      state.PauseTiming();
      for (auto& m : inits) {
        now = now + Nanos(1000);  // each one newer than the last
        auto r = a->send_handshake_initiation(out, now, {.force = true});
        m.assign(r.data.begin(), r.data.end());
      }
      at = 0;
      state.ResumeTiming();
    }
    // Each initiation is received once, all at the `now` of the last one built.
    auto r = b->receive(inits[at++], out, false, now);
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_FullHandshake(benchmark::State& state) {
  BootTime now = BootTime::from_s(1000);
  auto a = make(1, 2, 1, now);
  auto b = make(2, 1, 2, now);
  std::vector<uint8_t> x(512), y(512), z(512);
  for (auto _ : state) {
    // Time moves 1 µs per handshake, so each initiation is newer than the one before.
    now = now + Nanos(1000);
    auto i = a->send_handshake_initiation(x, now, {.force = true});
    auto r = b->receive(i.data, y, false, now);
    auto k = a->receive(r.data, z, false, now);
    auto d = b->receive(k.data, x, false, now);
    // Keeps the final receive's result live, so that step cannot be dropped from the timing.
    benchmark::DoNotOptimize(d.kind);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_Initiation);
BENCHMARK(BM_Response);
BENCHMARK(BM_FullHandshake);

}  // namespace

int main(int argc, char** argv) {
  // Logging under the "error" filter, as in tunnel_data.
  zq::log::init(stderr, false, *zq::log::Filter::parse("error"));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
