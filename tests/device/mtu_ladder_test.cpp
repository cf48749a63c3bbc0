// The MTU ladder's rules in simulated time: the rungs and slots a run is built from, the verdicts
// a path gives, the pacing of the probes, the wait for rotation, the frame-size limit and what
// the dial memory keeps of a result.
#include "device/peers/mtu_ladder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zq::device {
namespace {

using namespace std::chrono_literals;
using State = MtuLadderState;

const BootTime kT0 = BootTime::from_s(5000);

std::vector<uint16_t> rungs_of(const MtuLadder& l) {
  return {l.rungs.begin(), l.rungs.begin() + l.rung_count};
}

TEST(MtuLadderBuild, RungsAndSlotsFromTheStartSize) {
  struct Case {
    uint16_t start;
    std::vector<uint16_t> rungs;
    size_t slots;
  };
  const Case cases[] = {
      {1500, {1500, 1480, 1460, 1440, 1420, 1400, 1380, 1360, 1340, 1320}, 30},
      {1420, {1420, 1400, 1380, 1360, 1340, 1320, 1300, 1280, 1180, 572}, 30},
      {1290, {1290, 1280, 1180, 572}, 12},
      {1280, {1280, 1180, 572}, 9},
      {1300, {1300, 1280, 1180, 572}, 12},
      {1440, {1440, 1420, 1400, 1380, 1360, 1340, 1320, 1300, 1280, 1180}, 30},
      {65535, {65535, 65515, 65495, 65475, 65455, 65435, 65415, 65395, 65375, 65355}, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    MtuLadder l;
    build_mtu_ladder(l, c.start);
    EXPECT_EQ(l.state, State::Running);
    EXPECT_EQ(rungs_of(l), c.rungs);
    ASSERT_EQ(l.slot_count, c.slots);
    EXPECT_FALSE(l.next_send);
    // Three passes over the rungs in order, each slot fresh.
    std::set<uint32_t> tokens;
    for (size_t i = 0; i < l.slot_count; ++i) {
      EXPECT_EQ(l.slots[i].size, c.rungs[i % c.rungs.size()]) << i;
      EXPECT_FALSE(l.slots[i].sent);
      EXPECT_FALSE(l.slots[i].answered);
      tokens.insert(l.slots[i].token);
    }
    EXPECT_GE(tokens.size(), l.slot_count - 1u) << "tokens are drawn afresh for every slot";
  }
}

TEST(MtuLadderBuild, BelowTheFloorIsInconclusiveWithoutProbes) {
  MtuLadder l;
  build_mtu_ladder(l, 1279);
  EXPECT_EQ(l.state, State::Inconclusive);
  EXPECT_EQ(l.rung_count, 0);
  EXPECT_EQ(l.slot_count, 0);
  // Nothing is ever sent for it.
  EXPECT_FALSE(mtu_ladder_step(l, false, std::nullopt, kT0).send_slot);
}

// A simulated path: `passes(size, pass)` says whether a probe of that size, sent in the given
// pass (0..2) over the rungs, comes back. Answers arrive 20 ms after the probe left; the tick
// runs every 250 ms until the run ends.
struct LadderRun {
  MtuLadder ladder;
  BootTime now = kT0;
  std::vector<std::pair<BootTime, uint16_t>> sent;
  bool limited_changed = false;
  int ticks = 0;
};

LadderRun run_ladder(uint16_t start, const std::function<bool(uint16_t, int)>& passes,
                     std::optional<uint32_t> rtt_ms = std::nullopt) {
  LadderRun r;
  build_mtu_ladder(r.ladder, start);
  std::vector<uint32_t> due;
  while (r.ladder.state == State::Running && r.ticks < 1000) {
    for (uint32_t t : due) mtu_ladder_answer(r.ladder, t);
    due.clear();
    const MtuLadderStep s = mtu_ladder_step(r.ladder, false, rtt_ms, r.now);
    r.limited_changed |= s.limited_changed;
    if (s.send_slot) {
      const MtuProbeSlot& slot = r.ladder.slots[*s.send_slot];
      EXPECT_TRUE(slot.sent);
      EXPECT_EQ(slot.sent_at, r.now);
      r.sent.emplace_back(r.now, slot.size);
      const int pass = static_cast<int>(*s.send_slot / r.ladder.rung_count);
      if (passes(slot.size, pass)) due.push_back(slot.token);
    }
    r.now = r.now + 250ms;
    ++r.ticks;
  }
  return r;
}

TEST(MtuLadderVerdict, WhatThePathAnswersDecides) {
  struct Case {
    const char* name;
    uint16_t start;
    std::function<bool(uint16_t, int)> passes;
    State state;
    uint16_t size;
  };
  // Sizes of inconclusive runs: rule b records the largest rung, the others leave the size.
  const Case cases[] = {
      {"every probe answered", 1420, [](uint16_t, int) { return true; }, State::NoLimit, 1420},
      {"only 572 and 1180", 1420, [](uint16_t s, int) { return s <= 1180; }, State::Limited, 1180},
      {"a limit between rungs", 1420, [](uint16_t s, int) { return s <= 1340; }, State::Limited,
       1340},
      {"1280 answered once of three", 1420,
       [](uint16_t s, int pass) { return s <= 1180 || (s == 1280 && pass == 0); },
       State::Inconclusive, 0},
      {"nothing answered", 1420, [](uint16_t, int) { return false; }, State::Inconclusive, 1420},
      {"572 loses one probe", 1420,
       [](uint16_t s, int pass) { return s <= 1180 && !(s == 572 && pass == 2); },
       State::Inconclusive, 1420},
      {"only the middle", 1420, [](uint16_t s, int) { return s >= 1280 && s <= 1340; },
       State::Inconclusive, 1420},
      {"the largest answered once", 1420,
       [](uint16_t s, int pass) { return s == 1420 ? pass == 1 : true; }, State::NoLimit, 1420},
      {"a hole at 1280", 1420, [](uint16_t s, int) { return s != 1280 && s <= 1300; },
       State::Inconclusive, 0},
      {"start 1280, all answered", 1280, [](uint16_t, int) { return true; }, State::NoLimit, 1280},
      {"start 1500, a limit at 1400", 1500, [](uint16_t s, int) { return s <= 1400; },
       State::Limited, 1400},
      {"start 1500, a limit below every rung", 1500, [](uint16_t s, int) { return s <= 1300; },
       State::Inconclusive, 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LadderRun r = run_ladder(c.start, c.passes);
    EXPECT_EQ(r.ladder.state, c.state);
    EXPECT_EQ(r.ladder.size, c.size);
    EXPECT_EQ(r.limited_changed, c.state == State::Limited);
    EXPECT_EQ(r.sent.size(), r.ladder.slot_count) << "every slot is sent once";
  }
}

TEST(MtuLadderTiming, OneProbePerTickThenTheWaitBeforeTheVerdict) {
  struct Case {
    std::optional<uint32_t> rtt_ms;
    Nanos wait;
  };
  const Case cases[] = {{std::nullopt, 3s}, {0, 1s},       {100, 1s},
                        {333, 1s},          {500, 1500ms}, {2000, 6s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtt_ms ? std::to_string(*c.rtt_ms) : "none");
    EXPECT_EQ(mtu_probe_wait(c.rtt_ms), c.wait);
    // Nothing answers: the run ends W after its last probe, not a tick sooner.
    const LadderRun r = run_ladder(
        1280, [](uint16_t, int) { return false; }, c.rtt_ms);
    ASSERT_EQ(r.sent.size(), 9u);
    for (size_t i = 1; i < r.sent.size(); ++i)
      EXPECT_EQ(r.sent[i].first - r.sent[i - 1].first, 250ms);
    const BootTime concluded = r.now - 250ms;
    EXPECT_GE(concluded - r.sent.back().first, c.wait);
    EXPECT_LT(concluded - r.sent.back().first, c.wait + 250ms);
  }
}

TEST(MtuLadderTiming, AnsweredProbesEndTheRunWithoutWaiting) {
  const LadderRun r = run_ladder(1280, [](uint16_t, int) { return true; });
  // The last answer arrives before the tick after the last probe, which concludes.
  EXPECT_EQ(r.now - 250ms - r.sent.back().first, 250ms);
}

TEST(MtuLadderTiming, PacingKeepsTheRhythmUnlessTheTickIsLate) {
  MtuLadder l;
  build_mtu_ladder(l, 1420);
  ASSERT_EQ(mtu_ladder_step(l, false, std::nullopt, kT0).send_slot, 0);
  EXPECT_EQ(l.next_send, kT0 + 250ms);
  // Before next_send: nothing; a second call at the same instant: nothing.
  EXPECT_FALSE(mtu_ladder_step(l, false, std::nullopt, kT0 + 249ms).send_slot);
  EXPECT_FALSE(mtu_ladder_step(l, false, std::nullopt, kT0).send_slot);
  // 100 ms late (under 375 ms): the next one is planned from the previous plan.
  ASSERT_EQ(mtu_ladder_step(l, false, std::nullopt, kT0 + 350ms).send_slot, 1);
  EXPECT_EQ(l.next_send, kT0 + 500ms);
  // At the plan exactly.
  ASSERT_EQ(mtu_ladder_step(l, false, std::nullopt, kT0 + 500ms).send_slot, 2);
  EXPECT_EQ(l.next_send, kT0 + 750ms);
  // 374 ms late still keeps the rhythm; 375 ms late starts again from now.
  ASSERT_EQ(mtu_ladder_step(l, false, std::nullopt, kT0 + 1124ms).send_slot, 3);
  EXPECT_EQ(l.next_send, kT0 + 1000ms);
  ASSERT_EQ(mtu_ladder_step(l, false, std::nullopt, kT0 + 1375ms).send_slot, 4);
  EXPECT_EQ(l.next_send, kT0 + 1625ms);
  // Slots go out in slot order.
  for (uint8_t i = 0; i < 5; ++i) EXPECT_TRUE(l.slots[i].sent) << int(i);
  EXPECT_FALSE(l.slots[5].sent);
}

TEST(MtuLadderRequest, RunningIsLeftAloneAndAPeerThatCannotAnswerIsUnavailable) {
  MtuLadder l;
  request_mtu_ladder(l, 1420, true, false, kT0);
  ASSERT_EQ(l.state, State::Running);
  (void)mtu_ladder_step(l, false, std::nullopt, kT0);
  const MtuLadder before = l;
  request_mtu_ladder(l, 1300, true, false, kT0 + 1s);
  EXPECT_EQ(l, before);
  request_mtu_ladder(l, 1300, false, true, kT0 + 1s);
  EXPECT_EQ(l, before);

  MtuLadder done = run_ladder(1420, [](uint16_t, int) { return true; }).ladder;
  request_mtu_ladder(done, 1420, false, false, kT0);
  EXPECT_EQ(done.state, State::Unavailable);
  EXPECT_EQ(done.slot_count, 0);
  EXPECT_EQ(done.rung_count, 0);
  // A finished run is restarted by a new request.
  request_mtu_ladder(done, 1300, true, false, kT0);
  EXPECT_EQ(done.state, State::Running);
  EXPECT_EQ(rungs_of(done), (std::vector<uint16_t>{1300, 1280, 1180, 572}));
}

TEST(MtuLadderRequest, CapabilitiesThatLetThePeerAnswer) {
  struct Case {
    uint32_t own, peer;
    bool can;
  };
  const Case cases[] = {{0x1, 0x5, true},  {0xF, 0xF, true},  {0x0, 0x5, false},
                        {0x1, 0x1, false}, {0x1, 0x4, false}, {0x4, 0x5, false}};
  for (const auto& c : cases)
    EXPECT_EQ(ladder_peer_can_answer(c.own, c.peer), c.can) << c.own << " " << c.peer;
}

TEST(MtuLadderRequest, WaitsForRotationAndGivesUpAfterTenSeconds) {
  MtuLadder l;
  request_mtu_ladder(l, 1420, true, true, kT0);
  EXPECT_EQ(l.state, State::Waiting);
  EXPECT_EQ(l.size, 1420);
  EXPECT_EQ(l.waiting_since, kT0);
  for (BootTime t = kT0; t < kT0 + 10s; t = t + 250ms) {
    EXPECT_FALSE(mtu_ladder_step(l, true, std::nullopt, t).send_slot);
    ASSERT_EQ(l.state, State::Waiting);
  }
  (void)mtu_ladder_step(l, true, std::nullopt, kT0 + 10s);
  EXPECT_EQ(l.state, State::Inconclusive);

  // Rotation settles after 3 s: the run is built from the size asked for, and its first probe
  // leaves on the next tick.
  MtuLadder w;
  request_mtu_ladder(w, 1290, true, true, kT0);
  EXPECT_FALSE(mtu_ladder_step(w, true, std::nullopt, kT0 + 2750ms).send_slot);
  EXPECT_FALSE(mtu_ladder_step(w, false, std::nullopt, kT0 + 3s).send_slot);
  EXPECT_EQ(w.state, State::Running);
  EXPECT_EQ(rungs_of(w), (std::vector<uint16_t>{1290, 1280, 1180, 572}));
  EXPECT_EQ(mtu_ladder_step(w, false, std::nullopt, kT0 + 3250ms).send_slot, 0);
}

TEST(MtuLadderAnswer, MarksTheFirstSentSlotWithTheToken) {
  MtuLadder l;
  build_mtu_ladder(l, 1280);
  l.slots[4].token = l.slots[1].token;
  // Not sent yet: no slot takes it.
  EXPECT_FALSE(mtu_ladder_answer(l, l.slots[1].token));
  EXPECT_FALSE(l.slots[1].answered);
  l.slots[1].sent = true;
  l.slots[4].sent = true;
  EXPECT_TRUE(mtu_ladder_answer(l, l.slots[1].token));
  EXPECT_TRUE(l.slots[1].answered);
  EXPECT_FALSE(l.slots[4].answered);
  uint32_t unknown = 1;
  while (std::any_of(l.slots.begin(), l.slots.end(), [&](auto& s) { return s.token == unknown; }))
    ++unknown;
  EXPECT_FALSE(mtu_ladder_answer(l, unknown));
  clear_mtu_ladder(l);
  EXPECT_EQ(l, MtuLadder{});
}

MtuLadder in_state(State s, uint16_t size) {
  MtuLadder l;
  l.state = s;
  l.size = size;
  return l;
}

TEST(MtuLadderFrameLimit, FromTheStateAndTheInterfaceMtu) {
  struct Case {
    State state;
    uint16_t size;
    uint64_t mtu;
    uint16_t current;
    uint16_t limit;
  };
  const Case cases[] = {
      {State::None, 0, 1420, 1, 1284},
      {State::Waiting, 1420, 1420, 1, 1284},
      {State::Running, 1420, 1420, 1, 1284},
      {State::Unavailable, 0, 1420, 1, 1284},
      {State::Inconclusive, 1420, 1420, 1, 1284},
      {State::NoLimit, 1420, 1420, 1, 1424},
      {State::Limited, 1340, 1420, 1, 1344},
      {State::Limited, 1500, 1420, 1, 1424},
      {State::Limited, 300, 1420, 1, 408},
      {State::NoLimit, 9000, 70000, 1, 65535},
      {State::Limited, 1180, 1280, 1, 1184},
      // An interface below 1280 leaves the limit as it was, whatever the ladder says.
      {State::None, 0, 1200, 999, 999},
      {State::NoLimit, 1420, 1200, 1344, 1344},
      {State::Limited, 1180, 1200, 1284, 1284},
      {State::Inconclusive, 0, 0, 1424, 1424},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mtu_frame_size_limit(in_state(c.state, c.size), c.mtu, c.current), c.limit)
        << static_cast<int>(c.state) << " " << c.size << " M=" << c.mtu;
  }
}

TEST(MtuLadderMemory, ASizeFoundTwiceTenMinutesApartIsRemembered) {
  const uint32_t today = 20'000;
  DialMemory m;
  remember_ladder_mtu(m, 1340, kT0, today);
  EXPECT_EQ(m.mtu_candidate, (MtuCandidate{true, 1340, kT0}));
  EXPECT_FALSE(m.mtu.present);
  remember_ladder_mtu(m, 1340, kT0 + 600s, today + 1);
  EXPECT_EQ(m.mtu, (DialEntry{true, 1340, today + 1}));
  EXPECT_FALSE(m.mtu_candidate.present);
  EXPECT_EQ(write_dial_memory(m, today + 1), "v2;good:;bad:;ho:0;mtu:1340@20001");
}

TEST(MtuLadderMemory, TwiceWithinAMinuteStaysTheCandidate) {
  DialMemory m;
  remember_ladder_mtu(m, 1400, kT0, 1);
  remember_ladder_mtu(m, 1400, kT0 + 50s, 1);
  EXPECT_EQ(m.mtu_candidate, (MtuCandidate{true, 1400, kT0}));
  EXPECT_FALSE(m.mtu.present);
  // Seen first at kT0: ten minutes after that it is confirmed, not ten after the second time.
  remember_ladder_mtu(m, 1400, kT0 + 599s, 1);
  EXPECT_FALSE(m.mtu.present);
  remember_ladder_mtu(m, 1400, kT0 + 600s, 1);
  EXPECT_EQ(m.mtu, (DialEntry{true, 1400, 1}));
}

TEST(MtuLadderMemory, SizesOutsideTheStoredRangeAreNeverKept) {
  for (uint16_t size : {uint16_t{1180}, uint16_t{572}, uint16_t{1279}, uint16_t{1417}}) {
    SCOPED_TRACE(size);
    DialMemory m;
    remember_ladder_mtu(m, 1300, kT0, 1);
    remember_ladder_mtu(m, size, kT0 + 1s, 1);
    EXPECT_FALSE(m.mtu_candidate.present) << "the candidate is cleared";
    remember_ladder_mtu(m, size, kT0 + 700s, 1);
    EXPECT_FALSE(m.mtu.present);
    EXPECT_FALSE(m.mtu_candidate.present);
  }
  // Both ends of the range are kept; another size replaces the candidate.
  for (uint16_t size : {uint16_t{1280}, uint16_t{1416}}) {
    DialMemory m;
    remember_ladder_mtu(m, 1300, kT0, 1);
    remember_ladder_mtu(m, size, kT0 + 1s, 1);
    EXPECT_EQ(m.mtu_candidate, (MtuCandidate{true, size, kT0 + 1s}));
    remember_ladder_mtu(m, size, kT0 + 601s, 1);
    EXPECT_EQ(m.mtu, (DialEntry{true, size, 1}));
  }
}

}  // namespace
}  // namespace zq::device
