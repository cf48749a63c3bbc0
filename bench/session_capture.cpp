// zq-bench: session
// What session capture costs the agent. Three pairs, each beside its baseline from the same run:
// - BM_StepWithCapture against BM_BareStep: one engine step with the recorder's two calls around
//   it (time and bytes allocated per step) against the bare session_step, over a long run of the
//   simulated-time harness with a start every round (so the ring trims old sessions as it would
//   in a long-running agent);
// - BM_RingText against BM_Copy1MiB: the text of a full 1 MiB ring against copying 1 MiB;
// - BM_FileWriteSynced against BM_FileWriteNoSync: one capture file write of a full ring with
//   its file and directory syncs against the same bytes written without syncs. The capture file
//   is rewritten whole after every turn, so this pair is the per-turn write cost with capture on.
// The file pair writes under $ZQ_BENCH_DIR (default /var/tmp), which should be a real disk.

// clang-format off
#include "alloc_counter.h"
// clang-format on
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <vector>

#include "base/file_write.h"
#include "session/capture.h"
#include "session/capture_file.h"
#include "session/engine.h"
#include "support/session_harness.h"

namespace {

using namespace zq::session;
using zq::bench::alloc_mark;
using zq::bench::report_allocs;

StartEvent start_event(const char* where) {
  StartEvent s;
  s.intent = StartIntent::User;
  s.choice.chosen = where;
  s.settings.kill_switch = true;
  s.memory = "e2;c:g@20000";
  s.boot = "0123456789abcdef";
  return s;
}

const std::vector<SessionInput>& scenario() {
  static const std::vector<SessionInput> inputs = [] {
    testing::SessionHarness h(99);
    h.answer_after(AskKind::Teardown, 2000);
    for (int round = 0; round < 200; ++round) {
      h.step(start_event(round % 2 ? "nl-ams" : "de-fra"));
      h.advance(30'000);
      SetChoiceEvent move;
      move.choice.chosen = round % 2 ? "de-fra" : "nl-ams";
      h.step(move);
      h.step(MeEvent{static_cast<Tier>(round % 3), round % 2 == 0});
      h.step(StopEvent{static_cast<StopBy>(round % 5), h.wall() + 20'000});
      h.step(RecheckEvent{});
      h.advance(40'000);
    }
    std::vector<SessionInput> in;
    for (const auto& e : h.log()) in.push_back(e.in);
    return in;
  }();
  return inputs;
}

void run_steps(benchmark::State& state, bool capture) {
  const auto& inputs = scenario();
  SessionEngine engine;
  SessionCapture cap = new_capture_ring(10000, 7);
  size_t i = 0;
  uint64_t start = alloc_mark();
  for (auto _ : state) {
    if (i == inputs.size()) {
      state.PauseTiming();
      engine = SessionEngine();
      cap = new_capture_ring(10000, 7);
      i = 0;
      state.ResumeTiming();
    }
    const SessionInput& in = inputs[i++];
    if (capture) capture_before_step(cap, in);
    SessionOutput out = session_step(engine, in);
    if (capture) capture_after_step(cap, out);
    benchmark::DoNotOptimize(out);
  }
  report_allocs(state, start);
}

void BM_BareStep(benchmark::State& state) { run_steps(state, false); }
BENCHMARK(BM_BareStep);
void BM_StepWithCapture(benchmark::State& state) { run_steps(state, true); }
BENCHMARK(BM_StepWithCapture);

// A ring filled to just under 1 MiB with lines of a capture's usual size.
SessionCapture full_capture() {
  SessionCapture cap = new_capture_ring(10000, 7);
  cap.ring->push_group("{\"build\":10000,\"fmt\":\"quor-session-capture/2\",\"profile\":\"zq\"}");
  const std::string line(300, 'x');
  while (cap.ring->byte_count() + line.size() + 1 <= kCaptureMaxBytes &&
         cap.ring->line_count() < kCaptureMaxLines) {
    cap.ring->push_line(line);
  }
  return cap;
}

void BM_RingText(benchmark::State& state) {
  SessionCapture cap = full_capture();
  for (auto _ : state) benchmark::DoNotOptimize(capture_text(cap));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cap.ring->byte_count()));
}
BENCHMARK(BM_RingText)->Unit(benchmark::kMillisecond);

void BM_Copy1MiB(benchmark::State& state) {
  const std::string src(kCaptureMaxBytes, 'x');
  for (auto _ : state) {
    std::string copy = src;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Copy1MiB)->Unit(benchmark::kMillisecond);

std::string bench_dir() {
  const char* d = std::getenv("ZQ_BENCH_DIR");
  std::string tmpl = std::string(d ? d : "/var/tmp") + "/zq-bench-capture-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return "/tmp";
  return tmpl;
}

void BM_FileWriteSynced(benchmark::State& state) {
  SessionCapture cap = full_capture();
  const std::string dir = bench_dir();
  for (auto _ : state) {
    if (!write_session_capture(dir, cap)) state.SkipWithError("the capture file was not written");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FileWriteSynced)->Unit(benchmark::kMillisecond);

void BM_FileWriteNoSync(benchmark::State& state) {
  SessionCapture cap = full_capture();
  const std::string dir = bench_dir();
  const std::string text = capture_text(cap);
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  for (auto _ : state) {
    if (!zq::write_file_exclusive(dir + "/session.capture", bytes, 0600, false)) {
      state.SkipWithError("the file was not written");
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FileWriteNoSync)->Unit(benchmark::kMillisecond);

}  // namespace
