// Scenarios over the simulated-time harness: short traces of inputs and the key actions they
// must produce, in order. The harness checks the engine's invariants after every step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fnv1a64.h"
#include "engine/road_knowledge.h"
#include "support/catalog_signing_key.h"
#include "support/engine_harness.h"

namespace zq::engine {
namespace {

using testing::EngineHarness;

// Harness start time in milliseconds. reach_for divides it by 1,000 for seconds and by 86,400,000
// for whole days, so it gives 1,800,000,000 s and day 20,833.
constexpr int64_t kStart = 1'800'000'000'000;

// Builds a harness from the seed, the start time, the failure callback and any preloaded slots,
// then plays the trace through it. Every scenario but the catalog one goes through here with the
// default seed 11.
void play(std::string_view trace, std::vector<StoredSlot> slots = {}, uint64_t seed = 11) {
  // ADD_FAILURE is non-fatal, so every mismatched step in a trace is reported rather than only the
  // first.
  auto fail = [](const std::string& what) { ADD_FAILURE() << what; };
  EngineHarness h(seed, kStart, fail, std::move(slots));
  testing::run_trace(h, trace, fail);
}

TEST(EngineScenario, RaceWonOnTheFrontWhileDirectIsBlackholed) {
  // Direct never answers, so the front's health answer wins at 700 + 300 = 1,000 ms. The front
  // answers every other path with "{}" after 100 ms, so /v1/me, opened at 60,000, gets its
  // response at 60,100.
  play(R"(
    {"catalog": {"fronts": ["f1"]}}
    {"host": {"plan": "direct", "fail": "never"}}
    {"host": {"plan": "front", "status": 200, "body": "{}", "after": 100}}
    {"host": {"plan": "front", "path": "/healthz", "status": 200, "body": "ok cc=DE", "after": 300}}
    {"streams": true}
    {"label": "wired"}
    {"plans": 5}
    {"country": 6, "default": "--"}
    {"until": 60000}
    # Nothing known: direct first, the front 700 ms later, answering 300 ms after that.
    {"expect": "open", "plan": "direct", "path": "/healthz", "at": 0}
    {"expect": "open", "plan": "front", "path": "/healthz", "at": 700}
    {"expect": "close", "at": 1000}
    {"expect": "plans", "id": 5, "first": "front", "at": 1000}
    {"expect": "store", "slot": 0, "at": 1000}
    {"expect": "status", "state": 1, "detail": 1, "at": 1000}
    {"never": "open", "path": "/healthz"}
    # A query answered while no probe can tell the country gets its own text back.
    {"request": 1, "role": "api", "method": "POST", "path": "/v1/me", "within": 30000}
    {"until": 61000}
    {"expect": "open", "plan": "front", "path": "/v1/me", "at": 60000}
    {"expect": "response", "id": 1, "status": 200, "at": 60100}
    {"country": 7, "default": "--"}
    {"expect": "country", "id": 7, "label": "DE", "known": true}
  )");
}

TEST(EngineScenario, FailOverWhenTheSessionRoadStartsFailing) {
  // Direct resets after 50 ms, so the first race settles on the front (detail 1). From 100,000 the
  // front resets after 20 ms, so the request's stream fails at 100,020. Status then drops to 0,
  // and a relay-only race ends on detail 2 before the request is answered.
  play(R"(
    {"catalog": {"fronts": ["f1"], "relays": ["r1"]}}
    {"host": {"plan": "direct", "fail": "reset", "after": 50}}
    {"host": {"plan": "front", "status": 200, "body": "ok", "after": 100}}
    {"host": {"plan": "relay", "status": 200, "body": "ok", "after": 100}}
    {"streams": true}
    {"label": "wired"}
    {"until": 5000}
    {"expect": "status", "state": 1, "detail": 1}
    # The front starts resetting every connection.
    {"at": 100000, "host": {"plan": "front", "fail": "reset", "after": 20}}
    {"request": 1, "role": "api", "method": "GET", "path": "/v1/access/edges", "within": 60000}
    {"until": 130000}
    {"expect": "open", "plan": "front", "path": "/v1/access/edges", "at": 100000}
    # Direct and the front are blocked here now: the race that follows has only the relay.
    {"expect": "open", "plan": "relay", "path": "/healthz", "at": 100020}
    {"expect": "status", "state": 0, "at": 100020}
    {"never": "open", "plan": "front", "path": "/healthz"}
    {"expect": "status", "state": 1, "detail": 2}
    {"expect": "response", "id": 1, "status": 200}
  )");
}

// Builds one reach slot: version 1, the label's hashed key, "u" set to today's day number, and "g"
// holding the road and the second it last worked. For example, seconds_ago 100 gives
// 1,799,999,900.
std::vector<StoredSlot> reach_for(std::string_view label, std::string road, int64_t seconds_ago) {
  const int64_t secs = kStart / 1000 - seconds_ago;
  const std::string doc = R"({"v":1,"k":{")" + network_key_text(fnv1a64(label)) + R"(":{"u":)" +
                          std::to_string(kStart / 86'400'000) + R"(,"g":[")" + road + R"(",)" +
                          std::to_string(secs) + "]}}}";
  return {StoredSlot{Bytes(doc.begin(), doc.end()), kSlotReach}};
}

TEST(EngineScenario, RoadRestoredFromKnowledgeThenANetworkChange) {
  // The stored road is 100 s old, well under the ten-minute limit, so it is restored at 0 with no
  // race. After the label changes at 20,000, the one-second hold puts direct at 21,000. The front
  // follows 700 ms later and answers 200 ms after that, at 21,900.
  play(R"(
    {"catalog": {"fronts": ["f1"]}}
    {"host": {"plan": "front", "path": "/healthz", "status": 200, "body": "ok cc=NL", "after": 200}}
    {"host": {"plan": "direct", "fail": "never"}}
    {"streams": true}
    {"label": "wired"}
    # The road that worked here 100 s ago comes back without a race; its own answer tells the
    # country.
    {"expect": "open", "plan": "front", "role": "api", "path": "/healthz", "at": 0}
    {"expect": "status", "state": 1, "detail": 1, "at": 0}
    {"country": 3, "default": "--"}
    {"until": 1000}
    {"expect": "country", "id": 3, "label": "NL", "known": true, "at": 200}
    {"never": "open", "plan": "direct"}
    # Another network: the old road is not current there at once; nothing is known there, so
    # a race once the label has held for a second.
    {"at": 20000, "label": "wifi.work"}
    {"until": 23000}
    {"expect": "status", "state": 0, "at": 20000}
    {"expect": "open", "plan": "direct", "path": "/healthz", "at": 21000}
    {"expect": "open", "plan": "front", "path": "/healthz", "at": 21700}
    {"expect": "status", "state": 1, "detail": 1, "at": 21900}
  )",
       reach_for("wired", "f:f1", 100));
}

TEST(EngineScenario, EdgesDueThenTheEdgesAnswer) {
  // Streams are never allowed here. The reminder must come by 75,000, and the edges answer 40 ms
  // after the request, at 80,040, which is also when slot 4 is written. Running until 21,680,000
  // covers 21,599,960 ms after that answer, just under six hours, with no further reminder.
  play(R"(
    {"host": {"plan": "direct", "status": 200, "body": "ok", "after": 30}}
    {"host": {"plan": "direct", "path": "/v1/access/edges", "status": 200, "body": "{\"edges\":[\"edge1.example\"]}", "after": 40}}
    {"label": "wired"}
    {"until": 80000}
    {"expect": "edges_due", "by": 75000}
    {"at": 80000, "request": 9, "role": "api", "method": "GET", "path": "/v1/access/edges"}
    {"until": 81000}
    {"expect": "response", "id": 9, "status": 200, "at": 80040}
    {"expect": "store", "slot": 4, "at": 80040}
    # The next reminder is six hours or more away.
    {"until": 21680000}
    {"never": "edges_due"}
  )");
}

TEST(EngineScenario, HostClockSteppingBack) {
  // After the clock steps back 120,000 ms at 10,000, slot 0 is rewritten at once. The request is
  // still answered 30 ms later on the same road, and no status change follows.
  play(R"(
    {"host": {"plan": "direct", "status": 200, "body": "ok", "after": 30}}
    {"streams": true}
    {"label": "wired"}
    {"until": 2000}
    {"expect": "store", "slot": 0}
    {"expect": "status", "state": 1, "detail": 0}
    # Two minutes back: the reach document is written again on the new time base.
    {"at": 10000, "clock_back": 120000}
    {"request": 1, "role": "api", "method": "POST", "path": "/v1/me", "within": 5000}
    {"expect": "store", "slot": 0, "at": 10000}
    {"until": 20000}
    {"expect": "response", "id": 1, "status": 200, "at": 10030}
    {"never": "status"}
  )");
}

// A JSON string holding `text`.
std::string quoted(const std::string& text) { return json::dump_line(json::Json(text)); }

// The catalog host is blocked; the storage mirror has the signed
// documents and answers after 50 ms.
TEST(EngineScenario, CatalogFromStorageWhileTheCatalogHostIsBlocked) {
  // The test key supplies the public key handed to the harness and the signature document for the
  // catalog, so the mirrored catalog can be checked against it.
  test::CatalogSigningKey key;
  const std::vector<std::string_view> keys = {key.spki};
  // generated_at equals kStart in seconds and expires_at is 100,000,000 s later, so the document
  // is current at the harness start.
  const std::string doc =
      R"({"generated_at":1800000000,"expires_at":1900000000,)"
      R"("locations":[{"id":"L","min_tier":"free","status":"live"}],"markets":{}})";
  // Each document is embedded as a JSON string through quoted. The catalog host never answers, so
  // the storage mirror is opened at 700 ms, and the fetch reply is due by 800 ms.
  const std::string trace = R"(
    {"host": {"plan": "direct", "role": "catalog", "fail": "never"}}
    {"host": {"plan": "direct", "role": "storage", "path": "/quor-catalog/v3/catalog.json", "status": 200, "after": 50, "body": )" +
                            quoted(doc) + R"(}}
    {"host": {"plan": "direct", "role": "storage", "path": "/quor-catalog/v3/catalog.json.sig", "status": 200, "after": 50, "body": )" +
                            quoted(key.sig_doc(doc)) + R"(}}
    {"host": {"plan": "direct", "path": "/healthz", "status": 200, "body": "ok", "after": 30}}
    {"label": "wired"}
    {"fetch": 4, "kind": 0}
    {"until": 20000}
    {"expect": "open", "role": "catalog", "path": "/v3/catalog.json", "at": 0}
    {"expect": "open", "role": "storage", "path": "/quor-catalog/v3/catalog.json", "at": 700}
    {"expect": "fetch_reply", "id": 4, "ok": true, "by": 800}
  )";
  auto fail = [](const std::string& what) { ADD_FAILURE() << what; };
  // Built directly rather than through play, because the key list is the fifth constructor
  // argument; no slots are preloaded.
  testing::EngineHarness h(11, kStart, fail, {}, keys);
  testing::run_trace(h, trace, fail);
}

}  // namespace
}  // namespace zq::engine
