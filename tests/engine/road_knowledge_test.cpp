// Road knowledge: recording outcomes, classes and ranks, the limit of 8 networks, and the reach
// document in both directions.
#include "engine/road_knowledge.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/engine_new.h"

namespace zq::engine {
namespace {

// Fixed clock for every test in this file, in milliseconds; tests add offsets to it rather than
// reading a real clock.
constexpr int64_t kNow = 1'800'000'000'000;
// An arbitrary 64-bit key that recording_engine installs as the current network.
constexpr uint64_t kNet = 0x1122334455667788;
constexpr EngineTime kDayMs = 86'400'000;
constexpr EngineTime kWeekMs = 7 * kDayMs;

// Expected durations, from Python's double-precision math.log2:
//   dur(x) = int(259200000 * math.log2(x / 1587))
//   x = 2000 when not recent, else min(min(1587 * 2 ** (d / 259200000), 8000) + 6000, 8000)
constexpr EngineTime kFirstBlock = 86'494'488;            // x = 2000
// Traced through the formula: d = 86,494,488 gives 1587 * 2^(d / 259,200,000) ≈ 2000, plus 6000 is
// 8000, which the outer min keeps, and 259,200,000 * log2(8000 / 1587) ≈ 604.9 million ms.
constexpr EngineTime kRepeatAtOnce = 604'894'488;         // d = 86,494,488
// With d = -86,400,000 the factor is 2^(-1/3) ≈ 0.794, so x ≈ 1260 + 6000 ≈ 7260 and 259,200,000 *
// log2(7260 / 1587) ≈ 568.6 million ms; the further back the block ended, the closer x falls
// toward 6000 and the shorter the repeat.
constexpr EngineTime kRepeatEndedDayAgo = 568'578'132;    // d = -1 day
constexpr EngineTime kRepeatEnded3DaysAgo = 543'763'474;  // d = -3 days
constexpr EngineTime kRepeatEnded6DaysAgo = 521'260'783;  // d = -6 days

// The direct road carries an empty id; tests share this one value.
const EngineRoad kDirect{RoadKind::Direct, ""};

// Builds a fresh engine whose current network key is set and marked known, which record_* needs
// before it records anything, as NothingWithoutLinkOrKnownNetwork shows; link_up is left as
// engine_fresh sets it, and the store callback accepts every write.
EngineState recording_engine(RecordRing& ring, int64_t now = kNow) {
  EngineState s =
      engine_fresh(true, 7, now, EngineDeps{&ring, [](std::span<uint8_t>) { return true; }});
  s.network_key = kNet;
  s.key_known = true;
  return s;
}

// Collects every ring record past `cursor`; the cursor moves past what was read, so a second call
// with the same variable sees only records pushed since, which OnlyAClassChangeReachesTheRing
// relies on.
std::vector<RoadOutcomeRecord> ring_records(RecordRing& ring, uint64_t& cursor) {
  std::vector<RoadOutcomeRecord> out;
  record_ring_read_since(ring, cursor, [&](const RoadOutcomeRecord& r) { out.push_back(r); });
  return out;
}

// Each case gives the earlier block's until relative to kNow, or none for a first block. A block
// that ended exactly a week ago is already not recent, so the week boundary is exclusive, and an
// until far ahead saturates x at 8000 just like a block still running.
TEST(BlockDuration, AgainstTheDoublePrecisionOracle) {
  struct Case {
    const char* name;
    std::optional<EngineTime> earlier_until;  // relative to now
    EngineTime duration;
  } cases[] = {
      {"first block", std::nullopt, kFirstBlock},
      {"right after the first block", kFirstBlock, kRepeatAtOnce},
      {"block ended a day ago", -kDayMs, kRepeatEndedDayAgo},
      {"block ended 3 days ago", -3 * kDayMs, kRepeatEnded3DaysAgo},
      {"block ended 6 days ago", -6 * kDayMs, kRepeatEnded6DaysAgo},
      {"block ended exactly 7 days ago: not recent", -kWeekMs, kFirstBlock},
      {"block ended 8 days ago: not recent", -8 * kDayMs, kFirstBlock},
      {"until far in the future saturates x at 8000", INT64_MAX / 2, kRepeatAtOnce},
  };
  for (const auto& c : cases) {
    std::optional<BlockedRoad> earlier;
    // Only the until differs between cases; the key stays empty and the count 1.
    if (c.earlier_until) earlier = BlockedRoad{{}, kNow + *c.earlier_until, 1};
    // A null pointer stands for no earlier block.
    EXPECT_EQ(block_duration(earlier ? &*earlier : nullptr, kNow), c.duration) << c.name;
  }
}

// Three failures on one front road: the count goes 1, 2, 3, while the duration depends on how
// recently the previous block ended.
TEST(RecordOutcome, RepeatedFailuresCountAndLengthen) {
  RecordRing ring;
  EngineState s = recording_engine(ring);
  const EngineRoad front{RoadKind::Front, "fa"};
  record_failure(s, front, FailureCode::ResolveFailed, kNow);
  // classify_road reports the rating, the block's until and the failure count.
  EXPECT_EQ(classify_road(s, front), (RoadClass{RoadRating::Blocked, kNow + kFirstBlock, 1}));

  // The second failure comes while the first block still runs, so d = kFirstBlock and the block
  // lasts kRepeatAtOnce.
  record_failure(s, front, FailureCode::Reset, kNow);
  EXPECT_EQ(classify_road(s, front), (RoadClass{RoadRating::Blocked, kNow + kRepeatAtOnce, 2}));

  // Eight days after that block ended the failure is not recent, but the count goes on.
  const EngineTime later = kNow + kRepeatAtOnce + 8 * kDayMs;
  // classify_road takes no time argument, so the test moves s.clock.last to the moment it records
  // at.
  s.clock.last = later;
  record_failure(s, front, FailureCode::DeadlinePassed, later);
  // Eight days after the block ended d is beyond a week, x falls back to 2000 and the duration is
  // kFirstBlock again, yet the count reaches 3.
  EXPECT_EQ(classify_road(s, front), (RoadClass{RoadRating::Blocked, later + kFirstBlock, 3}));
}

// A block whose until has passed keeps the road blocked with rank 3, reporting the old until and
// count unchanged.
TEST(RecordOutcome, AnEndedBlockStaysBlockedUntilTheRoadWorks) {
  RecordRing ring;
  EngineState s = recording_engine(ring);
  record_failure(s, kDirect, FailureCode::TlsFailed, kNow);
  const EngineTime until = kNow + kFirstBlock;
  const RoadClass blocked{RoadRating::Blocked, until, 1};

  // Checked one millisecond before the until, at it, and a day after.
  for (const EngineTime at : {until - 1, until, until + kDayMs}) {
    s.clock.last = at;
    EXPECT_EQ(classify_road(s, kDirect), blocked) << at - until;
    EXPECT_EQ(road_rank(classify_road(s, kDirect)).first, 3) << at - until;
  }

  // A day after the block ended, another failure is a repeat: count 2 and the longer block.
  const EngineTime later = until + kDayMs;
  // The previous block ended one day earlier, so this repeat takes kRepeatEndedDayAgo.
  record_failure(s, kDirect, FailureCode::TlsFailed, later);
  EXPECT_EQ(classify_road(s, kDirect),
            (RoadClass{RoadRating::Blocked, later + kRepeatEndedDayAgo, 2}));

  // Only a works outcome lifts it.
  const EngineTime works_at = later + kRepeatEndedDayAgo + kDayMs;
  s.clock.last = works_at;
  // A works outcome makes the road Good with count 0 and the works time as its time, clearing the
  // failure history.
  record_works(s, kDirect, works_at);
  EXPECT_EQ(classify_road(s, kDirect), (RoadClass{RoadRating::Good, works_at, 0}));
}

// Shows how outcomes replace each other within one network and which roads share a key.
TEST(RecordOutcome, ClassesAndKeys) {
  RecordRing ring;
  EngineState s = recording_engine(ring);
  const EngineRoad relay_a{RoadKind::Relay, "a"}, relay_b{RoadKind::Relay, "b"};
  const EngineRoad front_a{RoadKind::Front, "a"}, front_b{RoadKind::Front, "b"};

  record_slow(s, kDirect, kNow);
  // Slow then failed then works: the works outcome empties both the slow and the blocked lists.
  record_failure(s, kDirect, FailureCode::Reset, kNow + 1);
  s.clock.last = kNow + 2;
  record_works(s, kDirect, kNow + 2);
  EXPECT_EQ(classify_road(s, kDirect), (RoadClass{RoadRating::Good, kNow + 2, 0}));
  const NetworkKnowledge* n = find_network_knowledge(s, kNet);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->slow.empty());
  EXPECT_TRUE(n->blocked.empty());

  // A slow mark after works rates the road Slow, yet the good entry stays and still names the
  // direct road.
  record_slow(s, kDirect, kNow + 3);
  EXPECT_EQ(classify_road(s, kDirect), (RoadClass{RoadRating::Slow, kNow + 3, 0}));
  ASSERT_TRUE(n->good);
  EXPECT_EQ(n->good->key, road_key(kDirect));

  // Relays share one key whatever their id, so relay_b reads as good once relay_a works; front
  // roads are keyed by id, so front_b stays unrated.
  record_works(s, relay_a, kNow + 4);
  EXPECT_EQ(classify_road(s, relay_b).rating, RoadRating::Good);
  record_works(s, front_a, kNow + 5);
  EXPECT_EQ(classify_road(s, front_b).rating, RoadRating::Unrated);
  EXPECT_EQ(classify_road(s, front_a).rating, RoadRating::Good);
}

// Each variant removes one precondition: the link, the network key, or its known flag. With any
// one missing a failure leaves no network, no change flag, no own outcome and no ring record.
TEST(RecordOutcome, NothingWithoutLinkOrKnownNetwork) {
  for (int variant = 0; variant < 3; ++variant) {
    RecordRing ring;
    EngineState s = recording_engine(ring);
    if (variant == 0) s.link_up = false;
    if (variant == 1) s.network_key.reset();
    if (variant == 2) s.key_known = false;
    uint64_t cursor = 0;
    record_failure(s, kDirect, FailureCode::Reset, kNow);
    EXPECT_TRUE(s.road_knowledge.networks.empty()) << variant;
    EXPECT_FALSE(s.road_knowledge.changed) << variant;
    EXPECT_TRUE(s.outcomes.empty()) << variant;
    EXPECT_TRUE(ring_records(ring, cursor).empty()) << variant;
  }
}

TEST(RecordOutcome, OnlyAClassChangeReachesTheRing) {
  RecordRing ring;
  EngineState s = recording_engine(ring);
  // Starting the cursor at the ring's total means only records pushed by this test are read.
  uint64_t cursor = record_ring_total(ring);
  const EngineRoad relay{RoadKind::Relay, "r7"};

  // A first works on an unrated road changes its class, so one record goes to the ring carrying
  // the relay id, the engine origin, the network key and the time in ms; this test pins road 8,
  // out 0 and phase 4.
  record_works(s, relay, kNow);  // unrated -> good
  auto pushed = ring_records(ring, cursor);
  ASSERT_EQ(pushed.size(), 1u);
  const RoadOutcomeRecord& r = pushed[0];
  EXPECT_EQ(r.target, RoadTarget{TargetRelayWithId{"r7"}});
  EXPECT_EQ(r.road, 8);
  EXPECT_EQ(r.out, 0);
  EXPECT_EQ(r.phase, 4);
  EXPECT_EQ(r.origin, kOriginEngine);
  EXPECT_EQ(r.network_key, kNet);
  EXPECT_EQ(r.time, static_cast<uint64_t>(kNow));

  // Works on a road already good leaves the class as it is, so the ring gets nothing.
  record_works(s, relay, kNow + 1);  // good -> good
  EXPECT_TRUE(ring_records(ring, cursor).empty());

  // Good to blocked is a class change; DeadlinePassed gives out 5 and phase 3.
  record_failure(s, relay, FailureCode::DeadlinePassed, kNow + 2);  // good -> blocked
  pushed = ring_records(ring, cursor);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].out, 5);
  EXPECT_EQ(pushed[0].phase, 3);

  // Own outcomes take all three, each flagged by whether its class changed.
  ASSERT_EQ(s.outcomes.size(), 3u);
  EXPECT_TRUE(s.outcomes[0].class_changed);
  EXPECT_FALSE(s.outcomes[1].class_changed);
  EXPECT_TRUE(s.outcomes[2].class_changed);
}

// Each failure code is pinned to its out and phase codes; the CdnRelay road takes road code 9 and
// keeps its id in the target.
TEST(RecordOutcome, FailureCodesMapToOutcomesAndPhases) {
  struct Case {
    FailureCode code;
    uint8_t out;
    uint8_t phase;
  } cases[] = {
      {FailureCode::ResolveFailed, 1, 3}, {FailureCode::DeadlinePassed, 5, 3},
      {FailureCode::Reset, 4, 3},         {FailureCode::TlsFailed, 1, 3},
      {FailureCode::ProxyRefused, 2, 4},  {FailureCode::Inactive, 3, 4},
  };
  for (const auto& c : cases) {
    RecordRing ring;
    // A fresh engine per case, so each check sees exactly one outcome.
    EngineState s = recording_engine(ring);
    record_failure(s, {RoadKind::CdnRelay, "e1"}, c.code, kNow);
    ASSERT_EQ(s.outcomes.size(), 1u);
    EXPECT_EQ(s.outcomes[0].record.out, c.out) << static_cast<int>(c.code);
    EXPECT_EQ(s.outcomes[0].record.phase, c.phase) << static_cast<int>(c.code);
    EXPECT_EQ(s.outcomes[0].record.road, 9);
    EXPECT_EQ(s.outcomes[0].record.target, RoadTarget{TargetCdnRelay{"e1"}});
  }
  // The outcome list holds 32 at most.
  RecordRing ring;
  EngineState s = recording_engine(ring);
  // Forty slow marks, one per millisecond, leave only 32 outcomes.
  for (int i = 0; i < 40; ++i) record_slow(s, kDirect, kNow + i);
  EXPECT_EQ(s.outcomes.size(), 32u);
}

// Eight networks are the limit: a ninth evicts the one with the oldest day, ties going to the
// lowest key, and the current network is passed over even when its day is among the oldest.
TEST(TouchNetwork, TheNinthEvictsTheOldestDayNeverTheCurrent) {
  RecordRing ring;
  EngineState s = recording_engine(ring);
  s.network_key = 5;
  // Keys 1..8 with days: key 5 (current) and keys 2 and 7 share the oldest day.
  const int64_t days[] = {0, 13, 10, 12, 14, 10, 15, 10, 16};
  // days[0] is unused so days[k] belongs to key k; times are whole days in ms.
  for (uint64_t k = 1; k <= 8; ++k) touch_network(s, k, days[k] * kDayMs);
  // Keys 2, 5 and 7 all sit on day 10; 5 is current, so key 2 goes.
  touch_network(s, 9, 20 * kDayMs);
  EXPECT_FALSE(find_network_knowledge(s, 2)) << "the first in key order among equals";
  EXPECT_TRUE(find_network_knowledge(s, 5)) << "never the current network";
  EXPECT_TRUE(find_network_knowledge(s, 7));
  // Day 10 is again the oldest, now held only by 7 and the current 5, so 7 goes.
  touch_network(s, 10, 20 * kDayMs);
  EXPECT_FALSE(find_network_knowledge(s, 7));
  EXPECT_TRUE(find_network_knowledge(s, 5));
  EXPECT_EQ(s.road_knowledge.networks.size(), 8u);
}

// Road text is a kind letter, then for front and CDN relay roads a colon and the id, which may
// itself contain colons. Direct and relay take no colon form, so "r:a" is refused, as are
// upper-case letters, empty text and trailing characters.
TEST(RoadTexts, ParseAndKeys) {
  struct Case {
    const char* text;
    std::optional<RoadKey> key;
  } cases[] = {
      {"d", RoadKey{RoadKind::Direct, ""}},
      {"r", RoadKey{RoadKind::Relay, ""}},
      {"f:", RoadKey{RoadKind::Front, ""}},
      {"f:ab", RoadKey{RoadKind::Front, "ab"}},
      {"c:x:y", RoadKey{RoadKind::CdnRelay, "x:y"}},
      {"r:a", std::nullopt},
      {"D", std::nullopt},
      {"", std::nullopt},
      {"dd", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_road_text(c.text), c.key) << c.text;
    // Only texts that parse are written back, and road_text must reproduce them exactly.
    if (c.key) {
      EXPECT_EQ(road_text(*c.key), c.text);
    }
  }
  // A network key text is exactly 16 lower-case hex digits; upper case, 15 digits or a non-hex
  // digit give nullopt, and writing pads with zeros to 16.
  EXPECT_EQ(is_network_key_text("00000000000000ff"), 255u);
  EXPECT_EQ(is_network_key_text("00000000000000FF"), std::nullopt);
  EXPECT_EQ(is_network_key_text("0000000000000ff"), std::nullopt);
  EXPECT_EQ(is_network_key_text("00000000000000fg"), std::nullopt);
  EXPECT_EQ(network_key_text(0xabc), "0000000000000abc");
}

// plan_order_key gives a tuple compared in order: a class rank (0 good, 1 unrated, 2 slow here),
// the negated good time so a later works sorts first, a per-road position that the boolean
// argument moves from 0 to 3 for the direct road, and the index passed in as the last tiebreak.
TEST(PlanOrder, GoodFirstThenKindOrder) {
  RecordRing ring;
  EngineState s = recording_engine(ring);
  const EngineRoad front{RoadKind::Front, "f"}, relay{RoadKind::Relay, "r"},
      cdn{RoadKind::CdnRelay, "c"};
  // The relay is good first, then the CDN relay replaces it as the network's single good road.
  record_works(s, relay, kNow - 10);
  record_works(s, cdn, kNow - 5);  // one good road per network: the relay is unrated again
  record_slow(s, front, kNow);
  using Key = std::tuple<uint8_t, int64_t, uint8_t, size_t>;
  // Roads that are not good carry 0 in the time field.
  EXPECT_EQ(plan_order_key(s, false, 0, cdn), (Key{0, -(kNow - 5), 2, 0}));
  EXPECT_EQ(plan_order_key(s, false, 1, relay), (Key{1, 0, 3, 1}));
  EXPECT_EQ(plan_order_key(s, false, 2, kDirect), (Key{1, 0, 0, 2}));
  EXPECT_EQ(plan_order_key(s, true, 2, kDirect), (Key{1, 0, 3, 2}));
  EXPECT_EQ(plan_order_key(s, true, 3, front), (Key{2, 0, 2, 3}));
}

// ---- The reach document ----

EngineState restored(std::string_view doc, int64_t now = kNow) {
  // One ring shared by every restored engine; being static, the pointer given in EngineDeps
  // outlives the returned state.
  static RecordRing ring;
  // The document is offered as the stored reach slot, so engine_new restores road knowledge from
  // it.
  const std::vector<StoredSlot> slots = {{Bytes(doc.begin(), doc.end()), kSlotReach}};
  return engine_new(true, 7, slots, now,
                    EngineDeps{&ring, [](std::span<uint8_t>) { return true; }});
}

TEST(ReachDocument, WrittenForm) {
  RecordRing ring;
  // The engine starts at time 0, so stored millisecond times become seconds with no offset.
  EngineState s = recording_engine(ring, 0);
  NetworkKnowledge n;
  n.day = 3;
  n.good = TimedRoad{{RoadKind::Front, "f1"}, 1'999};
  n.slow = {TimedRoad{{RoadKind::Relay, ""}, -1}};
  n.blocked = {BlockedRoad{{RoadKind::CdnRelay, "e"}, 5'000, 2}};
  n.direct_probe = 0;
  n.other["zz"] = json::Json::array({1, "x"});
  n.other["aa"] = true;
  s.road_knowledge.networks[0xff] = n;
  s.road_knowledge.networks[0x1] = NetworkKnowledge{};
  // Networks appear in key order under 16-digit names, each listing u, g, s, b, dt and then
  // unknown members in the order they were added. Times are whole seconds rounded down: 1,999 ms
  // gives 1 and -1 ms gives -1. An empty NetworkKnowledge writes only u.
  EXPECT_EQ(write_reach(s),
            R"({"v":1,"k":{"0000000000000001":{"u":0},"00000000000000ff":{"u":3,"g":["f:f1",1],)"
            R"("s":[["r",-1]],"b":[["c:e",5,2]],"dt":0,"zz":[1,"x"],"aa":true}}})");

  // A time base moves the times and the day back to the host clock.
  s.clock.recorded_offset = kDayMs + 500;
  // With an offset of 86,400,500 ms each time is reduced by it before the floor division: 1,999 -
  // 86,400,500 = -86,398,501 ms gives -86,399 s, and dt 0 gives -86,401. The day u drops by one, 3
  // to 2 and 0 to -1.
  EXPECT_EQ(
      write_reach(s),
      R"({"v":1,"k":{"0000000000000001":{"u":-1},"00000000000000ff":{"u":2,"g":["f:f1",-86399],)"
      R"("s":[["r",-86401]],"b":[["c:e",-86396,2]],"dt":-86401,"zz":[1,"x"],"aa":true}}})");
}

// Each case is read twice: restore_reach alone says whether the document is readable, and a full
// engine_new restore is written back. An unreadable document restores as no networks, so it writes
// back with an empty k.
TEST(ReachDocument, ReadingRules) {
  const std::string key = "\"00000000000000aa\"";
  // Documents hold times in seconds, so the cases build them from now_s.
  const int64_t now_s = kNow / 1000;
  // Wraps one network record under the key 00000000000000aa in a version-1 document.
  auto doc = [&](const std::string& record) {
    return R"({"v":1,"k":{)" + key + ":" + record + "}}";
  };
  struct Case {
    const char* name;
    std::string document;
    bool readable;
    std::string rewritten;  // the record as written back; empty: no network
  } cases[] = {
      {"g exactly a week old is kept",
       doc(R"({"u":5,"g":["d",)" + std::to_string(now_s - 604'800) + "]}"), true,
       R"({"u":5,"g":["d",)" + std::to_string(now_s - 604'800) + "]}"},
      {"g a second older is dropped",
       doc(R"({"u":5,"g":["d",)" + std::to_string(now_s - 604'801) + "]}"), true, R"({"u":5})"},
      {"g in the future is cut to now",
       doc(R"({"u":5,"g":["r",)" + std::to_string(now_s + 99) + "]}"), true,
       R"({"u":5,"g":["r",)" + std::to_string(now_s) + "]}"},
      {"b whose until passed is dropped",
       doc(R"({"u":5,"b":[["d",)" + std::to_string(now_s) + ",3]]}"), true, R"({"u":5})"},
      {"b thirty days ahead is cut to a week",
       doc(R"({"u":5,"b":[["d",)" + std::to_string(now_s + 30 * 86'400) + ",3]]}"), true,
       R"({"u":5,"b":[["d",)" + std::to_string(now_s + 604'800) + ",3]]}"},
      {"an unknown member is kept after dt", doc(R"({"x":{"y":1},"dt":null,"u":5,"s":[["q",1]]})"),
       true, R"({"u":5,"x":{"y":1}})"},
      {"dt later than now is cut", doc(R"({"u":5,"dt":)" + std::to_string(now_s + 5) + "}"), true,
       R"({"u":5,"dt":)" + std::to_string(now_s) + "}"},
      {"only the first 8 slow roads",
       doc(R"({"u":5,"s":[)" +
           [&] {
             // Ten slow entries f:0 to f:9, all stamped now, so age drops none of them.
             std::string list;
             for (int i = 0; i < 10; ++i)
               list += (i ? "," : "") + std::string(R"(["f:)") + std::to_string(i) + "\"," +
                       std::to_string(now_s) + "]";
             return list;
           }() +
           "]}"),
       true,
       R"({"u":5,"s":[)" +
           [&] {
             // The rewrite keeps only f:0 to f:7, the first eight in document order.
             std::string list;
             for (int i = 0; i < 8; ++i)
               list += (i ? "," : "") + std::string(R"(["f:)") + std::to_string(i) + "\"," +
                       std::to_string(now_s) + "]";
             return list;
           }() +
           "]}"},
      {"a record without u", doc(R"({"g":["d",1]})"), false, ""},
      {"u negative", doc(R"({"u":-1})"), false, ""},
      {"g of the wrong shape", doc(R"({"u":1,"g":"d"})"), false, ""},
      {"b without its count", doc(R"({"u":1,"b":[["d",1]]})"), false, ""},
      {"a member given twice", doc(R"({"u":1,"u":2})"), false, ""},
      {"no v", R"({"k":{}})", false, ""},
      {"k not an object", R"({"v":1,"k":[]})", false, ""},
      {"array form", "[1,{" + key + R"(:{"u":9}}])", true, R"({"u":9})"},
      {"array form of three", "[1,{},2]", false, ""},
      {"upper-case network name skipped", R"({"v":1,"k":{"00000000000000AA":{"u":1}}})", true, ""},
      {"other top-level members skipped", R"({"v":1,"w":[],"k":{}})", true, ""},
  };
  // The cases fix the rules: a good mark exactly 604,800 s old stays and one second older goes;
  // times ahead of now are cut to now; a block whose until is not after now goes and one more than
  // a week ahead is cut to a week; a null dt is dropped while an unknown member survives after dt;
  // a missing or negative u, a wrong shape or a repeated member makes the document unreadable; the
  // array form [1, k] reads like the object form.
  for (const auto& c : cases) {
    const auto knowledge = restore_reach(c.document, kNow);
    EXPECT_EQ(knowledge.has_value(), c.readable) << c.name;
    EngineState s = restored(c.document);
    const std::string expected =
        R"({"v":1,"k":{)" + (c.rewritten.empty() ? "" : key + ":" + c.rewritten) + "}}";
    EXPECT_EQ(write_reach(s), expected) << c.name;
    // Restoring does not mark knowledge changed, even where reading dropped or cut entries.
    EXPECT_FALSE(s.road_knowledge.changed) << c.name;
  }
}

TEST(ReachDocument, DepthLimit) {
  // nested(d) opens d - 3 arrays inside x; with the outer object, the k object and the record
  // object that makes d levels in all, so 128 levels read and 129 are refused.
  auto nested = [](int depth) {
    // The document's own two levels, then "x" nests arrays up to `depth` in all.
    return R"({"v":1,"k":{"00000000000000aa":{"u":1,"x":)" + std::string(depth - 3, '[') +
           std::string(depth - 3, ']') + "}}}";
  };
  EXPECT_TRUE(restore_reach(nested(128), kNow));
  EXPECT_FALSE(restore_reach(nested(129), kNow));
}

TEST(ReachDocument, AtMostEightNetworksTheMostRecentDays) {
  std::string doc = R"({"v":1,"k":{)";
  // Ten networks keyed 1 to 10 with these u days; the two oldest days, 1 and 2, are dropped when
  // more than eight are read.
  const int days[] = {5, 9, 1, 9, 3, 7, 2, 8, 6, 4};
  for (int i = 0; i < 10; ++i)
    doc += (i ? "," : "") + std::string("\"") + network_key_text(static_cast<uint64_t>(i + 1)) +
           R"(":{"u":)" + std::to_string(days[i]) + "}";
  doc += "}}";
  const auto k = restore_reach(doc, kNow);
  ASSERT_TRUE(k);
  std::vector<uint64_t> keys;
  // networks iterates in key order, so the list comes out sorted.
  for (const auto& [key, n] : k->networks) keys.push_back(key);
  // Days 1 (key 3) and 2 (key 7) go.
  EXPECT_EQ(keys, (std::vector<uint64_t>{1, 2, 4, 5, 6, 8, 9, 10}));
}

// What a restart at `now` must forget: blocks that ended, and good and slow marks older than a
// week.
RoadKnowledge forget_for_restart(RoadKnowledge k, EngineTime now) {
  // Mirrors what restoring drops: good and slow marks more than a week old (one exactly a week old
  // stays) and blocks whose until is at or before now.
  for (auto& [key, n] : k.networks) {
    if (n.good && now - n.good->time > kWeekMs) n.good.reset();
    std::erase_if(n.slow, [&](const TimedRoad& e) { return now - e.time > kWeekMs; });
    std::erase_if(n.blocked, [&](const BlockedRoad& e) { return e.until <= now; });
  }
  return k;
}

// Road knowledge built by random recordings writes, restores through engine_new and writes
// again byte for byte, less what a restart forgets.
TEST(ReachDocument, RecordedKnowledgeRoundTrips) {
  // A fixed seed makes every run produce the same 40 rounds.
  std::mt19937_64 rng(20261213);
  const EngineRoad roads[] = {kDirect,
                              {RoadKind::Front, "fa"},
                              {RoadKind::Front, "fb"},
                              {RoadKind::Relay, "r1"},
                              {RoadKind::CdnRelay, "0123456789abcdef"}};
  for (int round = 0; round < 40; ++round) {
    RecordRing ring;
    // Each round starts up to ten days before kNow.
    int64_t now = kNow - static_cast<int64_t>(rng() % (10 * kDayMs));
    EngineState s = recording_engine(ring, now);
    const int steps = static_cast<int>(rng() % 60);
    for (int i = 0; i < steps; ++i) {
      // Each step advances the clock by up to half a day.
      now += static_cast<int64_t>(rng() % (kDayMs / 2));
      s.clock.last = now;
      // About one step in five switches among 12 networks, more than the 8 kept, so eviction is
      // exercised.
      if (rng() % 5 == 0) s.network_key = 1 + rng() % 12;
      const EngineRoad& road = roads[rng() % std::size(roads)];
      switch (rng() % 4) {
        case 0:
          record_works(s, road, now);
          break;
        case 1:
          record_slow(s, road, now);
          break;
        case 2:
          // Codes 0 to 5, the six failure codes pinned in FailureCodesMapToOutcomesAndPhases.
          record_failure(s, road, static_cast<FailureCode>(rng() % 6), now);
          break;
        default:
          // The fourth branch records a direct probe, which is written as dt.
          note_direct_probe(s, now);
      }
    }
    // Written, restored through engine_new at the same now, and written again below for the
    // comparison.
    EngineState back = restored(write_reach(s), now);
    // The in-memory knowledge forgets what a restart forgets, so its document is what the restored
    // engine should write.
    s.road_knowledge = forget_for_restart(s.road_knowledge, now);
    const std::string expected = write_reach(s);
    EXPECT_EQ(write_reach(back), expected) << "round " << round;
    // Once forgotten, a document reads back exactly.
    EXPECT_EQ(write_reach(restored(expected, now)), expected) << "round " << round;
  }
}

}  // namespace
}  // namespace zq::engine
