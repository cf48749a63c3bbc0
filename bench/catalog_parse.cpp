// zq-bench: service
// Reading a fetched catalog at its largest (about 1 MiB: 2,000 locations with relays, fronts,
// markets and keys): parse_catalog and the engine's DnsKeys view, beside nlohmann's own
// whole-document parse of the same bytes in the same run (the baseline: the JSON alone) and the
// literal JSON read that the catalog sits on. Each reports MB/s and the peak heap one parse
// takes ("peak_heap_KiB"), counted by the allocation hooks below.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "catalog_fixture.h"
#include "service/catalog.h"
#include "service/dns_keys.h"

namespace {

// Heap in use and its high-water mark, through every operator new of the process. Each block
// carries its size in a header so that delete can subtract it.
std::atomic<int64_t> g_in_use{0};
std::atomic<int64_t> g_peak{0};
constexpr size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (p == nullptr) throw std::bad_alloc();
  *reinterpret_cast<size_t*>(p) = n;
  int64_t now = g_in_use.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p + kHeader;
}

void counted_free(void* q) {
  if (q == nullptr) return;
  auto* p = static_cast<unsigned char*>(q) - kHeader;
  g_in_use.fetch_sub(static_cast<int64_t>(*reinterpret_cast<size_t*>(p)));
  std::free(p);
}

const std::string& catalog_text() {
  static const std::string text = zq::bench::generated_catalog();
  return text;
}

template <typename Parse>
void run(benchmark::State& state, Parse parse) {
  const std::string& text = catalog_text();
  int64_t peak = 0;
  for (auto _ : state) {
    int64_t base = g_in_use.load();
    g_peak.store(base);
    parse(text);
    peak = std::max(peak, g_peak.load() - base);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["doc_KiB"] = static_cast<double>(text.size()) / 1024.0;
}

void BM_NlohmannParse(benchmark::State& state) {
  run(state, [](const std::string& t) { benchmark::DoNotOptimize(nlohmann::json::parse(t)); });
}

void BM_LiteralJsonRead(benchmark::State& state) {
  run(state, [](const std::string& t) {
    benchmark::DoNotOptimize(zq::json::parse(t, {.literal = true}));
  });
}

void BM_ParseCatalog(benchmark::State& state) {
  run(state, [](const std::string& t) {
    auto c = zq::service::parse_catalog(t);
    if (!c || c->locations.size() != 2000 || c->fronts.size() != 200) std::abort();
    benchmark::DoNotOptimize(c);
  });
}

void BM_DnsKeysView(benchmark::State& state) {
  run(state, [](const std::string& t) { benchmark::DoNotOptimize(zq::service::read_dns_keys(t)); });
}

BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiteralJsonRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCatalog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DnsKeysView)->Unit(benchmark::kMillisecond);

}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }
