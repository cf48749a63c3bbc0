// The road action drain: what each action sends, posts, counts and logs, the batch bound, the
// pending probe queue and the challenge size.
#include "device/roads/road_drain.h"

#include <gtest/gtest.h>

#include "device/roads/road_search.h"
#include "support/log_capture.h"
#include "support/road_events.h"
#include "support/road_specs.h"

namespace zq::device::roads {
namespace {

using testing::bare_set;
using testing::FakeRoadIo;
using testing::RecordingSink;
using testing::sec;
using zq::testing::LogCapture;

// The set posts its events to a recording sink. The fake io reports 5 s as its time, which the
// drain stamps on queued probes. run queues one action and drains it at once.
struct Fixture {
  RoadSet s;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  FakeRoadIo io;
  explicit Fixture(std::vector<RoadSpec> specs) : s(bare_set(std::move(specs))) {
    s.sink = sink;
    io.at = sec(5);
  }
  void run(RoadAction a) {
    s.actions.push_back(a);
    drain_road_actions(s, io);
  }
};

// Index 0 is udp, 1 tcp, 2 a transit carrier and 3 a cdn carrier. The last argument, 10 to 13, is
// the value each road's events carry, so events read 10 plus the index.
std::vector<RoadSpec> mixed_roads() {
  return {testing::udp4_road(1, 10), testing::tcp_road(2, 11),
          testing::carrier_road(RoadKind::Transit, 7000, 12),
          testing::carrier_road(RoadKind::Cdn, 7001, 13)};
}

TEST(RoadDrain, SeventyActionsCarryOutSixtyFourAndStillWriteTheLogs) {
  LogCapture logs;
  Fixture f(mixed_roads());
  // One drain carries out 64 of the 70 duplicates and leaves 6 queued. The switch log and the hold
  // reasons are still written and emptied in that same drain.
  for (int i = 0; i < 70; ++i) f.s.queue(ActionKind::Duplicate, 0);
  f.s.log_switch(Trigger::Early, "done");
  f.s.hold_reasons.push(ExhaustReason::Budget);
  drain_road_actions(f.s, f.io);
  EXPECT_EQ(f.s.counters.duplicates, 64u);
  EXPECT_EQ(f.s.actions.size(), 6u);
  EXPECT_TRUE(f.s.switch_log.empty());
  EXPECT_TRUE(f.s.hold_reasons.empty());
  EXPECT_EQ(logs.count("peer(test) - qlink: route.switch level=road trigger=early result=done"),
            1u);
  EXPECT_EQ(logs.count("peer(test) - qlink: gated hold reason=budget"), 1u);
  // The second drain carries out the remaining 6, bringing the total to 70.
  drain_road_actions(f.s, f.io);
  EXPECT_EQ(f.s.counters.duplicates, 70u);
  EXPECT_TRUE(f.s.actions.empty());
}

TEST(RoadDrain, OpenPostsOnlyForStreamRoadsAndOpensTheOthersAtOnce) {
  struct Row {
    RoadIndex road;
    bool posts;
    const char* kind;
  };
  for (const Row& row :
       {Row{0, false, "udp"}, Row{1, true, "tcp"}, Row{2, false, "transit"}, Row{3, true, "cdn"}}) {
    LogCapture logs;
    Fixture f(mixed_roads());
    f.s.road(row.road).state = RoadState::Opening;
    f.run(RoadAction{ActionKind::Open, row.road});
    EXPECT_EQ(f.s.counters.opens, 1u);
    EXPECT_EQ(logs.count(std::string("qlink: open kind=") + row.kind), 1u) << row.kind;
    const auto opens = f.sink->of(RoadEventKind::Open);
    if (row.posts) {
      ASSERT_EQ(opens.size(), 1u) << row.kind;
      EXPECT_EQ(opens[0].value, 10u + row.road);
      EXPECT_FALSE(f.s.road(row.road).opened);
    } else {
      EXPECT_TRUE(opens.empty()) << row.kind;
      EXPECT_TRUE(f.s.road(row.road).opened) << row.kind;
    }
  }
}

TEST(RoadDrain, ClosePostsAndForgetsTheAddressOnlyForStreamRoads) {
  // Of roads 0 to 2, only tcp road 1 posts a Close, with value 11, and has its address made
  // invalid. Udp and transit keep the address they had.
  for (RoadIndex r : {RoadIndex{0}, RoadIndex{1}, RoadIndex{2}}) {
    Fixture f(mixed_roads());
    const SocketAddr before = f.s.road(r).address;
    f.run(RoadAction{ActionKind::Close, r});
    const auto closes = f.sink->of(RoadEventKind::Close);
    if (r == 1) {
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_EQ(closes[0].value, 11u);
      EXPECT_FALSE(f.s.road(r).address.valid());
    } else {
      EXPECT_TRUE(closes.empty());
      EXPECT_EQ(f.s.road(r).address, before);
    }
  }
}

TEST(RoadDrain, ResendGoesOutUnlessTheSessionIsUsableAndNothingAwaitsItsResponse) {
  struct Row {
    bool usable;
    bool pending;
    bool sends;
  };
  // The resend is skipped only when the session is usable and no initiation is pending. Otherwise
  // one 148-byte datagram of the initiation class goes to tcp road 1.
  for (const Row& row : {Row{true, false, false}, Row{true, true, true}, Row{false, false, true},
                         Row{false, true, true}}) {
    LogCapture logs;
    Fixture f(mixed_roads());
    f.io.usable = row.usable;
    f.io.pending_initiation = row.pending;
    f.run(RoadAction{ActionKind::Resend, 1});
    EXPECT_EQ(f.s.counters.resends, row.sends ? 1u : 0u);
    EXPECT_EQ(logs.count("qlink: resend kind=tcp"), row.sends ? 1u : 0u);
    ASSERT_EQ(f.io.sent.size(), row.sends ? 1u : 0u);
    if (row.sends) {
      EXPECT_EQ(f.io.sent[0].road, 1);
      EXPECT_EQ(f.io.sent[0].cls, kClassInitiation);
      EXPECT_EQ(f.io.sent[0].bytes.size(), 148u);
    }
  }
}

TEST(RoadDrain, KickSendsAKeepaliveOnlyWithAUsableSession) {
  for (bool usable : {true, false}) {
    LogCapture logs;
    Fixture f(mixed_roads());
    f.io.usable = usable;
    // The log line records whether the keepalive could be sent. Only a usable session leads to a
    // single-class datagram.
    f.run(RoadAction{ActionKind::Kick, 0});
    EXPECT_EQ(
        logs.count(std::string("qlink: kick kind=udp sendable=") + (usable ? "true" : "false")),
        1u);
    ASSERT_EQ(f.io.sent.size(), usable ? 1u : 0u);
    if (usable) {
      EXPECT_EQ(f.io.sent[0].cls, kClassSingle);
    }
    // Sent or not, it counts as a datagram on that road.
    EXPECT_EQ(f.s.window_road, RoadIndex{0});
  }
}

TEST(RoadDrain, ChallengesQueueTheirTokensAndTheSeventeenthDropsTheOldest) {
  Fixture f(mixed_roads());
  // The third argument alternates 0 and 1. The 9 challenges with 0 count as confirms, and the 8
  // with 1 count as data challenges.
  for (int i = 0; i < 17; ++i) f.s.queue(ActionKind::Challenge, 0, i % 2);
  drain_road_actions(f.s, f.io);
  ASSERT_EQ(f.io.tokens.size(), 17u);
  // The pending queue keeps at most 16 probes. The seventeenth push drops token 0, so tokens 1 to
  // 16 remain, the newest stamped with the io time of 5 s.
  ASSERT_EQ(f.s.pending_probes.size(), 16u);
  EXPECT_EQ(f.s.pending_probes.front().token, f.io.tokens[1]);
  EXPECT_EQ(f.s.pending_probes.back().token, f.io.tokens[16]);
  EXPECT_EQ(f.s.pending_probes.back().sent, sec(5));
  EXPECT_EQ(f.s.counters.confirms, 9u);
  EXPECT_EQ(f.s.counters.data_challenges, 8u);
  ASSERT_EQ(f.io.sent.size(), 17u);
  EXPECT_EQ(f.io.sent[0].cls, kClassSingle);
}

TEST(RoadDrain, ChallengeThatTheTunnelCannotSealKeepsItsCountAndPendingEntry) {
  LogCapture logs;
  Fixture f(mixed_roads());
  f.io.usable = false;
  // Even though nothing is sent, the data challenge is still counted, logged and queued as
  // pending.
  f.run(RoadAction{ActionKind::Challenge, 0, 1});
  EXPECT_TRUE(f.io.sent.empty());
  EXPECT_EQ(f.s.counters.data_challenges, 1u);
  EXPECT_EQ(f.s.pending_probes.size(), 1u);
  EXPECT_EQ(logs.count("qlink: challenge kind=udp size=data"), 1u);
}

TEST(RoadDrain, ChallengeSizes) {
  struct Row {
    bool data;
    std::optional<PaddingBounds> pad;
    uint32_t random;
    std::optional<uint16_t> p90;
    size_t limit;
    size_t size;
  };
  // Columns are data, padding, random draw, p90 sample, frame limit and expected size; the MTU
  // passed is 1420. Data without samples gives 1420 + 4 = 1424. Padding {10, 20} spans 11 values,
  // so a draw of 25 adds 10 + 25 % 11 = 13, giving 17.
  const Row rows[] = {
      {true, std::nullopt, 0, std::nullopt, 65535, 1424},  // MTU + 4 without samples
      {true, std::nullopt, 0, std::nullopt, 1284, 1284},   // capped by the frame-size limit
      {false, std::nullopt, 0, std::nullopt, 65535, 4},
      {false, PaddingBounds{10, 20}, 25, std::nullopt, 65535, 4 + 10 + 25 % 11},
      {true, std::nullopt, 0, uint16_t{600}, 65535, 600},
      {true, std::nullopt, 0, uint16_t{2}, 65535, 4},                   // never below the base
      {true, std::nullopt, 0, uint16_t{9000}, 65535, 1424},             // never above MTU + 4
      {true, PaddingBounds{3000, 3000}, 7, std::nullopt, 65535, 3004},  // base above MTU + 4
      // The whole 16-bit range: 65536 values, drawn without a division by zero.
      {false, PaddingBounds{0, 65535}, 0xFFFFFFFFu, std::nullopt, 1u << 20, 4 + 65535},
      {false, PaddingBounds{0, 65535}, 65536, std::nullopt, 1u << 20, 4},
  };
  for (const Row& r : rows) {
    // The fixed padding of 3000 gives 3004, above the 1424 cap that holds for sample-based sizes.
    // Over the full 16-bit span of 65536 values, the draw 0xFFFFFFFF leaves remainder 65535 and
    // the draw 65536 leaves remainder 0.
    EXPECT_EQ(challenge_size(r.data, r.pad, r.random, 1420, r.p90, r.limit), r.size)
        << r.data << " " << r.random;
  }
}

TEST(RoadDrain, DataChallengeOfTheDrainIsSizedFromTheDevice) {
  Fixture f(mixed_roads());
  // The io limit of 1284 caps the data challenge (third argument 1), while the confirm challenge
  // (0) stays at the 4-byte base.
  f.io.limit = 1284;
  f.run(RoadAction{ActionKind::Challenge, 0, 1});
  f.run(RoadAction{ActionKind::Challenge, 0, 0});
  EXPECT_EQ(f.io.challenge_sizes, (std::vector<size_t>{1284, 4}));
}

TEST(RoadDrain, PercentileOfRecentSizes) {
  EXPECT_EQ(size_percentile_90({}), std::nullopt);
  const std::vector<uint16_t> one{700};
  EXPECT_EQ(size_percentile_90(one), 700);
  // Sorted, the ten values read 10 to 100, and rank 9 (0.9 × 10) is 90.
  std::vector<uint16_t> ten{10, 90, 20, 80, 30, 70, 40, 60, 50, 100};
  EXPECT_EQ(size_percentile_90(ten), 90);  // rank 9 of 10
  std::vector<uint16_t> eleven(ten);
  eleven.push_back(5);
  // Sorted, the eleven values start with 5, so rank 10 falls on 90 again.
  EXPECT_EQ(size_percentile_90(eleven), 90);  // rank ceil(9.9) = 10 of 11
  EXPECT_EQ(ten[0], 10);                      // the samples themselves are left alone
}

TEST(RoadDrain, CurrentPostsTheKindFollowsAUdpRoadAndAlwaysResetsTheLadder) {
  for (RoadIndex r : {RoadIndex{0}, RoadIndex{1}}) {
    Fixture f(mixed_roads());
    // The Current event carries the road's value (10 + index) and its kind as a byte, and counts
    // one promotion. Only udp road 0 hands its address to followed.
    f.run(RoadAction{ActionKind::Current, r});
    const auto cur = f.sink->of(RoadEventKind::Current);
    ASSERT_EQ(cur.size(), 1u);
    EXPECT_EQ(cur[0].value, 10u + r);
    EXPECT_EQ(cur[0].info, static_cast<uint8_t>(f.s.road(r).kind));
    EXPECT_EQ(f.s.counters.promotions, 1u);
    EXPECT_EQ(f.io.ladder_resets, 1);
    ASSERT_EQ(f.io.followed.size(), r == 0 ? 1u : 0u);
    if (r == 0) {
      EXPECT_EQ(f.io.followed[0], f.s.road(0).address);
    }
  }
}

TEST(RoadDrain, RemovedRoadsAndIndexesBeyondTheListGetNoEvents) {
  LogCapture logs;
  Fixture f(mixed_roads());
  f.s.road(1).removed = true;
  f.s.road(1).state = RoadState::Opening;
  for (ActionKind k : {ActionKind::Open, ActionKind::Close, ActionKind::Current, ActionKind::Check})
    f.s.queue(k, 1);
  for (ActionKind k : {ActionKind::Open, ActionKind::Close, ActionKind::Current, ActionKind::Check,
                       ActionKind::Challenge, ActionKind::Kick})
    f.s.queue(k, 7);
  drain_road_actions(f.s, f.io);
  EXPECT_TRUE(f.sink->events().empty());
  // The index beyond the list logs its kind as "?", while the removed road still logs its open as
  // tcp. Neither posts an event.
  EXPECT_EQ(logs.count("qlink: open kind=?"), 1u);
  EXPECT_EQ(logs.count("qlink: current kind=?"), 1u);
  EXPECT_EQ(logs.count("qlink: check kind=?"), 1u);
  EXPECT_EQ(logs.count("qlink: open kind=tcp"), 1u);
  EXPECT_EQ(f.io.ladder_resets, 2);  // a current action resets the ladder in every case
}

TEST(RoadDrain, RoadlessEventsAreAlwaysPosted) {
  LogCapture logs;
  Fixture f(mixed_roads());
  // For an Exhausted action, the road slot carries the reason (logged here as budget) and the next
  // two fields carry the tried and failed counts, 3 and 2.
  f.s.queue(ActionKind::Exhausted, 1, 3, 2);
  f.s.queue(ActionKind::UdpPoliced, 0, 0, 0,
            std::chrono::seconds(3600) + std::chrono::nanoseconds(5));
  f.s.queue(ActionKind::UdpFamily, 1, 0);
  drain_road_actions(f.s, f.io);
  const auto ev = f.sink->events();
  ASSERT_EQ(ev.size(), 3u);
  // The UdpPoliced time of 3600 s plus 5 ns is posted as 3600 and 5 in the last two fields.
  // UdpFamily on road 1 posts 1 in its second field and logs v6=true.
  EXPECT_EQ(ev[0], (RoadEvent{3, 0, 0, 0, 0}));
  EXPECT_EQ(ev[1], (RoadEvent{4, 0, 0, 3600, 5}));
  EXPECT_EQ(ev[2], (RoadEvent{5, 1, 0, 0, 0}));
  EXPECT_EQ(f.s.counters.exhaustions, 1u);
  EXPECT_EQ(logs.count("qlink: exhausted reason=budget tried=3 failed=2"), 1u);
  EXPECT_EQ(logs.count(" WARN "), 1u);
  EXPECT_EQ(logs.count("qlink: udp policed for=3600s"), 1u);
  EXPECT_EQ(logs.count("qlink: udp family v6=true carried=false"), 1u);
}

TEST(RoadDrain, WithoutASinkNothingIsPostedAndNothingFails) {
  Fixture f(mixed_roads());
  f.s.sink.reset();
  f.s.road(1).state = RoadState::Opening;
  // Without a sink, the open and exhaustion are still counted even though nothing is posted.
  f.run(RoadAction{ActionKind::Open, 1});
  f.run(RoadAction{ActionKind::Exhausted, 0});
  EXPECT_EQ(f.s.counters.opens, 1u);
  EXPECT_EQ(f.s.counters.exhaustions, 1u);
}

}  // namespace
}  // namespace zq::device::roads
