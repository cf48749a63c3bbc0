// zq-bench: engine
// The capability counters and the evidence document:
// - count_new_records over 256 fresh ring records, in time per record (s_per_record, printed
//   with its n suffix for ns), beside
//   record_ring_read_since alone over the same records in the same run;
// - build_evidence of 64 items, in microseconds.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "base/record_ring.h"
#include "engine/capabilities.h"
#include "engine/evidence.h"

namespace {

using namespace zq;
using namespace zq::engine;

constexpr int kRecords = 256;

void fill(RecordRing& ring) {
  for (int i = 0; i < kRecords; ++i) {
    RoadOutcomeRecord r;
    r.road = static_cast<uint8_t>(i % 10);
    r.out = static_cast<uint8_t>(i % 7);
    record_ring_push(ring, r);
  }
}

void BM_RingReadAlone(benchmark::State& state) {
  RecordRing ring;
  uint64_t sum = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fill(ring);
    uint64_t cursor = record_ring_total(ring) - kRecords;
    state.ResumeTiming();
    record_ring_read_since(ring, cursor, [&](const RoadOutcomeRecord& r) { sum += r.road; });
  }
  benchmark::DoNotOptimize(sum);
  state.counters["s_per_record"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRecords,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RingReadAlone);

void BM_CountNewRecords(benchmark::State& state) {
  RecordRing ring;
  CapCounters counters;
  for (auto _ : state) {
    state.PauseTiming();
    fill(ring);
    counters.cursor = record_ring_total(ring) - kRecords;
    state.ResumeTiming();
    count_new_records(counters, ring);
  }
  benchmark::DoNotOptimize(counters.counts);
  state.counters["s_per_record"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRecords,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CountNewRecords);

void BM_BuildEvidence64(benchmark::State& state) {
  LabelRecord record;
  record.network_key_text = "1122334455667788";
  record.label = service::Label{"DE", 20'000, std::string(86, 'A')};
  record.learned_on = 0x1122334455667788;
  for (int i = 0; i < 64; ++i) {
    EvidenceItem item;
    item.road = static_cast<uint8_t>(i % 4);
    item.out = static_cast<uint8_t>(i % 7);
    item.dir = 3;
    item.count = 7;
    item.network_key = record.learned_on;
    record.items.push_back(item);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    EvidenceStore store;
    store.pending_request_id = 1;
    // 64 items pass the 2,048-byte limit: the whole document is built and then refused.
    const auto req = build_evidence(store, record, record.items);
    bytes += req ? req->document.size() : 1;
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_BuildEvidence64)->Unit(benchmark::kMicrosecond);

}  // namespace
