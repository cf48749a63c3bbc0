/*
 * Checks the pure rules the agent's world applies each tick, with one table of cases per rule. It
 * covers how a pq_state word becomes an engine gate number, how TunnelFacts become the engine's
 * session::Look, and how per-peer byte counts sum into device bytes. It also covers how a
 * BudgetWatch turns rising device counters into one-shot low-allowance thresholds and a single
 * exhaustion, and how budget_for_session carries a watch into a new session. The last tests cover
 * the status and log side of note_budget_low and how road codes fold into a RoadLook that persists
 * between drains.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/world.h"
#include "support/log_capture.h"

namespace zq::agent {
namespace {

using service::ReasonCode;
using session::PqGate;

TEST(PqStateCode, Words) {
  struct Case {
    std::optional<std::string_view> word;
    uint8_t code;
  };
  // Matching is exact and case-sensitive. An absent word gives 1, and every word not in the table,
  // the empty one and "ON" included, falls to 3 like "pending".
  const Case cases[] = {{std::nullopt, 1},  {"off", 0},     {"on", 2}, {"open", 2}, {"failed", 4},
                        {"unsupported", 5}, {"pending", 3}, {"", 3},   {"ON", 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(pq_state_code(c.word), c.code) << (c.word ? *c.word : "<absent>");
  }
  // The codes are the engine's gate numbers.
  EXPECT_EQ(static_cast<uint8_t>(PqGate::Unsupported), pq_state_code("unsupported"));
  EXPECT_EQ(static_cast<uint8_t>(PqGate::Failed), pq_state_code("failed"));
}

TEST(TickLook, FactsLandInTheEngineLayout) {
  TunnelFacts plain;
  plain.handshake_age_ms = 4'000;
  plain.pq_code = 4;
  plain.ladder_limit = 1280;
  plain.mtu_probe_size = 1400;
  plain.road = session::RouteSample{35, 2};
  plain.traffic_sent = true;
  // Without a runtime none of these reach the engine: it has no carrier facts to hold them.
  plain.raw_reason = ReasonCode(3);
  plain.budget_exhausted = true;

  // A copy of plain, so the carrier case differs only in the carrier fields set below.
  TunnelFacts carried = plain;
  carried.carrier = TunnelFacts::Carrier{true, false, true, true, true};
  carried.held_reason = ReasonCode(3);
  carried.liveness_probe = true;
  carried.budget_pressure = session::Pressure::Tenth;

  struct Case {
    const char* name;
    TunnelFacts facts;
    session::Look want;
  };
  // Only the plain fields map: pq_code 4 becomes PqGate::Failed, the probe size and ladder limit
  // fill the Mtu pair in that order, and traffic_sent becomes demand.
  session::Look plain_look;
  plain_look.handshake_age_ms = 4'000;
  plain_look.pq = PqGate::Failed;
  plain_look.mtu = session::CarrierFacts::Mtu{1400, 1280};
  plain_look.route = session::RouteSample{35, 2};
  plain_look.demand = true;

  session::Look carried_look = plain_look;
  // With a carrier, the facts plain left out reach the engine. The held and raw reasons both show
  // as reason 3 in the verdict beside the liveness probe, the gate is repeated inside the carrier
  // facts, and with budget_exhausted set the expected allowance and halt both carry reason 42.
  session::CarrierFacts q;
  q.carrying = true;
  q.idle = true;
  q.recovered = true;
  q.dead = session::CarrierFacts::Dead{true};
  q.pq = PqGate::Failed;
  q.verdict = session::CarrierFacts::Verdict{ReasonCode(3), ReasonCode(3), true};
  q.allowance = session::CarrierFacts::Allowance{session::Pressure::Tenth, ReasonCode(42)};
  q.halt = ReasonCode(42);
  carried_look.qlink = q;

  // Default facts give a default look whose only set field is the Unknown gate.
  session::Look empty_look;
  empty_look.pq = PqGate::Unknown;

  const Case cases[] = {
      {"plain path", plain, plain_look},
      {"carrier runtime", carried, carried_look},
      {"nothing known", TunnelFacts{}, empty_look},
  };
  for (const Case& c : cases) EXPECT_EQ(tick_look(c.facts), c.want) << c.name;
}

TEST(DeviceBytes, OverheadsFloorsAndSaturation) {
  const uint64_t max = UINT64_MAX;
  struct Case {
    const char* name;
    std::vector<PeerBytes> peers;
    uint64_t want;
  };
  // In the first case 2000 bytes less overhead is 1811: the counts 2, 1 and 1 cost 36 × 3 + 81 =
  // 189. Overhead comes off the sent part only, which the second case floors at 0 while keeping
  // the 500 received. In the third case the overhead product on max / 10 overflows, and the sent
  // part is dropped rather than wrapped.
  const Case cases[] = {
      {"received plus sent less overheads", {{1000, 1000, 2, 1, 1}}, 1000 + 1000 - 36 * 3 - 81},
      {"sent part floored at 0", {{500, 10, 1, 0, 0}}, 500},
      {"an overflowing product leaves the sent part out", {{7, 1000, max / 10, 0, 0}}, 7},
      {"two peers add", {{1, 2, 0, 0, 0}, {3, 4, 0, 0, 0}}, 10},
      {"the sum saturates", {{max - 1, 5, 0, 0, 0}, {9, 0, 0, 0, 0}}, max},
  };
  for (const Case& c : cases) EXPECT_EQ(device_bytes(c.peers), c.want) << c.name;
}

TEST(BudgetThreshold, HugeBudgetsCompareWithoutOverflow) {
  // 2^63 x 25 overflows 64 bits: the naive form would fire at the first step.
  const uint64_t big = uint64_t{1} << 63;
  EXPECT_FALSE(budget_at_or_below(big, 0, 25));
  EXPECT_FALSE(budget_at_or_below(big, big / 2, 25));
  // At 25 % the test is used ≥ three quarters of the budget: 2^63 / 4 × 3 is the first value that
  // fires, and one less does not.
  EXPECT_TRUE(budget_at_or_below(big, big / 4 * 3, 25));
  EXPECT_FALSE(budget_at_or_below(big, big / 4 * 3 - 1, 25));
  // A fully spent maximal budget still compares true at 10 %.
  EXPECT_TRUE(budget_at_or_below(UINT64_MAX, UINT64_MAX, 10));
  // Small budgets: the boundary is inclusive.
  EXPECT_TRUE(budget_at_or_below(1000, 750, 25));
  EXPECT_FALSE(budget_at_or_below(1000, 749, 25));
  EXPECT_TRUE(budget_at_or_below(1000, 900, 10));
  EXPECT_FALSE(budget_at_or_below(1000, 899, 10));
}

TEST(BudgetWatchSteps, ThresholdsFireOnceEach) {
  // A step gives the device counter, then the exhausted flag and low percent budget_step should
  // report and the fired bits the watch should hold afterwards.
  struct Step {
    uint64_t device;
    bool exhausted;
    std::optional<uint8_t> low;
    uint8_t fired;
  };
  struct Case {
    const char* name;
    BudgetWatch watch;
    std::vector<Step> steps;
  };
  const uint64_t big = uint64_t{1} << 63;
  // First case: 100 is the baseline, so 850 is 750 used and fires the quarter, and 1000 is 900
  // used and fires the tenth. 1100 reaches the full 1000 and reports exhaustion without touching
  // the bits. In the second case the 900 carried bytes cross both thresholds at the first step,
  // yet only 10 is reported. In the fifth case exhaustion alone reports no low and sets no bit.
  const Case cases[] = {
      {"25 then 10, neither twice",
       BudgetWatch{1000, 0, {}},
       {{100, false, {}, 0},  // baseline
        {800, false, {}, 0},
        {850, false, 25, kBudgetQuarterBit},
        {860, false, {}, kBudgetQuarterBit},
        {1000, false, 10, kBudgetQuarterBit | kBudgetTenthBit},
        {1050, false, {}, kBudgetQuarterBit | kBudgetTenthBit},
        {1100, true, {}, kBudgetQuarterBit | kBudgetTenthBit}}},
      {"a first step at 10 % sets both and reports 10",
       BudgetWatch{1000, 900, {}},
       {{5, false, 10, kBudgetQuarterBit | kBudgetTenthBit}}},
      {"a step with 0 device bytes takes no baseline",
       BudgetWatch{1000, 0, {}},
       {{0, false, {}, 0}, {400, false, {}, 0}, {1150, false, 25, kBudgetQuarterBit}}},
      {"2^63 budget fires at its quarter",
       BudgetWatch{big, 0, {}},
       {{1, false, {}, 0},
        {big / 4 * 3, false, {}, 0},
        {big / 4 * 3 + 1, false, 25, kBudgetQuarterBit}}},
      {"carried bytes count and the sum saturates",
       BudgetWatch{1000, UINT64_MAX - 5, {}},
       {{1, true, {}, 0}}},
      {"no budget, nothing",
       BudgetWatch{0, 0, {}},
       {{100, false, {}, 0}, {1u << 30, false, {}, 0}}},
  };
  for (const Case& c : cases) {
    // Each case steps its own copy, because budget_step updates the watch in place.
    BudgetWatch w = c.watch;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const BudgetStep got = budget_step(w, s.device);
      EXPECT_EQ(got.exhausted, s.exhausted) << c.name << " step " << i;
      EXPECT_EQ(got.low, s.low) << c.name << " step " << i;
      EXPECT_EQ(w.fired, s.fired) << c.name << " step " << i;
    }
  }
}

TEST(BudgetWatchSteps, ExhaustedOnceThenSilent) {
  BudgetWatch w{1000, 0, {}};
  budget_step(w, 10);
  // Exhaustion is reported on the step that reaches it. The watch's exhausted flag then stays set,
  // and later steps report nothing.
  EXPECT_TRUE(budget_step(w, 2000).exhausted);
  EXPECT_TRUE(w.exhausted);
  EXPECT_FALSE(budget_step(w, 3000).exhausted);
}

TEST(NoteBudgetLow, LogsAndShowsTheReason) {
  testing::LogCapture logs;
  StatusRecord status;
  // The record's allowance shows the reason key and the percent, and the log line carries the same
  // percent.
  note_budget_low(&status, 10);
  EXPECT_EQ(status.facts.allowance, "session.budget_low");
  EXPECT_EQ(status.facts.allowance_pct, 10);
  const std::string text = logs.text();
  EXPECT_NE(text.find("data allowance running low"), std::string::npos) << text;
  EXPECT_NE(text.find("percent=10"), std::string::npos) << text;
  note_budget_low(nullptr, 25);  // without a status record it only logs
  EXPECT_EQ(logs.count("data allowance running low"), 2u);
}

TEST(BudgetWatchSteps, ANewSessionCarriesOverOnlyTheSameVouchersBudget) {
  service::TicketTag tag{};
  tag[3] = 9;
  service::TicketTag other = tag;
  other[0] = 1;
  BudgetWatch last{1000, 0, {}};
  budget_step(last, 100);
  budget_step(last, 900);  // 800 used: the quarter fired
  ASSERT_EQ(last.fired, kBudgetQuarterBit);
  struct Case {
    const char* name;
    service::TicketTag last_tag, tag;
    uint64_t budget;
    uint64_t carried;
    uint8_t fired;
  };
  const Case cases[] = {
      {"same voucher", tag, tag, 1000, 800, kBudgetQuarterBit},
      {"another voucher", tag, other, 1000, 0, 0},
      {"same tag, another budget", tag, tag, 2000, 0, 0},
      {"no tag", service::TicketTag{}, service::TicketTag{}, 1000, 0, 0},
  };
  for (const Case& c : cases) {
    // The same-voucher case keeps the 800 used bytes and the fired quarter. A different tag, a
    // different budget or the no-tag case starts from zero. Every case drops the baseline.
    BudgetWatch w = budget_for_session(last, c.last_tag, c.budget, c.tag);
    EXPECT_EQ(w.budget, c.budget) << c.name;
    EXPECT_EQ(w.carried_before, c.carried) << c.name;
    EXPECT_EQ(w.fired, c.fired) << c.name;
    EXPECT_FALSE(w.baseline) << c.name << ": the new session's counters start their own count";
    // The new device counters start low: the carried bytes and the new session's add up.
    budget_step(w, 5);
    // 5 is the new baseline, so 155 adds 150. With 800 carried that is 950, past the tenth, and 10
    // is reported because the quarter already fired. Without the carry, 150 fires nothing.
    const BudgetStep s = budget_step(w, 5 + 150);
    EXPECT_EQ(w.used, c.carried + 150) << c.name;
    EXPECT_EQ(s.low, c.carried != 0 ? std::optional<uint8_t>(10) : std::nullopt) << c.name;
  }
}

TEST(RoadLook, CodesFoldIntoTheCarrierFacts) {
  using carrier::road_code;
  using carrier::RoadCode;
  const uint16_t cdn_current = road_code(RoadCode::Current, 3);
  const uint16_t exhausted = road_code(RoadCode::Exhausted);
  const uint16_t quiet = road_code(RoadCode::Quiet, 1);
  const uint16_t sending = road_code(RoadCode::Quiet, 0);
  struct Case {
    const char* name;
    std::vector<uint16_t> codes;
    RoadLook want;
  };
  // The RoadLook fields are carrying, exhausted and idle. Current sets carrying and clears
  // exhausted, and Exhausted does the reverse. Quiet sets idle from its argument. Every other
  // code, an out-of-range kind included, leaves the look as it was.
  const Case cases[] = {
      {"nothing yet", {}, {false, false, false}},
      {"a current road carries", {road_code(RoadCode::Open, 1), cdn_current}, {true, false, false}},
      {"exhausted after it", {cdn_current, exhausted}, {false, true, false}},
      {"a current road ends the exhaustion", {exhausted, cdn_current}, {true, false, false}},
      {"quiet, then sending again", {quiet, sending}, {false, false, false}},
      {"quiet while carrying", {cdn_current, quiet}, {true, false, true}},
      {"the other codes change nothing",
       {road_code(RoadCode::Close, 1), road_code(RoadCode::Check, 1),
        road_code(RoadCode::UdpPoliced), road_code(RoadCode::UdpFamily, 3),
        road_code(RoadCode::Judged, 2), road_code(static_cast<RoadCode>(200), 1)},
       {false, false, false}},
  };
  for (const Case& c : cases) {
    RoadLook look;
    fold_road_codes(look, c.codes);
    EXPECT_EQ(look, c.want) << c.name;
  }
  // The look is kept between drains: an empty drain leaves it as it was.
  RoadLook look;
  fold_road_codes(look, std::vector<uint16_t>{cdn_current, quiet});
  fold_road_codes(look, {});
  EXPECT_EQ(look, (RoadLook{true, false, true}));
}

}  // namespace
}  // namespace zq::agent
