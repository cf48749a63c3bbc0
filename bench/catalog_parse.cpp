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

std::string generated_catalog() {
  std::string out = R"({"generated_at":1787443200,"expires_at":1788048000,"locations":[)";
  for (int i = 0; i < 2000; ++i) {
    out += fmt::format(
        R"({}{{"id":"loc-{}","city":"City {}","city_code":"c{}","country":"C{}","country_name":)"
        R"("Country {}","continent":"EU","continent_name":"Europe","min_tier":"{}","status":"live",)"
        R"("max_hops":{},"load":0.{},"load_detail":{{"cpu":0.2,"net":0.3,"fill":0.{}}},"priority":{},)"
        R"("tags":["fast","p2p","stream"],"transports":["udp","tcp","ws"],"lat":{}.25,"lon":-{}.5,)"
        R"("unreach_cc":["ru","cn"]}})",
        i ? "," : "", i, i, i % 100, static_cast<char>('A' + i % 26), i % 50,
        i % 3 == 0   ? "free"
        : i % 3 == 1 ? "pro"
                     : "premium",
        1 + i % 3, i % 10, i % 10, i % 7, i % 90, i % 180);
  }
  out += R"(],"epochs":[)";
  for (int i = 0; i < 100; ++i)
    out += fmt::format(
        R"({}{{"id":"ep-{}","tier":"pro","spki":"{}","started_at":{},"expires_at":{}}})",
        i ? "," : "", i, std::string(392, 'M'), 1787000000 + i, 1790000000 + i);
  out += R"(],"relays":[)";
  for (int i = 0; i < 400; ++i)
    out += fmt::format(
        R"({}{{"id":"relay-{}","hostname":"relay{}.example.net","port":443,"ip4":"192.0.2.{}",)"
        R"("ip6":null,"protocol":"https-connect","tls_spki_pin":"{}=","status":"live",)"
        R"("label":"Relay {}","country":"SE"}})",
        i ? "," : "", i, i, i % 250, std::string(43, 'A'), i);
  out += R"(],"fronts":[)";
  for (int i = 0; i < 200; ++i)
    out += fmt::format(
        R"({}{{"id":"front-{}","api":"api{}.front.example","sess":"sess{}.front.example",)"
        R"("report":"r.front.example","addrs":{{"api{}.front.example":["198.51.100.{}"]}}}})",
        i ? "," : "", i, i, i, i, i);
  out += R"(],"markets":{)";
  for (int i = 0; i < 50; ++i)
    out += fmt::format(
        R"({}"M{}":{{"obfuscation":"required","padding":"random","port_rotation_secs":600,)"
        R"("transports":["udp","tcp"],"pq_psk":true,"mtu_ladder":false,"use_relay":true,"hops":2,)"
        R"("t0":["front","cdn"],"ech_first":true}})",
        i ? "," : "", i);
  out += R"(},"ech":"AEX+DQBBAQAgACA","smart_avoid_cc":["ru","cn","ir"],"ech_hostile":["a"],)"
         R"("ech_extra":["b"],"report_keys":[)";
  for (int i = 0; i < 10; ++i)
    out += fmt::format(R"({}{{"id":"rk-{}","spki":"MCow","started_at":0,"expires_at":2000000000}})",
                       i ? "," : "", i);
  out += R"(],"report_policy":{"max_per_day":4},"evidence_policy":{"v":1,"roads":["udp","tcp"],)"
         R"("slices":"on","v2":true,"hint":true,"lane_s":["a"]},"obs_keys":[)";
  for (int i = 0; i < 60; ++i)
    out += fmt::format(R"({}{{"id":"obs-d{}","pub":"{}","d":{},"test":false}})", i ? "," : "",
                       20000 + i, std::string(44, 'k'), 20000 + i);
  out += R"(],"label_keys":[],"addrs":{)";
  for (int i = 0; i < 1000; ++i)
    out +=
        fmt::format(R"({}"host{}.example":["192.0.2.{}","2001:db8::{}"])", i ? "," : "", i, i, i);
  out += R"(},"resolvers":[{"host":"dns.example","ips":["192.0.2.53"],"markets":["RU"]}]})";
  return out;
}

const std::string& catalog_text() {
  static const std::string text = generated_catalog();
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
