// The runtime's road list: rows into roads or refusals, runtime addresses and outcomes, vanished
// roads, list replacement, the status record, and the reset a link change gives the set.
#include "device/roads/road_list.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "device/roads/road_search.h"
#include "device/roads/road_step.h"
#include "support/road_specs.h"

namespace zq::device::roads {
namespace {

using testing::bare_set;
using testing::make_current;
using testing::ms;
using testing::sec;

// Parses a literal address without a check. Every caller passes well-formed text.
SocketAddr list_addr(const char* text) { return *SocketAddr::parse(text); }
// Rows default to an Explicit source, one of the sources road_from_spec accepts.
HopEndpoint udp(const char* a, EndpointSource src = EndpointSource::Explicit) {
  return {UdpWire{list_addr(a), src}};
}
// The pin defaults to a non-empty value. Passing "" gives a tcp row that is refused as Incomplete.
HopEndpoint tcp(const char* a, std::string pin = "pin") { return {TcpWire{list_addr(a), pin}}; }

// The table maps each row kind to its class: udp 0, tcp 1, udp relay and transit 2, cdn 3, meet 4.
// It also shows that Local, Stun and PortMapped sources are refused for their source, while
// missing pieces (pin, url) make a row Incomplete.
TEST(RoadFromSpec, RowsBecomeRoadsOrAreRefusedWithTheirReason) {
  struct Case {
    const char* what;
    HopEndpoint row;
    std::optional<RefusalReason> refused;
    RoadKind kind = RoadKind::Udp;
    uint8_t road_class = 0;
    uint8_t family = kFamilyNone;
    bool relay = false;
  };
  const Case cases[] = {
      {"udp explicit", udp("192.0.2.1:51820"), {}, RoadKind::Udp, 0, kFamilyV4},
      {"udp relay",
       udp("192.0.2.1:51820", EndpointSource::Relay),
       {},
       RoadKind::Udp,
       2,
       kFamilyV4,
       true},
      {"udp local", udp("192.0.2.1:51820", EndpointSource::Local), RefusalReason::Source},
      {"udp stun", udp("192.0.2.1:51820", EndpointSource::Stun), RefusalReason::Source},
      {"udp port mapped", udp("192.0.2.1:1", EndpointSource::PortMapped), RefusalReason::Source},
      {"tcp v6", tcp("[2001:db8::7]:443"), {}, RoadKind::Tcp, 1, kFamilyV6},
      {"tcp without pin", tcp("192.0.2.1:443", ""), RefusalReason::Incomplete},
      {"cdn", {CdnWire{"wss://cdn.example/x"}}, {}, RoadKind::Cdn, 3},
      {"cdn without url", {CdnWire{""}}, RefusalReason::Incomplete},
      {"meet with only cdn url", {MeetWire{std::nullopt, "wss://m"}}, {}, RoadKind::Meet, 4},
      {"meet with only direct url", {MeetWire{"https://m", std::nullopt}}, {}, RoadKind::Meet, 4},
      {"meet without urls", {MeetWire{}}, RefusalReason::Incomplete},
      {"transit v4", {TransitWire{list_addr("192.0.2.9:7000")}}, {}, RoadKind::Transit, 2},
      {"transit v6", {TransitWire{list_addr("[2001:db8::9]:7000")}}, {}, RoadKind::Transit, 2},
      {"unknown kind", {UnknownWire{"pigeon"}}, RefusalReason::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The 5 passed here becomes the road's id, whatever the row kind.
    auto road = road_from_spec(c.row, 5);
    if (c.refused) {
      ASSERT_FALSE(road);
      EXPECT_EQ(road.error(), *c.refused);
      continue;
    }
    ASSERT_TRUE(road);
    EXPECT_EQ(road->kind, c.kind);
    EXPECT_EQ(road->road_class, c.road_class);
    EXPECT_EQ(road->family, c.family);
    EXPECT_EQ(road->relay, c.relay);
    EXPECT_EQ(road->id, 5u);
    EXPECT_EQ(road->state, RoadState::Idle);
    // Every accepted road starts Idle, with no removed, tried, answered or opened flag set.
    EXPECT_FALSE(road->removed || road->tried || road->answered || road->opened);
  }
}

// peer_ip always holds 16 bytes. A v6 address fills all of them, and a v4 address fills the first
// four and leaves the rest zero.
TEST(RoadFromSpec, AddressBytesFollowTheFamily) {
  auto v6 = road_from_spec(tcp("[2001:db8::7]:443"), 0);
  ASSERT_TRUE(v6);
  const std::array<uint8_t, 16> ip6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  EXPECT_EQ(v6->peer_ip, ip6);
  EXPECT_EQ(v6->address.port(), 443);
  auto v4 = road_from_spec(udp("192.0.2.1:51820"), 0);
  ASSERT_TRUE(v4);
  const std::array<uint8_t, 16> ip4{192, 0, 2, 1};
  EXPECT_EQ(v4->peer_ip, ip4);
  // A transit road keeps its address and port but leaves peer_ip all zero.
  auto transit = road_from_spec({TransitWire{list_addr("192.0.2.9:7000")}}, 0);
  ASSERT_TRUE(transit);
  EXPECT_EQ(transit->address.port(), 7000) << "a transit road keeps its address";
  EXPECT_EQ(transit->peer_ip, (std::array<uint8_t, 16>{}));
}

// The row positions run from 0 to 4. The Stun row, the empty cdn row and the unknown row are
// refused, one per reason. The roads kept from rows 1 and 4 carry ids 1 and 4, not their road
// indexes.
TEST(BuildRoads, RefusedRowsKeepTheirPositionAsIdAndAreCounted) {
  const HopEndpoint rows[] = {udp("192.0.2.1:51820", EndpointSource::Stun),
                              udp("192.0.2.1:51820"),
                              {CdnWire{""}},
                              {UnknownWire{"x"}},
                              tcp("192.0.2.2:443")};
  BuiltRoads b = build_roads(rows);
  ASSERT_EQ(b.roads.size(), 2u);
  EXPECT_EQ(b.roads[0].id, 1u);
  EXPECT_EQ(b.roads[1].id, 4u);
  EXPECT_EQ(b.counts.refused_count(RefusalReason::Source), 1);
  EXPECT_EQ(b.counts.refused_count(RefusalReason::Incomplete), 1);
  EXPECT_EQ(b.counts.refused_count(RefusalReason::Unknown), 1);
  EXPECT_EQ(b.counts.over_cap, 0);
  ASSERT_EQ(b.runtime_addresses.size(), 2u);
  // A udp road's runtime address is its own address from the start. A tcp road has none until an
  // outcome opens it.
  EXPECT_EQ(b.runtime_addresses[0], list_addr("192.0.2.1:51820")) << "a udp road its own address";
  EXPECT_FALSE(b.runtime_addresses[1]) << "a carrier road none until it opens";

  // Building the set copies the roads, their addresses and the refusal counts, and a search starts
  // at once.
  RoadSet s = create_road_set_from(b, {});
  EXPECT_EQ(s.road_count, 2);
  EXPECT_EQ(s.runtime_addresses[0], list_addr("192.0.2.1:51820"));
  EXPECT_EQ(s.row_counts, b.counts);
  ASSERT_TRUE(s.search) << "the attach begins a search";
}

// Ten rows leave eight roads and two over cap. With 70000 rows, the over-cap count saturates at
// 65535 instead of wrapping.
TEST(BuildRoads, RowsBeyondTheEighthAreOverCapAndCountsSaturate) {
  std::vector<HopEndpoint> rows(10, udp("192.0.2.1:51820"));
  BuiltRoads b = build_roads(rows);
  EXPECT_EQ(b.roads.size(), 8u);
  EXPECT_EQ(b.counts.over_cap, 2);
  rows.assign(70000, udp("192.0.2.1:51820"));
  EXPECT_EQ(build_roads(rows).counts.over_cap, 65535);
}

// Any 127.x.x.x address or ::1 opens the road. A v4-mapped loopback, another v6 address, a private
// v4 address or no address fails it.
TEST(RoadOutcome, OnlyLoopbackAddressesOpenACarrierRoad) {
  struct Case {
    std::optional<SocketAddr> reported;
    bool opens;
  };
  const Case cases[] = {
      {list_addr("127.0.0.1:40000"), true},
      {list_addr("127.9.8.7:40000"), true},
      {list_addr("[::1]:40000"), true},
      {list_addr("192.0.2.7:40000"), false},
      {list_addr("[::2]:40000"), false},
      {list_addr("[::ffff:127.0.0.1]:40000"), false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported ? c.reported->to_string() : "none");
    RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2, 1)});
    // Road 1 starts Opening with an earlier loopback address. A refused outcome must clear that
    // address, not leave it in place.
    s.runtime_addresses[1] = list_addr("127.0.0.1:1");
    s.road(1).state = RoadState::Opening;
    s.road(1).state_at = sec(1);
    road_outcome(s, sec(2), 1, c.reported);
    if (c.opens) {
      EXPECT_EQ(s.runtime_addresses[1], c.reported);
      EXPECT_TRUE(s.road(1).opened);
      EXPECT_NE(s.road(1).state, RoadState::Failed);
    } else {
      EXPECT_FALSE(s.runtime_addresses[1]);
      EXPECT_EQ(s.road(1).state, RoadState::Failed);
    }
  }
}

// Failing the current road 1 fails it and moves current away from it. Index 5 lies past the
// two-road list, so that call must queue nothing.
TEST(RoadIoFailed, FailsTheRoadAndIgnoresIndexesBeyondTheList) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  make_current(s, 1);
  road_io_failed(s, sec(3), 1);
  EXPECT_NE(s.current, std::optional<RoadIndex>(1));
  EXPECT_EQ(s.road(1).state, RoadState::Failed);
  RoadSet before = s;
  road_io_failed(s, sec(4), 5);
  EXPECT_EQ(s.actions, before.actions);
}

// Road 0 is current and also the window road, and it has a left record, a search expectation and a
// sweep mark. Removing it must clear each of these.
TEST(RoadDead, TheCurrentRoadLeavesOnlyActionsOfTheLaterKindsBehind) {
  RoadSet s =
      bare_set({testing::udp4_road(1, 10), testing::tcp_road(2, 11), testing::udp4_road(3, 12)});
  make_current(s, 0);
  s.window_road = 0;
  s.udp_suspect_mask = 0b101;
  s.left = LeftRoad{sec(1), sec(1), 0};
  s.search = Search{};
  s.search->expect = SearchExpect{0, 0, 0};
  s.search->sweep = RoadMark{0, sec(2)};
  // Road 0 gets one action of every kind from 0 to 10. After removal, only kinds 8 and above may
  // remain for it.
  for (uint8_t k = 0; k <= 10; ++k) s.queue(static_cast<ActionKind>(k), 0);
  s.queue(ActionKind::Challenge, 2);
  road_dead(s, sec(5), 0);
  EXPECT_TRUE(s.road(0).removed);
  EXPECT_TRUE(s.window_mixed);
  // Only road 0's bit is cleared: 0b101 becomes 0b100.
  EXPECT_EQ(s.udp_suspect_mask, 0b100);
  EXPECT_FALSE(s.left.left_at);
  EXPECT_FALSE(s.current == std::optional<RoadIndex>(0));
  // The removal may end the search. If the search is still running, its expectation and sweep must
  // no longer point at the removed road.
  if (s.search) {
    EXPECT_EQ(s.search->expect.state, 2);
    EXPECT_FALSE(s.search->sweep.at);
  }
  for (const RoadAction& a : s.actions) {
    if (a.road == 0) {
      EXPECT_GE(static_cast<int>(a.kind), 8) << static_cast<int>(a.kind);
    }
  }
  EXPECT_TRUE(std::any_of(s.actions.begin(), s.actions.end(), [](const RoadAction& a) {
    return a.kind == ActionKind::Challenge && a.road == 2;
  })) << "actions for other roads stay";
  auto status = road_status_list(s, sec(5));
  // Ids 10, 11 and 12 were given to the three roads. The removed road's id 10 must not show, which
  // leaves two status rows.
  for (const RoadStatusRow& row : status.rows) EXPECT_NE(row.id, 10u) << "a removed road shows";
  EXPECT_EQ(status.rows.size(), 2u);
}

TEST(RoadStatusList, RttRoundsUpToWholeMilliseconds) {
  struct Case {
    int64_t ns;
    uint32_t ms;
  };
  // The cases show the rounding. Anything under a millisecond, including zero, gives 1. 1,000,500
  // ns stays 1 while 1,001,000 ns gives 2. 5e15 ns saturates at the uint32 maximum.
  for (const Case c : {Case{999, 1}, Case{1'000'500, 1}, Case{1'001'000, 2}, Case{0, 1},
                       Case{1'999'999, 2}, Case{int64_t(5e15), 4294967295u}}) {
    EXPECT_EQ(status_rtt_ms(Nanos(c.ns)), c.ms) << c.ns;
  }
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2), testing::udp4_road(3)});
  s.road(0).rtt_min = ms(30);
  s.road(1).rtt_min = ms(30);
  // Road 1 has both samples, and its row shows 2 ms from the last one instead of the 30 ms
  // minimum.
  s.road(1).rtt_last = Nanos(1'001'000);
  auto st = road_status_list(s, sec(1));
  ASSERT_EQ(st.rows.size(), 3u);
  EXPECT_EQ(st.rows[0].rtt_ms, 30u);
  EXPECT_EQ(st.rows[1].rtt_ms, 2u) << "the last sample goes before the least";
  EXPECT_FALSE(st.rows[2].rtt_ms);
  EXPECT_EQ(st.rows[1].state, "idle");
  EXPECT_EQ(st.rows[1].kind, RoadKind::Tcp);
  // A bare set has no current road, so current_kind is empty, and its tunnel byte reads 255.
  EXPECT_FALSE(st.current_kind);
  EXPECT_EQ(st.tunnel_state, 255);
}

TEST(RoadStatusList, IdleDataRecentAndHoldStaleAtTheirEdges) {
  RoadSet s = bare_set({testing::udp4_road(1)});
  const Nanos t = sec(100);
  struct Case {
    OptTime last_outgoing;
    bool idle;
  };
  // At t = 100 s, a last send at 95 s is not idle, while one nanosecond earlier is idle. No send
  // at all counts as idle, and a time after t is not idle.
  for (const Case c : {Case{std::nullopt, true}, Case{sec(95), false},
                       Case{sec(95) - Nanos(1), true}, Case{sec(101), false}}) {
    s.last_outgoing = c.last_outgoing;
    EXPECT_EQ(road_status_list(s, t).idle, c.idle);
  }
  // data_recent uses the same five-second edge on the last data sent.
  s.last_data_sent = sec(95);
  EXPECT_TRUE(road_status_list(s, t).data_recent);
  s.last_data_sent = sec(95) - Nanos(1);
  EXPECT_FALSE(road_status_list(s, t).data_recent);
  // Holding from 30 s to 100 s gives 70 s, which is stale. Holding from 35 s gives exactly 65 s,
  // which is not.
  s.hold_base = sec(30);
  EXPECT_TRUE(road_status_list(s, t).hold_stale);
  s.hold_base = sec(35);
  EXPECT_FALSE(road_status_list(s, t).hold_stale) << "exactly 65 s is not stale";
  s.hold_base = sec(30);
  s.usable_session = false;
  // While the session is unusable, the hold is measured to last_usable: 90 - 30 = 60 s, which is
  // not stale.
  s.last_usable = sec(90);
  EXPECT_FALSE(road_status_list(s, t).hold_stale) << "measured to when the session was usable";
  s.last_usable = sec(20);
  EXPECT_FALSE(road_status_list(s, t).hold_stale) << "before the hold began";
}

TEST(RoadStatusList, RepairingOnlyWhileARepairRunsAndTheSetIsNotHeld) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::tcp_road(2)});
  EXPECT_FALSE(road_status_list(s, sec(1)).repairing);
  // A failover counts as a repair only while the set is not gated.
  s.failover = Failover{};
  EXPECT_TRUE(road_status_list(s, sec(1)).repairing);
  s.gated = true;
  EXPECT_FALSE(road_status_list(s, sec(1)).repairing);
  s.gated = false;
  s.failover.reset();
  // A search alone is not a repair. It counts only once drain_others is set, and not while the set
  // is exhausted.
  s.search = Search{};
  EXPECT_FALSE(road_status_list(s, sec(1)).repairing);
  s.search->drain_others = true;
  EXPECT_TRUE(road_status_list(s, sec(1)).repairing);
  s.exhausted = true;
  EXPECT_FALSE(road_status_list(s, sec(1)).repairing);
  make_current(s, 1);
  EXPECT_EQ(road_status_list(s, sec(1)).current_kind, RoadKind::Tcp);
}

std::vector<HopEndpoint> udp_rows(std::initializer_list<int> lasts) {
  std::vector<HopEndpoint> rows;
  for (int l : lasts) rows.push_back(udp(("192.0.2." + std::to_string(l) + ":51820").c_str()));
  return rows;
}

// The actions queued by the attach are dropped, so each test sees only what the replace queues.
RoadSet attached(const std::vector<HopEndpoint>& rows) {
  RoadSet s = create_road_set_from(build_roads(rows), {});
  s.actions.clear();
  return s;
}

TEST(ReplaceRoadList, TheSameRowsInAnotherOrderKeepEveryRoad) {
  RoadSet s = attached(udp_rows({1, 2, 3}));
  make_current(s, 0);
  s.road(0).rtt_min = ms(20);
  replace_road_list(s, sec(2), udp_rows({3, 1, 2}));
  EXPECT_EQ(s.road_count, 3);
  EXPECT_EQ(s.road(0).id, 1u);
  EXPECT_EQ(s.road(1).id, 2u);
  EXPECT_EQ(s.road(2).id, 0u);
  EXPECT_EQ(s.current, std::optional<RoadIndex>(0));
  EXPECT_EQ(s.road(0).rtt_min, ms(20)) << "a kept road keeps what it learned";
  for (const Road& r : s.road_span()) EXPECT_FALSE(r.removed);
  EXPECT_TRUE(s.actions.empty()) << "nothing failed";
}

TEST(ReplaceRoadList, ALackedCurrentRoadDiesAndNewRoadsAreAppended) {
  RoadSet s = attached(udp_rows({1, 2}));
  make_current(s, 0);
  // Two actions are queued for the current road, so the test can check which kinds outlive its
  // removal.
  s.queue(ActionKind::Challenge, 0);
  s.queue(ActionKind::UdpPoliced, 0);
  // Road .1 is missing from the new list and dies. Road .2 keeps slot 1 with id 0, and .4 is
  // appended in slot 2 with id 1.
  replace_road_list(s, sec(2), udp_rows({2, 4}));
  EXPECT_TRUE(s.road(0).removed);
  EXPECT_EQ(s.road(1).id, 0u);
  ASSERT_EQ(s.road_count, 3);
  EXPECT_EQ(s.road(2).id, 1u);
  EXPECT_EQ(s.runtime_addresses[2], list_addr("192.0.2.4:51820"));
  // After a scheduler step, road 0 may hold only actions of kind 8 and above.
  road_scheduler_step(s, sec(2));
  for (const RoadAction& a : s.actions) {
    if (a.road == 0) {
      EXPECT_GE(static_cast<int>(a.kind), 8) << static_cast<int>(a.kind);
    }
  }
}

TEST(ReplaceRoadList, AFullSetTakesANewRoadOnlyInASlotRemovedBefore) {
  RoadSet s = attached(udp_rows({1, 2, 3, 4, 5, 6, 7, 8}));
  // All eight slots are live, so the ninth row has no slot and is counted over cap.
  replace_road_list(s, sec(1), udp_rows({1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(s.road_count, 8);
  EXPECT_EQ(s.row_counts.over_cap, 1) << "no room for the ninth live road";
  // Road 3 leaves the list; the next list brings a new one into its slot.
  replace_road_list(s, sec(2), udp_rows({1, 2, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(s.road(2).removed);
  // The freed slot 2 takes .9. Its id, 7, is its position in this eight-row list, and the over-cap
  // count returns to 0.
  replace_road_list(s, sec(3), udp_rows({1, 2, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(s.row_counts.over_cap, 0);
  EXPECT_FALSE(s.road(2).removed);
  EXPECT_EQ(s.road(2).id, 7u);
  EXPECT_EQ(s.runtime_addresses[2], list_addr("192.0.2.9:51820"));
  auto rows = road_status_list(s, sec(3)).rows;
  EXPECT_EQ(rows.size(), 8u);
}

TEST(ReplaceRoadList, RefusalsAreCountedAnew) {
  // The Stun row is counted as a Source refusal at attach.
  RoadSet s = attached({udp("192.0.2.1:51820", EndpointSource::Stun), udp("192.0.2.1:51820")});
  EXPECT_EQ(s.row_counts.refused_count(RefusalReason::Source), 1);
  // The counts come from the new list alone: the Source refusal is gone and the empty cdn row adds
  // an Incomplete one.
  replace_road_list(s, sec(1), std::vector<HopEndpoint>{udp("192.0.2.1:51820"), {CdnWire{""}}});
  EXPECT_EQ(s.row_counts.refused_count(RefusalReason::Source), 0);
  EXPECT_EQ(s.row_counts.refused_count(RefusalReason::Incomplete), 1);
  EXPECT_EQ(s.road(0).id, 0u);
}

// A set in the middle of its life: one road current, one failed, verdicts and marks set.
RoadSet busy_set(Nanos now) {
  RoadSet s =
      bare_set({testing::udp4_road(1, 0), testing::tcp_road(2, 1), testing::udp4_road(3, 2)});
  make_current(s, 1);
  s.road(1).rtt_min = ms(40);
  s.road(1).opened = true;
  s.road(1).sent_count = 9;
  s.road(1).drain_challenge_at = sec(3);
  s.road(0).state = RoadState::Failed;
  s.road(0).backoff = 4;
  s.road(0).tried = true;
  s.road(2).state = RoadState::Candidate;
  s.failover_request = s.udp_suspect = true;
  s.udp_suspect_mask = 1;
  s.early_count = 2;
  s.last_choice.chosen_at = sec(4);
  s.failover = Failover{};
  s.left = LeftRoad{sec(2), sec(2), 0};
  s.exhausted = s.exhausted_shown = s.gated = true;
  s.hold_base = sec(1);
  s.known_udp_addresses.push(KnownAddress{});
  s.reeval_pending = 1;
  s.probes.probing_active = true;
  s.has_switched = true;
  s.family_pref = 0;
  // The caller's now becomes the last activity. busy_set(50) roamed at 100 s is 50 s quiet, and
  // busy_set(90) is 10 s quiet.
  s.last_activity = now;
  return s;
}

TEST(LinkChangeReset, EveryVerdictGoesAndOpenRoadsAreClosed) {
  RoadSet s = busy_set(sec(100));
  reset_roads_for_link_change(s, sec(100));
  // Close is queued for roads 1 and 2, in order, but not for road 0, which had failed.
  EXPECT_EQ(s.actions, (std::vector<RoadAction>{{ActionKind::Close, 1}, {ActionKind::Close, 2}}));
  for (const Road& r : s.road_span()) {
    EXPECT_EQ(r.state, RoadState::Idle);
    EXPECT_FALSE(r.rtt_min || r.opened || r.tried || r.sent_count || r.backoff);
  }
  // drain_challenge_at is the one road field the reset is shown to keep.
  EXPECT_EQ(s.road(1).drain_challenge_at, sec(3)) << "kept by the reset";
  EXPECT_FALSE(s.current || s.search || s.trial || s.failover || s.left.left_at);
  EXPECT_FALSE(s.failover_request || s.udp_suspect || s.udp_suspect_mask || s.early_count);
  EXPECT_FALSE(s.last_choice.chosen_at);
  EXPECT_FALSE(s.exhausted || s.exhausted_shown || s.gated || s.hold_base);
  EXPECT_TRUE(s.known_udp_addresses.empty());
  EXPECT_TRUE(s.window_mixed);
  EXPECT_EQ(s.reeval_pending, 0);
  EXPECT_FALSE(s.probes.probing_active);
  // has_switched and family_pref keep their values through the reset.
  EXPECT_TRUE(s.has_switched);
  EXPECT_EQ(s.family_pref, 0);
}

TEST(LinkChangeReset, APolicingVerdictStillRunningSurvives) {
  struct Case {
    OptTime until;
    OptTime repeat_until;
    bool policed_after;
    OptTime until_after;
    OptTime repeat_after;
  };
  const Nanos now = sec(100);
  // A verdict still running at 100 s keeps both times. One that ended at 90 s is dropped, with
  // until set to now and the repeat cleared. One ending exactly at 100 s is treated the same way.
  const Case cases[] = {
      {now + std::chrono::minutes(30), now + std::chrono::hours(2), true,
       now + std::chrono::minutes(30), now + std::chrono::hours(2)},
      {sec(90), sec(99), false, now, std::nullopt},
      {now, now, false, now, std::nullopt},  // a verdict ending now has run out
  };
  for (const Case& c : cases) {
    RoadSet s = busy_set(now);
    s.udp_policed = true;
    s.policed_until = c.until;
    s.policed_repeat_until = c.repeat_until;
    reset_roads_for_link_change(s, now);
    EXPECT_EQ(s.udp_policed, c.policed_after);
    EXPECT_EQ(s.policed_until, c.until_after);
    EXPECT_EQ(s.policed_repeat_until, c.repeat_after);
  }
}

TEST(RoamRoadSet, AnIdleSetWaitsForDataAndAnActiveOneSearchesAtOnce) {
  RoadSet idle = busy_set(sec(50));
  // The quiet set ends with no current road and no search, and reeval_pending set to 2.
  roam_road_set(idle, sec(100));
  EXPECT_FALSE(idle.current);
  EXPECT_FALSE(idle.search);
  EXPECT_EQ(idle.reeval_pending, 2);

  RoadSet active = busy_set(sec(90));
  // The recently active set starts a search during the roam and leaves reeval_pending at 0.
  roam_road_set(active, sec(100));
  EXPECT_TRUE(active.search);
  EXPECT_EQ(active.reeval_pending, 0);
  EXPECT_TRUE(std::any_of(active.actions.begin(), active.actions.end(), [](const RoadAction& a) {
    return a.kind == ActionKind::Open;
  })) << "the first road of the new search is opened in the same call";
}

}  // namespace
}  // namespace zq::device::roads
