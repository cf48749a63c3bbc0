// zq-bench: engine
// The engine tick, each figure beside an idle tick measured in the same run:
// - one step of a Tick input on an engine with full lists (16 pending requests, 16 race records,
//   8 road knowledge records, 256 report records), p50 and p99 in microseconds as counters;
// - one simulated hour of a busy engine over the test harness (a request every 2 s, a network
//   change every 10 minutes, a road that fails now and then), in ms of CPU.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/record_ring.h"
#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/race.h"
#include "engine/road_knowledge.h"
#include "service/api_route.h"
#include "support/engine_harness.h"

namespace {

using namespace zq;
using namespace zq::engine;

constexpr int64_t kTickNow = 1'800'000'000'000;

EngineState idle_engine(RecordRing& ring) {
  EngineState s =
      engine_fresh(true, 42, kTickNow, EngineDeps{&ring, [](std::span<uint8_t>) { return true; }});
  engine_handle(s, HostEvent{HostEventKind::Label, 0, 0, std::string("wired")}, kTickNow);
  reset_race(s);
  s.actions.clear();
  return s;
}

EngineState full_engine(RecordRing& ring) {
  EngineState s = idle_engine(ring);
  const std::string api(service::service_host(service::HostRole::Api).host);
  for (uint64_t id = 1; id <= 16; ++id)
    enqueue_request(s, id, service::ApiRequest{"POST", api, "/v1/me", {}, {}},
                    kTickNow + 3'600'000);
  dispatch_pending(s, kTickNow);
  for (uint64_t key = 1; key <= 16; ++key) race_record(s, key, kTickNow).last_periodic = kTickNow;
  for (uint64_t key = 1; key <= 8; ++key) {
    NetworkKnowledge& n = touch_network(s, key, kTickNow);
    n.good = TimedRoad{RoadKey{RoadKind::Front, "f1"}, kTickNow};
    n.slow = {TimedRoad{RoadKey{}, kTickNow}};
    n.blocked = {BlockedRoad{RoadKey{RoadKind::Relay, {}}, kTickNow + 86'400'000, 1}};
  }
  for (int i = 0; i < 256; ++i) s.report.ring.push_back(ReportEntry{});
  s.actions.clear();
  return s;
}

void measure_ticks(benchmark::State& state, EngineState& s) {
  std::vector<double> us;
  int64_t now = kTickNow;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    engine_handle(s, input::Tick{}, ++now);
    const auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    s.actions.clear();
  }
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_TickIdle(benchmark::State& state) {
  RecordRing ring;
  EngineState s = idle_engine(ring);
  measure_ticks(state, s);
}
BENCHMARK(BM_TickIdle)->Unit(benchmark::kMicrosecond);

void BM_TickFullLists(benchmark::State& state) {
  RecordRing ring;
  EngineState s = full_engine(ring);
  measure_ticks(state, s);
}
BENCHMARK(BM_TickFullLists)->Unit(benchmark::kMicrosecond);

void BM_SimulatedBusyHour(benchmark::State& state) {
  for (auto _ : state) {
    engine::testing::EngineHarness h(7, kTickNow, [](const std::string&) {});
    h.install_catalog({"f1", "f2"}, {"r1"});
    h.rule({std::nullopt,
            std::nullopt,
            std::nullopt,
            {engine::testing::HostAnswer::Kind::Respond, 80, 200, "ok cc=DE", {}}});
    h.rule({0,
            std::nullopt,
            std::nullopt,
            {engine::testing::HostAnswer::Kind::Fail, 300, 0, {}, FailureCode::Reset}});
    h.input(HostEvent{HostEventKind::StreamsAllowed, 1, 0, {}});
    h.input(HostEvent{HostEventKind::Label, 0, 0, std::string("wired")});
    const std::string api(service::service_host(service::HostRole::Api).host);
    uint64_t id = 1;
    for (int64_t t = 0; t < 3'600'000; t += 2'000) {
      if (t % 600'000 == 0)
        h.input(
            HostEvent{HostEventKind::Label, 0, 0, std::string(t % 1'200'000 ? "wifi.a" : "wired")});
      h.request(id++, service::ApiRequest{"POST", api, "/v1/me", {}, {}}, 20'000);
      h.run_for(2'000);
    }
    benchmark::DoNotOptimize(h.log().size());
  }
}
BENCHMARK(BM_SimulatedBusyHour)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
