// zq-bench: session
// Cost of one session engine step, in time and bytes allocated per step, over a week of
// simulated time (support/session_week.h: sessions of a few hours' expiry that renew and swap,
// roams, underlay outages, carrier deaths, pq stalls, refusals, control-plane failures, stops
// and starts, ticks at the agent's cadence). The week is generated in chunks by a harness whose
// engine the measured engine follows input by input; generating is outside the timing.
// Baseline in the same run: BM_IdleTick, a tick of an idle engine, so that the week reads as a
// multiple of the cheapest step.

// The allocation counter comes first, so that its warning setting covers the library headers.
// clang-format off
#include "alloc_counter.h"
// clang-format on
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "session/engine.h"
#include "support/session_harness.h"
#include "support/session_week.h"

namespace {

using namespace zq::session;
using zq::bench::alloc_mark;
using zq::bench::report_allocs;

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

// The week's inputs, a chunk at a time.
class WeekInputs {
 public:
  WeekInputs() { restart(); }
  void restart() {
    week_.reset();
    harness_ = std::make_unique<testing::SessionHarness>(99);
    harness_->long_run(64);
    harness_->on_step(
        [this](const SessionInput& in, const SessionOutput&) { chunk_.push_back(in); });
    week_ = std::make_unique<testing::SessionWeek>(*harness_, 99);
  }
  // The next chunk; empty when the week is over.
  std::vector<SessionInput>& next() {
    chunk_.clear();
    while (chunk_.size() < 4096 && !week_->done()) week_->next();
    return chunk_;
  }
  size_t total = 0;

 private:
  std::unique_ptr<testing::SessionHarness> harness_;
  std::unique_ptr<testing::SessionWeek> week_;
  std::vector<SessionInput> chunk_;
};

void BM_WeekStep(benchmark::State& state) {
  WeekInputs week;
  auto engine = std::make_unique<SessionEngine>();
  std::vector<SessionInput> chunk = week.next();
  size_t i = 0, steps = 0;
  uint64_t start = alloc_mark();
  uint64_t paused_allocs = 0;
  for (auto _ : state) {
    if (i == chunk.size()) {
      state.PauseTiming();
      uint64_t before = alloc_mark();
      chunk = week.next();
      if (chunk.empty()) {
        week.restart();
        engine = std::make_unique<SessionEngine>();
        chunk = week.next();
      }
      i = 0;
      paused_allocs += alloc_mark() - before;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(session_step(*engine, chunk[i++]));
    ++steps;
  }
  // The generator's allocations are not the engine's.
  report_allocs(state, start + paused_allocs);
  state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_WeekStep);

}  // namespace
