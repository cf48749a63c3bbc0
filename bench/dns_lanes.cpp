// zq-bench: engine
// Costs of the DNS lanes' decisions, in ns per call:
// - lane_step in each state of a race: waiting for the system lane, starting a lane under hedge,
//   handing out a vouched answer, and failing after every lane ended;
// - judge_address for a service host with CDN ranges and known addresses, beside a plain
//   IpPrefix::contains against one prefix in the same run;
// - a cache lookup that finds the last of 64 entries.
#include "engine/dns_lanes.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/dns_lanes_util.h"

namespace {

using namespace zq;
using namespace zq::engine;

// Fifteen IPv4 and seven IPv6 CDN ranges, as many as a real CDN publishes.
LaneSettings bench_settings() {
  LaneSettings s =
      engine::testing::lane_settings({"198.18.0.1", "198.18.0.2", "198.18.0.3", "198.18.0.4"}, {});
  for (int i = 0; i < 15; ++i)
    s.cdn_prefixes.push_back(*IpPrefix::parse("104." + std::to_string(16 + 8 * i) + ".0.0/13"));
  for (int i = 0; i < 7; ++i)
    s.cdn_prefixes.push_back(*IpPrefix::parse("2606:47" + std::to_string(10 + i) + "::/32"));
  return s;
}

const std::shared_ptr<const LaneSettings>& settings() {
  static const auto l = std::make_shared<const LaneSettings>(bench_settings());
  return l;
}

LaneRace fresh_race() {
  const std::vector<IpAddress> known{*IpAddress::parse("93.184.216.34")};
  return new_lane_race(settings(), "api.svc.test", known, {}, settings()->targets, {}, 0);
}

// Waiting: no system answer, the hedge time not reached.
void BM_StepWaiting(benchmark::State& state) {
  LaneRace r = new_lane_race(settings(), "api.svc.test", {}, {}, settings()->targets, {}, 0);
  for (auto _ : state) benchmark::DoNotOptimize(lane_step(r, 100));
}
BENCHMARK(BM_StepWaiting);

// Hedge: the step that turns the race on and starts the first lane (the race is made afresh
// outside the timing).
void BM_StepHedgeStart(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    LaneRace r = new_lane_race(settings(), "api.svc.test", {}, {}, settings()->targets, {}, 0);
    state.ResumeTiming();
    benchmark::DoNotOptimize(lane_step(r, 400));
  }
}
BENCHMARK(BM_StepHedgeStart);

// A vouched system answer handed out for dialling.
void BM_StepDialVouched(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    LaneRace r = fresh_race();
    system_answer(r, std::vector<IpAddress>{*IpAddress::parse("93.184.216.7")}, 5);
    state.ResumeTiming();
    benchmark::DoNotOptimize(lane_step(r, 5));
  }
}
BENCHMARK(BM_StepDialVouched);

// Every lane ended without an answer and nothing is held: the race fails.
void BM_StepFailing(benchmark::State& state) {
  LaneRace base = new_lane_race(settings(), "api.svc.test", {}, {}, settings()->targets, {}, 0);
  system_answer(base, std::vector<IpAddress>{}, 5);
  for (size_t i = 0; i < base.targets.size(); ++i) {
    base.target_state[i] = 2;
    base.target_starts[i] = 1;
  }
  base.race_on = true;
  for (auto _ : state) {
    LaneRace r = base;
    benchmark::DoNotOptimize(lane_step(r, 600));
  }
}
BENCHMARK(BM_StepFailing);

void BM_JudgeAddress(benchmark::State& state) {
  const LaneRace r = fresh_race();
  const IpAddress a = *IpAddress::parse("2606:4716::1");  // in the last range
  for (auto _ : state) benchmark::DoNotOptimize(judge_address(r, a));
}
BENCHMARK(BM_JudgeAddress);

void BM_PlainPrefixCompare(benchmark::State& state) {
  const IpPrefix p = *IpPrefix::parse("2606:4700::/32");
  const IpAddress a = *IpAddress::parse("2606:4700::1");
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(p.contains(a));
  }
}
BENCHMARK(BM_PlainPrefixCompare);

void BM_CacheLookup64(benchmark::State& state) {
  AnswerCache cache;
  const std::vector<AnswerRecord> records{{*IpAddress::parse("104.16.0.1"), 300}};
  for (int i = 0; i < 64; ++i)
    cache_insert(cache, "host" + std::to_string(i) + ".svc.test", records, 1, 0);
  for (auto _ : state) benchmark::DoNotOptimize(cache_lookup(cache, "host63.svc.test", 1, 1000));
}
BENCHMARK(BM_CacheLookup64);

}  // namespace
