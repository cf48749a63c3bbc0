// zq-bench: strategy
// Cost of one decider call ("tick" with a place document of 250 places), of rank_places over 250
// places and of rank_alternatives over 250 rows, in time and bytes allocated per call.
// BM_JsonParse, the plain JSON parse of the same request text in the same run, is the baseline.

// The allocation counter comes first, so that its warning setting covers the library headers.
// clang-format off
#include "alloc_counter.h"
// clang-format on

#include "strategy/decider.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "strategy/ranking.h"

namespace {

using namespace zq;
using zq::bench::alloc_mark;
using zq::bench::report_allocs;

// Counts 20,000 days of 86,400 seconds plus seven hours, matching the document's today of 20000
// and the @20000 stamps in kMemory.
constexpr uint64_t kNow = uint64_t{20000} * 86400 + 7 * 3600;
const char* kCountries[] = {"DE", "NL", "FR", "GB", "US", "JP", "SG", "BR", "AU", "ZA"};

// Builds 250 locations from the index alone. Every 17th is in maintenance, every 5th needs pro,
// and every 9th lists DE as unreachable, which is also the placement country. For i=20, lat is -60
// + 140%120 = -40.
json::Json place_doc() {
  json::Json locs = json::Json::array();
  for (int i = 0; i < 250; ++i) {
    locs.push_back({{"id", fmt::format("loc{:03}", i)},
                    {"status", i % 17 == 0 ? "maintenance" : "live"},
                    {"min_tier", i % 5 == 0 ? "pro" : "free"},
                    {"country", kCountries[i % 10]},
                    {"load", (i % 100) / 100.0},
                    {"lat", -60.0 + (i * 7) % 120},
                    {"lon", -170.0 + (i * 13) % 340},
                    {"unreach_cc", i % 9 == 0 ? json::Json::array({"DE"}) : json::Json::array()}});
  }
  // With tier pro, the pro-only locations stay eligible, and the live entry names loc001, one of
  // the generated ids.
  return {{"tier", "pro"},
          {"today", 20000},
          {"placement_cc", "DE"},
          {"live", {{"loc", "loc001"}, {"rtt_ms", 180}, {"class", 3}}},
          {"catalog", {{"locations", locs}, {"smart_avoid_cc", {"RU"}}}}};
}

// Shared by the tick request and BM_RankPlaces, so the call benchmark and the direct ranking see
// the same memory text.
const std::string kMemory = "e2;c:g@20000;q:loc010/5/1@20000,loc020/9/2@20000,loc001/18/3@20000";

// Serialized once with dump_line, so BM_JsonParse and BM_StrategyCallTick consume identical text.
std::string tick_request() {
  json::Json req = {
      {"call", "tick"},      {"now", kNow},
      {"seed", 7},           {"session", {{"smart", true}, {"carried_s", 4000}, {"quiet_s", 100}}},
      {"memory", kMemory},   {"counters", {{"bytes", 123456}}},
      {"place", place_doc()}};
  return json::dump_line(req);
}

// The text is built before alloc_mark, so only the allocations made by the parses are counted.
void BM_JsonParse(benchmark::State& state) {
  const std::string text = tick_request();
  uint64_t start = alloc_mark();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  report_allocs(state, start);
}

// Takes the raw request text, the same input BM_JsonParse parses, so the two rows compare like for
// like.
void BM_StrategyCallTick(benchmark::State& state) {
  const std::string text = tick_request();
  uint64_t start = alloc_mark();
  for (auto _ : state) benchmark::DoNotOptimize(strategy::strategy_call(text));
  report_allocs(state, start);
}

// The place document is read outside the timing. If it fails to read, the benchmark is skipped and
// returns before its loop.
void BM_RankPlaces(benchmark::State& state) {
  auto place = strategy::read_place_in(place_doc());
  if (!place) {
    state.SkipWithError("the place document does not read");
    return;
  }
  const strategy::BookLine line = strategy::parse_book_line(kMemory);
  strategy::RankInput in;
  in.tier = place->tier;
  in.today = place->today;
  in.now = kNow;
  in.placement_cc = place->placement_cc;
  // RankInput keeps a pointer to the local `line`, which stays alive until the loop ends.
  in.line = &line;
  in.avoid_cc = place->catalog.smart_avoid_cc;
  uint64_t start = alloc_mark();
  for (auto _ : state) {
    benchmark::DoNotOptimize(strategy::rank_places(place->catalog.locations, in));
  }
  report_allocs(state, start);
}

// Builds the rows directly instead of from JSON. They use the same id, status, country and tier
// spread as place_doc, and every third row is in EU.
void BM_RankAlternatives(benchmark::State& state) {
  std::vector<service::LocationView> rows;
  for (int i = 0; i < 250; ++i) {
    rows.push_back({fmt::format("loc{:03}", i), i % 17 == 0 ? "maintenance" : "live",
                    kCountries[i % 10], i % 3 == 0 ? "EU" : "NA", (i % 100) / 100.0f,
                    i % 5 == 0 ? service::Tier::Pro : service::Tier::Free});
  }
  // This memory line differs from kMemory, so the ranking runs against its own memory text.
  const strategy::BookLine line =
      strategy::parse_book_line("e2;l:loc003@20000,loc007@19999;q:loc010/0/0/x@20000");
  const std::vector<std::string> avoid = {"RU"};
  uint64_t start = alloc_mark();
  for (auto _ : state) {
    benchmark::DoNotOptimize(strategy::rank_alternatives(rows, "loc001", service::Tier::Pro, line,
                                                         20000, "loc200", avoid));
  }
  report_allocs(state, start);
}

// All four report in microseconds, so their rows sit on one scale.
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StrategyCallTick)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RankPlaces)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RankAlternatives)->Unit(benchmark::kMicrosecond);

}  // namespace
