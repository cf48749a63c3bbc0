// Trials, judging upgrades, switching, draining and the upgrade timer.
#include "device/roads/road_trial.h"

#include <gtest/gtest.h>

#include "device/roads/road_search.h"
#include "device/roads/road_set.h"
#include "device/roads/road_signals.h"
#include "device/roads/road_step.h"
#include "support/road_specs.h"

namespace zq::device::roads {
namespace {

using testing::bare_set;
using testing::count;
using testing::make_current;
using testing::ms;
using testing::sec;

// An upgrade trial is judged at 5 s. Udp beats a tcp road at 100 ms if it takes up to 150 ms, and
// a tcp road at 10 ms if it takes up to 50 ms; tcp beats cdn up to 200 ms. The same or a worse
// class is slow. Each verdict logs one switch_log entry, "done" or "slow", and ends the trial.
TEST(RoadTrial, JudgementComparesClassAndRoundTrip) {
  struct Row {
    RoadSpec current;
    Nanos current_rtt;
    RoadSpec trial;
    Nanos trial_rtt;
    bool done;
  };
  const RoadSpec udp = testing::udp4_road(1), tcp = testing::tcp_road(2);
  const RoadSpec cdn = testing::carrier_road(RoadKind::Cdn, 9);
  const Row rows[] = {
      {tcp, ms(100), udp, ms(150), true}, {tcp, ms(100), udp, ms(151), false},
      {cdn, ms(100), tcp, ms(200), true}, {cdn, ms(100), tcp, ms(201), false},
      {tcp, ms(10), udp, ms(50), true},   {tcp, ms(10), udp, ms(51), false},
      {tcp, ms(100), tcp, ms(10), false},  // same class: slow whatever the round trip
      {udp, ms(100), tcp, ms(10), false},  // worse class
  };
  for (const Row& row : rows) {
    RoadSet s = bare_set({row.current, row.trial});
    make_current(s, 0);
    s.road(0).rtt_last = row.current_rtt;
    s.road(1).rtt_min = row.trial_rtt;  // the latest sample falls back on the minimum
    s.road(1).state = RoadState::Candidate;
    start_trial(s, sec(1), 1, {.upgrade = true});
    // Road 1 is put back to Candidate after start_trial, before it is judged.
    s.road(1).state = RoadState::Candidate;
    const TrialVerdict v = judge_trial_rtt(s, sec(5), 1);
    EXPECT_EQ(v == TrialVerdict::Switched, row.done) << row.trial_rtt.count();
    ASSERT_EQ(s.switch_log.size(), 1u);
    EXPECT_EQ(s.switch_log.front().result, row.done ? "done" : "slow");
    EXPECT_EQ(s.current, row.done ? 1 : 0);
    EXPECT_FALSE(s.trial);
    // A slow trial returns its road to Idle; a done trial makes it current.
    if (!row.done) {
      EXPECT_EQ(s.road(1).state, RoadState::Idle);
    }
  }
}

// Udp road 0, at 500 ms against a 10 ms current road, is judged slow five times. Its backoff
// doubles 1, 2, 4, 8 and then stays at 8, while switch_failures counts all five.
TEST(RoadTrial, SlowRoadBackoffGrows1248Then8) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  make_current(s, 1);
  s.road(1).rtt_last = ms(10);
  s.road(0).rtt_min = ms(500);
  const uint8_t want[] = {1, 2, 4, 8, 8};
  for (uint8_t w : want) {
    start_trial(s, sec(1), 0, {.upgrade = true});
    s.road(0).state = RoadState::Candidate;
    EXPECT_EQ(judge_trial_rtt(s, sec(2), 0), TrialVerdict::Slow);
    EXPECT_EQ(s.road(0).backoff, w);
  }
  EXPECT_EQ(s.road(0).switch_failures, 5);
}

// With rng 0 and tcp road 1 current, the first three arms are Early triggers, due 120, 240 and 480
// s ahead. The fourth arm uses the Window trigger, about 1037.99 s ahead. With udp current, the
// first arm is already Window and early_count stays 0.
TEST(RoadTrial, EarlyRetriesAt120240480ThenTheWindowDelay) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  make_current(s, 1);
  s.rng = 0;
  const Nanos want[] = {sec(120), sec(240), sec(480)};
  for (Nanos w : want) {
    arm_retry_timer(s, sec(1000));
    EXPECT_EQ(s.next_trigger, Trigger::Early);
    EXPECT_EQ(s.retry_at, sec(1000) + w);
  }
  arm_retry_timer(s, sec(1000));
  EXPECT_EQ(s.next_trigger, Trigger::Window);
  EXPECT_NEAR(std::chrono::duration<double>(s.retry_at - sec(1000)).count(), 1037.99, 0.005);

  // Without a better class, always the window delay.
  RoadSet best = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  make_current(best, 0);
  arm_retry_timer(best, sec(1));
  EXPECT_EQ(best.next_trigger, Trigger::Window);
  EXPECT_EQ(best.early_count, 0);
}

// switch_to_road at 10 s arms retry_at for 130 s. At 130 s the last activity was 2 s earlier, so
// nothing starts and retry_at stays. With activity at 131 s, the step at 132 s opens an Early
// upgrade trial on udp road 0. It lowers road 2's backoff from 3 to 2 and rearms the retry 240 s
// later.
TEST(RoadTrial, UpgradeClockWaitsForTrafficThenStartsAnUpgradeTrial) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2), testing::tcp_road(3)});
  make_current(s, 1);
  switch_to_road(s, sec(10), 1);
  ASSERT_EQ(s.retry_at, sec(130));
  s.road(2).backoff = 3;
  s.last_activity = sec(128);
  road_scheduler_step(s, sec(130));  // last traffic 2 s ago: the attempt waits
  EXPECT_FALSE(s.trial);
  EXPECT_EQ(s.retry_at, sec(130));
  s.last_activity = sec(131);
  road_scheduler_step(s, sec(132));
  ASSERT_TRUE(s.trial);
  EXPECT_TRUE(s.trial->upgrade);
  EXPECT_EQ(s.trial->road, 0);
  EXPECT_EQ(s.switch_trigger, Trigger::Early);
  EXPECT_EQ(s.road(0).state, RoadState::Opening);
  EXPECT_EQ(s.road(2).backoff, 2);  // every other road ages by one attempt
  EXPECT_EQ(s.retry_at, sec(132) + sec(240));
}

// The upgrade trial on road 0 opens at 1 s and challenges until 2 s. A reply 30 ms after the probe
// moves it to a Deadline phase ending at 3.03 s. That reply also challenges current road 1 at the
// same moment and emits one Duplicate action.
TEST(RoadTrial, UpgradeTrialThatAnswersInTimeWins) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  make_current(s, 1);
  s.road(1).rtt_min = ms(50);
  s.road(1).rtt_last = ms(50);
  s.last_activity = sec(1);
  start_trial(s, sec(1), 0, {.upgrade = true});
  on_road_opened(s, sec(1), 0);
  ASSERT_EQ(s.trial->phase, TrialPhase::Challenging);
  EXPECT_EQ(s.trial->phase_at, sec(2));
  s.road(0).probe_sent = sec(1);
  on_road_signal(s, sec(1) + ms(30), 0, RoadSignal::ProbeReply);
  ASSERT_TRUE(s.trial);
  ASSERT_EQ(s.trial->phase, TrialPhase::Deadline);
  EXPECT_EQ(s.trial->phase_at, sec(3) + ms(30));
  // Both roads were challenged together, and data is duplicated onto the trial road.
  EXPECT_EQ(s.road(1).last_challenge, sec(1) + ms(30));
  EXPECT_EQ(count(s, ActionKind::Duplicate), 1u);
  // Fresh answers keep coming; 1 s after the first one the trial is judged.
  for (Nanos t = sec(1) + ms(100); t <= sec(3); t += ms(100)) {
    s.last_activity = t;
    s.road(0).probe_sent = t - ms(30);
    on_road_signal(s, t, 0, RoadSignal::ProbeReply);
    if (!s.trial) break;
  }
  // The won trial makes road 0 current, logs "done" and records road 0 with a time in last_choice.
  EXPECT_EQ(s.current, 0);
  ASSERT_EQ(s.switch_log.size(), 1u);
  EXPECT_EQ(s.switch_log.front().result, "done");
  EXPECT_EQ(s.last_choice.road, 0);
  EXPECT_TRUE(s.last_choice.chosen_at);
}

// Upgrade trials start at 10 s and at 20 s, and neither is answered. Each trial survives until 1
// ns before the end of its 1 s challenge. At that end it fails udp road 0 and penalises it. After
// the second failure UDP is judged policed, with one UdpPoliced action, and road 0's backoff is 1.
TEST(RoadTrial, UnansweredUdpUpgradeTrialIsPenalisedAndASecondOneJudgesUdpPoliced) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  make_current(s, 1);
  for (int round = 0; round < 2; ++round) {
    const Nanos t0 = sec(10 + 10 * round);
    s.last_activity = t0;
    start_trial(s, t0, 0, {.upgrade = true});
    on_road_opened(s, t0, 0);
    ASSERT_EQ(s.trial->phase, TrialPhase::Challenging);
    s.last_activity = t0 + sec(1);
    road_scheduler_step(s, t0 + sec(1) - Nanos(1));
    ASSERT_TRUE(s.trial);
    road_scheduler_step(s, t0 + sec(1));
    EXPECT_FALSE(s.trial);
    EXPECT_EQ(s.road(0).state, RoadState::Failed);
    EXPECT_TRUE(s.road(0).penalised);
  }
  EXPECT_EQ(s.road(0).backoff, 1);
  EXPECT_TRUE(s.udp_policed);
  EXPECT_EQ(count(s, ActionKind::UdpPoliced), 1u);
}

// Road 0 won an upgrade at 100 s and has 2 switch failures. A failover then switches to road 1 at
// 100 s plus age. Within 299 s that is a dwell: "dwell" is logged, with backoff 4, switch_failures
// 3, early_count 3 and the Window trigger. At 300 s nothing is logged, the failures reset to 0 and
// the next trigger is Early.
TEST(RoadTrial, DwellLogsWhenAFailoverLeavesAWonUpgradeWithin300Seconds) {
  for (auto [age, dwell] : {std::pair{sec(299), true}, std::pair{sec(300), false}}) {
    RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
    make_current(s, 0);
    s.last_choice = LastChoice{0, sec(100)};
    s.road(0).switch_failures = 2;
    s.failover = Failover{};
    s.failover->started_at = sec(100) + age - sec(1);
    s.road(1).state = RoadState::Candidate;
    switch_to_road(s, sec(100) + age, 1);
    if (dwell) {
      ASSERT_EQ(s.switch_log.size(), 1u);
      EXPECT_EQ(s.switch_log.front().result, "dwell");
      EXPECT_EQ(s.road(0).backoff, 4);
      EXPECT_EQ(s.road(0).switch_failures, 3);
      EXPECT_EQ(s.early_count, 3);
      EXPECT_EQ(s.next_trigger, Trigger::Window);  // no early attempts after a dwell
    } else {
      EXPECT_TRUE(s.switch_log.empty());
      EXPECT_EQ(s.road(0).switch_failures, 0);
      EXPECT_EQ(s.next_trigger, Trigger::Early);
    }
    // Either way road 0 drains, the time it was left is recorded, and its drain check is set 5 s
    // after the switch.
    EXPECT_EQ(s.left.road, 0);
    EXPECT_EQ(s.left.left_at, sec(100) + age);
    EXPECT_EQ(s.road(0).state, RoadState::Draining);
    EXPECT_EQ(s.road(0).drain_check_at, sec(105) + age);  // udp left for tcp in a failover
  }
}

// The roads, including untried road 0, are all Candidates in a search. Switching to udp4 road 0
// ends the search. Udp6 road 1, same peer but other family, drains as a family test. Road 2 drains
// because its challenge at 2 s followed its pending send at 1 s. Tcp road 3 goes Idle.
TEST(RoadTrial, SwitchDuringASearchDrainsOnlyFamilyTestsAndPendingChallenges) {
  RoadSet s = bare_set(
      {testing::udp4_road(1), testing::udp6_road(1), testing::udp4_road(2), testing::tcp_road(4)});
  clear_probe_marks_and_promote(s, Nanos{0});
  for (RoadIndex i : {1, 2, 3}) s.search->tried.push(i);
  for (RoadIndex i : {0, 1, 2, 3}) s.road(i).state = RoadState::Candidate;
  s.road(2).pending_since = sec(1);  // a fresh challenge after its pending send
  s.road(2).last_challenge = sec(2);
  s.last_activity = sec(3);
  s.actions.clear();
  switch_to_road(s, sec(3), 0);
  EXPECT_FALSE(s.search);
  EXPECT_EQ(s.road(0).state, RoadState::Current);
  EXPECT_EQ(s.road(1).state, RoadState::Draining);  // the other family, as a test
  EXPECT_TRUE(s.road(1).family_test);
  EXPECT_EQ(s.road(2).state, RoadState::Draining);  // watched through its challenge
  EXPECT_EQ(s.road(2).drain_challenge_at, sec(2));
  EXPECT_EQ(s.road(3).state, RoadState::Idle);
  // Current, resend and kick close the switch's actions, in that order.
  ASSERT_GE(s.actions.size(), 3u);
  const size_t n = s.actions.size();
  EXPECT_EQ(s.actions[n - 3], (RoadAction{ActionKind::Current, 0, 0, 0, Nanos{0}}));
  EXPECT_EQ(s.actions[n - 2], (RoadAction{ActionKind::Resend, 0, 0, 0, Nanos{0}}));
  EXPECT_EQ(s.actions[n - 1], (RoadAction{ActionKind::Kick, 0, 0, 0, Nanos{0}}));
}

// On a switch to tcp road 0, the answered udp road 1 with a pending send is challenged at 3 s and
// kept Draining only when the session is usable, the set is challenge-capable and UDP is not
// policed. Otherwise it gets no Challenge and goes Idle.
TEST(RoadTrial, SwitchChallengesAnAnsweredUdpCandidateAndWatchesItsDrain) {
  struct Row {
    bool usable, capable, policed, challenged;
  };
  for (const Row& row : {Row{true, true, false, true}, Row{false, true, false, false},
                         Row{true, false, false, false}, Row{true, true, true, false}}) {
    RoadSet s = bare_set({testing::tcp_road(1), testing::udp4_road(2)}, row.capable);
    clear_probe_marks_and_promote(s, Nanos{0});
    s.search->tried.push(1);
    s.road(0).state = s.road(1).state = RoadState::Candidate;
    s.road(1).answered = true;
    s.road(1).pending_since = sec(1);
    s.usable_session = row.usable;
    s.udp_policed = row.policed;
    s.policed_until = sec(1000);
    s.last_activity = sec(3);
    s.actions.clear();
    switch_to_road(s, sec(3), 0);
    EXPECT_EQ(count(s, ActionKind::Challenge), row.challenged ? 1u : 0u);
    EXPECT_EQ(s.road(1).state, row.challenged ? RoadState::Draining : RoadState::Idle);
    if (row.challenged) {
      EXPECT_EQ(s.road(1).drain_challenge_at, sec(3));
      EXPECT_EQ(s.road(1).last_challenge, sec(3));
    }
  }
}

// Three udp roads are drained at 1, 2 and 3 s, and the third ends the oldest drain, leaving two.
// Road 2's drain, started at 3 s, ends at 13 s.
TEST(RoadTrial, AtMostTwoRoadsDrainAndStreamDrainsEndTcpAndMeetDrains) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::udp4_road(2), testing::udp4_road(3)});
  drain_road(s, sec(1), 0);
  drain_road(s, sec(2), 1);
  drain_road(s, sec(3), 2);
  EXPECT_EQ(s.road(0).state, RoadState::Idle);  // its drain ended first
  EXPECT_EQ(s.road(1).state, RoadState::Draining);
  EXPECT_EQ(s.road(2).state, RoadState::Draining);
  EXPECT_EQ(s.road(2).state_at, sec(13));

  RoadSet t =
      bare_set({testing::tcp_road(1), testing::carrier_road(RoadKind::Meet, 2),
                testing::carrier_road(RoadKind::Cdn, 3), testing::carrier_road(RoadKind::Cdn, 4)});
  // Draining cdn road 2 ends the tcp drain begun the same second.
  drain_road(t, sec(1), 0);
  drain_road(t, sec(1), 2);
  EXPECT_EQ(t.road(0).state, RoadState::Idle);  // tcp drains end when a stream road drains
  // After the meet and second cdn drains, the meet road is Idle while both cdn roads keep
  // draining.
  drain_road(t, sec(2), 1);
  drain_road(t, sec(3), 3);
  EXPECT_EQ(t.road(1).state, RoadState::Idle);
  EXPECT_EQ(t.road(2).state, RoadState::Draining);  // cdn keeps draining
  EXPECT_EQ(t.road(3).state, RoadState::Draining);
}

// Switching to udp6 road 1 while udp4 road 0 exists sets family_pref to 0 and emits exactly one
// UdpFamily action, with family 1 and carried 1. Switching to the v4 road instead sets family_pref
// to 2 and emits none.
TEST(RoadTrial, SwitchToIpv6UdpWhileAnIpv4UdpRoadExistsReportsIpv6Carries) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::udp6_road(1)});
  s.road(1).state = RoadState::Candidate;
  switch_to_road(s, sec(1), 1);
  EXPECT_EQ(s.family_pref, 0);
  EXPECT_EQ(count(s, ActionKind::UdpFamily), 1u);
  for (const RoadAction& a : s.actions) {
    if (a.kind == ActionKind::UdpFamily) {
      EXPECT_EQ(a, (RoadAction{ActionKind::UdpFamily, 1, 1, 0, Nanos{0}}));
    }
  }
  RoadSet v4 = bare_set({testing::udp4_road(1), testing::udp6_road(1)});
  switch_to_road(v4, sec(1), 0);
  EXPECT_EQ(v4.family_pref, 2);
  EXPECT_EQ(count(v4, ActionKind::UdpFamily), 0u);
}

// A failover has no current road, and a trial runs on tcp road 1. A Packet at 1.01 s, before any
// send since the trial began, changes nothing. After a send at 1.02 s, the Packet at 1.06 s makes
// road 1 current at once and ends the failover, and no switch is logged.
TEST(RoadTrial, FailoverTrialSwitchesOnTheFirstCountedSignalWithoutACurrentRoad) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  s.failover = Failover{};
  s.last_activity = sec(1);
  start_trial(s, sec(1), 1, {});
  on_road_opened(s, sec(1), 1);
  ASSERT_EQ(s.trial->phase, TrialPhase::Challenging);
  // A packet on a road that has sent nothing since the trial began changes nothing.
  on_road_signal(s, sec(1) + ms(10), 1, RoadSignal::Packet);
  EXPECT_FALSE(s.current);
  s.road(1).last_tx = sec(1) + ms(20);
  on_road_signal(s, sec(1) + ms(60), 1, RoadSignal::Packet);
  EXPECT_EQ(s.current, 1);
  EXPECT_FALSE(s.failover);
  EXPECT_TRUE(s.switch_log.empty());
}

}  // namespace
}  // namespace zq::device::roads
