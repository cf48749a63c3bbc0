// zq-bench: session
// Cost of one session engine step, in time and bytes allocated per step, over a long run of the
// simulated-time harness (a catalog, starts, attempts up to the handshake, refusals, strikes and
// halts, stops, moves, pauses, time-outs, underlay changes and ticks at the agent's cadence).
// Baseline in the same run: BM_IdleTick, a tick of an idle engine, so that the scenario reads as a
// multiple of the cheapest step.

// The allocation counter comes first, so that its warning setting covers the library headers.
// clang-format off
#include "alloc_counter.h"
// clang-format on
#include <benchmark/benchmark.h>

#include <vector>

#include "session/engine.h"
#include "support/session_harness.h"

namespace {

using namespace zq::session;
using zq::bench::alloc_mark;
using zq::bench::report_allocs;

// The inputs of a long harness run, recorded once.
const std::vector<SessionInput>& scenario() {
  static const std::vector<SessionInput> inputs = [] {
    testing::SessionHarness h(99);
    h.answer_after(AskKind::Teardown, 2000);
    h.answer_after(AskKind::StartDevice, 300);
    AnswerOutcome up;
    up.kind = OutcomeKind::Connected;
    up.expires_at = 1'800'086'400'000;
    h.answer_after(AskKind::Connect, 800, up);
    CatalogEvent cat;
    cat.ok = true;
    cat.doc = R"({"generated_at":1,"expires_at":4000000000,"locations":[)"
              R"({"id":"de-fra","min_tier":"free","status":"live","country":"DE"},)"
              R"({"id":"nl-ams","min_tier":"free","status":"live","country":"NL"}]})";
    h.step(cat);
    StartEvent start;
    start.intent = StartIntent::User;
    start.choice.chosen = "de-fra";
    start.settings.kill_switch = true;
    start.memory = "e2;c:g@20000";
    start.boot = "0123456789abcdef";
    h.step(start);
    for (int round = 0; round < 200; ++round) {
      h.advance(30'000);
      SetChoiceEvent move;
      move.choice.chosen = round % 2 ? "nl-ams" : "de-fra";
      h.step(move);
      h.step(MeEvent{static_cast<Tier>(round % 3), round % 2 == 0});
      h.step(StopEvent{static_cast<StopBy>(round % 5), h.wall() + 20'000});
      h.step(RecheckEvent{});
      if (round % 7 == 0) h.step(UnderlayEvent{round % 2 == 0});
      if (round % 11 == 0) h.never_answer(AskKind::Teardown);
      if (round % 13 == 0) {
        AnswerOutcome no;
        no.kind = OutcomeKind::Refused;
        no.code = round % 2 ? ReasonCode::CpRateLimited : ReasonCode::CpDataCapReached;
        h.answer_after(AskKind::Connect, 800, no);
      }
      if (round % 13 == 6) h.answer_after(AskKind::Connect, 800, up);
      if (round % 11 == 5) h.answer_after(AskKind::Teardown, 2000);
      h.advance(40'000);
    }
    std::vector<SessionInput> in;
    for (const auto& e : h.log()) in.push_back(e.in);
    return in;
  }();
  return inputs;
}

void BM_IdleTick(benchmark::State& state) {
  SessionEngine engine;
  SessionInput in;
  in.event = TickEvent{};
  in.wall_ms = 1'800'000'000'000;
  in.mono_ms = 1'000'000;
  session_step(engine, in);
  uint64_t start = alloc_mark();
  for (auto _ : state) {
    in.mono_ms += 2000;
    in.wall_ms += 2000;
    in.entropy += 1;
    benchmark::DoNotOptimize(session_step(engine, in));
  }
  report_allocs(state, start);
}
BENCHMARK(BM_IdleTick);

void BM_ScenarioStep(benchmark::State& state) {
  const auto& inputs = scenario();
  SessionEngine engine;
  size_t i = 0;
  uint64_t start = alloc_mark();
  for (auto _ : state) {
    if (i == inputs.size()) {
      state.PauseTiming();
      engine = SessionEngine();
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(session_step(engine, inputs[i++]));
  }
  report_allocs(state, start);
  state.counters["steps_in_run"] = static_cast<double>(inputs.size());
}
BENCHMARK(BM_ScenarioStep);

}  // namespace
