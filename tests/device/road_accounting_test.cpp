// Road accounting: the road a datagram arrived on, probe replies by token, the liveness-probe
// statistics and the ledger loss window.
#include "device/roads/road_accounting.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/road_specs.h"

namespace zq::device::roads {
namespace {

using testing::bare_set;
using testing::make_current;
using testing::ms;
using testing::sec;
using zq::testing::LogCapture;

// IPv4 socket address from four octets and a port.
SocketAddr v4_endpoint(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return testing::v4_address({a, b, c, d}, port);
}

TEST(RoadAccounting, MatchByExactSourceThenByIpForUdpAndTransitRoads) {
  const RoadSet tcp_only =
      bare_set({testing::udp4_road(1), testing::carrier_road(RoadKind::Tcp, 9000)});
  const RoadSet with_transit = bare_set(
      {testing::carrier_road(RoadKind::Tcp, 9000), testing::carrier_road(RoadKind::Transit, 9001)});
  struct Row {
    const RoadSet* set;
    SocketAddr source;
    std::optional<RoadIndex> road;
  };
  const Row rows[] = {
      {&tcp_only, v4_endpoint(127, 0, 0, 1, 9000), 1},
      {&tcp_only, v4_endpoint(127, 0, 0, 1, 9002),
       std::nullopt},  // a tcp road matches only exactly
      {&tcp_only, v4_endpoint(198, 51, 100, 1, 51820), 0},
      {&tcp_only, v4_endpoint(198, 51, 100, 1, 4000), 0},  // a udp road matches by IP
      {&tcp_only, v4_endpoint(198, 51, 100, 2, 51820), std::nullopt},
      {&with_transit, v4_endpoint(127, 0, 0, 1, 9000), 0},
      {&with_transit, v4_endpoint(127, 0, 0, 1, 9002), 1},  // the transit road has that IP
  };
  for (const Row& r : rows) EXPECT_EQ(match_road(*r.set, r.source), r.road) << r.source.port();
  // The same sixteen bytes as IPv6 are another address.
  const uint8_t v6_bytes[16] = {127, 0, 0, 1};
  const SocketAddr v6 = SocketAddr::v6(IpAddress::v6_from_bytes(v6_bytes), 9000);
  EXPECT_EQ(match_road(tcp_only, v6), std::nullopt);
}

// Pending probes hold a token, a road index and a send time. The reply to 22 (road 1, sent at 2 s)
// arrives 40 ms later, so road 1's rtt_last is 40 ms and probe_sent is cleared. Repeating 22 or
// giving the unknown 99 is refused, and 11 and 33 keep their order.
TEST(RoadAccounting, ATokenIsTakenOnceAndTheOthersKeepTheirOrder) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::udp4_road(2)});
  make_current(s, 0);
  s.road(1).state = RoadState::Candidate;
  s.pending_probes.push({11, 0, sec(1)});
  s.pending_probes.push({22, 1, sec(2)});
  s.pending_probes.push({33, 0, sec(3)});
  EXPECT_TRUE(take_probe_reply(s, sec(2) + ms(40), 22));
  EXPECT_EQ(s.road(1).rtt_last, ms(40));
  EXPECT_EQ(s.road(1).probe_sent, std::nullopt);
  EXPECT_FALSE(take_probe_reply(s, sec(3), 22));
  ASSERT_EQ(s.pending_probes.size(), 2u);
  EXPECT_EQ(s.pending_probes.at(0).token, 11u);
  EXPECT_EQ(s.pending_probes.at(1).token, 33u);
  EXPECT_FALSE(take_probe_reply(s, sec(3), 99));
}

// One probe answer of the self-probe statistics: probe `n` is out and its reply counted.
RoadSignal answer_probe(RoadSet& s, uint32_t n, Nanos now) {
  // Probe n is armed with replies counted up to n-1, then a datagram from road 0 reports n;
  // Confirmed is returned only if last_confirmed moved.
  s.probes.probe_count = n;
  s.probes.probe_armed = true;
  s.probes.probe_reply_mark = n - 1;
  DatagramFacts f;
  f.source = s.road(0).address;
  f.rx_probes = n;
  const OptTime before = s.road(0).last_confirmed;
  account_road_datagram(s, now, f, "peer(t)");
  EXPECT_FALSE(s.probes.probe_armed);
  return s.road(0).last_confirmed != before ? RoadSignal::Confirmed : RoadSignal::Packet;
}

// Probes 4 to 10 all answered: first_answered is 3, one below the first answer, and 7 answers over
// span 7 give loss 0; the last answer confirms.
TEST(RoadAccounting, SevenAnswersOverSpanSevenConfirmWithoutLoss) {
  RoadSet s = bare_set({testing::udp4_road(1)});
  make_current(s, 0);
  s.last_activity = sec(40);
  RoadSignal last = RoadSignal::Packet;
  for (uint32_t n = 4; n <= 10; ++n) last = answer_probe(s, n, sec(40 + n));
  EXPECT_EQ(s.probes.first_answered, 3u);
  EXPECT_EQ(s.probes.answers, 7u);
  EXPECT_EQ(last, RoadSignal::Confirmed);
  ASSERT_TRUE(s.road(0).loss.has_value());
  EXPECT_DOUBLE_EQ(*s.road(0).loss, 0.0);
}

// Six answers over span twelve record no loss value; the last answer confirms only with
// strict_liveness on and deferred work pending.
TEST(RoadAccounting, SixAnswersOverSpanTwelveWriteNoLoss) {
  for (bool strict : {false, true}) {
    RoadSet s = bare_set({testing::udp4_road(1)});
    make_current(s, 0);
    s.last_activity = sec(40);
    s.strict_liveness = strict;
    s.reeval_pending = 1;  // deferred work: strict liveness confirms
    RoadSignal last = RoadSignal::Packet;
    for (uint32_t n : {1u, 3u, 5u, 7u, 9u, 12u}) last = answer_probe(s, n, sec(40 + n));
    EXPECT_EQ(s.probes.answers, 6u);
    EXPECT_EQ(s.road(0).loss, std::nullopt);
    EXPECT_EQ(last, strict ? RoadSignal::Confirmed : RoadSignal::Packet);
  }
}

// With burst_mark 0, an answer to probe 24 restarts the window: burst_mark becomes 24,
// first_answered 23 and the count starts again at one. The answer to 60 does not restart it a
// second time.
TEST(RoadAccounting, AnswersAfterTwentyFourProbesRestartTheWindowOnce) {
  RoadSet s = bare_set({testing::udp4_road(1)});
  make_current(s, 0);
  s.last_activity = sec(100);
  s.probes.burst_mark = 0;
  answer_probe(s, 24, sec(101));
  EXPECT_TRUE(s.probes.restarted);
  EXPECT_EQ(s.probes.burst_mark, 24u);
  EXPECT_EQ(s.probes.first_answered, 23u);
  EXPECT_EQ(s.probes.answers, 1u);
  answer_probe(s, 60, sec(102));
  EXPECT_EQ(s.probes.burst_mark, 24u);  // restarted once only
  EXPECT_EQ(s.probes.answers, 2u);
}

// Two udp roads, road 0 current and road 1 candidate, with a zero window and seen ledger anchored
// on road 0 and the last step at 20 s. ledger() feeds one datagram carrying a ledger mark, from a
// source that matches no road unless one is given.
struct LedgerCase {
  RoadSet s = bare_set({testing::udp4_road(1), testing::udp4_road(2)});
  LedgerCase() {
    make_current(s, 0);
    s.road(1).state = RoadState::Candidate;
    s.last_activity = sec(20);
    s.window = LedgerMark{};
    s.seen_ledger = LedgerMark{};
    s.window_road = 0;
    s.last_step = sec(20);
  }
  void ledger(uint64_t sent, uint64_t received, uint64_t data, Nanos now,
              std::optional<SocketAddr> from = std::nullopt) {
    DatagramFacts f;
    f.source = from ? *from : v4_endpoint(203, 0, 113, 9, 1);  // no road's address unless given
    f.ledger = LedgerMark{sent, received, data, sent};
    account_road_datagram(s, now, f, "peer(t)");
  }
};

TEST(RoadAccounting, LossyWindowOnOneRoadPenalisesIt) {
  LogCapture logs(*log::Filter::parse("debug"));
  LedgerCase c;
  // Challenges sent in the window count as probe losses when loss is judged.
  add_sends(c.s, sec(21), 5);  // five challenges in the probe window
  // 100 sent and 60 received is 40 lost, 5 of them probes. The loss of 40/100 = 0.40 penalises the
  // road with backoff 1; the window moves to this ledger and is no longer tied to a road.
  c.ledger(100, 60, 50, sec(21));
  ASSERT_TRUE(c.s.road(0).loss.has_value());
  EXPECT_DOUBLE_EQ(*c.s.road(0).loss, 0.40);
  EXPECT_TRUE(c.s.road(0).penalised);
  EXPECT_EQ(c.s.road(0).backoff, 1);
  EXPECT_EQ(c.s.window, (LedgerMark{100, 60, 50, 100}));
  EXPECT_EQ(c.s.window_road, std::nullopt);
  EXPECT_EQ(logs.count(" INFO quor::net::disco: peer(t) - qlink: ledger kind=udp "
                       "uplink_loss=0.40 sent=100 lossy"),
            1u);
}

// 28 lost of 100 is logged at debug without the lossy mark, and it clears penalised, penalties and
// backoff.
TEST(RoadAccounting, WindowThatKeepsUpClearsThePenalties) {
  LogCapture logs(*log::Filter::parse("debug"));
  LedgerCase c;
  c.s.road(0).penalised = true;
  c.s.road(0).penalties = 2;
  c.s.road(0).backoff = 4;
  add_sends(c.s, sec(21), 5);
  c.ledger(100, 72, 50, sec(21));
  EXPECT_DOUBLE_EQ(*c.s.road(0).loss, 0.28);
  EXPECT_FALSE(c.s.road(0).penalised);
  EXPECT_EQ(c.s.road(0).penalties, 0);
  EXPECT_EQ(c.s.road(0).backoff, 0);
  EXPECT_EQ(logs.count("DEBUG quor::net::disco: peer(t) - qlink: ledger kind=udp "
                       "uplink_loss=0.28 sent=100"),
            1u);
  EXPECT_EQ(logs.count("lossy"), 0u);
}

TEST(RoadAccounting, LossExplainedByProbesOrFewDataKeepsTheWindowOpen) {
  struct Row {
    uint64_t received;
    uint64_t data;
    uint64_t probes;
  };
  // 40 lost, but 15 of them probes: 25 <= 30. And fewer than 20 data datagrams.
  for (const Row& r : {Row{60, 50, 15}, Row{60, 19, 0}}) {
    LedgerCase c;
    add_sends(c.s, sec(21), r.probes);
    c.ledger(100, r.received, r.data, sec(21));
    EXPECT_EQ(c.s.window, LedgerMark{});
    EXPECT_EQ(c.s.window_road, RoadIndex{0});
    EXPECT_EQ(c.s.road(0).loss, std::nullopt);
    EXPECT_EQ(c.s.seen_ledger, (LedgerMark{100, r.received, r.data, 100}));
  }
}

// A window with a higher sent count than the new ledger, or a ledger with more received than sent,
// restarts the window at the new ledger with no loss value.
TEST(RoadAccounting, AWindowThatGoesBackwardsRestarts) {
  LedgerCase c;
  c.s.window = LedgerMark{200, 10, 10, 200};
  c.ledger(100, 60, 50, sec(21));
  EXPECT_EQ(c.s.window, (LedgerMark{100, 60, 50, 100}));
  EXPECT_EQ(c.s.road(0).loss, std::nullopt);
  // More received than sent since the window began.
  LedgerCase d;
  d.ledger(100, 120, 50, sec(21));
  EXPECT_EQ(d.s.window, (LedgerMark{100, 120, 50, 100}));
}

// Once seen_ledger holds a mark, the same mark again is ignored even after the window is cleared.
TEST(RoadAccounting, TheSameLedgerIsTakenInOnce) {
  LedgerCase c;
  c.ledger(100, 60, 50, sec(21));
  const auto window = c.s.window;
  c.s.window = LedgerMark{};
  c.ledger(100, 60, 50, sec(22));
  EXPECT_EQ(c.s.window, LedgerMark{});
  EXPECT_NE(window, LedgerMark{});
}

// Road 1's loss survives a ledger step exactly 5 s after the last step and is cleared at 5 s plus
// 1 ns; last_step moves either way.
TEST(RoadAccounting, FiveSecondsWithoutAStepKeepLossesAndOneNanosecondMoreClearsThem) {
  for (Nanos gap : {sec(5), sec(5) + Nanos(1)}) {
    LedgerCase c;
    c.s.road(1).loss = 0.5;
    c.ledger(10, 10, 10, sec(20) + gap);
    EXPECT_EQ(c.s.road(1).loss.has_value(), gap == sec(5)) << gap.count();
    EXPECT_EQ(c.s.last_step, sec(20) + gap);
  }
}

// A handshake carrying capability bit 0x04 makes the set challenge capable, cancels the pending
// loss check and moves the 35 ms handshake round trip into road 0's rtt_last.
TEST(RoadAccounting, HandshakeTakesTheCapabilityBitAndTheRoundTrip) {
  RoadSet s = bare_set({testing::udp4_road(1)}, false);
  make_current(s, 0);
  s.last_activity = sec(1);
  s.loss_check_at = sec(9);
  DatagramFacts f;
  f.source = s.road(0).address;
  f.signal = RoadSignal::Handshake;
  f.handshake_rtt = ms(35);
  f.peer_capabilities = 0x04;
  account_road_datagram(s, sec(2), f, "peer(t)");
  EXPECT_TRUE(s.challenge_capable);
  EXPECT_EQ(s.loss_check_at, std::nullopt);
  EXPECT_EQ(s.road(0).rtt_last, ms(35));
  EXPECT_EQ(s.handshake_rtt, std::nullopt);  // the road signal took it
  EXPECT_TRUE(s.handshake_seen);
}

// A new ledger from the current road records the traffic time, clears pending_since and becomes
// the seen ledger.
TEST(RoadAccounting, PacketBringingANewLedgerIsPassedOnAsSuch) {
  RoadSet s = bare_set({testing::udp4_road(1)});
  make_current(s, 0);
  s.last_activity = sec(1);
  s.road(0).pending_since = sec(1);
  DatagramFacts f;
  f.source = s.road(0).address;
  f.ledger = LedgerMark{1, 1, 1, 1};
  account_road_datagram(s, sec(2), f, "peer(t)");
  EXPECT_EQ(s.road(0).last_traffic, sec(2));
  EXPECT_EQ(s.road(0).pending_since, std::nullopt);  // a new ledger answers the current road
  EXPECT_EQ(s.seen_ledger, (LedgerMark{1, 1, 1, 1}));
}

}  // namespace
}  // namespace zq::device::roads
