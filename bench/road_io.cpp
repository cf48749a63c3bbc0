// zq-bench: device
// The road set's I/O half per packet and per tick: `account_road_datagram` (what the receive
// path runs for every authenticated datagram of a peer with roads) followed by a drain that finds
// nothing to do, and one `probe_tick` (what the device's 250 ms tick runs for every such peer),
// each with 8 roads in steady state, beside a ChaCha20-Poly1305 seal of one 1,420-byte packet
// measured in the same run. Each road benchmark reports its time as a ratio to that seal
// ("x_seal") and its allocations per operation ("allocs", goal 0).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "crypto/crypto.h"
#include "device/roads/road_accounting.h"
#include "device/roads/road_drain.h"
#include "device/roads/road_probe.h"
#include "device/roads/road_search.h"
#include "device/roads/road_signals.h"
#include "road_bench.h"
#include "support/road_events.h"
#include "support/road_specs.h"

namespace {

void OnRoadDatagramEmptyDrain(benchmark::State& state) {
  RoadSet s = steady_set();
  t::FakeRoadIo io;
  DatagramFacts f;
  f.source = s.road(0).address;
  f.signal = RoadSignal::Confirmed;
  Nanos now = t::ms(30);
  seal_ns();
  const uint64_t before = g_allocations.load();
  const auto start = Clock::now();
  for (auto _ : state) {
    now += std::chrono::microseconds(100);
    Road& r = s.road(0);
    r.last_tx = now;
    if (!r.pending_since) r.pending_since = now;
    s.last_activity = now;
    account_road_datagram(s, now + std::chrono::microseconds(50), f, "peer(bench)");
    s.actions.clear();
    drain_road_actions(s, io);
    benchmark::DoNotOptimize(s);
  }
  report(state, start, g_allocations.load() - before);
  if (s.current != 0 || s.failover) state.SkipWithError("the steady state was left");
}

void ProbeTick8Roads(benchmark::State& state) {
  RoadSet s = steady_set();
  t::FakeRoadIo io;
  io.at = t::ms(30);
  seal_ns();
  const uint64_t before = g_allocations.load();
  const auto start = Clock::now();
  for (auto _ : state) {
    io.at += std::chrono::milliseconds(250);
    // Data keeps coming back on the current road, as on a working road.
    s.road(0).last_confirmed = s.road(0).last_traffic = io.at;
    s.road(0).pending_since.reset();
    s.last_activity = io.at;
    auto d = probe_tick(&s, io);
    benchmark::DoNotOptimize(d);
    io.sent.clear();
  }
  report(state, start, g_allocations.load() - before);
  if (s.current != 0) state.SkipWithError("the steady state was left");
}

BENCHMARK(ChaChaPolySeal1420);
BENCHMARK(OnRoadDatagramEmptyDrain);
BENCHMARK(ProbeTick8Roads);

}  // namespace
