// The scheduler step's phases against an injected clock.
#include "device/roads/road_step.h"

#include <gtest/gtest.h>

#include "device/roads/road_set.h"
#include "support/road_specs.h"

namespace zq::device::roads {
namespace {

using testing::count;
using testing::ms;
using testing::sec;

// Unlike bare_set, create_road_set may already have opened roads and started a search. The actions
// it emitted are cleared, so action counts in each test start at zero. capable is passed on as
// challenge_capable.
RoadSet step_set(std::vector<RoadSpec> specs, bool capable = true) {
  RoadSetOptions o;
  o.challenge_capable = capable;
  RoadSet s = create_road_set(specs, o);
  s.actions.clear();
  return s;
}

// After a step at 10 s, loss values survive a next step up to exactly 5 s later; at 5 s plus 1 ns
// they are cleared. last_step always moves to the new step time. last_activity follows the step
// time in every row.
TEST(RoadStep, LossIsKeptFor5SecondsBetweenStepsAndClearedAfter) {
  struct Row {
    Nanos gap;
    bool cleared;
  };
  for (const Row& row : {Row{sec(5), false}, Row{sec(5) + Nanos(1), true}, Row{sec(1), false}}) {
    RoadSet s = step_set({testing::udp4_road(1), testing::tcp_road(2)});
    road_scheduler_step(s, sec(10));
    s.road(0).loss = 0.25;
    s.road(1).loss = 0.5;
    s.last_activity = sec(10) + row.gap;
    road_scheduler_step(s, sec(10) + row.gap);
    EXPECT_EQ(s.road(0).loss.has_value(), !row.cleared);
    EXPECT_EQ(s.road(1).loss.has_value(), !row.cleared);
    EXPECT_EQ(s.last_step, sec(10) + row.gap);
  }
}

// An Opening road times out at exactly 3 s. At 2.999 s it is still Opening; at 3 s it is Failed,
// with one Close action.
TEST(RoadStep, AnOpeningRoadFailsAfterThreeSeconds) {
  for (auto [at, failed] : {std::pair{ms(2999), false}, std::pair{sec(3), true}}) {
    RoadSet s = step_set({testing::tcp_road(1), testing::tcp_road(2), testing::tcp_road(3)});
    ASSERT_EQ(s.road(0).state, RoadState::Opening);
    s.search->last_attempt = sec(100);  // keep the search from adding roads
    road_scheduler_step(s, at);
    EXPECT_EQ(s.road(0).state, failed ? RoadState::Failed : RoadState::Opening);
    EXPECT_EQ(count(s, ActionKind::Close), failed ? 1u : 0u);
  }
}

// Policing runs until 3600 s. The tcp road times out at 3 s and is closed and reopened in the same
// step: Close then Open on road 0, with state_at reset to 3 s and stream_retry_used set. Its next
// timeout, at 6 s, fails it.
TEST(RoadStep, UnderPolicingAStreamRoadSlowToOpenGetsOneSecondChancePerSearch) {
  RoadSetOptions o;
  o.policed_until = sec(3600);
  RoadSet s = create_road_set(
      std::vector<RoadSpec>{testing::tcp_road(1), testing::carrier_road(RoadKind::Cdn, 9)}, o);
  ASSERT_EQ(s.road(0).state, RoadState::Opening);
  s.actions.clear();
  road_scheduler_step(s, sec(3));
  // Reset, not failed: its tried mark is cleared and the search opens it again at once.
  EXPECT_TRUE(s.search->stream_retry_used);
  ASSERT_EQ(s.actions.size(), 2u);
  EXPECT_EQ(s.actions[0], (RoadAction{ActionKind::Close, 0, 0, 0, Nanos{0}}));
  EXPECT_EQ(s.actions[1], (RoadAction{ActionKind::Open, 0, 0, 0, Nanos{0}}));
  EXPECT_EQ(s.road(0).state, RoadState::Opening);
  EXPECT_EQ(s.road(0).state_at, sec(3));

  // The next timeout of a stream road in the same search fails it.
  road_scheduler_step(s, sec(6));
  EXPECT_EQ(s.road(0).state, RoadState::Failed);
}

// Without policing the same 3 s timeout fails the tcp road, and the retry flag stays unused.
TEST(RoadStep, WithoutPolicingAStreamRoadSlowToOpenFails) {
  RoadSet s = step_set({testing::tcp_road(1), testing::carrier_road(RoadKind::Cdn, 9)});
  road_scheduler_step(s, sec(3));
  EXPECT_EQ(s.road(0).state, RoadState::Failed);
  EXPECT_FALSE(s.search->stream_retry_used);
}

// While the set is exhausted, a used retry does not stop another one. The road is reopened at 3 s
// and again at 6 s, and state_at follows each reopening.
TEST(RoadStep, WhileExhaustedEveryStreamTimeoutUnderPolicingIsASecondChance) {
  RoadSetOptions o;
  o.policed_until = sec(3600);
  RoadSet s = create_road_set(std::vector<RoadSpec>{testing::tcp_road(1)}, o);
  s.exhausted = true;
  s.search->stream_retry_used = true;
  road_scheduler_step(s, sec(3));
  EXPECT_EQ(s.road(0).state, RoadState::Opening);
  EXPECT_EQ(s.road(0).state_at, sec(3));
  road_scheduler_step(s, sec(6));
  EXPECT_EQ(s.road(0).state, RoadState::Opening);
  EXPECT_EQ(s.road(0).state_at, sec(6));
}

// A Draining family-test road ends its drain at state_at, 10 s, and is still draining 1 ns
// earlier. It becomes Idle and emits one UdpFamily action carrying the family (1 for v6) and
// whether anything was received.
TEST(RoadStep, FamilyTestDrainReportsWhetherTheFamilyCarried) {
  for (bool received : {false, true}) {
    for (bool v6 : {false, true}) {
      RoadSet s =
          step_set({v6 ? testing::udp6_road(1) : testing::udp4_road(1), testing::tcp_road(2)});
      Road& r = s.road(0);
      r.state = RoadState::Draining;
      r.state_at = sec(10);
      r.family_test = true;
      if (received) r.last_rx = sec(5);
      s.search.reset();
      s.last_activity = sec(10);
      road_scheduler_step(s, sec(10) - Nanos(1));
      EXPECT_EQ(r.state, RoadState::Draining);
      road_scheduler_step(s, sec(10));
      EXPECT_EQ(r.state, RoadState::Idle);
      ASSERT_EQ(count(s, ActionKind::UdpFamily), 1u);
      const RoadAction& a = s.actions.back();
      EXPECT_EQ(a,
                (RoadAction{ActionKind::UdpFamily, uint8_t(v6), uint8_t(received), 0, Nanos{0}}));
      // family_pref becomes 2 for a v4 road whatever was received. For v6 it becomes 0 if
      // something was received and 1 if not.
      const uint8_t pref = !v6 ? 2 : (received ? 0 : 1);
      EXPECT_EQ(s.family_pref, pref);
    }
  }
}

// At a drain check due at 60 s, drain_check_at is always cleared. One Challenge goes out only if
// the session is usable, the set is challenge-capable, UDP is not policed and last_activity is 60
// s rather than 0. The challenge stamps last_challenge, drain_challenge_at and pending_since with
// 60 s.
TEST(RoadStep, DrainCheckSendsOneChallengeWhenTheSetCanUseIt) {
  struct Row {
    bool usable, capable, policed, idle, challenged;
  };
  const Row rows[] = {{true, true, false, false, true},
                      {false, true, false, false, false},
                      {true, false, false, false, false},
                      {true, true, true, false, false},
                      {true, true, false, true, false}};
  for (const Row& row : rows) {
    RoadSet s = step_set({testing::udp4_road(1), testing::tcp_road(2)}, row.capable);
    s.search.reset();
    Road& r = s.road(0);
    r.state = RoadState::Draining;
    r.state_at = sec(70);
    r.drain_check_at = sec(60);
    s.usable_session = row.usable;
    s.udp_policed = row.policed;
    s.policed_until = sec(1000);
    s.last_activity = row.idle ? Nanos{0} : sec(60);
    road_scheduler_step(s, sec(60));
    EXPECT_EQ(r.drain_check_at, std::nullopt);
    EXPECT_EQ(count(s, ActionKind::Challenge), row.challenged ? 1u : 0u);
    if (row.challenged) {
      EXPECT_EQ(r.last_challenge, sec(60));
      EXPECT_EQ(r.drain_challenge_at, sec(60));
      EXPECT_EQ(r.pending_since, sec(60));
    }
  }
}

// Draining udp road 0 had answered before, and its drain challenge at 15 s gets no answer while
// tcp road 1 is current. At 16 s, and not 1 ns earlier, the road goes Idle and its peer becomes a
// known udp address. The set then concludes udp_policed rather than udp_suspect, with one
// UdpPoliced action.
TEST(RoadStep, UnansweredDrainChallengeOfAUdpRoadThatCarriedRaisesUdpSuspicion) {
  RoadSet s = step_set({testing::udp4_road(1), testing::tcp_road(2)});
  s.search.reset();
  s.current = 1;
  s.road(1).state = RoadState::Current;
  Road& r = s.road(0);
  r.state = RoadState::Draining;
  r.state_at = sec(30);
  r.answered = true;
  r.pending_since = sec(15);
  r.last_challenge = sec(15);
  r.drain_challenge_at = sec(15);
  s.last_activity = sec(16);
  road_scheduler_step(s, sec(16) - Nanos(1));  // long RTT timeout is 1 s without a sample
  EXPECT_EQ(r.state, RoadState::Draining);
  road_scheduler_step(s, sec(16));
  EXPECT_EQ(r.state, RoadState::Idle);
  EXPECT_TRUE(known_udp_address(s, kFamilyV4, r.peer_ip));
  // Concluded for the current tcp road at once: UDP is policed.
  EXPECT_TRUE(s.udp_policed);
  EXPECT_FALSE(s.udp_suspect);
  EXPECT_EQ(count(s, ActionKind::UdpPoliced), 1u);
}

// The set has been idle since 1 s when it is stepped at 47 s. Tcp road 1 never sent, so it is
// closed to Idle and its tried mark cleared. The udp and cdn roads, which sent, stay Candidate.
// Untried road 3 stays Idle, and no Open action appears.
TEST(RoadStep, IdleSetClosesStreamRoadsThatNeverSentAndStopsAddingRoads) {
  RoadSet s = step_set({testing::udp4_road(1), testing::tcp_road(2),
                        testing::carrier_road(RoadKind::Cdn, 9), testing::tcp_road(3)});
  // Tried: udp (sent), tcp (never sent), cdn (sent).
  s.search->tried.push(1);
  s.search->tried.push(2);
  for (RoadIndex i : {0, 1, 2}) {
    s.road(i).state = RoadState::Candidate;
    s.road(i).tried = true;
  }
  s.road(0).last_tx = sec(1);
  s.road(2).last_tx = sec(1);
  s.last_activity = sec(1);
  road_scheduler_step(s, sec(47));
  EXPECT_EQ(s.road(1).state, RoadState::Idle);
  EXPECT_FALSE(s.road(1).tried);
  EXPECT_EQ(s.road(2).state, RoadState::Candidate);
  EXPECT_EQ(s.road(0).state, RoadState::Candidate);
  EXPECT_EQ(s.road(3).state, RoadState::Idle);  // no road added while idle
  EXPECT_EQ(count(s, ActionKind::Open), 0u);
}

// A loss check due at 50 s is cleared in both cases. It starts a failover only when last_activity
// is 50 s, not when it is 0.
TEST(RoadStep, LossCheckDoesNotLoseTheCurrentRoadWhileIdle) {
  for (bool idle : {false, true}) {
    RoadSet s = step_set({testing::udp4_road(1), testing::tcp_road(2)});
    s.search.reset();
    s.current = 0;
    s.road(0).state = RoadState::Current;
    s.road(1).state = RoadState::Idle;
    s.road(1).tried = false;
    s.loss_check_at = sec(50);
    s.last_activity = idle ? Nanos{0} : sec(50);
    road_scheduler_step(s, sec(50));
    EXPECT_EQ(s.loss_check_at, std::nullopt);
    EXPECT_EQ(s.failover.has_value(), !idle);
  }
}

// With an initiation pending, a stall begins at the step at 1 s. Exactly 10 s later one Resend
// goes to road 2, the only non-current road marked opened; none follows at 12 s. Clearing the
// initiation at 13 s ends the stall, and a new stall from 14 s resends to road 2 again at 24 s.
TEST(RoadStep, SessionStallResendsOnceToOneOpenedRoadPerStall) {
  RoadSet s = step_set({testing::udp4_road(1), testing::udp4_road(2), testing::tcp_road(3)});
  s.search.reset();
  s.current = 0;
  s.road(0).state = RoadState::Current;
  s.road(1).state = RoadState::Draining;
  // state_at at 1000 s keeps road 1 draining for the whole test.
  s.road(1).state_at = sec(1000);
  s.road(2).state = RoadState::Candidate;
  s.road(2).opened = true;
  s.road(1).opened = false;  // not opened: skipped
  s.initiation_pending = true;
  s.last_activity = sec(1000);
  road_scheduler_step(s, sec(1));
  EXPECT_EQ(s.stall_since, sec(1));
  road_scheduler_step(s, sec(11) - Nanos(1));
  EXPECT_EQ(count(s, ActionKind::Resend), 0u);
  road_scheduler_step(s, sec(11));
  ASSERT_EQ(count(s, ActionKind::Resend), 1u);
  EXPECT_EQ(s.actions.back().road, 2);
  road_scheduler_step(s, sec(12));
  EXPECT_EQ(count(s, ActionKind::Resend), 1u);  // one per stall

  // The initiation is answered, then a new stall begins: the same road may get a resend again.
  s.initiation_pending = false;
  road_scheduler_step(s, sec(13));
  EXPECT_EQ(s.stall_since, std::nullopt);
  s.initiation_pending = true;
  road_scheduler_step(s, sec(14));
  road_scheduler_step(s, sec(24));
  ASSERT_EQ(count(s, ActionKind::Resend), 2u);
  EXPECT_EQ(s.actions.back().road, 2);
}

// The step consumes failover_request. It clears the flag, starts a failover and starts a
// non-upgrade trial on tcp road 1.
TEST(RoadStep, FailoverRequestFromTheSessionMirrorStartsAFailover) {
  RoadSet s = step_set({testing::udp4_road(1), testing::tcp_road(2)});
  s.search.reset();
  s.current = 0;
  s.road(0).state = RoadState::Current;
  s.road(1).tried = false;
  s.failover_request = true;
  s.last_activity = sec(5);
  road_scheduler_step(s, sec(5));
  EXPECT_FALSE(s.failover_request);
  ASSERT_TRUE(s.failover);
  ASSERT_TRUE(s.trial);
  EXPECT_EQ(s.trial->road, 1);
  EXPECT_FALSE(s.trial->upgrade);
}

}  // namespace
}  // namespace zq::device::roads
