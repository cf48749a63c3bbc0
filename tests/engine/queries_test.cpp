// The engine's inputs and const queries that replace writes from its host.
#include <gtest/gtest.h>

#include <string>

#include "engine/capabilities.h"
#include "engine/engine.h"
#include "engine/engine_actions_util.h"

namespace zq::engine {
namespace {

// Engine clock at creation; each test feeds its input 10 ms after this.
constexpr int64_t kQueriesStart = 1'800'000'000'000;

// Builds a fresh engine that reads records from `ring` and whose write callback always reports
// success, so no store write can fail in these tests.
EngineState queries_engine(RecordRing& ring) {
  return engine_fresh(true, 9, kQueriesStart,
                      EngineDeps{&ring, [](std::span<uint8_t>) { return true; }});
}

// Collects the payload of every StoreWrite aimed at the ECH gate slot, in command order; writes
// that carry no bytes are left out.
std::vector<std::string> ech_gate_writes(const EngineState& s) {
  std::vector<std::string> out;
  for (const auto& w : commands_of<command::StoreWrite>(s))
    if (w.slot == kSlotEchGate && w.bytes) out.emplace_back(w.bytes->begin(), w.bytes->end());
  return out;
}

// The gate is kept only while a network key is set. An empty gate on a network is kept but yields
// no write, and with no network the gate is dropped and the query returns an empty gate. No case
// marks the capabilities as changed.
TEST(EchGateInput, KeptForTheCurrentNetworkAndWrittenOutInTheSameStep) {
  struct Case {
    const char* name;
    std::optional<uint64_t> network;
    EchGate gate;
    EchGate kept;
    size_t writes;
  } cases[] = {
      {"a closed gate on a network", 0xaa, EchGate{1'800'001'800, 2}, EchGate{1'800'001'800, 2}, 1},
      {"an empty first gate is nothing to write", 0xaa, EchGate{}, EchGate{}, 0},
      {"no network: dropped", std::nullopt, EchGate{1'800'001'800, 2}, EchGate{}, 0},
  };
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = queries_engine(ring);
    s.network_key = c.network;
    engine_handle(s, input::EchGateUpdate{c.gate}, kQueriesStart + 10);
    EXPECT_EQ(ech_gate_writes(s).size(), c.writes) << c.name;
    EXPECT_FALSE(s.capabilities_changed) << c.name;
    EXPECT_EQ(engine_ech_gate(s), c.kept) << c.name;
  }
}

// The two records are pushed before the query, so both the query and the following Tick see them.
// Matching counts after the step show the step counted them once, not on top of what the query
// saw.
TEST(EvidenceQuery, CountsWhatTheNextStepWillCountAndLeavesTheEngineAsItWas) {
  RecordRing ring;
  EngineState s = queries_engine(ring);
  record_ring_push(ring, outcome_record(3, 1));
  record_ring_push(ring, outcome_record(3, 1));
  const CapCounters before = s.caps;
  const CapCounters seen = engine_evidence_counts(s);
  EXPECT_EQ(seen.counts[3][1], 2u);
  EXPECT_EQ(s.caps.cursor, before.cursor) << "a query moves no cursor";
  EXPECT_EQ(s.caps.counts, before.counts);

  engine_handle(s, input::Tick{}, kQueriesStart + 10);
  EXPECT_EQ(s.caps.counts, seen.counts) << "the step counts the same records once";
  EXPECT_EQ(engine_evidence_counts(s).counts, seen.counts);
}

// Taking the actions moves them all out, so a second take right after returns nothing.
TEST(TakeActions, HandsOverTheStepsActionsOnce) {
  RecordRing ring;
  EngineState s = queries_engine(ring);
  s.network_key = 0xaa;
  engine_handle(s, input::EchGateUpdate{EchGate{1'800'001'800, 2}}, kQueriesStart + 10);
  const size_t made = s.actions.size();
  ASSERT_GT(made, 0u);
  EXPECT_EQ(engine_take_actions(s).size(), made);
  EXPECT_TRUE(s.actions.empty());
  EXPECT_TRUE(engine_take_actions(s).empty());
}

}  // namespace
}  // namespace zq::engine
