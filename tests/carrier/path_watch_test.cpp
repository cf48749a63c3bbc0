// The path watch over hand-made snapshots and elapsed times: the dead and recovered edges, the
// post-quantum gate and its one-time mark, the place samples and the classification input.
#include "carrier/path_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "carrier/socket_text.h"
#include "support/log_capture.h"

namespace zq::carrier {
namespace {

namespace rd = device::roads;
using namespace std::chrono_literals;
using zq::testing::LogCapture;

using zq::testing::sa;

// Builds one snapshot row with a zero last field; the first field is 1 only when rtt_ms is
// nonzero, so a row made without a round-trip time also reports none, which the place-sample tests
// rely on.
RoadSnapshotRow row(const std::string& state, uint64_t id, uint32_t rtt_ms = 0) {
  return RoadSnapshotRow{rtt_ms ? 1u : 0u, rtt_ms, state, id, 0};
}

// The snapshot callback reads `snap` on every tick, so a test changes the road picture by
// assigning `snap` between ticks. `marks` and `places` record each call the watch makes to the two
// persist callbacks, in order.
class Watch : public ::testing::Test {
 protected:
  // Road 0 direct udp, road 1 tcp, road 2 udp through a relay.
  std::vector<rd::HopEndpoint> rows = {{rd::UdpWire{sa("192.0.2.1:1")}},
                                       {rd::TcpWire{sa("192.0.2.2:443"), "p"}},
                                       {rd::UdpWire{sa("192.0.2.3:1"), rd::EndpointSource::Relay}}};
  // Left empty, the snapshot callback returns nullopt, which is how the tests model having no
  // snapshot at all.
  std::optional<RoadSnapshot> snap;
  std::vector<std::pair<uint64_t, uint32_t>> marks;
  std::vector<uint64_t> places;
  PersistUdpMark mark = [this](uint64_t s, uint32_t v) { marks.emplace_back(s, v); };
  PersistPlaceSample place = [this](uint64_t s) { places.push_back(s); };
  PathWatch w;

  // Rebuilt on every tick. The persist callbacks are passed as pointers to the fixture's own
  // members, so they stay valid for as long as the fixture lives.
  WatchInputs inputs() {
    WatchInputs in;
    in.snapshot = [this] { return snap; };
    in.endpoints = rows;
    in.persist_udp_mark = &mark;
    in.persist_place_sample = &place;
    return in;
  }
  // The elapsed time is measured from an arbitrary zero. `final_tick` differs only in passing
  // true, which the flush test uses to force the last place sample out.
  void tick(uint64_t ms) { driver_tick(w, inputs(), std::chrono::milliseconds(ms), false); }
  void final_tick(uint64_t ms) { driver_tick(w, inputs(), std::chrono::milliseconds(ms), true); }
  // Copies the state under the watch's mutex, so each check reads a consistent view rather than
  // fields taken at different moments.
  WatchState state() {
    std::lock_guard g(w.watch->mu);
    return w.watch->state;
  }
  // Gate open (post-quantum off), a road opening and none current: bad.
  static RoadSnapshot opening() {
    RoadSnapshot s;
    s.rows = {row("opening", 1)};
    s.pq_state = 0;
    return s;
  }
  // `pq_state` 2 is the value the gate test logs as `open`. The single row is current and carries
  // `rtt`, so by default this snapshot also makes a place sample possible.
  static RoadSnapshot healthy(uint64_t id = 1, uint32_t rtt = 40) {
    RoadSnapshot s;
    s.rows = {row("current", id, rtt)};
    s.pq_state = 2;
    s.handshaken = 1;
    return s;
  }
};

// Thirty one-second ticks from 0 to 29000 leave `dead_b_ms` at 29000, still short of the limit.
// The edge fires only after ticks at 30000 and 31000. In the edge log, bit 8 (1 << 8) marks the
// at-handshake case.
TEST_F(Watch, NeverHealthyIsDeadAtThirtySecondsAtHandshake) {
  LogCapture logs;
  snap = opening();
  for (uint64_t ms = 0; ms < 30000; ms += 1000) tick(ms);
  EXPECT_FALSE(state().dead_fired);
  EXPECT_EQ(state().dead_b_ms, 29000u);
  tick(30000);
  tick(31000);
  EXPECT_TRUE(state().dead_fired);
  EXPECT_EQ(logs.count("qlink: watch edge=dead at_handshake=true"), 1u);
  EXPECT_EQ(state().edge_log, (std::deque<uint16_t>{kEdgeDead | 1 << 8}));
}

// Once the watch has seen a healthy tick, a missing current road counts only while the snapshot is
// held or alerting. From 201000 ms, held ticks up to 320000 ms do not fire; the tick at 321000 ms
// does. Recovery is checked after two healthy ticks, and its edge-log entries carry no
// at-handshake bit.
TEST_F(Watch, HealthyOnceNeedsHeldOrAlertAndIsDeadAtTwoMinutesThenRecovers) {
  LogCapture logs;
  snap = healthy();
  tick(0);
  EXPECT_TRUE(state().seen_healthy);
  // No current road, but neither held nor alert: no counter runs.
  snap = opening();
  for (uint64_t ms = 1000; ms <= 200000; ms += 1000) tick(ms);
  EXPECT_FALSE(state().dead_fired);
  EXPECT_FALSE(state().dead_a_ms);
  snap->held = 1;
  for (uint64_t ms = 201000; ms < 321000; ms += 1000) tick(ms);
  EXPECT_FALSE(state().dead_fired);
  tick(321000);
  EXPECT_TRUE(state().dead_fired);
  EXPECT_EQ(logs.count("qlink: watch edge=dead at_handshake=false"), 1u);
  snap = healthy();
  tick(322000);
  tick(323000);
  EXPECT_EQ(logs.count("qlink: watch edge=recovered"), 1u);
  EXPECT_FALSE(state().dead_fired);
  EXPECT_EQ(state().edge_log, (std::deque<uint16_t>{kEdgeDead, kEdgeRecovered}));
}

// Ticks less than a second after the last one are ignored, so `last_tick_ms` stays 0. Each later
// gap adds at most 5000 ms. A gap of 10000 ms adds 5000, and a gap of 50000 ms also adds only
// 5000, for a total of 10000. Quiet ticks add nothing.
TEST_F(Watch, LongGapsAddFiveSecondsQuietAddsNothingAndTicksComeOncePerSecond) {
  snap = opening();
  tick(0);
  tick(250);
  tick(999);
  EXPECT_EQ(state().last_tick_ms, 0u);
  tick(10000);
  EXPECT_EQ(state().dead_b_ms, 5000u);
  tick(60000);
  EXPECT_EQ(state().dead_b_ms, 10000u);
  snap->quiet = 1;
  tick(61000);
  tick(62000);
  EXPECT_EQ(state().dead_b_ms, 10000u);
  // A clock that went back adds nothing either.
  snap->quiet = 0;
  // Clearing the driver's last tick and then feeding 50000, which is earlier than the state's last
  // tick of 62000, must leave the counter unchanged.
  w.last_tick.reset();
  tick(50000);
  EXPECT_EQ(state().dead_b_ms, 10000u);
}

// With `switch2` set, `pq_state` 1 writes no mark. After `pq_state` becomes 2, five ticks yield
// exactly one mark, (3600, 0). The replacement watch keeps its config as constructed, and that
// watch writes no mark.
TEST_F(Watch, PostQuantumOnWithSwitchTwoMarksUdpOnce) {
  w.config.switch2 = true;
  snap = healthy();
  snap->pq_state = 1;
  tick(0);
  EXPECT_TRUE(marks.empty());
  snap->pq_state = 2;
  for (uint64_t ms = 1000; ms <= 5000; ms += 1000) tick(ms);
  EXPECT_EQ(marks, (std::vector<std::pair<uint64_t, uint32_t>>{{3600, 0}}));

  PathWatch off;
  w = std::move(off);
  marks.clear();
  tick(0);
  EXPECT_TRUE(marks.empty());
}

// Three ticks with `pq_state` 4 log `failed` once. Counting the bare `pq gate=` prefix as 1 shows
// that no other gate line was logged in that stretch.
TEST_F(Watch, PostQuantumGateIsLoggedOncePerChange) {
  LogCapture logs;
  snap = healthy();
  snap->pq_state = 4;
  tick(0);
  tick(1000);
  tick(2000);
  EXPECT_EQ(logs.count("qlink: pq gate=failed"), 1u);
  EXPECT_EQ(logs.count("qlink: pq gate="), 1u);
  snap->pq_state = 2;
  tick(3000);
  EXPECT_EQ(logs.count("qlink: pq gate=open"), 1u);
  // No snapshot: gate none, not logged and forgotten, so the next open is logged again.
  snap.reset();
  tick(4000);
  snap = healthy();
  tick(5000);
  EXPECT_EQ(logs.count("qlink: pq gate=open"), 2u);
  // After ending on an open gate, the shared post-quantum flag reads 0.
  EXPECT_EQ(w.pq_flag->load(), 0u);
}

// The sample value joins road 1 (the tcp row) with its 40 ms round-trip time. The first sample
// comes once 60 s of hold have passed. The next comes 600 s later: none at 659000 ms, one at
// 660000 ms.
TEST_F(Watch, PlaceSamplesAfterAHoldThenAtAnInterval) {
  const uint64_t tcp40 = place_sample(kPlaceTagSample, 1, 40);
  snap = healthy(1, 40);
  for (uint64_t s : {0, 1, 59}) tick(s * 1000);
  EXPECT_TRUE(places.empty());
  tick(60000);
  tick(61000);
  EXPECT_EQ(places, std::vector<uint64_t>{tcp40});
  tick(659000);
  EXPECT_EQ(places.size(), 1u);
  tick(660000);
  EXPECT_EQ(places, (std::vector<uint64_t>{tcp40, tcp40}));
  // The road in use changes class: the hold starts again.
  places.clear();
  // Road 0 with 7 ms starts a new hold at 700000. Nothing is sampled at 759000; a sample appears
  // at 760000, 60 s after the hold began.
  snap = healthy(0, 7);
  tick(700000);
  tick(759000);
  EXPECT_TRUE(places.empty());
  tick(760000);
  EXPECT_EQ(places, std::vector<uint64_t>{place_sample(kPlaceTagSample, 0, 7)});
  // Quiet, or no round-trip time, stops the sample.
  places.clear();
  snap->quiet = 1;
  tick(761000);
  EXPECT_FALSE(w.place.since);
}

// A final tick at 59000 after a hold from 0 flushes nothing. After the final tick, the tick at
// 100000 begins a new hold, and a final tick at 160000 (exactly 60 s later) flushes one sample.
TEST_F(Watch, TheFinalFlushNeedsSixtySecondsOfHold) {
  snap = healthy(1, 40);
  tick(0);
  final_tick(59000);
  EXPECT_TRUE(places.empty());
  tick(100000);  // a fresh hold from 100 s
  final_tick(160000);
  EXPECT_EQ(places, std::vector<uint64_t>{place_sample(kPlaceTagSample, 1, 40)});
  // Without a round-trip time nothing was sampled, so nothing is flushed.
  PathWatch fresh;
  w = std::move(fresh);
  places.clear();
  snap = healthy(1, 0);
  tick(0);
  final_tick(90000);
  EXPECT_TRUE(places.empty());
}

// The gate mapping leaves 0, 1, 3 and 255 as they are, turns 2 into 0 and turns 4 into 2. With
// `recent` set, `held` clear and `long_silent` set, the edge sample counts, has no hold_a, and has
// hold_b.
TEST(WatchMapping, GateAndEdgeSampleAndDirect) {
  EXPECT_EQ((std::vector<uint8_t>{pq_gate(0), pq_gate(1), pq_gate(2), pq_gate(3), pq_gate(4),
                                  pq_gate(255)}),
            (std::vector<uint8_t>{0, 1, 0, 3, 2, 255}));
  RoadSnapshot s;
  s.recent = 1;
  s.held = 0;
  s.long_silent = 1;
  const auto e = edge_sample_of(1234, 2, s, true);
  EXPECT_EQ(e.now_ms, 1234u);
  EXPECT_EQ(e.kind, 2);
  EXPECT_TRUE(e.counting);
  EXPECT_FALSE(e.hold_a);
  EXPECT_TRUE(e.at_handshake);
  EXPECT_TRUE(e.hold_b);

  const std::vector<rd::HopEndpoint> rows = {{rd::UdpWire{sa("192.0.2.1:1")}},
                                             {rd::TcpWire{sa("192.0.2.2:443"), "p"}}};
  struct Case {
    std::vector<RoadSnapshotRow> rows;
    uint8_t held;
    bool direct;
  };
  // The row id is an index into `rows`: 0 is direct udp and 1 is tcp. A current row decides the
  // answer. Without one, an opening direct road with a direct candidate counts as direct, but not
  // when the snapshot is held. An idle row is not direct, and neither is an id past the end of
  // `rows` such as 9.
  const std::vector<Case> cases = {
      {{row("current", 0)}, 0, true},
      {{row("current", 1), row("opening", 0)}, 0, false},
      {{row("opening", 0), row("candidate", 0)}, 0, true},
      {{row("opening", 0), row("candidate", 1)}, 0, false},
      {{row("opening", 0)}, 1, false},
      {{row("idle", 0)}, 0, false},
      {{row("current", 9)}, 0, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    RoadSnapshot snap;
    snap.rows = cases[i].rows;
    snap.held = cases[i].held;
    EXPECT_EQ(path_is_direct(snap, rows, {}), cases[i].direct) << i;
  }
}

// Each case starts from a fresh watch with `early_start` preset and runs a single tick. The stored
// result must equal `classify_path` of the stored bytes. The two held cases differ only in the
// seventh byte, which is 1 at 5000 ms and 0 at 10000 ms.
TEST_F(Watch, ClassificationBytesFromTheWatchsSide) {
  struct Case {
    const char* name;
    std::optional<RoadSnapshot> snap;
    uint64_t ms;
    bool early_start;
    std::array<uint8_t, 10> bytes;
  };
  RoadSnapshot stream = healthy(1);
  stream.current_kind = 1;
  RoadSnapshot held = opening();
  held.held = 1;
  RoadSnapshot pending = healthy(0);
  pending.pq_state = 1;
  pending.current_kind = 0;
  const std::vector<Case> cases = {
      {"healthy on tcp", stream, 0, false, {1, 1, 0, 0, 1, 1, 0, 0, 0, 2}},
      {"held, never healthy, early start", held, 5000, true, {1, 0, 1, 0, 0, 0, 1, 0, 0, 2}},
      {"early start past ten seconds", held, 10000, true, {1, 0, 1, 0, 0, 0, 0, 0, 0, 2}},
      {"gate pending on udp", pending, 0, false, {1, 0, 0, 1, 0, 0, 0, 0, 0, 2}},
      {"no snapshot", std::nullopt, 0, false, {1, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathWatch fresh;
    w = std::move(fresh);
    w.watch->state.early_start = c.early_start;
    snap = c.snap;
    tick(c.ms);
    EXPECT_EQ(state().class_input, c.bytes);
    EXPECT_EQ(state().class_result,
              strategy::classify_path(strategy::path_observation_from_bytes(c.bytes)));
  }
}

// With `pq_state` 4 and `recent` set, ticks from 0 to 301000 ms log exactly one stall and record a
// post-quantum-dead place sample. The flag then reads 0 << 3 | 1 << 2 | 2, which is 6.
TEST_F(Watch, APostQuantumFailureAfterFiveMinutesStallsAndMarksThePlaceDead) {
  LogCapture logs;
  snap = healthy();
  snap->pq_state = 4;
  snap->recent = 1;
  for (uint64_t ms = 0; ms <= 301000; ms += 1000) tick(ms);
  EXPECT_EQ(logs.count("qlink: pq stalled code=ne.pq_failed forwarder=false"), 1u);
  EXPECT_NE(std::find(places.begin(), places.end(), place_sample(kPlaceTagPqDead)), places.end());
  EXPECT_TRUE(state().pq_fired);
  EXPECT_EQ(w.pq_flag->load(), 0u << 3 | 1u << 2 | 2u);
}

}  // namespace
}  // namespace zq::carrier
