// The leg planner walked through virtual time: each test builds the views the controller would
// see at each tick and checks the actions and the planner's state.
#include "carrier/leg_planner.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace zq::carrier {
namespace {

using A = LegAction;
using Views = std::vector<LegView>;

LegView dialing(uint32_t id, uint32_t created) { return {id, LegPhase::Dialing, {}, created}; }
LegView down(uint32_t id, uint32_t created) { return {id, LegPhase::Down, {}, created}; }
LegView up(uint32_t id, uint32_t created, uint32_t opened,
           std::optional<uint32_t> heard = std::nullopt,
           std::optional<uint32_t> unanswered = std::nullopt, uint32_t candidate = 0) {
  return {id, LegPhase::Up, LegViewStats{opened, heard, unanswered, candidate}, created};
}

std::vector<A> run(LegPlanner& p, TickReason r, uint32_t now, const Views& views = {}) {
  return tick(p, r, now, views);
}

// A planner whose leg 1 (dialed at 0, opened at 200 on candidate 7) is active.
LegPlanner with_active_leg() {
  LegPlanner p(45'000);
  EXPECT_EQ(run(p, TickReason::Traffic, 0), std::vector<A>{A::dial_fresh(1)});
  EXPECT_EQ(run(p, TickReason::Periodic, 200, {up(1, 0, 200, {}, {}, 7)}),
            (std::vector<A>{A::promote(1), A::announce(1)}));
  EXPECT_EQ(status(p), ShimStatus::Connected);
  return p;
}

// One answer sample of `ms` on a leg the planner does not use: a send at `at`, answered later.
void feed_sample(LegPlanner& p, uint32_t at, uint32_t ms) {
  run(p, TickReason::Periodic, at, {up(9, 0, 0, {}, at)});
  run(p, TickReason::Periodic, at + ms, {up(9, 0, 0, at + ms)});
}

TEST(LegPlanner, AnswerTimeoutFromSmallestSample) {
  const std::vector<std::pair<std::vector<uint32_t>, uint32_t>> cases = {
      {{}, 350}, {{100, 300, 900}, 350}, {{200, 900}, 400}, {{2'000, 2'500}, 3'000}};
  for (const auto& [samples, want] : cases) {
    LegPlanner p;
    uint32_t at = 1'000;
    for (uint32_t s : samples) feed_sample(p, at += 10'000, s);
    run(p, TickReason::Periodic, at + 20'000);
    EXPECT_EQ(p.answer_timeout, want) << samples.size() << " samples";
  }
}

TEST(LegPlanner, SeventeenthSampleOverwritesTheFirst) {
  LegPlanner p;
  uint32_t at = 1'000;
  feed_sample(p, at, 200);
  for (int i = 0; i < 15; ++i) feed_sample(p, at += 10'000, 1'000);
  EXPECT_EQ(p.answer_timeout, 400u);
  feed_sample(p, at += 10'000, 1'000);
  EXPECT_EQ(p.rtt_count, 16);
  EXPECT_EQ(p.answer_timeout, 2'000u);
}

TEST(LegPlanner, ProbeAnswersMoveTheDecayingPeak) {
  LegPlanner p = with_active_leg();
  // A send at 1,000 unanswered for t = 350 ms gets a probe; the answer comes 700 ms later.
  EXPECT_EQ(run(p, TickReason::Periodic, 1'350, {up(1, 0, 200, {}, 1'000)}),
            std::vector<A>{A::probe(1)});
  EXPECT_TRUE(run(p, TickReason::Periodic, 2'050, {up(1, 0, 200, 2'050)}).empty());
  EXPECT_EQ(p.peak, 500u);
  // That 700 ms sample raised t to 1,400 ms; the next probe answers after 100 ms.
  EXPECT_EQ(p.answer_timeout, 1'400u);
  EXPECT_TRUE(run(p, TickReason::Periodic, 4'399, {up(1, 0, 200, 2'050, 3'000)}).empty());
  EXPECT_EQ(run(p, TickReason::Periodic, 4'400, {up(1, 0, 200, 2'050, 3'000)}),
            std::vector<A>{A::probe(1)});
  run(p, TickReason::Periodic, 4'500, {up(1, 0, 200, 4'500)});
  EXPECT_EQ(p.peak, 438u);
}

TEST(LegPlanner, IntervalForAnUnansweredProbe) {
  EXPECT_EQ(leg_interval_next(300, 350, up(1, 0, 0, 100, 200)), 600u);
  EXPECT_EQ(leg_interval_next(800, 350, up(1, 0, 0, 100, 200)), 1'000u);
  EXPECT_EQ(leg_interval_next(100, 1'200, up(1, 0, 0, 100, 200)), 1'200u);
  // The unanswered send came 5 s after the leg was last heard: an idle leg gets the full second.
  EXPECT_EQ(leg_interval_next(0, 350, up(1, 0, 0, 1'000, 6'000)), 1'000u);
  EXPECT_EQ(leg_interval_next(0, 350, up(1, 0, 0, {}, 6'000)), 1'000u);
}

TEST(LegPlanner, DialStillRunningAt8sIsClosedAbortivelyAsAFailure) {
  LegPlanner p;
  run(p, TickReason::Traffic, 0);
  run(p, TickReason::Periodic, 1'000, {dialing(1, 0)});
  run(p, TickReason::Periodic, 2'000, {dialing(1, 0), dialing(2, 1'000)});
  const Views views = {dialing(1, 0), dialing(2, 1'000), dialing(3, 2'000)};
  EXPECT_TRUE(run(p, TickReason::Periodic, 7'999, views).empty());
  EXPECT_EQ(run(p, TickReason::Periodic, 8'000, views),
            (std::vector<A>{A::close(1, true), A::dial_fresh(4)}));
  EXPECT_EQ(p.failures, 1u);
}

TEST(LegPlanner, CampaignDialsAtLeastASecondApartAndGivesUpAfter30s) {
  LegPlanner p;
  EXPECT_EQ(run(p, TickReason::Traffic, 0), std::vector<A>{A::dial_fresh(1)});
  EXPECT_TRUE(run(p, TickReason::Periodic, 999, {dialing(1, 0)}).empty());
  EXPECT_EQ(run(p, TickReason::Periodic, 1'000, {dialing(1, 0)}), std::vector<A>{A::dial_fresh(2)});
  EXPECT_EQ(run(p, TickReason::Periodic, 2'000, {dialing(1, 0), dialing(2, 1'000)}),
            std::vector<A>{A::dial_fresh(3)});
  // Three dials in flight: no fourth.
  EXPECT_TRUE(
      run(p, TickReason::Periodic, 3'500, {dialing(1, 0), dialing(2, 1'000), dialing(3, 2'000)})
          .empty());
  // All three fail: closed gracefully and counted, yet within 30 s the campaign goes on.
  EXPECT_EQ(run(p, TickReason::Periodic, 4'000, {down(1, 0), down(2, 1'000), down(3, 2'000)}),
            (std::vector<A>{A::close(1, false), A::close(2, false), A::close(3, false),
                            A::dial_fresh(4)}));
  EXPECT_EQ(p.failures, 3u);
  run(p, TickReason::Periodic, 29'999, {dialing(4, 4'000)});
  EXPECT_FALSE(p.gave_up);
  EXPECT_EQ(status(p), ShimStatus::Wanted);
  EXPECT_TRUE(run(p, TickReason::Periodic, 30'000).empty());
  EXPECT_TRUE(p.gave_up);
  EXPECT_EQ(status(p), ShimStatus::Failed);
  EXPECT_TRUE(run(p, TickReason::Periodic, 90'000).empty());
  // A Start clears it.
  EXPECT_EQ(run(p, TickReason::Start, 91'000), std::vector<A>{A::dial_fresh(6)});
}

TEST(LegPlanner, BackoffAfter30sGrowsWithJitter) {
  LegPlanner p;
  run(p, TickReason::Traffic, 0);
  std::vector<uint32_t> dials;
  for (uint32_t now = 1; now < 130'000 && dials.size() < 8; ++now)
    for (const auto& a : run(p, TickReason::Periodic, now))
      if (a.code == A::Code::DialFresh && now >= 30'000) dials.push_back(now);
  ASSERT_GE(dials.size(), 6u);
  // The last dial inside the first 30 s, then the backed-off ones.
  uint32_t last = 29'000;
  const uint32_t want[] = {2'000, 4'000, 8'000, 16'000, 30'000, 30'000};
  for (size_t i = 0; i < 6; ++i) {
    const uint32_t gap = dials[i] - last;
    EXPECT_GE(gap, want[i] * 3 / 4) << i;
    EXPECT_LE(gap, want[i] * 5 / 4) << i;
    last = dials[i];
  }
}

TEST(LegPlanner, StartDialsASpareOnlyWhenTheActiveLegIsQuiet) {
  LegPlanner p = with_active_leg();
  EXPECT_TRUE(run(p, TickReason::Start, 1'500, {up(1, 0, 200, 1'000, {}, 7)}).empty());
  EXPECT_EQ(run(p, TickReason::Start, 3'000, {up(1, 0, 200, 1'000, {}, 7)}),
            std::vector<A>{A::dial_on_candidate(7, 2)});
  EXPECT_EQ(p.spare, 2u);
}

// Leg 1 active, a send at 1,000 probed at 1,350 and unanswered until 2,350: suspect, spare 2.
LegPlanner with_suspect_leg() {
  LegPlanner p = with_active_leg();
  EXPECT_EQ(run(p, TickReason::Periodic, 1'350, {up(1, 0, 200, {}, 1'000, 7)}),
            std::vector<A>{A::probe(1)});
  EXPECT_TRUE(run(p, TickReason::Periodic, 2'349, {up(1, 0, 200, {}, 1'000, 7)}).empty());
  EXPECT_EQ(run(p, TickReason::Periodic, 2'350, {up(1, 0, 200, {}, 1'000, 7)}),
            (std::vector<A>{A::suspect(), A::dial_on_candidate(7, 2)}));
  return p;
}

TEST(LegPlanner, SuspectLegThatAnswersKeepsItsPlace) {
  LegPlanner p = with_suspect_leg();
  EXPECT_EQ(run(p, TickReason::Periodic, 2'400, {up(1, 0, 200, 2'400, {}, 7), dialing(2, 2'350)}),
            std::vector<A>{A::promote(1)});
  EXPECT_EQ(run(p, TickReason::Periodic, 2'600, {up(1, 0, 200, 2'400, {}, 7), up(2, 2'350, 2'600)}),
            std::vector<A>{A::close(2, false)});
  EXPECT_EQ(p.active, 1u);
  EXPECT_FALSE(p.spare);
}

TEST(LegPlanner, SpareReplacesASuspectLegThatStaysSilent) {
  LegPlanner p = with_suspect_leg();
  EXPECT_EQ(run(p, TickReason::Periodic, 2'600, {up(1, 0, 200, {}, 1'000, 7), up(2, 2'350, 2'600)}),
            (std::vector<A>{A::promote(2), A::announce(2), A::close(1, true)}));
  EXPECT_EQ(p.active, 2u);
  EXPECT_FALSE(p.suspect_announced);
}

TEST(LegPlanner, SuspectLegWithoutSpareIsClosedAfter3s) {
  LegPlanner p = with_suspect_leg();
  const Views views = {up(1, 0, 200, {}, 1'000, 7), dialing(2, 2'350)};
  EXPECT_TRUE(run(p, TickReason::Periodic, 5'349, views).empty());
  // The spare is still dialing: the active leg goes and the campaign counts the spare as a dial.
  EXPECT_EQ(run(p, TickReason::Periodic, 5'350, views), std::vector<A>{A::close(1, true)});
  EXPECT_FALSE(p.active);
  EXPECT_TRUE(p.dialed);
}

TEST(LegPlanner, ResetForgetsAllButTheIdleTimeout) {
  LegPlanner p = with_suspect_leg();
  feed_sample(p, 2'400, 600);
  EXPECT_EQ(run(p, TickReason::Reset, 3'000, {up(1, 0, 200), dialing(2, 2'350), down(3, 0)}),
            (std::vector<A>{A::close(1, true), A::close(2, true), A::close(3, false)}));
  EXPECT_EQ(p.idle_timeout, 45'000u);
  EXPECT_EQ(status(p), ShimStatus::Idle);
  EXPECT_EQ(p.rtt_count, 0);
  EXPECT_EQ(p.answer_timeout, 350u);
  EXPECT_FALSE(p.campaign_started_at);
  EXPECT_EQ(p.dial_seq, 0u);
  EXPECT_EQ(run(p, TickReason::Traffic, 3'100), std::vector<A>{A::dial_fresh(1)});
}

TEST(LegPlanner, ActiveLegSilentFor45sIsReplacedOrClosed) {
  {
    LegPlanner p = with_active_leg();
    EXPECT_TRUE(run(p, TickReason::Periodic, 45'999, {up(1, 0, 200, 1'000)}).empty());
    const auto acts = run(p, TickReason::Periodic, 46'000, {up(1, 0, 200, 1'000)});
    ASSERT_FALSE(acts.empty());
    EXPECT_EQ(acts[0], A::close(1, true));
    EXPECT_FALSE(p.active);
  }
  {
    LegPlanner p = with_active_leg();
    EXPECT_EQ(run(p, TickReason::Start, 30'000, {up(1, 0, 200, 1'000, {}, 7)}),
              std::vector<A>{A::dial_on_candidate(7, 2)});
    // The spare opened but the active leg has not been heard since: the spare takes over at once.
    EXPECT_EQ(run(p, TickReason::Periodic, 30'100, {up(1, 0, 200, 1'000), up(2, 30'000, 30'100)}),
              (std::vector<A>{A::promote(2), A::announce(2), A::close(1, true)}));
  }
}

TEST(LegPlanner, PathClosesDialsAndDialsASpare) {
  LegPlanner p = with_active_leg();
  EXPECT_EQ(run(p, TickReason::Path, 5'000, {up(1, 0, 200, 4'900, {}, 7), dialing(4, 4'000)}),
            (std::vector<A>{A::close(4, true), A::dial_on_candidate(7, 2)}));
  EXPECT_EQ(p.failures, 1u);
}

TEST(LegPlanner, WakeDelay) {
  LegPlanner idle;
  run(idle, TickReason::Periodic, 0);
  EXPECT_EQ(wake_delay(idle, 0), 5'000u);
  LegPlanner p = with_active_leg();
  run(p, TickReason::Periodic, 1'000, {up(1, 0, 200, 900)});
  EXPECT_EQ(wake_delay(p, 1'000), 100u);
  EXPECT_EQ(wake_delay(p, 4'000), 5'000u);
  // An unanswered send: wake when its answer is due.
  run(p, TickReason::Periodic, 1'100, {up(1, 0, 200, 900, 1'050)});
  EXPECT_EQ(wake_delay(p, 1'100), 100u);
  EXPECT_EQ(wake_delay(p, 1'380), 20u);
  EXPECT_EQ(wake_delay(p, 1'500), 1u);
}

TEST(LegPlanner, TimesNearTheEndOfTheClockSaturate) {
  LegPlanner p = with_active_leg();
  const uint32_t end = 0xFFFF'FFF0u;
  run(p, TickReason::Periodic, end, {up(1, 0, 200, end - 10, end - 5)});
  ASSERT_TRUE(p.deadline);
  EXPECT_EQ(*p.deadline, 0xFFFF'FFFFu);
}

}  // namespace
}  // namespace zq::carrier
