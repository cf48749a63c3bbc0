// Each part of the engine states its own next wake: stepped to that time minus one
// millisecond the part does nothing, stepped to it the part acts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/engine.h"
#include "engine/engine_actions_util.h"
#include "engine/engine_internal.h"
#include "engine/outbox.h"
#include "engine/race.h"
#include "engine/route_reports.h"
#include "engine/service_host_util.h"

namespace zq::engine {
namespace {

// Virtual time every case starts from, in milliseconds; each case's wake is an offset from here.
constexpr int64_t kWakeStart = 1'800'000'000'000;
// Far enough that no other part wakes inside a case.
constexpr int64_t kWakeFar = kWakeStart + 3'600'000;

using PartWake = std::optional<EngineTime> (*)(const EngineState&);

// One row per way a part can come to wake: set puts the fresh state into that situation, wake is
// the expected offset from kWakeStart, and acted tells whether the part's action has happened yet.
struct WakeCase {
  const char* name;
  std::function<void(EngineState&)> set;
  int64_t wake;                                   // after kWakeStart
  std::function<bool(const EngineState&)> acted;  // the part's action has come
};

// The part's wake is the one expected; a step at the wake minus one leaves the part as it was,
// the step at the wake brings its action.
void check_part(PartWake part_wake, const std::vector<WakeCase>& cases) {
  // Each case gets its own ring and fresh state, so nothing one case leaves behind can move
  // another case's wake.
  for (const auto& c : cases) {
    RecordRing ring;
    // The dependency callback accepts every buffer it is handed by returning true.
    EngineState s = engine_fresh(true, 11, kWakeStart,
                                 EngineDeps{&ring, [](std::span<uint8_t>) { return true; }});
    // Pushes the edges refresh out of the way so it cannot be the earliest wake; the case that
    // tests it sets it again in set, which runs after this line.
    s.next_edges_refresh = kWakeFar;
    c.set(s);
    const EngineTime wake = kWakeStart + c.wake;
    // The part's own wake and the engine's overall deadline must both equal the case's wake, so no
    // other part may be due earlier.
    EXPECT_EQ(part_wake(s), wake) << c.name;
    EXPECT_EQ(engine_next_deadline(s), wake) << c.name << ": the earliest part wakes the engine";
    // The same state is stepped twice, so the step at the wake sees whatever the step one
    // millisecond earlier left behind.
    engine_handle(s, input::Tick{}, wake - 1);
    EXPECT_FALSE(c.acted(s)) << c.name << ": a millisecond early";
    engine_handle(s, input::Tick{}, wake);
    EXPECT_TRUE(c.acted(s)) << c.name << ": at the wake";
  }
}

TEST(PartWake, Network) {
  check_part(
      network_next_wake,
      {
          {"a held label settles",
           [](EngineState& s) {
             // With a label already seen, the new Label event at kWakeStart is held as pending
             // rather than applied; it settles 1'000 ms later, when pending_label is cleared.
             s.label_seen = true;
             engine_handle(s, HostEvent{HostEventKind::Label, 0, 0, "wifi.home"}, kWakeStart);
           },
           1'000, [](const EngineState& s) { return !s.pending_label.has_value(); }},
          {"the access edges fall due",
           [](EngineState& s) { s.next_edges_refresh = kWakeStart + 5'000; }, 5'000,
           [](const EngineState& s) { return !events_of<event::EdgesDue>(s).empty(); }},
      });
}

TEST(PartWake, Race) {
  check_part(race_next_wake,
             {
                 {"the direct road's settle check",
                  [](EngineState& s) { s.race_settle_timer = kWakeStart + 1'400; }, 1'400,
                  [](const EngineState& s) { return !s.race_settle_timer.has_value(); }},
                 {"the quiet after a failed race ends while work waits",
                  [](EngineState& s) {
                    // A network key, a deferred plan due only at kWakeFar and a race that ended at
                    // kWakeStart: the quiet lasts kQuietAfterRaceMs, after which the waiting plan
                    // may race again.
                    s.network_key = 0xaa;
                    s.deferred_plans.push_back({1, kWakeFar});
                    s.last_race_end = kWakeStart;
                  },
                  kQuietAfterRaceMs,
                  [](const EngineState& s) {
                    // Either a new race has left Idle or last_race_end moved off kWakeStart; both
                    // mean the quiet is over.
                    return s.race_state != RaceState::Idle || *s.last_race_end != kWakeStart;
                  }},
             });
}

TEST(PartWake, Requests) {
  check_part(
      requests_next_wake,
      {
          {"a request without a road reaches its deadline",
           [](EngineState& s) {
             // The request is given a deadline of kWakeStart + 4'000, and its Response event is
             // expected exactly then, not before.
             engine_handle(
                 s,
                 input::Request{{"GET", host_of(service::HostRole::Api), "/v1/me", {}, {}},
                                1,
                                kWakeStart + 4'000},
                 kWakeStart);
           },
           4'000, [](const EngineState& s) { return !events_of<event::Response>(s).empty(); }},
          {"a deferred country answer falls due",
           [](EngineState& s) {
             // A probe that will tell the country holds the answer back until it falls due.
             RaceCandidate probe;
             // A started probe with a far deadline that wants the country keeps the deferred
             // answer, due at +700, held until it falls due.
             probe.started = true;
             probe.deadline = kWakeFar;
             probe.country_wanted = true;
             s.race_candidates.push_back(probe);
             s.deferred_countries.push_back({"de", 3, kWakeStart + 700});
           },
           700, [](const EngineState& s) { return s.deferred_countries.empty(); }},
      });
}

TEST(PartWake, FetchJobs) {
  check_part(
      fetch_jobs_next_wake,
      {
          {"a job reaches its deadline",
           [](EngineState& s) {
             // The catalog source already answered, so the job's only pending trigger is its
             // deadline at +9'000, when a FetchReply is expected.
             FetchJob j;
             j.id = 5;
             j.start = kWakeStart;
             j.deadline = kWakeStart + 9'000;
             j.sources[kFetchFromCatalog].answered = true;
             s.fetch_jobs.push_back(j);
           },
           9'000, [](const EngineState& s) { return !events_of<event::FetchReply>(s).empty(); }},
      });
}

TEST(PartWake, Outbox) {
  check_part(outbox_next_wake,
             {
                 {"the item expires while in flight",
                  [](EngineState& s) {
                    // next_attempt at +1'200 is earlier than expiry at +50'000, yet the expected
                    // wake is the expiry: while the item is in flight its next attempt does not
                    // set the wake.
                    s.report_outbox = OutboxItem{};
                    s.report_outbox->expiry = kWakeStart + 50'000;
                    s.report_outbox->in_flight = true;
                    s.report_outbox->next_attempt = kWakeStart + 1'200;
                  },
                  50'000, [](const EngineState& s) { return !s.report_outbox.has_value(); }},
             });
}

TEST(PartWake, RouteReports) {
  check_part(route_reports_next_wake,
             {
                 {"the wait for tokens ends",
                  [](EngineState& s) {
                    // Reporting is on with a catalog key slot, one key listed and a batch for the
                    // same network key 0xaa, so the only thing due is the end of the token wait
                    // started at kWakeStart.
                    s.network_key = 0xaa;
                    s.report.reporting = true;
                    s.catalog.emplace();
                    s.catalog->report_keys.emplace_back();
                    s.report.lists_keys = true;
                    service::ReportKey key;
                    // The key's expiry is set in whole seconds from the far time, so the key stays
                    // valid throughout the case.
                    key.expires_at = kWakeFar / 1000;
                    s.report.keys.push_back(key);
                    s.report.batch_network_key = 0xaa;
                    s.report.token_wait_since = kWakeStart;
                  },
                  kTokenWaitMs,
                  [](const EngineState& s) { return !s.report.token_wait_since.has_value(); }},
             });
}

}  // namespace
}  // namespace zq::engine
