// zq-bench: tunnel
// What every received handshake message and every masked datagram costs: the mac1 check with
// the rate limiter's counter, and the header mask. The baselines are the bare primitives under
// them (keyed BLAKE2s over the same bytes, HChaCha20 of one block), so the overhead of the
// wrappers reads as the ratio between each pair.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "crypto/crypto.h"
#include "tunnel/cookie.h"
#include "tunnel/header_mask.h"
#include "tunnel/rate_limiter.h"

namespace {

using namespace zq::tunnel;

const Key kPublic{1, 2, 3, 4};

std::vector<uint8_t> initiation() {
  std::vector<uint8_t> m(kInitiationSize, 0x3C);
  m[0] = 1;
  m[1] = m[2] = m[3] = 0;
  write_mac1(mac1_key(kPublic), m, kInitiationSize);
  return m;
}

void BM_Mac1Baseline(benchmark::State& state) {
  const auto m = initiation();
  const Key key = mac1_key(kPublic);
  for (auto _ : state) {
    benchmark::DoNotOptimize(compute_mac1(key, m, kInitiationSize));
  }
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Mac1Baseline);

// The keyed hash alone as the cookie and mac1 checks make it on every worker at once: each
// thread keeps one context, so the threads share nothing but the fetched algorithm.
void BM_KeyedBlake2s(benchmark::State& state) {
  const Key key{5, 6, 7};
  std::vector<uint8_t> message(kInitiationSize - 32, 0x5A);
  std::array<uint8_t, 16> out{};
  for (auto _ : state) {
    zq::crypto::blake2s_keyed(key, {message}, out);
    message[0] ^= out[0];
  }
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KeyedBlake2s)->Threads(1)->Threads(4);

void BM_Mac1Verify(benchmark::State& state) {
  const auto m = initiation();
  RateLimiter rl(kPublic, UINT64_MAX, zq::BootTime::from_s(1), [](std::span<uint8_t> out) {
    for (auto& b : out) b = 7;
  });
  std::vector<uint8_t> out(64);
  for (auto _ : state) {
    auto v = rate_limiter_verify(rl, nullptr, m, out, false, zq::BootTime::from_s(1));
    benchmark::DoNotOptimize(v);
  }
  state.counters["verifications_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Mac1Verify);

void BM_MaskBaseline(benchmark::State& state) {
  const Key key{9};
  std::array<uint8_t, 16> in{};
  for (auto _ : state) {
    auto out = zq::crypto::hchacha20(key, in);
    benchmark::DoNotOptimize(out);
    in[0] ^= out[0];
  }
}
BENCHMARK(BM_MaskBaseline);

void BM_MaskHeader(benchmark::State& state) {
  const Key key{9};
  std::vector<uint8_t> d(static_cast<size_t>(state.range(0)), 0x11);
  for (auto _ : state) {
    mask_header(key, d);
    benchmark::DoNotOptimize(d.data());
  }
}
BENCHMARK(BM_MaskHeader)->Arg(32)->Arg(1420);

}  // namespace
