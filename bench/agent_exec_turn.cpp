// zq-bench: agent
// What the session executor adds to the engine: the time per stepped input of exec_turn with
// capture off and with capture on, beside session_step alone over the inputs those turns
// stepped, all three in the same run. The world events come from a long run of the session
// harness (starts, moves, account answers, pauses, ticks); the executor answers its asks with
// the facilities it has by default (connects refused, device starts failing), and writes
// session.rec into a scratch directory whenever the engine asks, as the agent does.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/exec.h"
#include "agent/test_now.h"
#include "base/log.h"
#include "session/capture.h"
#include "session/engine.h"
#include "support/session_harness.h"

namespace {

using namespace zq;
using namespace zq::session;

constexpr int64_t kWall0 = 1'800'000'000'000;

// The world events of a long harness run (its answers left out: the executor makes its own).
const std::vector<SessionEvent>& world_events() {
  static const std::vector<SessionEvent> events = [] {
    session::testing::SessionHarness h(99);
    h.answer_after(AskKind::Teardown, 2000);
    for (int round = 0; round < 100; ++round) {
      StartEvent s;
      s.intent = StartIntent::User;
      s.choice.chosen = round % 2 ? "nl-ams" : "de-fra";
      s.memory = "e2;c:g@20000";
      h.step(s);
      h.advance(30'000);
      SetChoiceEvent move;
      move.choice.chosen = round % 2 ? "de-fra" : "nl-ams";
      h.step(move);
      h.step(MeEvent{static_cast<Tier>(round % 3), round % 2 == 0});
      h.step(StopEvent{StopBy::Pause, h.wall() + 20'000});
      h.step(RecheckEvent{});
      h.advance(40'000);
    }
    std::vector<SessionEvent> out;
    for (const auto& e : h.log())
      if (!std::holds_alternative<AnswerEvent>(e.in.event)) out.push_back(e.in.event);
    return out;
  }();
  return events;
}

struct ExecScratch {
  ExecScratch() {
    char tmpl[] = "/tmp/zq-bench-exec-XXXXXX";
    dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  }
  ~ExecScratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

// One agent's executor over a fresh engine, stepping with a clock that moves a second a call.
struct Agent {
  explicit Agent(const std::string& dir, bool capture, std::vector<SessionInput>* stepped) {
    if (capture) slot.capture = new_capture_ring(500, 7);
    agent::ExecSeams seams = agent::default_exec_seams();
    if (stepped)
      seams.step = [stepped](SessionEngine& e, const SessionInput& in) {
        stepped->push_back(in);
        return session_step(e, in);
      };
    io.state_dir = dir;
    ex.emplace(slot, io, std::move(seams));
    ctx.emplace(agent::ExecContext{agent::ExecOptions{"zqbench0", 0, std::nullopt, false, false},
                                   state, world, io});
  }
  int64_t wall = kWall0;
  uint64_t draws = 0;
  agent::State state;
  agent::SessionWorld world;
  agent::ExecutorSlot slot;
  agent::AgentIo io = agent::test::fake_agent_io(
      [this] { return wall += 1000; }, [this] { return 0x9e3779b97f4a7c15ULL * ++draws; });
  std::optional<agent::SessionExecutor> ex;
  std::optional<agent::ExecContext> ctx;
};

// The engine's notes are logged at INFO; a benchmark measures the turn, not the terminal.
void quiet_logs() { log::init(stderr, false, *log::Filter::parse("warn")); }

void run_turns(benchmark::State& state, bool capture) {
  quiet_logs();
  ExecScratch scratch;
  const auto& events = world_events();
  auto agent = std::make_unique<Agent>(scratch.dir, capture, nullptr);
  size_t i = 0;
  uint64_t stepped = 0;
  for (auto _ : state) {
    if (i == events.size()) {
      state.PauseTiming();
      stepped += agent->ex->stepped;
      agent = std::make_unique<Agent>(scratch.dir, capture, nullptr);
      i = 0;
      state.ResumeTiming();
    }
    agent::exec_turn(*agent->ex, *agent->ctx, events[i++]);
  }
  stepped += agent->ex->stepped;
  state.counters["per_input"] = benchmark::Counter(
      static_cast<double>(stepped), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ExecTurn(benchmark::State& state) { run_turns(state, false); }
BENCHMARK(BM_ExecTurn);
void BM_ExecTurnCaptured(benchmark::State& state) { run_turns(state, true); }
BENCHMARK(BM_ExecTurnCaptured);

// The inputs the executor stepped over the whole run of world events.
const std::vector<SessionInput>& stepped_inputs() {
  static const std::vector<SessionInput> inputs = [] {
    quiet_logs();
    ExecScratch scratch;
    std::vector<SessionInput> out;
    Agent agent(scratch.dir, false, &out);
    for (const auto& e : world_events()) agent::exec_turn(*agent.ex, *agent.ctx, e);
    return out;
  }();
  return inputs;
}

void BM_SessionStepAlone(benchmark::State& state) {
  const auto& inputs = stepped_inputs();
  SessionEngine engine;
  size_t i = 0;
  uint64_t stepped = 0;
  for (auto _ : state) {
    if (i == inputs.size()) {
      state.PauseTiming();
      engine = SessionEngine();
      i = 0;
      state.ResumeTiming();
    }
    SessionOutput out = session_step(engine, inputs[i++]);
    benchmark::DoNotOptimize(out);
    ++stepped;
  }
  state.counters["per_input"] = benchmark::Counter(
      static_cast<double>(stepped), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SessionStepAlone);

}  // namespace
