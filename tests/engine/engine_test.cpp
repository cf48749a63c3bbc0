/*
 * Covers the engine's clock, its fresh state, deadline choice, input steps and log formatting.
 * Engine time never falls: a backward step of the host clock is absorbed into an offset that is
 * added to later host times, and every sum saturates at the int64 limits. engine_next_deadline
 * takes the earliest pending time from many sources that lies after the clock's last value, and
 * returns it in host time. Formatting redacts credentials and bodies while keeping other headers
 * and the path.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/engine_actions_util.h"
#include "engine/engine_format.h"

namespace zq::engine {
namespace {

// The int64 limits are used to check that clock sums saturate.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Builds an engine through engine_fresh with a caller-owned ring, so a case can push records
// before creation, and with a store-write callback that always reports success.
EngineState fresh(int64_t now, RecordRing& ring, uint64_t seed = 7) {
  return engine_fresh(true, seed, now, EngineDeps{&ring, [](std::span<uint8_t>) { return true; }});
}

// The tick writes the reach slot whenever road knowledge was marked changed.
bool reach_written(const EngineState& s) {
  // Slot 0 is taken as the reach slot here, and any StoreWrite to it in the action list counts.
  for (const auto& w : commands_of<command::StoreWrite>(s))
    if (w.slot == 0) return true;
  return false;
}

// A pending request with id 1 and only its deadline set.
PendingRequest pending(EngineTime deadline) {
  PendingRequest p;
  p.id = 1;
  p.deadline = deadline;
  return p;
}

// Trace: host 1000 gives 1000; host 900 steps back 100, so the offset becomes 100 and engine time
// holds at 1000; 950 + 100 gives 1050; 1200 + 100 gives 1300. A 100 ms step does not touch road
// knowledge.
TEST(EngineClock, BackwardStepBecomesAnOffset) {
  RecordRing ring;
  EngineState s = fresh(1000, ring);
  struct Step {
    int64_t host;
    EngineTime engine;
  } steps[] = {{1000, 1000}, {900, 1000}, {950, 1050}, {1200, 1300}};
  for (const auto& st : steps) {
    engine_handle(s, input::Tick{}, st.host);
    EXPECT_EQ(s.clock.last, st.engine) << st.host;
  }
  EXPECT_EQ(s.clock.offset, 100);
  EXPECT_EQ(s.clock.recorded_offset, 100);
  EXPECT_FALSE(s.road_knowledge.changed);
}

// Road knowledge is marked only when a single backward step reaches 60,000 ms. Two steps of 40,000
// do not add up, while a later step of 70,000 does.
TEST(EngineClock, RebaseMarksRoadKnowledgeAt60Seconds) {
  struct Case {
    std::vector<int64_t> back_steps;  // each a backward step of the host clock, in ms
    bool changed;
  } cases[] = {
      {{60'000}, true},
      {{59'999}, false},
      {{40'000, 40'000}, false},  // each step measured by itself
      {{40'000, 70'000}, true},
  };
  for (const auto& c : cases) {
    RecordRing ring;
    const int64_t start = 10'000'000;
    EngineState s = fresh(start, ring);
    int64_t host = start;
    for (int64_t back : c.back_steps) {
      host -= back;
      engine_handle(s, input::Tick{}, host);
      // Engine time holds at the start value after each backward step.
      EXPECT_EQ(s.clock.last, start);
    }
    EXPECT_EQ(reach_written(s), c.changed) << c.back_steps.size();
  }
}

// Forward jumps, even to kMax, move engine time straight to host time and leave the offset at
// zero.
TEST(EngineClock, ForwardStepsSetNothing) {
  RecordRing ring;
  EngineState s = fresh(1000, ring);
  for (int64_t host : {int64_t{1001}, int64_t{5'000'000'000}, kMax}) {
    engine_handle(s, input::Tick{}, host);
    EXPECT_EQ(s.clock.last, host);
  }
  EXPECT_EQ(s.clock.offset, 0);
  EXPECT_FALSE(s.road_knowledge.changed);
  EXPECT_FALSE(reach_written(s));
}

TEST(EngineClock, SumsSaturateAtBothLimits) {
  RecordRing ring;
  // Created at the top, stepped to the bottom: the offset saturates instead of wrapping.
  EngineState s = fresh(kMax, ring);
  // kMax minus kMin overflows, so the offset saturates at kMax, and that huge backward step marks
  // the reach slot.
  engine_handle(s, input::Tick{}, kMin);
  EXPECT_EQ(s.clock.last, kMax);
  EXPECT_EQ(s.clock.offset, kMax);
  EXPECT_TRUE(reach_written(s));
  // Host time plus the offset saturates too, and engine time never falls.
  engine_handle(s, input::Tick{}, kMax);
  EXPECT_EQ(s.clock.last, kMax);
  engine_handle(s, input::Tick{}, 0);
  EXPECT_EQ(s.clock.last, kMax);

  EngineState low = fresh(kMin, ring);
  engine_handle(low, input::Tick{}, kMin);
  EXPECT_EQ(low.clock.last, kMin);
  EXPECT_EQ(sat_add(kMax, 1), kMax);
  EXPECT_EQ(sat_sub(kMin, 1), kMin);
  // sat_abs(kMin) gives kMax because negating kMin would overflow.
  EXPECT_EQ(sat_abs(kMin), kMax);
}

TEST(EngineClock, DeadlinesComeBackInHostTime) {
  RecordRing ring;
  EngineState s = fresh(1'000'000, ring);
  const EngineTime refresh = s.next_edges_refresh;
  // The edges refresh stays fixed in engine time, so in host time it arrives 500,000 ms earlier.
  engine_handle(s, input::Tick{}, 1'000'000 - 500'000);  // host clock 500 s back
  EXPECT_EQ(s.clock.offset, 500'000);
  ASSERT_TRUE(engine_next_deadline(s));
  EXPECT_EQ(*engine_next_deadline(s), refresh - 500'000);
}

TEST(EngineNew, FreshStateHasTheInitialValues) {
  RecordRing ring;
  // Two records sit in the ring before creation, so both report cursors start at 2, past the
  // existing records.
  record_ring_push(ring, RoadOutcomeRecord{});
  record_ring_push(ring, RoadOutcomeRecord{});
  const uint64_t seed = 0x0123456789abcdefULL;
  EngineState s = fresh(5000, ring, seed);
  EXPECT_EQ(s.clock.last, 5000);
  EXPECT_EQ(s.seed, seed);
  // random is the seed XORed with a fixed constant.
  EXPECT_EQ(s.random, seed ^ 0x6a09e667f3bcc908ULL);
  // The jitter state is advanced once by splitmix64 from the seed, and that draw modulo 15,000 is
  // added to 60,000 ms after now.
  uint64_t jitter = seed;
  const uint64_t draw = splitmix64_next(jitter);
  EXPECT_EQ(s.jitter_random, jitter);
  EXPECT_EQ(s.next_edges_refresh, 5000 + 60'000 + static_cast<int64_t>(draw % 15'000));
  EXPECT_EQ(s.directory_generation, 1u);
  EXPECT_EQ(s.last_status, (std::array<uint8_t, 2>{255, 255}));
  EXPECT_EQ(s.stream_counter, 1u);
  EXPECT_EQ(s.last_race_outcome, 10);
  EXPECT_TRUE(s.route_hints.switch_on);
  EXPECT_EQ(s.ring_cursor_reports, 2u);
  EXPECT_EQ(s.caps.cursor, 2u);
  EXPECT_TRUE(s.actions.empty());
}

// Pins the first three outputs from state zero, so any change to the generator shows up here.
TEST(SplitMix64, KnownOutputsFromZero) {
  uint64_t state = 0;
  EXPECT_EQ(splitmix64_next(state), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(splitmix64_next(state), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(splitmix64_next(state), 0x06c45d188009454fULL);
}

TEST(NextDeadline, FreshEngineAsksForTheEdgesRefresh) {
  // The window holds for seeds at both extremes and between them.
  for (uint64_t seed : {0ULL, 1ULL, 42ULL, ~0ULL}) {
    RecordRing ring;
    EngineState s = fresh(1'700'000'000'000, ring, seed);
    auto d = engine_next_deadline(s);
    ASSERT_TRUE(d);
    EXPECT_GE(*d, 1'700'000'000'000 + 60'000);
    EXPECT_LE(*d, 1'700'000'000'000 + 74'999);
  }
}

TEST(NextDeadline, OnlyCandidatesAfterLastTimeCount) {
  RecordRing ring;
  EngineState s = fresh(1000, ring);
  // Candidates at or before the clock's last value do not count. The refresh at 1000 equals it, so
  // no deadline is left, and of the values that follow only 1001 is later than 1000.
  s.next_edges_refresh = 1000;  // due now: done by the last step's tick
  EXPECT_FALSE(engine_next_deadline(s));
  s.pending_label = PendingLabel{std::string("wired"), 900, 0, true, true};
  s.deferred_countries.push_back({"de", 3, 1001});
  EXPECT_EQ(engine_next_deadline(s), 1001);
  s.race_settle_timer = 1000;
  s.deferred_plans.push_back({4, 1500});
  EXPECT_EQ(engine_next_deadline(s), 1001);
}

// Each case sets one source on a fresh engine at 1000 with the edges refresh pushed out to
// 100,000,000. An expect of -1 means the source yields nothing, so the refresh wins.
TEST(NextDeadline, EachSourceCanBeTheEarliest) {
  RecordRing ring;
  struct Case {
    const char* name;
    std::function<void(EngineState&)> set;
    int64_t expect;
  } cases[] = {
      {"pending label",
       [](EngineState& s) {
         s.pending_label = PendingLabel{};
         s.pending_label->hold_until = 2000;
       },
       2000},
      {"started candidate",
       [](EngineState& s) {
         s.race_candidates.push_back({true, 0, 2100});
       },
       2100},
      {"race limit",
       [](EngineState& s) {
         // The race limit falls 12,000 ms after race_start: 1000 + 12,000 gives 13,000.
         s.race_state = RaceState::Work;
         s.race_start = 1000;
       },
       13'000},
      {"waiting candidate",
       [](EngineState& s) {
         s.race_state = RaceState::Work;
         s.race_start = 1000;
         s.race_candidates.push_back({false, 1200, 0});
       },
       1200},
      {"waiting candidate of no race",
       [](EngineState& s) {
         s.race_candidates.push_back({false, 1200, 0});
       },
       -1},
      {"retry after a race",
       [](EngineState& s) {
         // The retry falls 3000 ms after the last race end (1500 + 3000 gives 4500), unless a
         // session road is current, in which case the deferred plan's own 9000 counts.
         s.deferred_plans.push_back({1, 9000});
         s.last_race_end = 1500;
       },
       4500},
      {"retry after a race, session road current",
       [](EngineState& s) {
         s.deferred_plans.push_back({1, 9000});
         s.last_race_end = 1500;
         s.session_road = SessionRoad{0, {}, {}, 0};
       },
       9000},
      {"next race without streams", [](EngineState& s) { s.next_race_at = 1100; }, -1},
      {"next race with streams",
       [](EngineState& s) {
         s.next_race_at = 1100;
         s.streams_allowed = true;
       },
       1100},
      {"request deadline", [](EngineState& s) { s.pending.push_back(pending(3000)); }, 3000},
      {"failed attempt retry",
       [](EngineState& s) {
         PendingRequest p = pending(30'000);
         p.failed_attempts = {{PlanDirect{}, 900}, {PlanDirect{}, 1200}};
         s.pending.push_back(p);
       },
       3900},
      {"attempt deadline",
       [](EngineState& s) {
         PendingRequest p = pending(30'000);
         // While the request is dispatched, only attempt_deadline is used and the failed attempts
         // are ignored.
         p.dispatched = true;
         p.attempt_deadline = 2200;
         p.failed_attempts = {{PlanDirect{}, 1000}};  // not looked at while dispatched
         s.pending.push_back(p);
       },
       2200},
      {"settle timer", [](EngineState& s) { s.race_settle_timer = 1700; }, 1700},
      {"fetch second road",
       [](EngineState& s) {
         FetchJob j;
         // The second road is due 700 ms after the fetch starts.
         j.start = 1000;
         j.deadline = 9000;
         s.fetch_jobs.push_back(j);
       },
       1700},
      {"fetch storage retry",
       [](EngineState& s) {
         FetchJob j;
         j.sources[kFetchFromCatalog].answered = true;
         j.deadline = 9000;
         j.retry_at = 1400;
         // The storage retry at 1300 wins over retry_at at 1400.
         j.storage_retry_at = 1300;
         s.fetch_jobs.push_back(j);
       },
       1300},
      {"outbox backoff after the role's not-before",
       [](EngineState& s) {
         s.report_outbox = OutboxItem{};
         s.report_outbox->expiry = 50'000;
         s.report_outbox->next_attempt = 1200;
         // The backoff at 1200 is held back to the role's not_before of 2500.
         s.role_retries[service::HostRole::Report].not_before = 2500;
       },
       2500},
      {"outbox in flight",
       [](EngineState& s) {
         s.report_outbox = OutboxItem{};
         s.report_outbox->expiry = 50'000;
         // While the item is in flight, only its expiry at 50,000 remains as a deadline.
         s.report_outbox->in_flight = true;
         s.report_outbox->next_attempt = 1200;
       },
       50'000},
      {"next UTC day",
       [](EngineState& s) {
         s.report.reporting = true;
         s.catalog.emplace();
         // Reporting with a report key waits for the next UTC day, which from 1000 ms past the
         // epoch is 86,400,000.
         s.catalog->report_keys.emplace_back();
       },
       86'400'000},
      {"token wait",
       [](EngineState& s) {
         s.report.reporting = true;
         s.catalog.emplace();
         s.catalog->report_keys.emplace_back();
         // A token wait ends 30,000 ms after it began, at 31,000.
         s.report.token_wait_since = 1000;
       },
       31'000},
  };
  for (const auto& c : cases) {
    EngineState s = fresh(1000, ring);
    // Pushed far out so that the source each case sets is the earliest.
    s.next_edges_refresh = 100'000'000;
    c.set(s);
    auto d = engine_next_deadline(s);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(*d, c.expect == -1 ? 100'000'000 : c.expect) << c.name;
  }
}

// Each handled input runs the tick exactly once, including a Reporting input.
TEST(EngineStep, TickWithNothingDueRunsTheTickOnce) {
  RecordRing ring;
  EngineState s = fresh(1000, ring);
  engine_handle(s, input::Tick{}, 1001);
  EXPECT_EQ(s.ticks, 1u);
  engine_handle(s, input::Reporting{true}, 1002);
  EXPECT_EQ(s.ticks, 2u);
}

// A request id with the top bit set is refused with CpInternal as the last action. The EdgesDue
// event left earlier stays first, and the tick's status sits between them.
TEST(EngineStep, RequestWithTheTopBitIsRefusedLast) {
  RecordRing ring;
  EngineState s = fresh(1000, ring);
  s.actions.emplace_back(EngineEvent{event::EdgesDue{}});  // left by an earlier step
  const uint64_t id = kEngineRequestIdBit | 5;
  engine_handle(s, input::Request{{"GET", "api.test", "/x", {}, {}}, id, 9000}, 1000);
  // The first tick's status goes before it.
  ASSERT_EQ(s.actions.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<event::Status>(std::get<EngineEvent>(s.actions[1])));
  const auto& ev = std::get<EngineEvent>(s.actions.back());
  const auto& r = std::get<event::Response>(ev);
  EXPECT_EQ(r.id, id);
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error(), service::ReasonCode::CpInternal);
  EXPECT_EQ(s.ticks, 1u);

  // The same id without the top bit is taken in (and answered for its unknown host).
  engine_handle(s, input::Request{{"GET", "api.test", "/x", {}, {}}, 5, 9000}, 1000);
  ASSERT_EQ(s.actions.size(), 4u);
  EXPECT_EQ(std::get<event::Response>(std::get<EngineEvent>(s.actions.back())).id, 5u);
}

// Authorization, X-ZQ-Sig, bodies, tokens and keys print as "<redacted>" in requests, queued
// requests, stream commands and report inputs.
TEST(EngineFormat, CredentialsAndBodiesNeverPrint) {
  service::ApiRequest req{"POST",
                          "api.test",
                          "/v1/connect",
                          {{"Authorization", "Ticket SECRET-TICKET"},
                           {"X-ZQ-Sig", "SECRET-SIG"},
                           {"accept", "application/json"}},
                          "SECRET-BODY"};
  const std::string lines[] = {
      fmt::format("{}", EngineInput{input::Request{req, 3, 1000}}),
      fmt::format("{}", EngineInput{input::Queue{"r1", req, 4, 1000}}),
      fmt::format("{}", HostCommand{command::OpenStream{{}, {}, PlanDirect{"api.test"}, req, 9}}),
      fmt::format("{}", req),
      fmt::format("{}", EngineInput{input::ReportAuth{true, 1, std::string("SECRET-TOKEN")}}),
      fmt::format("{}",
                  EngineInput{input::ReportTokens{{"SECRET-SIG"}, std::string("SECRET-KEY")}}),
  };
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_NE(line.find("<redacted>"), std::string::npos) << line;
  }
  // Headers that are not credentials, and the path, still print in full.
  EXPECT_NE(lines[0].find("accept: application/json"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("/v1/connect"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace zq::engine
