// Losing the current road: the check, failover, the revert, exhaustion and holds, and UDP
// policing verdicts.
#include "device/roads/road_failover.h"

#include <gtest/gtest.h>

#include "device/roads/road_search.h"
#include "device/roads/road_set.h"
#include "device/roads/road_signals.h"
#include "device/roads/road_step.h"
#include "device/roads/road_trial.h"
#include "support/road_specs.h"

namespace zq::device::roads {
namespace {

using testing::bare_set;
using testing::count;
using testing::find;
using testing::make_current;
using testing::ms;
using testing::sec;

TEST(RoadFailover, CheckChallengesThenTheLossCheckLosesTheRoad) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  make_current(s, 0);
  s.road(0).rtt_min = ms(100);
  s.road(0).last_rx = sec(9);
  s.road(0).pending_since = sec(10);  // data went out at 10 s, no answer
  // The lambda keeps last_activity equal to the step time before every step, as the other tests
  // here do by hand.
  auto step = [&](Nanos t) {
    s.last_activity = t;
    road_scheduler_step(s, t);
  };
  step(ms(10349));
  EXPECT_EQ(count(s, ActionKind::Challenge), 0u);
  // The confirm challenge fires 350 ms after pending_since of 10 s, at 10.35 s, and not 1 ms
  // earlier.
  step(ms(10350));
  const RoadAction* c = find(s, ActionKind::Challenge);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(*c, (RoadAction{ActionKind::Challenge, 0, 0, 0, Nanos{0}}));  // a confirm challenge
  // Ack overdue (silent 1 s > 350 ms): the loss check waits the long timeout.
  EXPECT_EQ(s.loss_check_at, ms(11350));
  step(ms(11349));
  EXPECT_FALSE(s.failover);
  step(ms(11350));
  ASSERT_TRUE(s.failover);
  ASSERT_TRUE(s.trial);  // udp gets no grace: the trial starts at once
  EXPECT_EQ(s.trial->road, 1);
  // The lost udp road's peer is remembered as a known v4 udp address.
  EXPECT_TRUE(known_udp_address(s, kFamilyV4, s.road(0).peer_ip));
}

TEST(RoadFailover, StreamCurrentRoadGetsOneRttTimeoutOfGraceButNotWhenItFailed) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  make_current(s, 1);
  s.road(1).rtt_min = ms(200);
  s.last_activity = sec(5);
  start_failover(s, sec(5), {});
  ASSERT_TRUE(s.failover);
  // With rtt_min at 200 ms, the grace deadline is 5.4 s, 400 ms after the failover began at 5 s.
  EXPECT_EQ(s.failover->deadline, ms(5400));
  EXPECT_FALSE(s.trial);
  s.last_activity = ms(5399);
  road_scheduler_step(s, ms(5399));
  EXPECT_FALSE(s.trial);
  // Exactly at the deadline the udp trial starts and the deadline is cleared.
  road_scheduler_step(s, ms(5400));
  ASSERT_TRUE(s.trial);
  EXPECT_EQ(s.trial->road, 0);
  EXPECT_EQ(s.failover->deadline, std::nullopt);

  RoadSet f = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  make_current(f, 1);
  f.last_activity = sec(5);
  // A failed stream road gives up the current slot and trials udp road 0 at once, without any
  // grace.
  on_road_failed(f, sec(5), 1);
  EXPECT_FALSE(f.current);
  EXPECT_EQ(f.road(1).state, RoadState::Failed);
  ASSERT_TRUE(f.trial);
  EXPECT_EQ(f.trial->road, 0);
}

TEST(RoadFailover, NonCapablePeerKeepsAUdpRoadThatStillReceivesKeepalives) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)}, false);
  make_current(s, 0);
  s.road(0).last_confirmed = sec(1);
  s.road(0).last_traffic = sec(20);
  s.last_activity = sec(25);
  s.udp_suspect = true;
  // At 25 s the last keepalive traffic, at 20 s, is only 5 s old, so this non-capable peer's
  // failover is cancelled and the udp suspicion dropped.
  start_failover(s, sec(25), {});
  EXPECT_FALSE(s.failover);  // cancelled
  EXPECT_FALSE(s.trial);
  EXPECT_FALSE(s.udp_suspect);
  // Once the keepalives are 12 s old too, the failover goes on.
  s.last_activity = sec(32);
  start_failover(s, sec(32), {});
  EXPECT_TRUE(s.failover);
  EXPECT_TRUE(s.trial);
}

// A failover moved the set from road 0 to road 1 at `switched`; road 0 drains.
RoadSet after_failover_switch(Nanos failover_at, Nanos switched) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  make_current(s, 0);
  s.failover = Failover{};
  s.failover->started_at = failover_at;
  s.road(1).state = RoadState::Candidate;
  // The switch stamps left.left_at with the switch time, opening the revert window for road 0.
  switch_to_road(s, switched, 1);
  return s;
}

TEST(RoadFailover, RevertWithinTenSecondsOfTheSwitchWhenTheOldRoadShowsLife) {
  struct Row {
    Nanos at;
    bool reverted;
  };
  // Switched at 20 s, a step at 29.999 s is still inside the ten seconds, while a step at 30 s is
  // not. Either outcome clears left_at.
  for (const Row& row : {Row{sec(20) + ms(9999), true}, Row{sec(30), false}}) {
    RoadSet s = after_failover_switch(sec(18), sec(20));
    ASSERT_EQ(s.left.left_at, sec(20));
    s.road(0).last_rx = sec(19);  // after the failover began
    s.road(1).pending_since = sec(20);
    s.last_activity = row.at;
    s.actions.clear();
    road_scheduler_step(s, row.at);
    EXPECT_EQ(s.current, row.reverted ? 0 : 1) << row.at.count();
    EXPECT_EQ(s.left.left_at, std::nullopt);
    if (row.reverted) {
      // The reverted road 1 fails with a penalty and backoff 1. Road 0 comes back with one Current
      // action and one Kick action.
      EXPECT_EQ(s.road(1).state, RoadState::Failed);
      EXPECT_TRUE(s.road(1).penalised);
      EXPECT_EQ(s.road(1).backoff, 1);
      EXPECT_EQ(s.road(0).state, RoadState::Current);
      EXPECT_EQ(count(s, ActionKind::Current), 1u);
      EXPECT_EQ(count(s, ActionKind::Kick), 1u);
    }
  }
}

TEST(RoadFailover, RevertNeedsLifeSinceTheFailoverAndConfirmedDataUnderStrictLiveness) {
  struct Row {
    bool strict;
    std::optional<Nanos> rx, confirmed, reopened;
    bool reverted;
  };
  // The failover began at 18 s. Traffic at 17 s predates it, while 19 s counts as life. Under
  // strict liveness a received packet alone is not enough; confirmed data at 19 s is needed.
  const Row rows[] = {
      {false, sec(17), std::nullopt, std::nullopt, false},  // before the failover began
      {false, sec(19), std::nullopt, std::nullopt, true},
      {false, std::nullopt, std::nullopt, sec(19), true},  // reopened counts too
      {true, sec(19), std::nullopt, std::nullopt, false},
      {true, sec(19), sec(19), std::nullopt, true},
  };
  for (const Row& row : rows) {
    RoadSet s = after_failover_switch(sec(18), sec(20));
    s.strict_liveness = row.strict;
    s.reeval_pending = 1;  // keeps the strict test in force
    s.road(0).last_rx = row.rx;
    s.road(0).last_confirmed = row.confirmed;
    s.road(0).reopened_at = row.reopened;
    EXPECT_EQ(revert_to_previous_road(s, sec(21)), row.reverted);
    // Without life the chance stays for a later call.
    EXPECT_EQ(s.left.left_at.has_value(), !row.reverted);
  }
  RoadSet p = after_failover_switch(sec(18), sec(20));
  p.road(0).last_rx = sec(19);
  p.road(0).penalised = true;
  // A penalised old road is never reverted to, even though it shows life.
  EXPECT_FALSE(revert_to_previous_road(p, sec(21)));
}

TEST(RoadFailover, UdpPolicingHoldsAnHourThenADayWithinADayOfTheFirstVerdict) {
  struct Row {
    Nanos second_after;
    Nanos second_hold;
  };
  const Nanos hour = sec(3600);
  for (const Row& row :
       {Row{hour * 23, sec(86400)}, Row{hour * 25, sec(3600)}, Row{ms(500), sec(86400)}}) {
    RoadSet s = bare_set({testing::udp4_road(1)});
    mark_udp_policed(s, sec(100));
    // The first verdict, at 100 s, holds for an hour, to 3700 s, and opens a day-long repeat
    // window ending at 86500 s.
    EXPECT_EQ(s.policed_until, sec(3700));
    EXPECT_EQ(s.policed_repeat_until, sec(86500));
    ASSERT_EQ(s.actions.size(), 1u);
    EXPECT_EQ(s.actions[0], (RoadAction{ActionKind::UdpPoliced, 0, 0, 0, sec(3600)}));
    s.last_activity = sec(3700);
    // The step at 3700 s ends the first hold.
    road_scheduler_step(s, sec(3700));
    EXPECT_FALSE(s.udp_policed);
    mark_udp_policed(s, sec(100) + row.second_after);
    EXPECT_TRUE(s.udp_policed);
    EXPECT_EQ(s.actions.back().time, row.second_hold);
    EXPECT_EQ(s.policed_until, sec(100) + row.second_after + row.second_hold);
  }
}

TEST(RoadFailover, UdpSuspicionBecomesAVerdictOnlyForANonUdpRoad) {
  struct Row {
    bool suspect;
    std::optional<RoadIndex> road;
    bool verdict;
  };
  // A verdict follows when udp was suspected and the road is tcp road 1, no road, or index 9
  // beyond the list; udp road 0 gives none. Every row clears the suspicion and the mask.
  const Row rows[] = {{true, 1, true},
                      {true, 0, false},
                      {true, std::nullopt, true},
                      {true, 9, true},
                      {false, 1, false}};
  for (const Row& row : rows) {
    RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
    s.udp_suspect = row.suspect;
    s.udp_suspect_mask = 3;
    conclude_udp_failure(s, sec(1), row.road);
    EXPECT_EQ(s.udp_policed, row.verdict);
    EXPECT_FALSE(s.udp_suspect);
    EXPECT_EQ(s.udp_suspect_mask, 0);
  }
}

TEST(RoadFailover, GateHoldHoldsWithin120SecondsOfABlockedSessionPacket) {
  struct Row {
    Nanos at;
    bool gated;
  };
  // With hold_base at 100 s, 219 s is still inside 120 s and holds; 220 s exhausts instead. The
  // second call's reason does not add another entry.
  for (const Row& row : {Row{sec(219), true}, Row{sec(220), false}}) {
    RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
    s.session_blocked = true;
    s.hold_base = sec(100);
    gate_hold(s, row.at, ExhaustReason::AllFailed);
    gate_hold(s, row.at, ExhaustReason::Budget);
    EXPECT_EQ(s.gated, row.gated);
    EXPECT_EQ(s.exhausted, !row.gated);
    EXPECT_EQ(s.hold_reasons.size(), row.gated ? 1u : 0u);  // pushed once
    EXPECT_EQ(count(s, ActionKind::Exhausted), row.gated ? 0u : 1u);
    EXPECT_EQ(s.last_reeval, row.at);
    if (!row.gated) {
      EXPECT_EQ(s.hold_base, std::nullopt);
    }
  }
  // A session that only was blocked holds while no usable session exists.
  RoadSet s = bare_set({testing::udp4_road(1)});
  s.session_blocked_seen = true;
  s.usable_session = false;
  s.hold_base = sec(100);
  // At 150 s, 50 s after the base, the gate holds because a blocked session was seen and no usable
  // session exists.
  gate_hold(s, sec(150), ExhaustReason::AllFailed);
  EXPECT_TRUE(s.gated);
}

TEST(RoadFailover, ExhaustedActionCountsTheCurrentRoadAsTriedAndFailed) {
  RoadSet s = bare_set(
      {testing::udp4_road(1), testing::tcp_road(2), testing::tcp_road(3), testing::tcp_road(4)});
  make_current(s, 0);
  s.road(1).state = RoadState::Failed;
  s.road(2).state = RoadState::Candidate;
  s.road(3).state = RoadState::Failed;
  // No road is idle, so nothing opens, but a search is left in place for the tried push that
  // follows.
  clear_probe_marks_and_promote(s, sec(1));  // nothing to open: none idle
  s.search->tried.push(2);
  s.road(1).tried = true;
  s.road(2).tried = true;
  s.failover = Failover{};
  s.loss_check_at = sec(9);
  s.actions.clear();
  gate_hold(s, sec(5), ExhaustReason::Budget);
  ASSERT_EQ(s.actions.size(), 1u);
  // tried: current 0 and the marks of 1 and 2; failed: current 0, roads 1 and 3.
  EXPECT_EQ(s.actions[0], (RoadAction{ActionKind::Exhausted, 1, 3, 3, Nanos{0}}));
  EXPECT_TRUE(s.exhausted);
  EXPECT_TRUE(s.exhausted_shown);
  EXPECT_FALSE(s.failover);
  EXPECT_EQ(s.loss_check_at, std::nullopt);
  // Exhaustion ends the failover and the loss check, and restarts the search at 5 s.
  EXPECT_EQ(s.search->started_at, sec(5));
  // A second exhaustion queues nothing more.
  gate_hold(s, sec(6), ExhaustReason::AllFailed);
  EXPECT_EQ(s.actions.size(), 1u);
}

TEST(RoadFailover, ExhaustionOfAllUdpRoadsJudgesPolicingFromARoadThatAnsweredButNeverCarried) {
  struct Row {
    bool answered, sent, confirmed, blocked_hold, verdict;
  };
  // Columns are answered, sent, confirmed, blocked hold and the expected verdict. Only a road that
  // answered and was sent on, but never confirmed data, yields a verdict, and only without a
  // blocked-at-send hold.
  const Row rows[] = {{true, true, false, false, true},
                      {false, true, false, false, false},
                      {true, false, false, false, false},
                      {true, true, true, false, false},
                      {true, true, false, true, false}};
  for (const Row& row : rows) {
    RoadSet s = bare_set({testing::udp4_road(1), testing::udp6_road(1)});
    Road& r = s.road(1);
    r.answered = row.answered;
    if (row.sent) r.last_tx = sec(1);
    if (row.confirmed) r.last_confirmed = sec(1);
    if (row.blocked_hold) {
      s.blocked_at_send = true;
      s.hold_base = sec(1);
    }
    gate_hold(s, sec(500), ExhaustReason::AllFailed);
    EXPECT_EQ(s.udp_policed, row.verdict);
  }
  // A set that also has a tcp road gives no policing verdict from its udp road.
  RoadSet mixed = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  mixed.road(0).answered = true;
  mixed.road(0).last_tx = sec(1);
  gate_hold(mixed, sec(500), ExhaustReason::AllFailed);
  EXPECT_FALSE(mixed.udp_policed);
}

TEST(RoadFailover, ClearingExhaustionReturnsFailedRoadsToIdle) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  s.road(0).state = RoadState::Failed;
  clear_probe_marks_and_promote(s, sec(1));
  s.search->waiting_since = sec(2);
  s.exhausted = s.exhausted_shown = s.gated = true;
  // Clearing exhaustion also lifts the gate, sends the failed road back to Idle and forgets the
  // search wait.
  clear_exhaustion(s);
  EXPECT_FALSE(s.exhausted || s.exhausted_shown || s.gated);
  EXPECT_EQ(s.road(0).state, RoadState::Idle);
  EXPECT_EQ(s.search->waiting_since, std::nullopt);
}

TEST(RoadFailover, TenSecondFailoverWithoutAnotherRoadExhaustsOrEndsWhenExhaustionEnded) {
  struct Row {
    bool was_exhausted, exhausted_now, exhausts;
  };
  for (const Row& row : {Row{false, false, true}, Row{true, true, true}, Row{true, false, false}}) {
    RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
    make_current(s, 0);
    s.road(1).state = RoadState::Failed;
    // Road 1 failed only 500 ms before the step, so it cannot serve as the next road.
    s.road(1).state_at = sec(99) + ms(500);  // not eligible again, even while exhausted
    s.failover = Failover{};
    s.failover->started_at = sec(90);
    s.failover->was_exhausted = row.was_exhausted;
    s.exhausted = row.exhausted_now;
    s.last_activity = sec(100);
    road_scheduler_step(s, sec(100) - Nanos(1));
    EXPECT_TRUE(s.failover);
    // Ten seconds after the start at 90 s, the failover ends. An Exhausted action is queued only
    // when the set is not already exhausted. A failover begun while exhausted, whose exhaustion
    // has since ended, just stops.
    road_scheduler_step(s, sec(100));
    EXPECT_FALSE(s.failover);
    EXPECT_EQ(count(s, ActionKind::Exhausted), (row.exhausts && !row.exhausted_now) ? 1u : 0u);
    EXPECT_EQ(s.exhausted, row.exhausts);
  }
}

TEST(RoadFailover, CurrentRoadFailingStartsAFailoverOnlyWhenNothingElseIsUnderWay) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  make_current(s, 0);
  s.last_activity = sec(5);
  // The road named is not the current one, so nothing starts. Next, exhaustion blocks the start,
  // and finally a pending loss check gives way to the failover.
  current_road_failing(s, sec(5), 1);  // not the current road
  EXPECT_FALSE(s.failover);
  s.exhausted = true;
  current_road_failing(s, sec(5), 0);
  EXPECT_FALSE(s.failover);
  s.exhausted = false;
  s.loss_check_at = sec(6);
  current_road_failing(s, sec(5), 0);
  EXPECT_TRUE(s.failover);
  EXPECT_EQ(s.loss_check_at, std::nullopt);
}

TEST(RoadFailover, FailedTrialRoadEndsTheTrialAndTheFailoverLooksFurther) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2), testing::tcp_road(3)});
  make_current(s, 0);
  s.last_activity = sec(5);
  // A forced failover trials road 1 first. Once that road fails, the trial moves on to tcp road 2.
  start_failover(s, sec(5), {.forced = true});
  ASSERT_TRUE(s.trial);
  ASSERT_EQ(s.trial->road, 1);
  on_road_failed(s, sec(6), 1);
  EXPECT_EQ(s.road(1).state, RoadState::Failed);
  ASSERT_TRUE(s.trial);
  EXPECT_EQ(s.trial->road, 2);
}

}  // namespace
}  // namespace zq::device::roads
