// Searches: ranking, the candidate pick and its buckets, adding roads, the runtime's open report
// and the search clock.
#include "device/roads/road_search.h"

#include <gtest/gtest.h>

#include "device/roads/road_set.h"
#include "device/roads/road_step.h"
#include "support/road_specs.h"

namespace zq::device::roads {
namespace {

using testing::bare_set;
using testing::count;
using testing::ms;
using testing::sec;

// A set whose roads are all idle and untried, with no search running.
TEST(RoadSearch, CandidateBetterByClassThenByTwentyPercentRtt) {
  // Each row pairs two roads' classes and minimum RTTs with whether a should rank above b. The
  // rows fit this order: the lower class wins outright, even unmeasured against 5 ms. Within one
  // class, a needs a measured RTT of at most 80 % of b's, both taken in whole milliseconds rounded
  // up. So 80 ms beats 100 ms (80 ≤ 80) and 81 ms does not.
  struct Row {
    uint8_t class_a, class_b;
    std::optional<Nanos> rtt_a, rtt_b;
    bool better;
  };
  // A measured road beats an unmeasured one of its class but not the reverse. Two unmeasured roads
  // never displace each other, so equal roads keep their order.
  const Row rows[] = {
      {0, 1, std::nullopt, ms(5), true},
      {1, 0, ms(5), ms(500), false},
      {1, 1, ms(80), ms(100), true},
      {1, 1, ms(81), ms(100), false},
      {1, 1, ms(80) + Nanos(1), ms(100), false},  // 80.000001 ms rounds up to 81
      {1, 1, ms(10), std::nullopt, true},
      {1, 1, std::nullopt, ms(10), false},
      {1, 1, std::nullopt, std::nullopt, false},
      {1, 1, Nanos(1), Nanos(1), false},  // both round up to 1 ms: 1 > 0.8
  };
  for (const Row& row : rows) {
    Road a, b;
    a.road_class = row.class_a;
    b.road_class = row.class_b;
    a.rtt_min = row.rtt_a;
    b.rtt_min = row.rtt_b;
    EXPECT_EQ(candidate_better(a, b), row.better)
        << int(row.class_a) << " " << int(row.class_b) << " "
        << (row.rtt_a ? row.rtt_a->count() : -1) << " " << (row.rtt_b ? row.rtt_b->count() : -1);
  }
}

// The same 20 % rule seen through pick_candidate_road. Road 0 at 100 ms is listed first, and road
// 1 takes the pick only at 80 ms, so a near-tie leaves the earlier road.
TEST(RoadSearch, SameClassCandidateOf81msDoesNotReplace100msButOf80msDoes) {
  for (auto [rtt, picked] : {std::pair{ms(81), 0}, std::pair{ms(80), 1}}) {
    RoadSet s = bare_set({testing::tcp_road(1), testing::tcp_road(2)});
    s.road(0).rtt_min = ms(100);
    s.road(1).rtt_min = rtt;
    EXPECT_EQ(pick_candidate_road(s, sec(1), PickMode::Search), picked);
  }
}

// Rows give the list order, family_pref and the family expected. They fit pref 2 taking whichever
// udp road is listed first, pref 0 taking v6 in both orders and pref 1 taking v4 in both orders.
// Both roads share peer 1 and have no RTT sample.
TEST(RoadSearch, FamilyPreferenceAmongUnmeasuredUdpRoads) {
  struct Row {
    bool v6_first;
    uint8_t pref;
    uint8_t want_family;
  };
  const Row rows[] = {{true, 2, kFamilyV6},  {false, 2, kFamilyV4}, {true, 0, kFamilyV6},
                      {false, 0, kFamilyV6}, {true, 1, kFamilyV4},  {false, 1, kFamilyV4}};
  for (const Row& row : rows) {
    RoadSet s = row.v6_first ? bare_set({testing::udp6_road(1), testing::udp4_road(1)})
                             : bare_set({testing::udp4_road(1), testing::udp6_road(1)});
    s.family_pref = row.pref;
    auto pick = pick_candidate_road(s, sec(1), PickMode::Search);
    ASSERT_TRUE(pick);
    EXPECT_EQ(s.road(*pick).family, row.want_family) << row.v6_first << " " << int(row.pref);
  }
  // A measured road is never displaced by the preference.
  RoadSet s = bare_set({testing::udp4_road(1), testing::udp6_road(1)});
  // Pref 0 would favour the v6 road, yet road 0's 30 ms sample outranks the unmeasured road, as in
  // the ranking rows.
  s.family_pref = 0;
  s.road(0).rtt_min = ms(30);
  EXPECT_EQ(pick_candidate_road(s, sec(1), PickMode::Search), 0);
}

TEST(RoadSearch, TcpToTheAddressOfAnAnsweredUdpRoadIsNotPickedInASearch) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(1), testing::tcp_road(2)});
  clear_probe_marks_and_promote(s, Nanos{0});
  ASSERT_EQ(s.search->tried.items[0], 0);
  s.road(0).answered = true;
  s.road(0).state = RoadState::Candidate;
  // Road 1 shares the udp road's IP and is passed over; road 2 is picked.
  EXPECT_EQ(pick_candidate_road(s, sec(1), PickMode::Search), 2);
  // Road 2 failed at the pick time and cannot return for 60 s, and road 0 is a candidate, which a
  // pick skips.
  s.road(2).state = RoadState::Failed;
  s.road(2).state_at = sec(1);
  EXPECT_EQ(pick_candidate_road(s, sec(1), PickMode::Search), std::nullopt);
  // A failover pick does not look at the search.
  s.current = 0;
  s.road(0).state = RoadState::Current;
  EXPECT_EQ(pick_candidate_road(s, sec(1), PickMode::Failover), 1);
  // A remembered udp address excludes it in every mode.
  remember_road_address(s, 0);
  EXPECT_EQ(pick_candidate_road(s, sec(1), PickMode::Failover), std::nullopt);
}

// Rows give the time since a road failed and the exhausted and gated flags. Normally the road
// returns at 60 s and not at 59 s. With either flag set the wait drops to 1 s, and 999 ms is still
// too soon; both ends are inclusive.
TEST(RoadSearch, FailedRoadReturnsAfter60SecondsOr1SecondWhileExhaustedOrGated) {
  struct Row {
    Nanos since_failure;
    bool exhausted, gated, picked;
  };
  const Row rows[] = {{sec(59), false, false, false}, {sec(60), false, false, true},
                      {ms(999), true, false, false},  {sec(1), true, false, true},
                      {sec(1), false, true, true},    {sec(1), false, false, false}};
  for (const Row& row : rows) {
    RoadSet s = bare_set({testing::udp4_road(1)});
    s.road(0).state = RoadState::Failed;
    s.road(0).state_at = sec(100);
    s.exhausted = row.exhausted;
    s.gated = row.gated;
    EXPECT_EQ(pick_candidate_road(s, sec(100) + row.since_failure, PickMode::Search).has_value(),
              row.picked)
        << row.since_failure.count();
  }
}

// Roads 0 to 5 each hit one exclusion (current, removed, opening, candidate, tried, draining), so
// a search finds nothing.
TEST(RoadSearch, PickSkipsCurrentRemovedBusyAndTriedRoads) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::udp4_road(2), testing::udp4_road(3),
                        testing::udp4_road(4), testing::udp4_road(5), testing::udp4_road(6)});
  s.current = 0;
  s.road(0).state = RoadState::Current;
  s.road(1).removed = true;
  s.road(2).state = RoadState::Opening;
  s.road(3).state = RoadState::Candidate;
  s.road(4).tried = true;
  s.road(5).state = RoadState::Draining;
  EXPECT_EQ(pick_candidate_road(s, sec(1), PickMode::Search), std::nullopt);
  EXPECT_EQ(pick_candidate_road(s, sec(1), PickMode::Failover), 5);  // draining: failover only
  s.road(4).tried = false;
  EXPECT_EQ(pick_candidate_road(s, sec(1), PickMode::Search), 4);
}

TEST(RoadSearch, PolicedDirectUdpGoesLastAndIsSkippedWhileAnotherRoadCanCarry) {
  // Road 0 is direct udp of class 0, road 1 a relayed udp road of class 2, and road 2 a cdn road
  // of class 3.
  RoadSet s = bare_set({testing::udp4_road(1), testing::udp4_road(2, 0, true),
                        testing::carrier_road(RoadKind::Cdn, 9)});
  // Policing holds until 3600 s, well past the 1 s pick time, so road 0's class 0 gives it no
  // lead.
  s.udp_policed = true;
  s.policed_until = sec(3600);
  // The relayed udp road counts as non-direct and ranks by its class.
  EXPECT_EQ(pick_candidate_road(s, sec(1), PickMode::Search), 1);
  s.road(1).tried = true;
  EXPECT_EQ(pick_candidate_road(s, sec(1), PickMode::Search), 2);
  s.road(2).tried = true;
  // Non-direct roads exist (not failed), so the direct udp road is skipped.
  EXPECT_EQ(pick_candidate_road(s, sec(1), PickMode::Search), std::nullopt);
  s.road(1).state = s.road(2).state = RoadState::Failed;
  s.road(1).state_at = s.road(2).state_at = sec(1);
  s.road(2).kind = RoadKind::Udp;  // with every other road a failed udp road, it is left
  s.road(2).relay = true;
  EXPECT_EQ(pick_candidate_road(s, sec(1), PickMode::Search), 0);
}

// Unpenalised roads fill the first bucket, so tcp road 1 is taken over udp road 0 despite road 0's
// lower class.
TEST(RoadSearch, PenalisedRoadsWaitBehindUnpenalisedOnes) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  s.road(0).penalised = true;
  EXPECT_EQ(pick_candidate_road(s, sec(1), PickMode::Search), 1);
  s.road(1).state = RoadState::Failed;
  s.road(1).state_at = sec(1);
  // The only road left is penalised: taken from the second bucket.
  EXPECT_EQ(pick_candidate_road(s, sec(1), PickMode::Search), 0);
}

// The last argument acts as a class bound. With tcp road 1 current, udp road 0 of class 0 passes
// bound 1 but not bound 0. A nonzero backoff blocks it, and a penalised road passes a window
// upgrade but not an early one.
TEST(RoadSearch, UpgradePicksNeedABetterClassAndNoBackoff) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  s.current = 1;
  s.road(1).state = RoadState::Current;
  EXPECT_EQ(pick_candidate_road(s, sec(1), PickMode::WindowUpgrade, 1), 0);
  EXPECT_EQ(pick_candidate_road(s, sec(1), PickMode::WindowUpgrade, 0), std::nullopt);
  s.road(0).backoff = 1;
  EXPECT_EQ(pick_candidate_road(s, sec(1), PickMode::WindowUpgrade, 1), std::nullopt);
  s.road(0).backoff = 0;
  s.road(0).penalised = true;
  EXPECT_EQ(pick_candidate_road(s, sec(1), PickMode::WindowUpgrade, 1), 0);
  EXPECT_EQ(pick_candidate_road(s, sec(1), PickMode::EarlyUpgrade, 1), std::nullopt);
  s.road(0).tried = true;  // upgrades ignore tried marks
  EXPECT_EQ(pick_candidate_road(s, sec(1), PickMode::WindowUpgrade, 1), 0);
}

// Three tcp roads. Creation opens road 0 at once, and road 1 opens at 700 ms but not at 699 ms.
// Road 2 waits while two roads are open until one becomes overdue. The test runs once for each
// setting of handshake_seen.
TEST(RoadSearch, ThreeRoadsOpenAtZeroThen700msThenOnlyOnceOneIsOverdue) {
  for (bool handshake_seen : {false, true}) {
    RoadSetOptions o;
    RoadSet s = create_road_set(
        std::vector<RoadSpec>{testing::tcp_road(1), testing::tcp_road(2), testing::tcp_road(3)}, o);
    s.handshake_seen = handshake_seen;
    auto step = [&](Nanos t) {
      s.last_activity = t;
      road_scheduler_step(s, t);
    };
    EXPECT_EQ(s.road(0).state, RoadState::Opening);
    step(ms(699));
    EXPECT_EQ(s.road(1).state, RoadState::Idle);
    step(ms(700));
    EXPECT_EQ(s.road(1).state, RoadState::Opening);
    on_road_opened(s, ms(800), 0);
    on_road_opened(s, ms(900), 1);
    EXPECT_EQ(s.road(0).state, RoadState::Candidate);
    EXPECT_EQ(s.road(0).marked_at, ms(800));
    // Nothing answered. Without a handshake seen, a candidate is overdue 700 ms after it was
    // marked; with one, only 2 s past its resend deadline (the resend sets no pending send here,
    // so never).
    step(ms(1499));
    EXPECT_EQ(s.road(2).state, RoadState::Idle);
    // Road 0 was marked at 800 ms, so it is overdue at 800 + 700 = 1500 ms and not at 1499 ms.
    step(ms(1500));
    if (!handshake_seen) {
      EXPECT_EQ(s.road(0).state, RoadState::Failed);  // closed to make room
      EXPECT_EQ(s.road(2).state, RoadState::Opening);
      // Closing road 0 took it out of the tried list, so the two entries are roads 1 and 2.
      EXPECT_EQ(s.search->tried.size(), 2u);
    } else {
      EXPECT_EQ(s.road(2).state, RoadState::Idle);
      s.road(1).pending_since = ms(1000);  // a send on road 1: resend deadline 2 s
      // The 2 s resend deadline plus the 2 s grace puts road 1 overdue at 4 s, so 3999 ms changes
      // nothing.
      step(ms(3999));
      EXPECT_EQ(s.road(2).state, RoadState::Idle);
      step(sec(4));
      EXPECT_EQ(s.road(1).state, RoadState::Failed);
      EXPECT_EQ(s.road(2).state, RoadState::Opening);
    }
  }
}

// udp4_road(1) and udp6_road(1) reach one peer over two families. Once the v4 road opens at 0, the
// v6 road opens at 250 ms and not at 249 ms.
TEST(RoadSearch, SecondFamilyIsTriedAfter250ms) {
  RoadSetOptions o;
  RoadSet s = create_road_set(
      std::vector<RoadSpec>{testing::udp4_road(1), testing::udp6_road(1), testing::tcp_road(2)}, o);
  on_road_opened(s, Nanos{0}, 0);  // a udp road opens at once
  s.last_activity = ms(249);
  road_scheduler_step(s, ms(249));
  EXPECT_EQ(s.road(1).state, RoadState::Idle);
  road_scheduler_step(s, ms(250));
  EXPECT_EQ(s.road(1).state, RoadState::Opening);
  // The tcp road follows at the usual 700 ms spacing.
  on_road_opened(s, ms(250), 1);
  // 949 ms is 699 ms after the v6 road opened at 250 ms, one short of the spacing, so the tcp road
  // is still idle.
  s.last_activity = ms(949);
  road_scheduler_step(s, ms(949));
  EXPECT_EQ(s.road(2).state, RoadState::Idle);
}

TEST(RoadSearch, EmptyRoadListExhaustsAtOnceUnlessIdle) {
  RoadSetOptions o;
  RoadSet s = create_road_set({}, o);
  EXPECT_EQ(pick_candidate_road(s, Nanos{0}, PickMode::Search), std::nullopt);
  EXPECT_EQ(pick_candidate_road(s, Nanos{0}, PickMode::Failover), std::nullopt);
  EXPECT_EQ(best_open_candidate(s), std::nullopt);
  // last_activity is 0, so at 1 ms the set is active and the step exhausts it at once. It queues
  // one Exhausted action with every other field zero.
  road_scheduler_step(s, ms(1));
  EXPECT_TRUE(s.exhausted);
  ASSERT_EQ(s.actions.size(), 1u);
  EXPECT_EQ(s.actions[0], (RoadAction{ActionKind::Exhausted, 0, 0, 0, Nanos{0}}));

  RoadSet idle = create_road_set({}, o);
  // At 46 s the fresh set is more than 45 s past its last activity and counts as idle, so no
  // exhaustion is reported.
  road_scheduler_step(idle, sec(46));
  EXPECT_FALSE(idle.exhausted);
}

TEST(RoadSearch, OpenedRoadBecomesACandidateWithAResendAndRecordsTheExpectedHandshake) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  s.initiation_pending = true;
  clear_probe_marks_and_promote(s, Nanos{0});
  // Road 0's open report at 1 ms makes it a candidate, marks it opened and queues a Resend on it
  // as the second action. The expect record starts at state 0 with road 0 as its udp road.
  on_road_opened(s, ms(1), 0);
  EXPECT_EQ(s.road(0).state, RoadState::Candidate);
  EXPECT_TRUE(s.road(0).opened);
  EXPECT_EQ(s.actions[1], (RoadAction{ActionKind::Resend, 0, 0, 0, Nanos{0}}));
  EXPECT_EQ(s.search->expect.state, 0);
  EXPECT_EQ(s.search->expect.udp_road, 0);
  s.last_activity = ms(700);
  road_scheduler_step(s, ms(700));
  ASSERT_EQ(s.road(1).state, RoadState::Opening);
  // Once tcp road 1 opens at 900 ms, the expect record moves to state 1, keeps udp road 0 and
  // records road 1 as via.
  on_road_opened(s, ms(900), 1);
  EXPECT_EQ(s.search->expect.state, 1);
  EXPECT_EQ(s.search->expect.udp_road, 0);
  EXPECT_EQ(s.search->expect.via, 1);
}

TEST(RoadSearch, ReportsForRoadsOutsideTheSearchOnlyMarkThem) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  s.road(1).state = RoadState::Draining;
  s.road(1).state_at = sec(10);
  // A report for the draining road marks it opened and stamps reopened_at but leaves it draining.
  on_road_opened(s, sec(2), 1);
  EXPECT_TRUE(s.road(1).opened);
  EXPECT_EQ(s.road(1).reopened_at, sec(2));
  EXPECT_EQ(s.road(1).state, RoadState::Draining);
  s.road(0).state = RoadState::Failed;
  on_road_opened(s, sec(2), 0);
  EXPECT_FALSE(s.road(0).opened);
  EXPECT_EQ(s.last_step, sec(2));  // the report ends with a step
}

// A candidate that heard from the peer and then went quiet: challenged first, failed after.
TEST(RoadSearch, CandidateDeadlineChallengesThenFails) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2), testing::tcp_road(3)});
  clear_probe_marks_and_promote(s, Nanos{0});
  on_road_opened(s, Nanos{0}, 0);
  Road& r = s.road(0);
  // Road 0 heard from the peer at 40 ms and has a send pending since 100 ms. With no RTT sample
  // the long timeout is 1 s, so its candidate deadline is 1100 ms.
  r.answered = true;
  r.last_rx = ms(40);
  r.pending_since = ms(100);
  s.search->last_attempt = sec(100);
  auto step = [&](Nanos t) {
    s.last_activity = t;
    road_scheduler_step(s, t);
  };
  step(ms(1099));
  EXPECT_EQ(r.last_challenge, std::nullopt);
  // At the deadline a Challenge is queued on road 0 and last_challenge takes the step time. That
  // moves the deadline to 1100 + 1000 = 2100 ms.
  step(ms(1100));
  EXPECT_EQ(r.last_challenge, ms(1100));
  EXPECT_EQ(s.actions.back(), (RoadAction{ActionKind::Challenge, 0, 1, 0, Nanos{0}}));
  EXPECT_EQ(s.challenges.size(), 1u);
  step(ms(2099));
  EXPECT_EQ(r.state, RoadState::Candidate);
  // Passing the post-challenge deadline fails road 0, marks udp as suspect with mask bit 1 and
  // stores its address among the known udp addresses.
  step(ms(2100));
  EXPECT_EQ(r.state, RoadState::Failed);
  EXPECT_TRUE(s.udp_suspect);
  EXPECT_EQ(s.udp_suspect_mask, 1);
  EXPECT_TRUE(known_udp_address(s, kFamilyV4, r.peer_ip));
}

TEST(RoadSearch, ASetOfOneRoadNeverFailsItsCandidateOnTheDeadline) {
  // A single road whose candidate deadline passed at 1100 ms is still a candidate at 30 s.
  RoadSet s = bare_set({testing::udp4_road(1)}, false);
  clear_probe_marks_and_promote(s, Nanos{0});
  on_road_opened(s, Nanos{0}, 0);
  s.road(0).last_rx = ms(40);
  s.road(0).pending_since = ms(100);
  s.last_activity = sec(30);
  road_scheduler_step(s, sec(30));
  EXPECT_EQ(s.road(0).state, RoadState::Candidate);
}

TEST(RoadSearch, TenSecondsOfWaitingDataForceARoadOrExhaustWithBudget) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::udp4_road(2), testing::tcp_road(3)});
  clear_probe_marks_and_promote(s, Nanos{0});
  on_road_opened(s, Nanos{0}, 0);
  // Data waiting since 1 s forces a new road at 11 s, not a nanosecond before, and the wait
  // restarts from 11 s. At 21 s the next 10 s pass, and at 31 s there is no road left to add.
  s.search->waiting_since = sec(1);
  s.search->last_attempt = sec(100);
  auto step = [&](Nanos t) {
    s.last_activity = t;
    road_scheduler_step(s, t);
  };
  step(sec(11) - Nanos(1));
  EXPECT_EQ(s.search->tried.size(), 1u);
  step(sec(11));
  EXPECT_EQ(s.search->tried.size(), 2u);
  EXPECT_EQ(s.search->waiting_since, sec(11));
  on_road_opened(s, sec(11), 1);
  step(sec(21));  // two in play: the first is closed to make room
  EXPECT_EQ(s.road(0).state, RoadState::Failed);
  EXPECT_EQ(s.road(2).state, RoadState::Opening);
  step(sec(31));  // nothing left to add
  EXPECT_TRUE(s.exhausted);
  EXPECT_EQ(count(s, ActionKind::Exhausted), 1u);
  for (const RoadAction& a : s.actions) {
    if (a.kind == ActionKind::Exhausted) {
      EXPECT_EQ(a.road, uint8_t(ExhaustReason::Budget));
    }
  }
}

TEST(RoadSearch, SecondDeadlineDuplicatesOntoTheOtherCandidate) {
  // Road 0 opens at 0 and road 1 at 700 ms; both stay unheard candidates.
  RoadSet s = bare_set({testing::udp4_road(1), testing::udp4_road(2)}, false);
  clear_probe_marks_and_promote(s, Nanos{0});
  on_road_opened(s, Nanos{0}, 0);
  s.last_activity = ms(700);
  road_scheduler_step(s, ms(700));
  on_road_opened(s, ms(700), 1);
  // The best open candidate (the last one, nothing heard) has a send past its resend deadline.
  s.road(1).pending_since = ms(800);
  s.actions.clear();
  s.last_activity = ms(1799);
  road_scheduler_step(s, ms(1799));
  EXPECT_EQ(count(s, ActionKind::Duplicate), 0u);
  // Road 1's send at 800 ms has a resend deadline of 1800 ms with no RTT sample. At that deadline
  // the send is duplicated onto road 0, and the action carries 3800 ms, 2 s later. The second
  // deadline then names road 0, so no further duplicate comes before 3800 ms.
  road_scheduler_step(s, ms(1800));
  ASSERT_EQ(count(s, ActionKind::Duplicate), 1u);
  EXPECT_EQ(s.actions.back(), (RoadAction{ActionKind::Duplicate, 0, 0, 0, ms(3800)}));
  EXPECT_EQ(s.search->second_deadline.road, 0);
  EXPECT_EQ(s.road(0).marked_at, ms(1800));
  road_scheduler_step(s, ms(3799));
  EXPECT_EQ(count(s, ActionKind::Duplicate), 1u);
}

TEST(RoadSearch, BestOpenCandidatePrefersHeardRoadsAndThenTheBetterOne) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2), testing::tcp_road(3)});
  clear_probe_marks_and_promote(s, Nanos{0});
  s.search->tried.push(1);
  s.search->tried.push(2);
  for (RoadIndex i : {0, 1, 2}) s.road(i).state = RoadState::Candidate;
  EXPECT_EQ(best_open_candidate(s), 2);  // nothing heard: the last accepted
  s.road(1).last_rx = sec(1);
  s.road(2).last_rx = sec(1);
  s.road(1).rtt_min = ms(100);
  s.road(2).rtt_min = ms(90);  // within 20 %: the earlier stays
  EXPECT_EQ(best_open_candidate(s), 1);
  // 50 ms is within 80 % of 100 ms, so road 2 now wins.
  s.road(2).rtt_min = ms(50);
  EXPECT_EQ(best_open_candidate(s), 2);
  s.road(0).last_rx = sec(1);  // a lower class beats both
  EXPECT_EQ(best_open_candidate(s), 0);
  s.road(0).penalised = true;  // unpenalised candidates exist
  EXPECT_EQ(best_open_candidate(s), 2);
}

}  // namespace
}  // namespace zq::device::roads
