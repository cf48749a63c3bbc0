// The race of candidate roads: the stagger, judging probes, the win, the race end, the race
// records and the session road's country.
#include "engine/race.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/road_knowledge.h"
#include "service/access_edge.h"
#include "service/reason_code.h"
#include "support/engine_harness.h"

namespace zq::engine {
namespace {

using service::ReasonCode;

// Race start time and network key shared by every race test below.
constexpr int64_t kRaceNow = 10'000'000;
constexpr uint64_t kRaceNet = 0x1234;

// Link up on a known network, a catalog with one front and one relay.
EngineState racing_state(RecordRing& ring, uint8_t road_bits = 0) {
  // Link up with a seven and a write callback that always succeeds; the catalog road names "f1"
  // and "r1" are the ones kFront and kRelay use.
  EngineState s =
      engine_fresh(true, 7, kRaceNow, EngineDeps{&ring, [](std::span<uint8_t>) { return true; }});
  service::Catalog c;
  c.fronts = {testing::test_front("f1")};
  c.relays = {testing::test_relay("r1")};
  s.catalog = std::move(c);
  s.route_hints.road_bits = road_bits;
  s.network_key = kRaceNet;
  s.key_known = true;
  // With the key known and the label seen, the network counts as known to the race code.
  s.label_seen = true;
  // Direct was probed a moment ago: no outliving direct probe unless a test asks for one.
  touch_network(s, kRaceNet, kRaceNow).direct_probe = kRaceNow;
  return s;
}

// A default EngineRoad is the direct road; the other two name the catalog's front and relay.
const EngineRoad kRaceDirect{};
const EngineRoad kFront{RoadKind::Front, "f1"};
const EngineRoad kRelay{RoadKind::Relay, "r1"};

// Linear search by road; nullptr when the road is no longer a candidate, which the tests use to
// check removal.
RaceCandidate* candidate(EngineState& s, const EngineRoad& road) {
  for (auto& c : s.race_candidates)
    if (c.choice.road == road) return &c;
  return nullptr;
}

// Starts a candidate by hand, at `at`, on stream `id`.
void start_by_hand(EngineState& s, const EngineRoad& road, uint64_t id, EngineTime at) {
  RaceCandidate* c = candidate(s, road);
  ASSERT_NE(c, nullptr);
  c->started = true;
  c->stream_id = id;
  c->started_at = at;
  // A hand-started probe gets a deadline 31 s after its start.
  c->deadline = at + 31'000;
}

service::ApiResponse race_answer(uint16_t status, std::string body) {
  return service::ApiResponse{status, {}, std::move(body)};
}

// Rates a road from the stored knowledge of kRaceNet, judged at the engine's last clock time.
RoadClass class_of(const EngineState& s, const EngineRoad& road) {
  return classify_key(find_network_knowledge(s, kRaceNet), road_key(road), s.clock.last);
}

// With no bits the starts step by 700 ms: direct at 0, front at 700, relay at 1,400. The value 2
// moves the relay to 0 and the value 1 moves the front to 0. Direct is always listed first, and
// nothing is started or outliving right after start_race.
TEST(RaceCandidates, StaggerAndStartAtOnceBits) {
  struct Case {
    uint8_t road_bits;
    EngineTime direct, front, relay;  // start offsets from the race start
  } cases[] = {
      {0, 0, 700, 1'400},
      {2, 0, 700, 0},  // the relay's bit: at once, while the front still waits
      {1, 0, 0, 1'400},
  };
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = racing_state(ring, c.road_bits);
    start_race(s, kRaceNow, false);
    ASSERT_EQ(s.race_candidates.size(), 3u);
    EXPECT_EQ(s.race_candidates[0].choice.road, kRaceDirect);
    EXPECT_EQ(candidate(s, kRaceDirect)->start, kRaceNow + c.direct) << int(c.road_bits);
    EXPECT_EQ(candidate(s, kFront)->start, kRaceNow + c.front) << int(c.road_bits);
    EXPECT_EQ(candidate(s, kRelay)->start, kRaceNow + c.relay) << int(c.road_bits);
    for (const auto& cand : s.race_candidates) {
      EXPECT_FALSE(cand.started);
      EXPECT_FALSE(cand.outlive);
    }
  }
}

// The cases put the edge of "due" at 6 h without the flag and a day with it, both measured back
// from kRaceNow: exactly 6 h is not due, 6 h and 1 ms is. A probe older than a day without the
// flag is due anyway. A due probe outlives only when another road leads, and it then starts at the
// race start, 5 s after kRaceNow.
TEST(RaceCandidates, DirectProbeOutlivesWhenDueAndNotFirst) {
  struct Case {
    const char* name;
    std::optional<EngineTime> probed_ago;
    uint8_t flag;
    bool direct_first;
    bool outlive;
  } cases[] = {
      {"never probed", std::nullopt, 0, false, true},
      {"6 h ago", 21'600'000, 0, false, false},
      {"6 h and 1 ms ago", 21'600'001, 0, false, true},
      {"flagged: 6 h and 1 ms ago", 21'600'001, 1, false, false},
      {"flagged: a day and 1 ms ago", 86'400'001, 1, false, true},
      {"direct leads anyway", std::nullopt, 0, true, false},
  };
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = racing_state(ring, 2);
    s.network_flag = c.flag;
    auto& n = touch_network(s, kRaceNet, kRaceNow);
    // Clears the probe time racing_state set, so the "never probed" case really has none.
    n.direct_probe.reset();
    if (c.probed_ago) n.direct_probe = kRaceNow - *c.probed_ago;
    // Without the flag the relay is a candidate, and a relay that worked lately leads.
    if (!c.direct_first) record_works(s, kFront, kRaceNow);
    start_race(s, kRaceNow + 5'000, false);
    const RaceCandidate* d = candidate(s, kRaceDirect);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->outlive, c.outlive) << c.name;
    if (c.outlive) {
      EXPECT_EQ(d->start, kRaceNow + 5'000) << c.name;
    }
  }
}

// Both started candidates fall out: the front because the catalog no longer lists it, the relay
// because its address changed. Their streams are closed in list order, 41 then 42, while the
// waiting direct candidate stays.
TEST(RaceCandidates, ANewCatalogKeepsOnlyTheCandidatesItStillServes) {
  RecordRing ring;
  EngineState s = racing_state(ring);
  start_race(s, kRaceNow, false);
  start_by_hand(s, kFront, 41, kRaceNow);
  start_by_hand(s, kRelay, 42, kRaceNow);
  // The front is gone; the relay moved to another address.
  service::Catalog c;
  c.relays = {testing::test_relay("r1")};
  c.relays[0].ip4 = "192.0.2.99";
  s.catalog = std::move(c);
  recheck_race_candidates(s);
  ASSERT_EQ(s.race_candidates.size(), 1u);
  EXPECT_EQ(s.race_candidates[0].choice.road, kRaceDirect);
  ASSERT_EQ(s.race_stream_ops.size(), 2u);
  EXPECT_EQ(std::get<ProbeClose>(s.race_stream_ops[0]).stream_id, 41u);
  EXPECT_EQ(std::get<ProbeClose>(s.race_stream_ops[1]).stream_id, 42u);
  // The relay comes back with its new plan.
  extend_candidates(s);
  ASSERT_NE(candidate(s, kRelay), nullptr);
  EXPECT_EQ(std::get<PlanRelay>(candidate(s, kRelay)->choice.plan).address, "192.0.2.99");
}

TEST(RaceOutcome, AFailureStartsTheEarliestWaitingCandidateNow) {
  RecordRing ring;
  EngineState s = racing_state(ring);
  start_race(s, kRaceNow, false);
  // Launching at the race start starts only what is due then, here the direct road at offset 0.
  launch_candidates(s, kRaceNow);
  ASSERT_TRUE(candidate(s, kRaceDirect)->started);
  const uint64_t direct_stream = candidate(s, kRaceDirect)->stream_id;
  // Relay and front now both wait for 700 ms; only the earlier one in the list, the front, is
  // pulled forward.
  candidate(s, kRelay)->start =
      kRaceNow + 700;  // ties with the front: the earlier in the list goes
  EXPECT_TRUE(
      race_on_response(s, direct_stream, AttemptFailure{FailureCode::Reset}, kRaceNow + 100));
  EXPECT_EQ(candidate(s, kRaceDirect), nullptr);
  EXPECT_EQ(candidate(s, kFront)->start, kRaceNow + 100);
  EXPECT_EQ(candidate(s, kRelay)->start, kRaceNow + 700);
  EXPECT_EQ(s.race_tally.attempts_failed, 1u);
  EXPECT_TRUE(s.race_tally.blocked);
  EXPECT_EQ(class_of(s, kRaceDirect).rating, RoadRating::Blocked);
}

// A win needs status 200 and a body beginning with lower-case "ok", so "okay" wins while "OK" and
// a 204 do not. The country comes from a "cc=" with two upper-case letters other than "XX", and
// never from a relay answer. A loss leaves the race working.
TEST(RaceOutcome, WhatWinsAndWhichCountryItTells) {
  struct Case {
    const char* name;
    EngineRoad road;
    uint16_t status;
    std::string body;
    bool wins;
    std::optional<std::string> country;
  } cases[] = {
      {"okay", kRaceDirect, 200, "okay", true, std::nullopt},
      {"upper case", kRaceDirect, 200, "OK", false, std::nullopt},
      {"204", kRaceDirect, 204, "ok", false, std::nullopt},
      {"cc=DE", kRaceDirect, 200, "ok cc=DE", true, "DE"},
      {"front cc=DE", kFront, 200, "ok cc=DE", true, "DE"},
      {"cc=XX", kRaceDirect, 200, "ok cc=XX", true, std::nullopt},
      {"lower case cc", kRaceDirect, 200, "ok cc=de", true, std::nullopt},
      {"relay cc=DE", kRelay, 200, "ok cc=DE", true, std::nullopt},
  };
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = racing_state(ring);
    start_race(s, kRaceNow, false);
    start_by_hand(s, c.road, 40, kRaceNow);
    EXPECT_TRUE(race_on_response(s, 40, race_answer(c.status, c.body), kRaceNow + 50)) << c.name;
    ASSERT_EQ(s.session_road.has_value(), c.wins) << c.name;
    if (!c.wins) {
      EXPECT_EQ(s.race_state, RaceState::Work) << c.name;
      continue;
    }
    EXPECT_EQ(s.session_road->road, c.road) << c.name;
    EXPECT_EQ(s.session_road->country, c.country) << c.name;
    EXPECT_EQ(s.session_road->since, kRaceNow + 50) << c.name;
    EXPECT_EQ(s.race_state, RaceState::Idle) << c.name;
    // After a win the next race is due 600,000 ms, ten minutes, later.
    EXPECT_EQ(s.next_race_at, kRaceNow + 50 + 600'000) << c.name;
    // With no country the query returns the given fallback paired with false.
    EXPECT_EQ(current_country_code(s, "--"),
              std::make_pair(c.country.value_or("--"), c.country.has_value()))
        << c.name;
    EXPECT_EQ(class_of(s, c.road).rating, RoadRating::Good) << c.name;
  }
}

// At a win every other candidate goes: started ones are closed, waiting ones dropped. A started
// front that had been out 700 ms or more by the win is rated Slow; at 699 ms it stays unrated.
TEST(RaceOutcome, AtAWinTheOthersSettle) {
  struct Case {
    EngineTime front_sent_ago;
    bool slow;
  } cases[] = {{700, true}, {699, false}};
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = racing_state(ring);
    start_race(s, kRaceNow, false);
    const EngineTime win_at = kRaceNow + 2'000;
    start_by_hand(s, kRaceDirect, 40, kRaceNow);
    start_by_hand(s, kFront, 41, win_at - c.front_sent_ago);
    ASSERT_TRUE(race_on_response(s, 40, race_answer(200, "ok"), win_at));
    EXPECT_TRUE(s.race_candidates.empty());  // the waiting relay is dropped too
    ASSERT_EQ(s.race_stream_ops.size(), 1u);
    EXPECT_EQ(std::get<ProbeClose>(s.race_stream_ops[0]).stream_id, 41u);
    EXPECT_EQ(class_of(s, kFront).rating, c.slow ? RoadRating::Slow : RoadRating::Unrated);
  }
}

// An outliving direct probe is neither closed nor dropped at the front's win. Its later answer
// does not take the win but rates the direct road: 700 ms after its start is Good, 701 ms is Slow.
TEST(RaceOutcome, AnOutlivingDirectProbeIsMeasuredAfterTheWin) {
  struct Case {
    EngineTime answered_after;
    RoadRating direct;
  } cases[] = {{701, RoadRating::Slow}, {700, RoadRating::Good}};
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = racing_state(ring);
    start_race(s, kRaceNow, false);
    start_by_hand(s, kRaceDirect, 40, kRaceNow);
    candidate(s, kRaceDirect)->outlive = true;
    start_by_hand(s, kFront, 41, kRaceNow);
    ASSERT_TRUE(race_on_response(s, 41, race_answer(200, "ok"), kRaceNow + 300));
    ASSERT_EQ(s.race_candidates.size(), 1u);  // the direct probe stays
    EXPECT_TRUE(s.race_stream_ops.empty());
    ASSERT_TRUE(race_on_response(s, 40, race_answer(200, "ok"), kRaceNow + c.answered_after));
    EXPECT_EQ(s.session_road->road, kFront);  // the win stands
    EXPECT_EQ(class_of(s, kRaceDirect).rating, c.direct);
  }
}

// Only the stream of a started candidate is taken; anything else leaves candidates, session road
// and tally untouched.
TEST(RaceOutcome, UnknownStreamIsNotTaken) {
  RecordRing ring;
  EngineState s = racing_state(ring);
  start_race(s, kRaceNow, false);
  start_by_hand(s, kRaceDirect, 40, kRaceNow);
  const auto before = s.race_candidates.size();
  EXPECT_FALSE(race_on_response(s, 41, race_answer(200, "ok"), kRaceNow));
  // A waiting candidate's stream id is no probe either.
  EXPECT_FALSE(race_on_response(s, 0, AttemptFailure{FailureCode::ResolveFailed}, kRaceNow));
  EXPECT_EQ(s.race_candidates.size(), before);
  EXPECT_FALSE(s.session_road);
  EXPECT_EQ(s.race_tally.attempts_failed, 0u);
}

// The race ends 12,000 ms after its start, not at 11,999. Going by the case names, only name
// failures give CpDnsBlocked, and resets and refusals on two road kinds give CpAccessBlocked.
// Refusal on one kind, timeouts or no failures at all give CpUnreachable.
TEST(RaceEnd, AfterTwelveSecondsWithTheTallysReason) {
  struct Case {
    const char* name;
    std::vector<std::pair<EngineRoad, uint8_t>> failures;
    ReasonCode reason;
  } cases[] = {
      {"names", {{kRaceDirect, 0}, {kFront, 0}}, ReasonCode::CpDnsBlocked},
      {"reset and refused on two kinds",
       {{kRaceDirect, 2}, {kFront, 3}},
       ReasonCode::CpAccessBlocked},
      {"refused on one kind", {{kRaceDirect, 3}}, ReasonCode::CpUnreachable},
      {"timeouts", {{kRaceDirect, 1}, {kFront, 1}}, ReasonCode::CpUnreachable},
      {"no answer at all", {}, ReasonCode::CpUnreachable},
  };
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = racing_state(ring);
    start_race(s, kRaceNow, false);
    uint64_t id = 40;
    for (const auto& [road, code] : c.failures) {
      start_by_hand(s, road, id, kRaceNow);
      // Each failure uses a fresh stream id, starting at 40.
      ASSERT_TRUE(race_on_response(s, id++, AttemptFailure{FailureCode{code}}, kRaceNow + 100));
    }
    // The relay still waits, so only the time ends the race.
    candidate(s, kRelay)->start = kRaceNow + 20'000;
    end_race_if_due(s, kRaceNow + 11'999);
    EXPECT_EQ(s.race_state, RaceState::Work) << c.name;
    end_race_if_due(s, kRaceNow + 12'000);
    EXPECT_EQ(s.race_state, RaceState::Idle) << c.name;
    // The reason is stored as its raw byte value.
    EXPECT_EQ(s.last_race_outcome, static_cast<uint8_t>(c.reason)) << c.name;
    EXPECT_EQ(s.last_race_end, kRaceNow + 12'000) << c.name;
    EXPECT_TRUE(s.race_candidates.empty()) << c.name;
  }
}

// With work pending, the race end keeps the started direct and front probes but closes the started
// relay probe, stream 42.
TEST(RaceEnd, StartedProbesThatStayOrClose) {
  RecordRing ring;
  EngineState s = racing_state(ring);
  s.pending.push_back(PendingRequest{});  // work waits: direct and front probes may still win
  start_race(s, kRaceNow, false);
  start_by_hand(s, kRaceDirect, 40, kRaceNow);
  start_by_hand(s, kFront, 41, kRaceNow);
  start_by_hand(s, kRelay, 42, kRaceNow);
  end_race_if_due(s, kRaceNow + 12'000);
  ASSERT_EQ(s.race_candidates.size(), 2u);
  ASSERT_EQ(s.race_stream_ops.size(), 1u);
  EXPECT_EQ(std::get<ProbeClose>(s.race_stream_ops[0]).stream_id, 42u);
  // A kept probe can still win after the race ended.
  ASSERT_TRUE(race_on_response(s, 41, race_answer(200, "ok"), kRaceNow + 13'000));
  EXPECT_EQ(s.session_road->road, kFront);
}

// Each failed periodic race bumps failed_periodic and sets not_before; the next race is tried 30 s
// after that. The bound grows with the failure count: for the first, the delay lies in [30,000,
// 60,000).
TEST(RaceEnd, AFailedPeriodicRaceBacksOff) {
  RecordRing ring;
  EngineState s = racing_state(ring);
  std::vector<EngineTime> delays;
  EngineTime now = kRaceNow;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(race_budget_allows(s, now));
    start_race(s, now, true);
    // Clearing the candidates makes the race end at once.
    s.race_candidates.clear();  // every probe gone: the race ends
    end_race_if_due(s, now);
    const RaceRecord& r = s.race_records.at(kRaceNet);
    EXPECT_EQ(r.failed_periodic, uint32_t(i + 1));
    delays.push_back(r.not_before - now);
    now = r.not_before + 30'000;
  }
  // {30,000, 30,000, 570,000}: at least 30 s, below 30 s + min(570 s, 30 s * 2^n).
  for (size_t n = 0; n < delays.size(); ++n) {
    EXPECT_GE(delays[n], 30'000);
    EXPECT_LT(delays[n], 30'000 + std::min<EngineTime>(570'000, 30'000 << n));
  }
}

// The records are capped at 16. A 17th evicts the lowest key that never had a periodic race, here
// 20, because 10 and 30 had one. A new record holds only its creation time and zeros besides the
// nullopt and min fields.
TEST(RaceRecords, TheSeventeenthEvictsTheFirstWithoutAPeriodicRace) {
  RecordRing ring;
  EngineState s = racing_state(ring);
  s.race_records.clear();
  for (uint64_t key = 1; key <= 16; ++key) race_record(s, key * 10, kRaceNow);
  s.race_records[10].last_periodic = kRaceNow;
  s.race_records[30].last_periodic = kRaceNow;
  race_record(s, 5, kRaceNow + 1);
  EXPECT_EQ(s.race_records.size(), 16u);
  EXPECT_FALSE(s.race_records.count(20));  // the first in key order that never raced
  EXPECT_EQ(s.race_records.at(5),
            (RaceRecord{std::nullopt, kRaceNow + 1, std::numeric_limits<EngineTime>::min(), 0, 0}));

  // When every record had one, the earliest goes (the first in key order among equals).
  for (auto& [key, r] : s.race_records) r.last_periodic = kRaceNow + 100;
  s.race_records[50].last_periodic = kRaceNow + 50;
  s.race_records[60].last_periodic = kRaceNow + 50;
  race_record(s, 7, kRaceNow + 2);
  EXPECT_FALSE(s.race_records.count(50));
  EXPECT_TRUE(s.race_records.count(60));
  // An existing record comes back unchanged.
  s.race_records[60].races_in_window = 3;
  // Asking for an existing key returns it as it stands, count included.
  EXPECT_EQ(race_record(s, 60, kRaceNow + 3).races_in_window, 3u);
}

// Each allowed check counts a race. Races must be 30 s apart, up to 12 an hour unflagged and 4
// flagged. Once the count is spent, the next is allowed at 3,600,001 ms after the first, not at
// 3,600,000. That race opens a new window with a count of 1.
TEST(RaceBudget, ThirtySecondsApartAndAnHourlyCount) {
  struct Case {
    uint8_t flag;
    uint32_t per_hour;
  } cases[] = {{0, 12}, {1, 4}};
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = racing_state(ring);
    s.network_flag = c.flag;
    for (uint32_t i = 0; i < c.per_hour; ++i) {
      const EngineTime at = kRaceNow + i * 30'000;
      if (i > 0) {
        // One millisecond before the 30 s spacing is up, the check refuses.
        EXPECT_FALSE(race_budget_allows(s, at - 1)) << i;
      }
      EXPECT_TRUE(race_budget_allows(s, at)) << i;
    }
    const EngineTime after = kRaceNow + c.per_hour * 30'000;
    EXPECT_FALSE(race_budget_allows(s, after));
    EXPECT_EQ(next_allowed_race(s, after), kRaceNow + 3'600'001);
    EXPECT_FALSE(race_budget_allows(s, kRaceNow + 3'600'000));
    EXPECT_TRUE(race_budget_allows(s, kRaceNow + 3'600'001));
    EXPECT_EQ(s.race_records.at(kRaceNet).races_in_window, 1u);
  }
}

// While the link is up, the session road's country counts only if its generation matches the
// network's, 3 here; otherwise the fallback comes back with false. With the link down the
// generation is not checked.
TEST(CurrentCountryCode, FollowsTheGenerationWhileTheLinkIsUp) {
  struct Case {
    bool link_up;
    uint64_t road_generation;
    std::pair<std::string, bool> want;
  } cases[] = {
      {true, 3, {"DE", true}},
      {true, 2, {"zz", false}},
      {false, 2, {"DE", true}},
  };
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = racing_state(ring);
    s.network_generation = 3;
    s.link_up = c.link_up;
    s.session_road = SessionRoad{c.road_generation, "DE", kFront, kRaceNow, "api"};
    EXPECT_EQ(current_country_code(s, "zz"), c.want);
  }
}

}  // namespace
}  // namespace zq::engine
