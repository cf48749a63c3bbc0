// Road coupling: the session mirror taken from the tunnel, the hold rule, the outgoing-data
// re-evaluation and the poll that names the road of each send.
#include "device/roads/road_coupling.h"

#include <gtest/gtest.h>

#include "device/roads/road_search.h"
#include "device/roads/road_trial.h"
#include "support/road_specs.h"

namespace zq::device::roads {
namespace {

using testing::bare_set;
using testing::make_current;
using testing::ms;
using testing::sec;

TunnelView usable_view(uint8_t pq_state, uint8_t mode, bool received) {
  TunnelView v;
  v.has_session = true;
  v.message_counter = 10;
  v.message_ceiling = 100;
  v.pq_state = pq_state;
  v.pq_mode = mode;
  v.received_data = received;
  return v;
}

// Each row starts from a fresh single-road set, so session_blocked_seen ends up equal to the row's
// blocked value. It is true only where this one sync saw a blocked session.
TEST(RoadCoupling, SessionBlockedFollowsTheExchangeStateTheModeAndReceivedData) {
  struct Row {
    uint8_t pq_state;
    uint8_t mode;
    bool received;
    bool blocked;
  };
  // Columns are pq_state, mode, received and the expected blocked result. Only state 2, mode 0, or
  // mode 1 after received data lets the session carry data.
  const Row rows[] = {
      {1, 0, true, true},    // exchange pending: blocked whatever the mode
      {2, 2, false, false},  // exchange done: carries data
      {0, 2, true, true},    // classical under require
      {0, 1, false, true},   // respond, nothing received yet
      {0, 1, true, false},   // respond, after the first authenticated data
      {0, 0, false, false},  // off never blocks
      {0, 0, true, false},
  };
  for (const Row& r : rows) {
    RoadSet s = bare_set({testing::udp4_road(1)});
    sync_roads_with_tunnel(s, usable_view(r.pq_state, r.mode, r.received), sec(1));
    EXPECT_TRUE(s.usable_session);
    EXPECT_EQ(s.session_blocked, r.blocked) << int(r.pq_state) << int(r.mode) << r.received;
    EXPECT_EQ(s.session_blocked_seen, r.blocked);
    // Whenever the session counts as usable, last_usable takes the sync time, here 1 s.
    EXPECT_EQ(s.last_usable, sec(1));
  }
}

TEST(RoadCoupling, NoUsableSessionNeverBlocksAndKeepsTheBlockedMark) {
  RoadSet s = bare_set({testing::udp4_road(1)});
  // The first sync marks the session as blocked, so the mark is already set before the session
  // becomes unusable.
  sync_roads_with_tunnel(s, usable_view(1, 0, false), sec(1));
  EXPECT_TRUE(s.session_blocked_seen);
  // Raising the counter to the ceiling, 100 of 100, turns the same view into one without a usable
  // session.
  TunnelView at_ceiling = usable_view(1, 0, false);
  at_ceiling.message_counter = 100;
  sync_roads_with_tunnel(s, at_ceiling, sec(2));
  EXPECT_FALSE(s.usable_session);
  EXPECT_FALSE(s.session_blocked);
  EXPECT_TRUE(s.session_blocked_seen);  // unchanged without a usable session
  // last_usable keeps the 1 s of the last usable sync instead of taking 2 s.
  EXPECT_EQ(s.last_usable, sec(1));
}

TEST(RoadCoupling, HandshakeFactsAndTheFailoverRequest) {
  RoadSet s = bare_set({testing::udp4_road(1)});
  make_current(s, 0);
  TunnelView v;  // no session
  v.initiation_pending = true;
  v.retry_deadline = sec(7);
  // tunnel_now 6 s lies before retry_deadline 7 s, so the tunnel deadline still counts as open.
  v.tunnel_now = sec(6);
  sync_roads_with_tunnel(s, v, sec(1));
  EXPECT_TRUE(s.initiation_pending);
  EXPECT_TRUE(s.tunnel_deadline_open);
  EXPECT_FALSE(s.failover_request);  // no stall recorded yet
  s.stall_since = sec(1);
  // At 7 s the deadline is reached and now counts as closed. Together with the stall recorded at 1
  // s, this yields the failover request.
  v.tunnel_now = sec(7);
  sync_roads_with_tunnel(s, v, sec(2));
  EXPECT_FALSE(s.tunnel_deadline_open);
  EXPECT_TRUE(s.failover_request);
}

TEST(RoadCoupling, HoldKeepsTheGateFor120SecondsWhileTheSessionStaysBlocked) {
  struct Row {
    Nanos at;
    bool gated_after;
  };
  // Each row gives a sync time and whether the gate should survive it. Since hold_base is 0, the
  // boundary sits at exactly 120 s: one nanosecond earlier still holds.
  for (const Row& r : {Row{sec(100), true}, Row{sec(120) - Nanos(1), true}, Row{sec(120), false},
                       Row{sec(121), false}}) {
    RoadSet s = bare_set({testing::udp4_road(1)});
    s.gated = true;
    s.hold_base = Nanos(0);
    // pq_state 0 with mode 2 is the blocked classical-under-require case from the first table.
    sync_roads_with_tunnel(s, usable_view(0, 2, false), r.at);
    EXPECT_EQ(s.gated, r.gated_after) << r.at.count();
    EXPECT_EQ(s.hold_base, Nanos(0));  // only a session that carries data clears it
  }
  // An exhausted set is not held.
  RoadSet s = bare_set({testing::udp4_road(1)});
  // Exhaustion lifts the gate at once, even at 10 s, well inside the 120 s hold.
  s.gated = s.exhausted = true;
  s.hold_base = Nanos(0);
  sync_roads_with_tunnel(s, usable_view(0, 2, false), sec(10));
  EXPECT_FALSE(s.gated);
}

TEST(RoadCoupling, ASessionThatCarriesDataEndsTheHoldAndRestartsTheClocks) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::udp4_road(2)});
  make_current(s, 0);
  s.gated = true;
  s.hold_base = sec(1);
  s.search = Search{};
  s.search->waiting_since = sec(2);
  s.failover = Failover{};
  s.failover->started_at = sec(3);
  // State 2 under mode 2 carries data. The sync clears the gate and hold_base, forgets the search
  // wait, and restarts the failover clock at the sync time of 10 s.
  sync_roads_with_tunnel(s, usable_view(2, 2, false), sec(10));
  EXPECT_FALSE(s.gated);
  EXPECT_EQ(s.hold_base, std::nullopt);
  EXPECT_EQ(s.search->waiting_since, std::nullopt);
  EXPECT_EQ(s.failover->started_at, sec(10));
}

TEST(RoadCoupling, OutgoingDataWhileGatedReevaluatesAtMostOnceASecond) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::udp4_road(2)});
  s.gated = true;
  s.last_activity = sec(9);
  // No search, no current road, no failover: a re-evaluation begins a new search.
  on_outgoing_data(s, sec(10));
  EXPECT_EQ(s.last_reeval, sec(10));
  EXPECT_EQ(s.last_outgoing, sec(10));
  ASSERT_TRUE(s.search.has_value());
  s.search.reset();
  // Only 500 ms have passed since last_reeval at 10 s, so no search starts; last_outgoing still
  // moves.
  on_outgoing_data(s, sec(10) + ms(500));
  EXPECT_FALSE(s.search.has_value());
  EXPECT_EQ(s.last_reeval, sec(10));
  EXPECT_EQ(s.last_outgoing, sec(10) + ms(500));
  // Exactly one second after the last re-evaluation is enough for the next one.
  on_outgoing_data(s, sec(11));
  EXPECT_TRUE(s.search.has_value());
}

TEST(RoadCoupling, DeferredWorkRunsAtTheNextOutgoingData) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::udp4_road(2)});
  // A pending re-evaluation is consumed by the next outgoing data. The search it starts is stamped
  // at 50 s, expects state 2 and already lists road 0 as tried.
  s.reeval_pending = 2;
  on_outgoing_data(s, sec(50));
  EXPECT_EQ(s.reeval_pending, 0);
  ASSERT_TRUE(s.search.has_value());
  EXPECT_EQ(s.search->started_at, sec(50));
  EXPECT_EQ(s.search->expect.state, 2);
  EXPECT_TRUE(s.search->tried.contains(0));
}

TEST(RoadCoupling, PollWithoutAnyRoadUsesNoneAndStillCountsTheSend) {
  RoadSet s = bare_set({testing::udp4_road(1)});
  s.last_activity = sec(1);
  // The arguments are the time, the mode, the reference time and the count of datagrams. With no
  // current road the poll picks none, yet all 3 sends enter the window.
  const PollResult p = road_scheduler_poll(s, sec(1), PollMode::Data, sec(1), 3);
  EXPECT_FALSE(p.use_road);
  EXPECT_FALSE(p.duplicate);
  EXPECT_TRUE(s.window_mixed);
  EXPECT_EQ(sends_in_window(s, sec(1), sec(1)), 3u);
}

TEST(RoadCoupling, PollDuringATrialWindowDuplicatesOntoTheTrialRoad) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::udp4_road(2)});
  make_current(s, 0);
  s.road(0).opened = s.road(1).opened = true;
  s.road(1).state = RoadState::Candidate;
  s.last_activity = sec(10);
  // The trial on road 1 is in its Deadline phase, due at 12 s. The poll at 10.5 s falls between
  // the trial start and that phase time.
  Trial t;
  t.road = 1;
  t.phase = TrialPhase::Deadline;
  t.phase_at = sec(12);
  t.started_at = sec(10);
  t.deadline_base = sec(10);
  s.trial = t;
  const PollResult p =
      road_scheduler_poll(s, sec(10) + ms(500), PollMode::Data, sec(10) + ms(500), 2);
  EXPECT_TRUE(p.use_road);
  EXPECT_EQ(p.road, 0);
  EXPECT_TRUE(p.duplicate);
  EXPECT_EQ(p.duplicate_road, 1);
  // One data poll with a count of 2 stamps both the current road and the duplicate road alike.
  for (RoadIndex r : {RoadIndex{0}, RoadIndex{1}}) {
    EXPECT_EQ(s.road(r).last_tx, sec(10) + ms(500));
    EXPECT_EQ(s.road(r).pending_since, sec(10) + ms(500));
    EXPECT_EQ(s.road(r).sent_count, 2u);
  }
  EXPECT_TRUE(s.window_mixed);
}

TEST(RoadCoupling, PollOnTheCurrentRoadKeepsOneRoadInTheWindow) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::udp4_road(2)});
  make_current(s, 1);
  s.last_activity = sec(1);
  // Three polls of mode Other on current road 1 keep window_road at 1 and the window unmixed.
  for (int i = 0; i < 3; ++i) {
    const PollResult p = road_scheduler_poll(s, sec(1), PollMode::Other, sec(1), 1);
    EXPECT_TRUE(p.use_road);
    EXPECT_EQ(p.road, 1);
  }
  EXPECT_EQ(s.window_road, RoadIndex{1});
  EXPECT_FALSE(s.window_mixed);
  EXPECT_EQ(s.road(1).last_tx, std::nullopt);  // only data marks the road as sent on
  // With window_road forced to another road, the next poll on road 1 marks the window mixed.
  s.window_road = 0;
  road_scheduler_poll(s, sec(1), PollMode::Other, sec(1), 1);
  EXPECT_TRUE(s.window_mixed);
}

TEST(RoadCoupling, AgeRuleRefusesARoadMarkedAfterALateReference) {
  RoadSet s = bare_set({testing::udp4_road(1)});
  make_current(s, 0);
  s.last_activity = sec(10);
  s.road(0).marked_at = sec(9);
  // The road was marked at 9 s. A reference of 8 s, earlier than the mark, refuses the road;
  // references of 9 s (equal) and 9.5 s accept it.
  EXPECT_FALSE(road_scheduler_poll(s, sec(10), PollMode::Other, sec(8), 1).use_road);
  EXPECT_TRUE(road_scheduler_poll(s, sec(10), PollMode::Other, sec(9), 1).use_road);
  EXPECT_TRUE(road_scheduler_poll(s, sec(10), PollMode::Other, sec(10) - ms(500), 1).use_road);
}

TEST(RoadCoupling, InitiationPollRecordsWhatTheSearchExpects) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  s.last_activity = sec(1);
  s.search = Search{};
  s.search->tried.push(0);
  s.road(0).state = RoadState::Candidate;
  s.road(0).opened = true;
  s.usable_session = false;
  // There is no usable session and udp road 0 is the opened candidate. The initiation goes through
  // road 0, and the search expects state 0 with road 0 as its udp road.
  PollResult p = road_scheduler_poll(s, sec(1), PollMode::Initiation, sec(1), 1);
  ASSERT_TRUE(p.use_road);
  EXPECT_EQ(s.search->expect.state, 0);
  EXPECT_EQ(s.search->expect.udp_road, 0);
  EXPECT_EQ(s.road(0).pending_since, sec(1));
  // The next initiation through the tcp road keeps the udp road in mind.
  s.road(0).state = RoadState::Failed;
  s.road(1).state = RoadState::Candidate;
  s.road(1).opened = true;
  s.search->tried.push(1);
  // Road 0 has failed and tcp road 1 is now tried, so the initiation goes through road 1 and the
  // expected state moves to 1.
  p = road_scheduler_poll(s, sec(2), PollMode::Initiation, sec(2), 1);
  ASSERT_TRUE(p.use_road);
  EXPECT_EQ(p.road, 1);
  EXPECT_EQ(s.search->expect.state, 1);
  EXPECT_EQ(s.search->expect.via, 1);
}

}  // namespace
}  // namespace zq::device::roads
