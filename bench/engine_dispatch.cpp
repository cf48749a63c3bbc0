// zq-bench: engine
// Costs of the pending list and the host road choice, each beside an idle engine step measured
// in the same run:
// - dispatch_pending placing 16 waiting requests, with a catalog of 8 fronts and 8 relays;
// - candidate_roads over 8 fronts, 8 relays and 8 access edges.
#include <benchmark/benchmark.h>

#include "base/encoding.h"
#include "base/record_ring.h"
#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "service/access_edge.h"
#include "service/api_route.h"

namespace {

using namespace zq;
using namespace zq::engine;

// A fixed clock: each request is enqueued with a deadline of kDispatchNow + 60'000, one minute
// after the time every dispatch runs at, so none of them expires during the run.
constexpr int64_t kDispatchNow = 1'800'000'000'000;

// Builds a fresh engine with eight of each: fronts f0..f7, relays r0..r7 on port 443, and access
// edges e0.test..e7.test. It also sets network key 9, so the dispatch and road-choice benchmarks
// run against a populated catalog.
EngineState full_engine(RecordRing& ring) {
  EngineState s = engine_fresh(true, 42, kDispatchNow,
                               EngineDeps{&ring, [](std::span<uint8_t>) { return true; }});
  service::Catalog c;
  const std::string suffix(service::built_in_fronting_domains().worker_suffix);
  // Every relay gets the same pin, the base64 text of 32 bytes of value 3, so all eight relays are
  // alike apart from their names.
  const std::string pin = base64_encode(std::vector<uint8_t>(32, 3));
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    c.fronts.push_back(service::Front{"f" + n, "a" + n + suffix, "s" + n + suffix, std::nullopt,
                                      std::nullopt, std::nullopt});
    service::Relay r;
    r.id = "r" + n;
    r.hostname = "r" + n + ".relay.test";
    r.port = 443;
    r.protocol = "https-connect";
    r.tls_spki_pin = pin;
    r.status = "live";
    c.relays.push_back(r);
    s.access_edges.push_back(
        service::AccessEdge{"e" + n + ".test", "/r", std::nullopt, std::nullopt, std::nullopt});
  }
  s.catalog = std::move(c);
  s.network_key = 9;
  return s;
}

// The baseline for this file. The clock moves forward one millisecond per iteration, so each Tick
// sees a later time than the last.
void BM_IdleTick(benchmark::State& state) {
  RecordRing ring;
  EngineState s = full_engine(ring);
  int64_t now = kDispatchNow;
  for (auto _ : state) {
    engine_handle(s, input::Tick{}, ++now);
    benchmark::DoNotOptimize(s.actions.size());
  }
}
BENCHMARK(BM_IdleTick)->Unit(benchmark::kMicrosecond);

// Sixteen POSTs with ids 1..16 wait on the pending list. Only the dispatch_pending call is timed.
void BM_DispatchPending16(benchmark::State& state) {
  RecordRing ring;
  EngineState s = full_engine(ring);
  const std::string api(service::service_host(service::HostRole::Api).host);
  for (uint64_t id = 1; id <= 16; ++id)
    enqueue_request(s, id, {"POST", api, "/v1/me", {}, "{}"}, kDispatchNow + 60'000);
  for (auto _ : state) {
    dispatch_pending(s, kDispatchNow);
    benchmark::DoNotOptimize(s.actions.size());
    // The untimed reset marks each request undispatched, drops its choice, and clears actions and
    // host streams. Without it, the second iteration would find all 16 already placed and measure
    // almost nothing.
    state.PauseTiming();
    for (auto& p : s.pending) {
      p.dispatched = false;
      p.choice.reset();
    }
    s.actions.clear();
    s.host_streams.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DispatchPending16)->Unit(benchmark::kMicrosecond);

void BM_CandidateRoads(benchmark::State& state) {
  RecordRing ring;
  EngineState s = full_engine(ring);
  // The relay hint is switched on so that the roads considered take in the relays as well as the
  // fronts and edges.
  s.route_hints.use_relay = true;
  for (auto _ : state) benchmark::DoNotOptimize(candidate_roads(s, false));
}
BENCHMARK(BM_CandidateRoads)->Unit(benchmark::kMicrosecond);

}  // namespace
