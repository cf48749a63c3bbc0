// What the road benchmarks share: an allocation counter, the seal of one 1,420-byte packet that
// their figures are set against, a steady set of eight roads, and the counters they report.
// Include from exactly one source of a benchmark executable: it replaces operator new.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "crypto/crypto.h"
#include "device/roads/road_search.h"
#include "device/roads/road_set.h"
#include "device/roads/road_signals.h"
#include "support/road_specs.h"
namespace {
std::atomic<uint64_t> g_allocations{0};
// Called through pointers so that the compiler does not pair the replaced operators with the C
// allocator at inlined call sites.
void* (*volatile g_malloc)(std::size_t) = std::malloc;
void (*volatile g_free)(void*) = std::free;
}  // namespace

// Counts every allocation of the process, so a benchmark can tell whether its loop allocates.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = g_malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { g_free(p); }
void operator delete(void* p, std::size_t) noexcept { g_free(p); }

namespace {

using namespace zq::device::roads;
namespace t = zq::device::testing;
using Clock = std::chrono::steady_clock;

constexpr size_t kPacket = 1420;

// Nanoseconds per seal of one 1,420-byte packet, measured once per run.
double seal_ns() {
  static const double ns = [] {
    zq::crypto::Key key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i + 1);
    const zq::crypto::ChaChaPoly aead(key);
    std::vector<uint8_t> buf(kPacket + zq::crypto::kAeadTag, 0x5A);
    const uint8_t header[16] = {4};
    constexpr int kRounds = 200000;
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      auto r = aead.seal(zq::crypto::ChaChaPoly::counter_nonce(uint64_t(i)), header, buf, kPacket);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(buf.data());
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
  }();
  return ns;
}

// Eight roads; road 0 current with a measured round trip and confirmed data, road 1 draining.
RoadSet steady_set() {
  std::vector<RoadSpec> specs = {
      t::udp4_road(1),
      t::udp6_road(1),
      t::tcp_road(2),
      t::carrier_road(RoadKind::Transit, 40001),
      t::carrier_road(RoadKind::Cdn, 40002),
      t::carrier_road(RoadKind::Meet, 40003),
      t::udp4_road(3, 0, true),
      t::tcp_road(4),
  };
  RoadSetOptions o;
  o.challenge_capable = true;
  o.seed = 1;
  RoadSet s = create_road_set(specs, o);
  on_road_opened(s, Nanos{0}, 0);
  s.road(0).last_tx = t::ms(1);
  s.last_activity = t::ms(1);
  s.handshake_rtt = t::ms(20);
  on_road_signal(s, t::ms(21), 0, RoadSignal::Handshake);
  on_road_signal(s, t::ms(22), 0, RoadSignal::Confirmed);
  s.actions.clear();
  s.retry_at = Nanos::max();  // no upgrade attempt inside the measurement
  return s;
}

void report(benchmark::State& state, Clock::time_point start, uint64_t allocs) {
  const double per_op = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                        double(state.iterations());
  state.counters["x_seal"] = per_op / seal_ns();
  state.counters["allocs"] = double(allocs) / double(state.iterations());
}

void ChaChaPolySeal1420(benchmark::State& state) {
  zq::crypto::Key key{};
  const zq::crypto::ChaChaPoly aead(key);
  std::vector<uint8_t> buf(kPacket + zq::crypto::kAeadTag, 0x5A);
  const uint8_t header[16] = {4};
  uint64_t counter = 0;
  for (auto _ : state) {
    auto r = aead.seal(zq::crypto::ChaChaPoly::counter_nonce(counter++), header, buf, kPacket);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket));
}

}  // namespace
