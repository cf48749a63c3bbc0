// zq-bench: device
// The road scheduler rides on every packet of a peer with roads: the send path steps it for each
// batch and the receive path feeds it a signal and a step for each accounted datagram. This
// measures, with 8 roads in steady state (one current road carrying data, the others idle or
// draining), `road_scheduler_step` alone and `on_road_signal` with its step, beside the
// per-packet work they ride on: a ChaCha20-Poly1305 seal of one 1,420-byte packet with the data
// path's reused context, measured in the same run. Each road benchmark reports its time as a
// ratio to that seal ("x_seal"), the allocations per operation ("allocs", goal 0) and
// sizeof(RoadSet) ("set_bytes").
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "crypto/crypto.h"
#include "device/roads/road_search.h"
#include "device/roads/road_set.h"
#include "device/roads/road_signals.h"
#include "device/roads/road_step.h"
#include "road_bench.h"
#include "support/road_specs.h"

namespace {

// A send through the current road, as the send path records it.
void send(RoadSet& s, Nanos now) {
  Road& r = s.road(0);
  r.last_tx = now;
  if (!r.pending_since) r.pending_since = now;
  s.last_activity = now;
}

void RoadSchedulerStep8Roads(benchmark::State& state) {
  RoadSet s = steady_set();
  Nanos now = t::ms(30);
  uint64_t i = 0;
  seal_ns();
  const uint64_t allocs_before = g_allocations.load();
  const auto start = Clock::now();
  for (auto _ : state) {
    now += std::chrono::microseconds(100);
    send(s, now);
    road_scheduler_step(s, now);
    // The peer's data comes back now and then, as it does on a working road.
    if ((++i & 63) == 0) s.road(0).pending_since.reset();
    s.actions.clear();
    benchmark::DoNotOptimize(s);
  }
  report(state, start, g_allocations.load() - allocs_before);
  state.counters["set_bytes"] = double(sizeof(RoadSet));
  if (s.current != 0 || s.failover) state.SkipWithError("the steady state was left");
}

void RoadSignalWithStep8Roads(benchmark::State& state) {
  RoadSet s = steady_set();
  Nanos now = t::ms(30);
  seal_ns();
  const uint64_t allocs_before = g_allocations.load();
  const auto start = Clock::now();
  for (auto _ : state) {
    now += std::chrono::microseconds(100);
    send(s, now);
    on_road_signal(s, now + std::chrono::microseconds(50), 0, RoadSignal::Confirmed);
    s.actions.clear();
    benchmark::DoNotOptimize(s);
  }
  report(state, start, g_allocations.load() - allocs_before);
  state.counters["set_bytes"] = double(sizeof(RoadSet));
  if (s.current != 0 || s.failover) state.SkipWithError("the steady state was left");
}

BENCHMARK(ChaChaPolySeal1420);
BENCHMARK(RoadSchedulerStep8Roads);
BENCHMARK(RoadSignalWithStep8Roads);

}  // namespace
