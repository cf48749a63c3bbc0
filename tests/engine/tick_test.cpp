// The engine tick: the label hold, the road restored from knowledge, the race start rules, the
// access-edges reminder, the status pair and the slot writes.
#include "engine/tick.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fnv1a64.h"
#include "engine/engine.h"
#include "engine/engine_actions_util.h"
#include "engine/race.h"
#include "engine/road_knowledge.h"
#include "service/api_route.h"

namespace zq::engine {
namespace {

constexpr int64_t kTickStart = 5'000'000;

EngineState tick_engine(RecordRing& ring) {
  return engine_fresh(true, 7, kTickStart,
                      EngineDeps{&ring, [](std::span<uint8_t>) { return true; }});
}

HostEvent label(std::string text) { return HostEvent{HostEventKind::Label, 0, 0, std::move(text)}; }

uint64_t key_of(std::string_view text) { return fnv1a64(text); }

TEST(TickLabel, OfTwoLabelsWithinTheHoldOnlyTheSecondSettlesOnce) {
  RecordRing ring;
  EngineState s = tick_engine(ring);
  engine_handle(s, label("wired"), kTickStart);  // the first label settles at once
  ASSERT_TRUE(s.label_seen);
  s.sockets[9] = EngineSocket{77, s.network_generation, 40};  // a socket of the old network
  engine_handle(s, label("wifi.a"), kTickStart + 100);
  engine_handle(s, label("wifi.b"), kTickStart + 600);
  EXPECT_EQ(s.network_key, key_of("wifi.b"));  // a changed label switches at once
  s.actions.clear();
  engine_handle(s, input::Tick{}, kTickStart + 1'100);  // the first one's hold: nothing settles
  EXPECT_TRUE(s.pending_label);
  EXPECT_TRUE(events_of<event::StreamClosed>(s).empty());
  for (int64_t t : {kTickStart + 1'600, kTickStart + 1'601, kTickStart + 5'000})
    engine_handle(s, input::Tick{}, t);
  EXPECT_FALSE(s.pending_label);
  const auto closed = events_of<event::StreamClosed>(s);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].request_id, 77u);
  EXPECT_TRUE(s.sockets.empty());
}

TEST(TickLabel, RoadRestoredFromKnowledgeUnderTenMinutesOld) {
  struct Case {
    EngineTime age;
    bool restored;
  } cases[] = {{600'000, false}, {599'999, true}};
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = tick_engine(ring);
    s.streams_allowed = true;
    s.road_knowledge.networks[key_of("wired")].good =
        TimedRoad{RoadKey{RoadKind::Direct, {}}, kTickStart - c.age};
    engine_handle(s, label("wired"), kTickStart);
    ASSERT_EQ(s.session_road.has_value(), c.restored) << c.age;
    if (c.restored) {
      EXPECT_EQ(s.session_road->road, EngineRoad{});
      // Taken as confirmed no later than a minute ago, so account operations race first.
      EXPECT_EQ(s.session_road->since, kTickStart - 600'000 + 1);
      EXPECT_EQ(s.next_race_at, kTickStart + 600'000);
      EXPECT_EQ(engine_status(s, 0), std::make_pair(uint8_t{1}, uint8_t{0}));
      // No country known: the road's own answer is asked for once, on the api host.
      ASSERT_EQ(s.race_candidates.size(), 1u);
      EXPECT_TRUE(s.race_candidates[0].country_wanted);
      EXPECT_EQ(s.race_state, RaceState::Idle);
    } else {
      EXPECT_EQ(s.race_state, RaceState::Periodic);  // a race finds the road instead
    }
  }
}

TEST(TickRace, NoWorkRaceWithinThreeSecondsOfTheLastEnd) {
  RecordRing ring;
  EngineState s = tick_engine(ring);
  engine_handle(s, label("wired"), kTickStart);
  reset_race(s);  // the label's own race ended just now
  s.last_race_end = kTickStart;
  engine_handle(s, input::PlanRequest{1}, kTickStart + 10);  // work: a plan request waits
  EXPECT_EQ(s.race_state, RaceState::Idle);
  engine_handle(s, input::Tick{}, kTickStart + 2'999);
  EXPECT_EQ(s.race_state, RaceState::Idle);
  engine_handle(s, input::Tick{}, kTickStart + 3'000);
  EXPECT_EQ(s.race_state, RaceState::Work);
  EXPECT_EQ(s.race_start, kTickStart + 3'000);
}

TEST(TickRace, PeriodicRacesKeepThirtySecondsApart) {
  RecordRing ring;
  EngineState s = tick_engine(ring);
  engine_handle(s, HostEvent{HostEventKind::StreamsAllowed, 1, 0, {}}, kTickStart);
  engine_handle(s, label("wired"), kTickStart);  // nothing known: a periodic race at once
  ASSERT_EQ(s.race_state, RaceState::Periodic);
  ASSERT_EQ(s.race_start, kTickStart);
  // Every probe fails at once: the race is over, and the next is held back.
  for (int64_t t = kTickStart; s.race_state != RaceState::Idle; t += 100) {
    for (const auto& c : std::vector<RaceCandidate>(s.race_candidates))
      if (c.started)
        engine_handle(s, input::StreamEvent{c.stream_id, stream::Closed{FailureCode::Reset}}, t);
    engine_handle(s, input::Tick{}, t + 50);
  }
  ASSERT_TRUE(s.next_race_at);
  EXPECT_GE(*s.next_race_at, kTickStart + 30'000);
  engine_handle(s, input::Tick{}, *s.next_race_at - 1);
  EXPECT_EQ(s.race_state, RaceState::Idle);
  const EngineTime at = *s.next_race_at;
  engine_handle(s, input::Tick{}, at);
  EXPECT_EQ(s.race_state, RaceState::Periodic);
  EXPECT_EQ(s.race_start, at);
}

TEST(TickRace, AWorkRaceTakesOverAPeriodicRace) {
  RecordRing ring;
  EngineState s = tick_engine(ring);
  engine_handle(s, label("wired"), kTickStart);  // nothing known: the budget allows a race
  ASSERT_EQ(s.race_state, RaceState::Periodic);
  const std::string api(service::service_host(service::HostRole::Api).host);
  engine_handle(s, input::Request{{"POST", api, "/v1/me", {}, {}}, 1, kTickStart + 600'000},
                kTickStart + 10);
  EXPECT_EQ(s.race_state, RaceState::Work);
  const auto open = commands_of<command::OpenStream>(s);
  ASSERT_FALSE(open.empty());
  EXPECT_EQ(open[0].request.path, "/healthz");
  EXPECT_EQ(open[0].route, 7);
  EXPECT_TRUE(open[0].request.headers.empty());
}

TEST(TickRace, AStaleRoadIsRacedAgainForAnAccountOperation) {
  struct Case {
    EngineTime road_age;
    bool race;
  } cases[] = {{60'000, true}, {59'999, false}};
  const std::string api(service::service_host(service::HostRole::Api).host);
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = tick_engine(ring);
    engine_handle(s, label("wired"), kTickStart);
    reset_race(s);
    const EngineTime now = kTickStart + 100'000;
    s.session_road = SessionRoad{s.network_generation, {}, EngineRoad{}, now - c.road_age, api};
    // POST /v1/tokens/issue may act twice: it waits for a road confirmed lately.
    engine_handle(s, input::Request{{"POST", api, "/v1/tokens/issue", {}, {}}, 1, now + 60'000},
                  now);
    EXPECT_EQ(s.race_state, c.race ? RaceState::Work : RaceState::Idle) << c.road_age;
    // A fresh race drops the stale road; a fresh road carries the request at once.
    EXPECT_EQ(s.session_road.has_value(), !c.race) << c.road_age;
    if (!c.race) {
      EXPECT_TRUE(s.pending[0].dispatched);
    }
  }
}

TEST(TickSettleTimer, AnUnansweredDirectCatalogRequestMarksDirectSlow) {
  struct Case {
    bool answered;
    EngineTime timer_after;  // the settle timer, after the dispatch
    RoadRating direct;
  } cases[] = {
      {false, 1'400, RoadRating::Slow},
      {true, 1'400, RoadRating::Unrated},
      {false, 1'399, RoadRating::Unrated},  // armed early: still under 1,400 ms when due
  };
  const std::string host(service::service_host(service::HostRole::Catalog).host);
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = tick_engine(ring);
    engine_handle(s, label("wired"), kTickStart);
    reset_race(s);
    engine_handle(s,
                  input::Request{{"GET", host, "/v3/catalog.json", {}, {}}, 1, kTickStart + 60'000},
                  kTickStart + 10);
    ASSERT_TRUE(s.pending[0].dispatched);
    ASSERT_EQ(direct_fetch_outstanding(s), kTickStart + 10);
    if (c.answered) s.pending.clear();
    s.race_settle_timer = kTickStart + 10 + c.timer_after;
    engine_handle(s, input::Tick{}, kTickStart + 10 + c.timer_after);
    EXPECT_FALSE(s.race_settle_timer);
    const auto* n = find_network_knowledge(s, key_of("wired"));
    EXPECT_EQ(classify_key(n, RoadKey{}, s.clock.last).rating, c.direct) << c.timer_after;
  }
}

TEST(TickEdges, DueEveryTenToTwelveAndAHalfMinutesUntilAnswered) {
  RecordRing ring;
  EngineState s = tick_engine(ring);
  std::vector<int64_t> due;
  int64_t now = kTickStart;
  while (due.size() < 6) {
    now = *engine_next_deadline(s);
    s.actions.clear();
    engine_handle(s, input::Tick{}, now);
    if (!events_of<event::EdgesDue>(s).empty()) due.push_back(now);
  }
  EXPECT_GE(due[0], kTickStart + 60'000);
  EXPECT_LT(due[0], kTickStart + 75'000);
  for (size_t i = 1; i < due.size(); ++i) {
    EXPECT_GE(due[i] - due[i - 1], 600'000) << i;
    EXPECT_LT(due[i] - due[i - 1], 750'000) << i;
  }
}

TEST(TickStatus, SentFirstThenOnlyOnChange) {
  RecordRing ring;
  EngineState s = tick_engine(ring);
  auto tick = [&](int64_t t) {
    s.actions.clear();
    engine_handle(s, input::Tick{}, t);
    const auto st = events_of<event::Status>(s);
    return st.empty() ? std::optional<std::pair<int, int>>{}
                      : std::make_pair(int(st[0].state), int(st[0].detail));
  };
  using P = std::optional<std::pair<int, int>>;
  EXPECT_EQ(tick(kTickStart), P({0, 0}));  // the first tick always reports
  EXPECT_EQ(tick(kTickStart + 1), P{});
  s.label_seen = true;  // a label without a key
  EXPECT_EQ(tick(kTickStart + 2), P({2, 0}));
  s.network_key = 9;
  s.session_road = SessionRoad{s.network_generation, {}, EngineRoad{RoadKind::Front, "f"}, 0, ""};
  EXPECT_EQ(tick(kTickStart + 3), P({1, 1}));
  s.session_road->road = EngineRoad{RoadKind::CdnRelay, "c"};  // state 1: the detail counts
  EXPECT_EQ(tick(kTickStart + 4), P({1, 3}));
  s.session_road.reset();
  s.last_race_end = kTickStart;
  s.last_race_outcome = 11;
  EXPECT_EQ(tick(kTickStart + 5), P({3, 11}));
  s.last_race_outcome = 40;  // state 3: the detail counts
  EXPECT_EQ(tick(kTickStart + 6), P({3, 40}));
  s.last_race_end.reset();
  EXPECT_EQ(tick(kTickStart + 7), P({0, 0}));
}

TEST(TickSlots, EachWriteCarriesItsSlotsFlag) {
  RecordRing ring;
  EngineState s = tick_engine(ring);
  s.edges_doc = R"({"edges":["e.test"]})";
  s.road_knowledge.changed = true;
  s.race_state = RaceState::Work;  // reach waits while a race runs
  s.race_start = kTickStart + 1;
  s.race_candidates.push_back(RaceCandidate{});
  s.race_candidates.back().start = kTickStart + 100'000;
  engine_handle(s, input::Tick{}, kTickStart + 1);
  auto writes = commands_of<command::StoreWrite>(s);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].slot, 4);
  EXPECT_EQ(writes[0].flag, 0);
  EXPECT_FALSE(s.edges_doc);

  s.actions.clear();
  s.race_candidates.clear();  // the race ends: now reach goes out
  engine_handle(s, input::Tick{}, kTickStart + 2);
  writes = commands_of<command::StoreWrite>(s);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].slot, 0);
  EXPECT_EQ(writes[0].flag, 0);
  EXPECT_EQ(std::string(writes[0].bytes->begin(), writes[0].bytes->end()), write_reach(s));
  EXPECT_FALSE(s.road_knowledge.changed);
}

}  // namespace
}  // namespace zq::engine
