/*
 * Tests the edge watch, a state machine that edge_watch_step advances once per sample. While a
 * sample counts and nothing holds the watch, the step adds capped down time, then reports a dead
 * edge at 300 s or an early edge at 120 s when the early condition holds. Each step takes the
 * watch by reference, so a test carries one EdgeWatch through all of its steps. The result says
 * whether the sample was observed, which edge came, and two flags, and pack_edge_result packs them
 * into four bytes.
 */
#include "strategy/edge_watch.h"

#include <gtest/gtest.h>

namespace zq::strategy {
namespace {

// A sample that counts: the path is down and nothing holds the watch.
EdgeSample down(uint64_t ms, bool at_handshake = false) {
  // The field order is time, kind, counting flag, first hold, handshake flag and second hold. Time
  // can add only when counting is set and both holds are clear.
  return EdgeSample{ms, kEdgeDown, true, false, at_handshake, false};
}

struct Walk {
  EdgeWatch w;
  uint64_t t = 0;
  // Steps of 5,000 ms while down until the total down time reaches `until`.
  EdgeResult down_until(uint64_t until, bool allow = false, bool at_handshake = false) {
    EdgeResult last;
    // Each full step adds exactly 5,000 ms, since larger gaps are capped there. For until 299999
    // this runs 59 steps to 295000 ms, and the step below adds the last 4999. The loop returns at
    // the first edge so that the caller sees it.
    while (w.down_ms + 5000 <= until) {
      t += 5000;
      last = edge_watch_step(w, false, allow, false, down(t, at_handshake));
      if (last.edge != Edge::None) return last;
    }
    // A final shorter step lands the total exactly on until, so the caller can cross a threshold
    // with one more millisecond.
    if (w.down_ms < until) {
      t += until - w.down_ms;
      last = edge_watch_step(w, false, allow, false, down(t, at_handshake));
    }
    return last;
  }
};

TEST(EdgeWatch, FirstStepStartsTheClockAndGapsCountFiveSeconds) {
  EdgeWatch w;
  EXPECT_EQ(edge_watch_step(w, false, false, false, down(1000)).edge, Edge::None);
  EXPECT_EQ(w.down_ms, 0u);
  // A 60 s gap counts only 5,000 ms, so a long silence between samples cannot build down time on
  // its own.
  edge_watch_step(w, false, false, false, down(61000));
  EXPECT_EQ(w.down_ms, 5000u);
  // A time before the last one adds nothing, but it still becomes the new clock.
  edge_watch_step(w, false, false, false, down(500));  // the clock went back
  EXPECT_EQ(w.down_ms, 5000u);
  EXPECT_EQ(w.last_ms, 500u);
}

TEST(EdgeWatch, DeadEdgeAfterThreeHundredSecondsOnce) {
  Walk k;
  edge_watch_step(k.w, false, false, false, down(0));
  EXPECT_EQ(k.down_until(299999).edge, Edge::None);
  EXPECT_EQ(k.w.down_ms, 299999u);
  k.t += 1;
  // The one millisecond that brings the total to 300000 ms fires the dead edge.
  EdgeResult r = edge_watch_step(k.w, false, false, false, down(k.t));
  EXPECT_EQ(r, (EdgeResult{true, Edge::Dead, true, false, kEdgeDown}));
  EXPECT_EQ(pack_edge_result(r), (std::array<uint8_t, 4>{1, 0, 2, 2}));
  k.t += 5000;
  EXPECT_EQ(edge_watch_step(k.w, false, false, false, down(k.t)).edge, Edge::None);
  // A clear step resets; the next edge needs the full time again.
  k.t += 1000;
  r = edge_watch_step(k.w, false, false, false, EdgeSample{k.t, kEdgeClear});
  EXPECT_EQ(r, (EdgeResult{true, Edge::None, false, false, kEdgeClear}));
  EXPECT_EQ(k.w.down_ms, 0u);
  EXPECT_EQ(k.down_until(299999).edge, Edge::None);
}

TEST(EdgeWatch, EarlyEdgeOncePerClear) {
  Walk k;
  edge_watch_step(k.w, false, true, false, down(0, true));
  EXPECT_EQ(k.down_until(119999, true, true).edge, Edge::None);
  k.t += 1;
  EdgeResult r = edge_watch_step(k.w, false, true, false, down(k.t, true));
  // With allow and the handshake flag set, the edge comes at 120000 ms and is early.
  EXPECT_EQ(r, (EdgeResult{true, Edge::Early, true, true, kEdgeDown}));
  EXPECT_EQ(pack_edge_result(r), (std::array<uint8_t, 4>{1, 1, 2, 1}));
  EXPECT_TRUE(k.w.early_seen);
  k.t += 1000;
  edge_watch_step(k.w, false, true, false, EdgeSample{k.t, kEdgeClear});
  // early_seen survives the clear, and that is what spends the early edge.
  EXPECT_TRUE(k.w.early_seen);
  // After the clear, the early edge is spent: the next one waits the full 300 s and is dead.
  EXPECT_EQ(k.down_until(299999, true, true).edge, Edge::None);
  k.t += 1;
  EXPECT_EQ(edge_watch_step(k.w, false, true, false, down(k.t, true)).edge, Edge::Dead);
}

TEST(EdgeWatch, EarlyConditionNeedsAllowNoVetoAndHandshake) {
  struct Row {
    bool veto_a, allow, veto_b, at_handshake;
    Edge want;
  };
  for (const Row& r : std::initializer_list<Row>{{false, true, false, true, Edge::Early},
                                                 {true, true, false, true, Edge::None},
                                                 {false, false, false, true, Edge::None},
                                                 {false, true, true, true, Edge::None},
                                                 {false, true, false, false, Edge::None}}) {
    EdgeWatch w;
    w.has_last = true;
    // One sample pushes the count past 119999 ms, so only the early condition tells the rows
    // apart.
    w.down_ms = 119999;
    EdgeSample s = down(1, r.at_handshake);
    EXPECT_EQ(edge_watch_step(w, r.veto_a, r.allow, r.veto_b, s).edge, r.want)
        << r.veto_a << r.allow << r.veto_b << r.at_handshake;
  }
}

TEST(EdgeWatch, HoldsStopTheCount) {
  struct Row {
    bool counting, hold_a, hold_b;
    uint64_t added;
  };
  for (const Row& r : std::initializer_list<Row>{{true, false, false, 5000},
                                                 {false, false, false, 0},
                                                 {true, true, false, 0},
                                                 {true, false, true, 0}}) {
    EdgeWatch w;
    // The first sample only starts the clock. The second, 5,000 ms later, adds time only when
    // counting is set and neither hold is.
    edge_watch_step(w, false, false, false, EdgeSample{0, kEdgeDown, r.counting, r.hold_a});
    edge_watch_step(w, false, false, false,
                    EdgeSample{5000, kEdgeDown, r.counting, r.hold_a, false, r.hold_b});
    EXPECT_EQ(w.down_ms, r.added) << r.counting << r.hold_a << r.hold_b;
  }
}

TEST(EdgeWatch, EdgeNowSamples) {
  // Held: nothing.
  EdgeWatch w;
  EXPECT_EQ(edge_watch_step(w, false, true, false, EdgeSample{0, kEdgeNow, false}).edge,
            Edge::None);
  EXPECT_FALSE(w.fired);
  // Clear watch: fires at once, dead without the early condition.
  EdgeResult r = edge_watch_step(w, false, false, false, EdgeSample{1, kEdgeNow, true});
  EXPECT_EQ(r, (EdgeResult{true, Edge::Dead, true, false, kEdgeNow}));
  // Already fired: nothing more.
  EXPECT_EQ(edge_watch_step(w, false, false, false, EdgeSample{2, kEdgeNow, true}).edge,
            Edge::None);
  // Early when the condition holds.
  EdgeWatch e;
  r = edge_watch_step(e, false, true, false, EdgeSample{0, kEdgeNow, true, false, true});
  EXPECT_EQ(r, (EdgeResult{true, Edge::Early, true, true, kEdgeNow}));
  EXPECT_TRUE(e.early_seen);
}

TEST(EdgeWatch, NeutralAndNoObservation) {
  EdgeWatch w;
  w.down_ms = 299999;
  w.has_last = true;
  // A neutral sample is observed, but it neither adds its 5,000 ms gap nor clears the count, so
  // 299999 stays short of the edge.
  EdgeResult n = edge_watch_step(w, false, false, false, EdgeSample{5000, kEdgeNeutral, true});
  EXPECT_EQ(n, (EdgeResult{true, Edge::None, false, false, kEdgeNeutral}));
  EXPECT_EQ(w.down_ms, 299999u);
  EdgeWatch before = w;
  EdgeResult none = edge_watch_step(w, false, false, false, EdgeSample{9000, kEdgeNoObservation});
  EXPECT_FALSE(none.observed);
  EXPECT_EQ(pack_edge_result(none), (std::array<uint8_t, 4>{2, 0, 0, 0}));
  before.last_ms = 9000;  // only the clock moves
  EXPECT_EQ(w, before);
}

}  // namespace
}  // namespace zq::strategy
