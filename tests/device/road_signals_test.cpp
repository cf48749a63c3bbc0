// Road signals: road updates and round-trip samples, the liveness check, the search proof, the
// failover recovery test and the liveness-probe pacing.
#include "device/roads/road_signals.h"

#include <gtest/gtest.h>

#include <string>

#include "device/roads/road_failover.h"
#include "device/roads/road_search.h"
#include "device/roads/road_set.h"
#include "device/roads/road_step.h"
#include "support/road_dump.h"
#include "support/road_specs.h"

namespace zq::device::roads {
namespace {

using testing::bare_set;
using testing::make_current;
using testing::ms;
using testing::sec;

constexpr RoadSignal kAllSignals[] = {RoadSignal::Confirmed, RoadSignal::Packet,
                                      RoadSignal::Handshake, RoadSignal::ProbeReply,
                                      RoadSignal::NewLedger};

// For a road in the Idle or Failed state, every signal kind only clears handshake_rtt. The set is
// stepped at 1 s and snapshotted with dump_road_set, and the signal arrives at 2 s. handshake_rtt
// is then put back to 30 ms, so the dump comparison shows that nothing else changed, including
// last_step.
TEST(RoadSignals, SignalOnAnIdleOrFailedRoadOnlyConsumesTheHandshakeRtt) {
  for (RoadState state : {RoadState::Idle, RoadState::Failed}) {
    for (RoadSignal kind : kAllSignals) {
      RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
      make_current(s, 1);
      s.road(0).state = state;
      s.handshake_rtt = ms(30);
      // The step at 1 s fixes last_step, so the later check shows that on_road_signal ran no step
      // of its own at 2 s.
      road_scheduler_step(s, sec(1));
      const std::string before = testing::dump_road_set(s);
      on_road_signal(s, sec(2), 0, kind);
      EXPECT_EQ(s.handshake_rtt, std::nullopt);
      EXPECT_EQ(s.last_step, sec(1));  // no step
      // Restoring the one field the signal may clear lets the whole-set dump be compared exactly
      // with the snapshot taken before the signal.
      s.handshake_rtt = ms(30);
      EXPECT_EQ(testing::dump_road_set(s), before);
    }
  }
}

// A Handshake signal with handshake_rtt 80 ms lowers rtt_min from 100 ms to 80 ms and sets
// rtt_last to 80 ms. It also marks the road answered and the set handshake_seen.
TEST(RoadSignals, HandshakeRttSetsBothSamplesAndAnAnsweredSendOnlyLowersTheMinimum) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  make_current(s, 0);
  Road& r = s.road(0);
  r.rtt_min = ms(100);
  s.handshake_rtt = ms(80);
  on_road_signal(s, sec(1), 0, RoadSignal::Handshake);
  EXPECT_EQ(r.rtt_min, ms(80));
  EXPECT_EQ(r.rtt_last, ms(80));
  EXPECT_TRUE(r.answered);
  EXPECT_TRUE(s.handshake_seen);

  // Each row is a Packet answering a send pending since 10 s, arriving 120 ms later. The 120 ms
  // sample lowers rtt_min from 150 ms to 120 ms but leaves 100 ms unchanged. In both rows rtt_last
  // stays 70 ms, pending_since is cleared and last_traffic moves to the arrival time.
  struct Row {
    Nanos rtt_min_before;
    Nanos rtt_min_after;
  };
  for (const Row& row : {Row{ms(150), ms(120)}, Row{ms(100), ms(100)}}) {
    r.rtt_min = row.rtt_min_before;
    r.rtt_last = ms(70);
    r.pending_since = sec(10);
    on_road_signal(s, sec(10) + ms(120), 0, RoadSignal::Packet);
    EXPECT_EQ(r.rtt_min, row.rtt_min_after);
    EXPECT_EQ(r.rtt_last, ms(70));
    EXPECT_EQ(r.pending_since, std::nullopt);
    EXPECT_EQ(r.last_traffic, sec(10) + ms(120));
  }
}

// A ProbeReply at 5 s measures rtt_last from probe_sent when it is set (40 ms), otherwise from
// last_challenge (60 ms). With neither set, rtt_last keeps its 70 ms. probe_sent wins when both
// are set, and probe_sent is always cleared afterwards.
TEST(RoadSignals, ProbeReplyMeasuresFromTheProbeOrTheLastChallenge) {
  struct Row {
    std::optional<Nanos> probe_sent, last_challenge;
    std::optional<Nanos> rtt_last;
  };
  const Row rows[] = {{std::nullopt, std::nullopt, ms(70)},
                      {sec(5) - ms(40), std::nullopt, ms(40)},
                      {std::nullopt, sec(5) - ms(60), ms(60)},
                      {sec(5) - ms(40), sec(5) - ms(60), ms(40)}};
  for (const Row& row : rows) {
    RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
    make_current(s, 0);
    Road& r = s.road(0);
    r.rtt_last = ms(70);
    r.probe_sent = row.probe_sent;
    r.last_challenge = row.last_challenge;
    on_road_signal(s, sec(5), 0, RoadSignal::ProbeReply);
    EXPECT_EQ(r.rtt_last, row.rtt_last);
    EXPECT_EQ(r.probe_sent, std::nullopt);
    // answered_send records the send that was measured: probe_sent when present, otherwise
    // last_challenge, and nullopt when both are absent.
    EXPECT_EQ(r.answered_send, row.probe_sent ? row.probe_sent : row.last_challenge);
  }
}

// A search starts at 10 s with road 0 opened. A signal proves the road, making it current and
// ending the search and any exhaustion, only if the road sent after the search began. Packet and
// Confirmed prove when the set is not exhausted. While exhausted only Confirmed proves. Handshake,
// NewLedger and ProbeReply never prove.
TEST(RoadSignals, SearchProofNeedsASendSinceTheSearchBegan) {
  struct Row {
    RoadSignal kind;
    bool sent;
    bool exhausted;
    bool proves;
  };
  const Row rows[] = {
      {RoadSignal::Packet, false, false, false},   {RoadSignal::Confirmed, true, false, true},
      {RoadSignal::Packet, true, false, true},     {RoadSignal::Packet, true, true, false},
      {RoadSignal::Confirmed, true, true, true},   {RoadSignal::Handshake, true, false, false},
      {RoadSignal::NewLedger, true, false, false}, {RoadSignal::ProbeReply, true, false, false},
  };
  for (const Row& row : rows) {
    RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
    clear_probe_marks_and_promote(s, sec(10));
    on_road_opened(s, sec(10), 0);
    s.exhausted = row.exhausted;
    // A send at 11 s comes after the 10 s search start; a send at 9 s comes before it, and the
    // first row shows that a Packet then proves nothing.
    s.road(0).last_tx = row.sent ? sec(11) : sec(9);
    on_road_signal(s, sec(11) + ms(50), 0, row.kind);
    // Streaming the kind makes a failing row name its signal.
    EXPECT_EQ(s.current == 0, row.proves) << int(row.kind);
    if (row.proves) {
      EXPECT_FALSE(s.search);
      EXPECT_FALSE(s.exhausted);
    }
  }
}

// With strict_liveness set, a Packet after a send at 11 s does not make road 0 current; a
// Confirmed signal 10 ms later does.
TEST(RoadSignals, StrictLivenessProvesOnlyByConfirmedData) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  s.strict_liveness = true;
  clear_probe_marks_and_promote(s, sec(10));
  on_road_opened(s, sec(10), 0);
  s.road(0).last_tx = sec(11);
  on_road_signal(s, sec(11), 0, RoadSignal::Packet);
  // current is an optional index, so false here means that no road is current.
  EXPECT_FALSE(s.current);
  on_road_signal(s, sec(11) + ms(10), 0, RoadSignal::Confirmed);
  EXPECT_EQ(s.current, 0);
}

// Road 0 is penalised and receives Confirmed data while road 1 is still a candidate in the search.
// It is not promoted; instead penalty_wait records road 0 and 11 s. The wait is 1 s without
// rtt_min and 1.5 s with rtt_min 500 ms.
TEST(RoadSignals, PenalisedRoadWaitsBehindAnOpenUnpenalisedRoad) {
  for (auto rtt : {std::optional<Nanos>{}, std::optional<Nanos>{ms(500)}}) {
    RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
    clear_probe_marks_and_promote(s, sec(10));
    on_road_opened(s, sec(10), 0);
    s.search->tried.push(1);
    s.road(1).state = RoadState::Candidate;
    Road& r = s.road(0);
    r.penalised = true;
    r.rtt_min = rtt;
    const Nanos wait = rtt ? ms(1500) : sec(1);
    r.last_tx = sec(11);
    on_road_signal(s, sec(11), 0, RoadSignal::Confirmed);
    EXPECT_FALSE(s.current);
    EXPECT_EQ(s.search->penalty_wait.road, 0);
    EXPECT_EQ(s.search->penalty_wait.at, sec(11));
    // One nanosecond before the wait runs out the road is still not current; at exactly 11 s plus
    // the wait it is, so the boundary is inclusive.
    on_road_signal(s, sec(11) + wait - Nanos(1), 0, RoadSignal::Confirmed);
    EXPECT_FALSE(s.current);
    on_road_signal(s, sec(11) + wait, 0, RoadSignal::Confirmed);
    EXPECT_EQ(s.current, 0);
  }
}

// UDP is policed until 3600 s, so the first promotion opens the tcp road. The udp road 0 is then
// opened as well and sends at 11 s, yet Confirmed data on it does not make it current.
TEST(RoadSignals, DirectUdpUnderPolicingWaitsWhileANonUdpRoadIsInUse) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  s.udp_policed = true;
  s.policed_until = sec(3600);
  clear_probe_marks_and_promote(s, sec(10));  // opens the tcp road
  ASSERT_EQ(s.road(1).state, RoadState::Opening);
  open_road(s, sec(10), 0);
  s.search->tried.push(0);
  on_road_opened(s, sec(10), 0);
  s.road(0).last_tx = sec(11);
  on_road_signal(s, sec(11), 0, RoadSignal::Confirmed);
  EXPECT_FALSE(s.current);
}

// A liveness check is due at 20 s, and a signal arrives at 19 s on current road 0. ProbeReply
// answers in every row; with a non-data check and confirmed data at 15 s it sets data_challenge
// instead of silence_pending. A Packet leaves a data check pending. Confirmed answers only a
// non-data check.
TEST(RoadSignals, LivenessCheckIsAnsweredBySignalsOnTheCurrentRoad) {
  struct Row {
    RoadSignal kind;
    bool check_data;
    bool recent_confirmed;
    bool answered;
    bool data_challenge;
    bool silence_pending;
  };
  const Row rows[] = {
      {RoadSignal::ProbeReply, false, false, true, false, true},
      {RoadSignal::ProbeReply, false, true, true, true, false},
      {RoadSignal::ProbeReply, true, true, true, false, true},
      {RoadSignal::Packet, true, true, false, false, false},  // data check: stays pending
      // Confirmed data is itself recent, so only the probe reply answers a data check.
      {RoadSignal::Confirmed, true, false, false, false, false},
      {RoadSignal::Confirmed, false, false, true, false, false},
  };
  for (const Row& row : rows) {
    RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
    make_current(s, 0);
    s.loss_check_at = sec(20);
    s.loss_check_data = row.check_data;
    // Confirmed data at 15 s, 4 s before the signal, counts as recent in these rows.
    if (row.recent_confirmed) s.road(0).last_confirmed = sec(15);
    s.last_activity = sec(19);
    on_road_signal(s, sec(19), 0, row.kind);
    // The check counts as answered when loss_check_at has been cleared.
    EXPECT_EQ(!s.loss_check_at.has_value(), row.answered) << int(row.kind);
    EXPECT_EQ(s.data_challenge, row.data_challenge) << int(row.kind);
    EXPECT_EQ(s.silence_pending, row.silence_pending) << int(row.kind);
    // Where silence_pending is set, last_answer takes the signal time of 19 s.
    if (row.silence_pending) {
      EXPECT_EQ(s.last_answer, sec(19));
    }
  }
}

// A failover started at 10 s on current tcp road 0 is tested at 12 s. A Packet or NewLedger on a
// quiet road resolves it at once, but confirmed data at 11 s stops that. Confirmed resolves at
// once only on a stream reopened at 11 s. A penalised road, a Handshake or a ProbeReply gives no
// shortcut.
TEST(RoadSignals, FailoverRecoveryTest) {
  struct Row {
    RoadSignal kind;
    bool penalised, stream_reopened, confirmed_before;
    bool resolved;
  };
  const Row rows[] = {
      {RoadSignal::Packet, false, false, false, true},  // quiet road speaks again
      {RoadSignal::NewLedger, false, false, false, true},
      {RoadSignal::Packet, false, false, true, false},      // confirmed 1 s ago: not quiet
      {RoadSignal::Confirmed, false, true, false, true},    // a reopened stream road
      {RoadSignal::Confirmed, false, false, false, false},  // needs to keep answering
      {RoadSignal::Packet, true, false, false, false},      // penalised: no shortcut
      {RoadSignal::Handshake, false, true, false, false},
      {RoadSignal::ProbeReply, false, true, false, false},
  };
  for (const Row& row : rows) {
    RoadSet s = bare_set({testing::tcp_road(1), testing::udp4_road(2)});
    make_current(s, 0);
    s.failover = Failover{};
    s.failover->started_at = sec(10);
    Road& r = s.road(0);
    r.penalised = row.penalised;
    if (row.stream_reopened) r.reopened_at = sec(11);
    if (row.confirmed_before) r.last_confirmed = sec(11);
    // The kind is streamed so that a failing row names its signal.
    EXPECT_EQ(failover_resolved(s, sec(12), 0, row.kind), row.resolved) << int(row.kind);
  }
  // Otherwise an answer must keep coming for max(1 s, 3 x rtt_min) after the first traffic.
  RoadSet s = bare_set({testing::tcp_road(1), testing::udp4_road(2)});
  make_current(s, 0);
  s.failover = Failover{};
  // An rtt_min of 400 ms gives 3 x 400 = 1.2 s, which is above the 1 s floor. The first traffic
  // comes at 12 s, so answers must keep coming until 13.2 s.
  s.road(0).rtt_min = ms(400);
  // The first Confirmed signal does not resolve the failover. It records first_traffic_at as 12 s
  // and sets confirmed_seen.
  EXPECT_FALSE(failover_resolved(s, sec(12), 0, RoadSignal::Confirmed));
  EXPECT_EQ(s.failover->first_traffic_at, sec(12));
  EXPECT_TRUE(s.failover->confirmed_seen);
  // 13.199 s is 1 ms short of the 13.2 s end; a signal at exactly 13.2 s resolves the failover.
  EXPECT_FALSE(failover_resolved(s, sec(13) + ms(199), 0, RoadSignal::Confirmed));
  EXPECT_TRUE(failover_resolved(s, sec(13) + ms(200), 0, RoadSignal::Confirmed));
  // Under strict_liveness a Packet does not resolve it, even 8 s after the first traffic.
  s.strict_liveness = true;
  EXPECT_FALSE(failover_resolved(s, sec(20), 0, RoadSignal::Packet));
}

// With an initiation pending, udp road 0 opens at 1 s and tcp road 1 at 2 s, becoming the expected
// road (expect.state 1). A Handshake on road 1 advances expect.state to 2 or ends the search.
// udp_suspect and mask 1 are set only when road 0 received nothing (no last_rx).
TEST(RoadSignals, HandshakeThroughAnotherRoadWhileTheExpectedUdpRoadStaysSilentRaisesSuspicion) {
  for (bool udp_heard : {false, true}) {
    RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
    s.initiation_pending = true;
    clear_probe_marks_and_promote(s, sec(1));
    on_road_opened(s, sec(1), 0);
    s.search->tried.push(1);
    open_road(s, sec(2), 1);
    on_road_opened(s, sec(2), 1);
    ASSERT_EQ(s.search->expect.state, 1);
    if (udp_heard) s.road(0).last_rx = sec(2);
    on_road_signal(s, sec(2) + ms(50), 1, RoadSignal::Handshake);
    // When the search has ended, the expression yields 2, so both outcomes satisfy the check.
    EXPECT_EQ(s.search ? s.search->expect.state : 2, 2);
    EXPECT_EQ(s.udp_suspect, !udp_heard);
    EXPECT_EQ(s.udp_suspect_mask, udp_heard ? 0 : 1);
  }
}

// Exhaustion starts at 10 s with road 1 Failed. Confirmed data on road 0 ends it only if the road
// sent after 10 s and its loss is at most 0.5. Ending it resets road 1 to Idle, but
// exhausted_shown stays set until good_after_exhaust reaches six.
TEST(RoadSignals, GoodConfirmedDataEndsExhaustionAndSixClearTheShownMark) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  make_current(s, 0);
  s.road(1).state = RoadState::Failed;
  gate_hold(s, sec(10), ExhaustReason::AllFailed);
  ASSERT_TRUE(s.exhausted);
  s.road(0).last_tx = sec(9);  // sent before the exhaustion: not good
  on_road_signal(s, sec(11), 0, RoadSignal::Confirmed);
  EXPECT_TRUE(s.exhausted);
  // A rejected signal keeps exhaust_note at the 10 s exhaustion time.
  EXPECT_EQ(s.exhaust_note, sec(10));
  s.road(0).last_tx = sec(11);
  s.road(0).loss = 0.6;  // too lossy
  on_road_signal(s, sec(12), 0, RoadSignal::Confirmed);
  EXPECT_TRUE(s.exhausted);
  s.road(0).loss = 0.5;
  on_road_signal(s, sec(13), 0, RoadSignal::Confirmed);
  EXPECT_FALSE(s.exhausted);
  // The failed road is given back to Idle when the exhaustion ends.
  EXPECT_EQ(s.road(1).state, RoadState::Idle);
  EXPECT_TRUE(s.exhausted_shown);
  // Five more Confirmed signals, at 14 to 18 s, plus the one at 13 s make the six good signals
  // counted.
  for (int i = 0; i < 5; ++i) on_road_signal(s, sec(14 + i), 0, RoadSignal::Confirmed);
  EXPECT_EQ(s.good_after_exhaust, 6u);
  EXPECT_FALSE(s.exhausted_shown);
}

// With session_blocked set but blocked_at_send false, a Packet leaves hold_base unset. Once
// blocked_at_send is true, a NewLedger sets hold_base to its arrival time of 6 s.
TEST(RoadSignals, PacketsOfABlockedSessionSetTheHoldBase) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  make_current(s, 0);
  s.session_blocked = true;
  on_road_signal(s, sec(5), 0, RoadSignal::Packet);
  EXPECT_EQ(s.hold_base, std::nullopt);  // nothing was sent while blocked
  s.blocked_at_send = true;
  on_road_signal(s, sec(6), 0, RoadSignal::NewLedger);
  EXPECT_EQ(s.hold_base, sec(6));
  // A handshake after the exhaustion and a packet of the blocked session end the exhaustion.
  gate_hold(s, sec(200), ExhaustReason::AllFailed);
  ASSERT_TRUE(s.exhausted);
  // The handshake at 201 s is later than the 200 s exhaustion, so the Packet at 202 s ends it.
  s.last_handshake = sec(201);
  on_road_signal(s, sec(202), 0, RoadSignal::Packet);
  EXPECT_FALSE(s.exhausted);
}

// With strict liveness and no current road: a probe at most every 3 s for the first ten, then
// every 20 s, never within 3 s of outgoing data, never earlier than 1 s after probing began.
TEST(RoadSignals, LivenessProbePacing) {
  RoadSet s = bare_set({testing::udp4_road(1)});
  s.strict_liveness = true;
  s.last_outgoing = sec(2);
  std::vector<std::pair<Nanos, uint32_t>> sent;
  // The loop polls every 250 ms from 3 s to 120 s. Each due probe is recorded with the number
  // liveness_probe_due returns.
  for (Nanos t = sec(3); t <= sec(120); t += ms(250)) {
    // Moving the last outgoing data to 40 s is what holds back the eleventh probe.
    if (t == sec(40)) s.last_outgoing = sec(40);  // data went out
    if (auto n = liveness_probe_due(s, t, {.with_session = true})) sent.emplace_back(t, *n);
  }
  ASSERT_GE(sent.size(), 12u);
  EXPECT_EQ(sent[0].first, sec(5));  // 3 s after the last data; probing began at 3 s
  // Probe numbers count up from 1, one per probe sent.
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].second, i + 1);
  // The second to tenth probes come 3 s apart: 8, 11 and so on up to 5 + 9 x 3 = 32 s.
  for (size_t i = 1; i < 10; ++i) EXPECT_EQ(sent[i].first - sent[i - 1].first, sec(3));
  // The tenth probe went at 32 s; the eleventh waits 20 s and 3 s past the data at 40 s.
  EXPECT_EQ(sent[9].first, sec(32));
  // 32 + 20 = 52 s, which is also past 40 + 3 s; the next probe follows 20 s later at 72 s.
  EXPECT_EQ(sent[10].first, sec(52));
  EXPECT_EQ(sent[11].first, sec(72));

  // A fresh set has no recorded outgoing data. Its first call at 100 s only starts probing, and
  // the first probe is due exactly 1 s later. A call without with_session gets nothing, and a
  // blocked session suppresses probes.
  RoadSet fresh = bare_set({testing::udp4_road(1)});
  fresh.strict_liveness = true;
  EXPECT_FALSE(liveness_probe_due(fresh, sec(100), {.with_session = true}));  // probing begins now
  EXPECT_FALSE(liveness_probe_due(fresh, sec(101) - Nanos(1), {.with_session = true}));
  EXPECT_TRUE(liveness_probe_due(fresh, sec(101), {.with_session = true}));
  EXPECT_FALSE(liveness_probe_due(fresh, sec(105), {}));  // the other probe kind
  fresh.session_blocked = true;
  EXPECT_FALSE(liveness_probe_due(fresh, sec(110), {.with_session = true}));
}

// The first strict call at 1 s only turns probing_active on. Once road 0 is current the next call
// returns nothing and clears probing_active. With strict_liveness off, exhaustion at 20 s still
// drives probes: the first comes at 21 s, numbered 1.
TEST(RoadSignals, LivenessProbesStopOnceARoadIsCurrentAndRunWhileExhausted) {
  RoadSet s = bare_set({testing::udp4_road(1)});
  s.strict_liveness = true;
  EXPECT_FALSE(liveness_probe_due(s, sec(1), {.with_session = true}));
  EXPECT_TRUE(s.probes.probing_active);
  make_current(s, 0);
  EXPECT_FALSE(liveness_probe_due(s, sec(10), {.with_session = true}));
  EXPECT_FALSE(s.probes.probing_active);
  s.strict_liveness = false;
  gate_hold(s, sec(20), ExhaustReason::AllFailed);
  EXPECT_FALSE(liveness_probe_due(s, sec(20) + ms(999), {.with_session = true}));
  EXPECT_EQ(liveness_probe_due(s, sec(21), {.with_session = true}), 1u);
  // A burst runs at one probe a second for 24 probes from its mark.
  s.probes.burst_mark = 1;
  // With burst_mark at 1, the next probe is due at 22 s, 1 s after the previous one, and is
  // numbered 2.
  EXPECT_EQ(liveness_probe_due(s, sec(22), {.with_session = true}), 2u);
}

}  // namespace
}  // namespace zq::device::roads
