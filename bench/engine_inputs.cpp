// zq-bench: engine
// Costs of the engine's input handlers, each beside a baseline measured in the same run:
// - a Catalog input carrying a 1 MiB signed catalog (ms and the peak heap of one input,
//   "peak_heap_KiB"), beside load_catalog alone on the same bytes (the signature check and the
//   parse every Catalog input must pay);
// - one Request and the StreamEvents that answer it (connected, written, a 200 response), in
//   µs, beside a Tick on the same idle engine.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.h"
#include "catalog_fixture.h"
#include "engine/engine.h"
#include "service/api_route.h"
#include "service/signed_doc.h"
#include "support/catalog_signing_key.h"

namespace {

using namespace zq;
using namespace zq::engine;

constexpr int64_t kNow = 1'800'000'000'000;

struct SignedCatalog {
  test::CatalogSigningKey key;
  std::string text = bench::generated_catalog();
  std::string sig = key.sig_doc(text);
  std::vector<std::string_view> trusted{key.spki};
};

const SignedCatalog& signed_catalog() {
  static const SignedCatalog c;
  return c;
}

EngineState engine_for(RecordRing& ring, const SignedCatalog& c) {
  return engine_fresh(true, 42, kNow, EngineDeps{&ring, [](std::span<uint8_t>) { return true; }},
                      c.trusted);
}

template <typename Body>
void with_peak(benchmark::State& state, Body body) {
  const SignedCatalog& c = signed_catalog();
  int64_t peak = 0;
  for (auto _ : state) {
    const int64_t base = bench::peak_restart();
    body(c);
    peak = std::max(peak, bench::peak_since(base));
  }
  state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["doc_KiB"] = static_cast<double>(c.text.size()) / 1024.0;
}

void BM_LoadCatalog(benchmark::State& state) {
  with_peak(state, [](const SignedCatalog& c) {
    auto cat = service::load_catalog(c.text, c.sig, c.trusted);
    if (!cat) std::abort();
    benchmark::DoNotOptimize(cat);
  });
}
BENCHMARK(BM_LoadCatalog)->Unit(benchmark::kMillisecond);

void BM_CatalogInput(benchmark::State& state) {
  RecordRing ring;
  EngineState s = engine_for(ring, signed_catalog());
  const uint64_t generation = s.directory_generation;
  int64_t now = kNow;
  // The input owns its texts: the host copies them in, so the copy is part of the cost.
  with_peak(state, [&](const SignedCatalog& c) {
    engine_handle(s, input::Catalog{c.text, c.sig, "M1"}, ++now);
  });
  if (s.directory_generation == generation) state.SkipWithError("catalog refused");
}
BENCHMARK(BM_CatalogInput)->Unit(benchmark::kMillisecond);

void BM_IdleTick(benchmark::State& state) {
  RecordRing ring;
  EngineState s = engine_for(ring, signed_catalog());
  int64_t now = kNow;
  for (auto _ : state) {
    engine_handle(s, input::Tick{}, ++now);
    s.actions.clear();
  }
}
BENCHMARK(BM_IdleTick)->Unit(benchmark::kMicrosecond);

// A request taken in, placed on a stream as the dispatch places it, and answered.
void BM_RequestAnswered(benchmark::State& state) {
  RecordRing ring;
  EngineState s = engine_for(ring, signed_catalog());
  const std::string host(service::service_host(service::HostRole::Api).host);
  int64_t now = kNow;
  uint64_t id = 0;
  for (auto _ : state) {
    ++id;
    ++now;
    const uint64_t stream_id = 1000 + id;
    engine_handle(
        s,
        input::Request{
            {"GET", host, "/v1/me", {{"accept", "application/json"}}, {}}, id, now + 60'000},
        now);
    PendingRequest& p = s.pending.back();
    p.dispatched = true;
    p.stream_id = stream_id;
    p.dispatch_generation = s.network_generation;
    p.choice = RoadChoice{EngineRoad{}, PlanDirect{host, false}};
    s.host_streams[stream_id] = HostStream{p.route, false, true, std::nullopt};
    engine_handle(s, input::StreamEvent{stream_id, stream::Connected{"192.0.2.10:443"}}, now);
    engine_handle(s, input::StreamEvent{stream_id, stream::Written{}}, now);
    engine_handle(
        s,
        input::StreamEvent{
            stream_id,
            stream::Response{{200, {{"content-type", "application/json"}}, R"({"id":"r1"})"}}},
        now);
    if (!s.pending.empty()) state.SkipWithError("request not answered");
    s.actions.clear();
    s.idle_pool.clear();
  }
}
BENCHMARK(BM_RequestAnswered)->Unit(benchmark::kMicrosecond);

}  // namespace
