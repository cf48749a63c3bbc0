// The pending request list: dispatch, the attempts' failures and answers, and the tick's hooks.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_actions_util.h"
#include "engine/engine_internal.h"
#include "engine/engine_new.h"
#include "engine/service_host_util.h"
#include "service/access_edge.h"
#include "service/api_route.h"

namespace zq::engine {
namespace {

using service::HostRole;
using service::ReasonCode;

// Engine time for these tests. All deadlines are offsets from it.
constexpr int64_t kPendingNow = 1'000'000;

// A fresh engine with a fixed seed. Its second dependency is a callback that returns true for any
// byte span. Some tests pass link_up false to run without a link.
EngineState pending_engine(RecordRing& ring, bool link_up = true) {
  return engine_fresh(link_up, 7, kPendingNow,
                      EngineDeps{&ring, [](std::span<uint8_t>) { return true; }});
}

// Enqueues a request with empty headers and body to the given role's host, by default 60 s from
// now on the Api host.
void add(EngineState& s, uint64_t id, std::string method, std::string path,
         int64_t deadline = kPendingNow + 60'000, HostRole role = HostRole::Api) {
  enqueue_request(s, id, {std::move(method), host_of(role), std::move(path), {}, {}}, deadline);
}

// The stream the request with `id` was last opened on.
uint64_t stream_of(const EngineState& s, uint64_t id) {
  // Only a dispatched request has a stream, so 0 means nothing is open for that id. Tests use this
  // to skip or assert.
  for (const auto& p : s.pending)
    if (p.id == id && p.dispatched) return p.stream_id;
  return 0;
}

// An HTTP answer with no headers and a JSON body, "{}" unless given.
service::ApiResponse answer(uint16_t status, std::string body = "{}") {
  return service::ApiResponse{status, {}, std::move(body)};
}

// Each tally maps to one final reason. Tallies whose first two counts are equal (3,3) give
// CpDnsBlocked, while unequal ones (3,2) give CpUnreachable. An empty tally falls back to
// CpUnreachable too.
TEST(FinalReason, Table) {
  struct Case {
    FailureTally tally;
    ReasonCode want;
  } cases[] = {
      {{3, 3, 0b0001, false}, ReasonCode::CpDnsBlocked},
      {{3, 2, 0b0001, false}, ReasonCode::CpUnreachable},
      {{2, 0, 0b0110, true}, ReasonCode::CpAccessBlocked},  // TLS refused on front and relay
      {{1, 0, 0b0001, true}, ReasonCode::CpUnreachable},    // one reset, direct only
      {{2, 0, 0b0110, false}, ReasonCode::CpUnreachable},
      {{0, 0, 0, false}, ReasonCode::CpUnreachable},
  };
  for (const auto& c : cases) EXPECT_EQ(final_reason(c.tally), c.want);
}

// A deadline equal to now leaves less than one ms, so dispatch opens nothing. Expiry one ms later
// answers CpUnreachable and removes the request.
TEST(Dispatch, DeadlineUnderOneMillisecondNeverGoes) {
  RecordRing ring;
  EngineState s = pending_engine(ring);
  add(s, 1, "POST", "/v1/me", kPendingNow);
  dispatch_pending(s, kPendingNow);
  EXPECT_TRUE(commands_of<command::OpenStream>(s).empty());
  expire_requests(s, kPendingNow + 1);
  const auto r = events_of<event::Response>(s);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].outcome.error(), ReasonCode::CpUnreachable);
  EXPECT_TRUE(s.pending.empty());
}

// Seeing a label without a network key holds back all dispatch. Once network_key is set, the same
// call opens the stream.
TEST(Dispatch, NothingGoesWhileALabelWasSeenWithoutAKey) {
  RecordRing ring;
  EngineState s = pending_engine(ring);
  s.label_seen = true;
  add(s, 1, "POST", "/v1/me");
  dispatch_pending(s, kPendingNow);
  EXPECT_TRUE(commands_of<command::OpenStream>(s).empty());
  s.network_key = 42;
  dispatch_pending(s, kPendingNow);
  EXPECT_EQ(commands_of<command::OpenStream>(s).size(), 1u);
}

// Both routes go out on the direct plan. /healthz is stripped of the caller's headers and body,
// while /v1/me keeps them.
TEST(Dispatch, OpenStreamCarriesTheAttempt) {
  struct Case {
    const char* name;
    std::string method, path;
    int64_t deadline;
    std::string sent_path;
    bool keeps_headers;
    uint32_t timeout;
  } cases[] = {
      // The probe route goes out bare whatever the caller gave it.
      {"healthz", "GET", "/healthz", kPendingNow + 60'000, "/healthz", false, 0},
      {"me", "POST", "/v1/me", kPendingNow + 60'000, "/v1/me", true, 0},
  };
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = pending_engine(ring);
    enqueue_request(s, 1, {c.method, host_of(HostRole::Api), c.path, {{"x-a", "b"}}, "body"},
                    c.deadline);
    dispatch_pending(s, kPendingNow);
    const auto open = commands_of<command::OpenStream>(s);
    ASSERT_EQ(open.size(), 1u) << c.name;
    EXPECT_EQ(open[0].request.method, c.method) << c.name;
    EXPECT_EQ(open[0].request.path, c.sent_path) << c.name;
    EXPECT_EQ(open[0].request.headers.empty(), !c.keeps_headers) << c.name;
    EXPECT_EQ(open[0].request.body.empty(), !c.keeps_headers) << c.name;
    EXPECT_TRUE(std::holds_alternative<PlanDirect>(open[0].plan)) << c.name;
    const auto row = service::api_route(s.pending[0].route);
    // A bounded route uses its own timeout capped at 60'000, the time left here. An unbounded
    // route gets the full 60'000.
    const uint32_t want = row->bounded ? std::min<uint32_t>(row->timeout_ms, 60'000) : 60'000;
    EXPECT_EQ(open[0].connect_timeout_ms, want) << c.name;
    // The attempt deadline allows one second beyond the connect timeout before expire_attempts
    // acts.
    EXPECT_EQ(s.pending[0].attempt_deadline, kPendingNow + want + 1'000) << c.name;
    ASSERT_TRUE(s.host_streams.count(open[0].stream_id)) << c.name;
    // Each opened stream is registered in host_streams with address_check set.
    EXPECT_TRUE(s.host_streams[open[0].stream_id].address_check) << c.name;
  }
}

// A Reset at +100 marks the direct plan. The retry waits until 3 s after the failure, so it is
// held at +3'099 and goes at +3'100. Its connect timeout is the 56'900 ms left minus the 1'000
// reserve, which is 55'900.
TEST(Dispatch, SamePlanPausesThreeSecondsAnotherGoesAtOnce) {
  RecordRing ring;
  EngineState s = pending_engine(ring);
  add(s, 1, "POST", "/v1/me");
  dispatch_pending(s, kPendingNow);
  engine_on_response(s, stream_of(s, 1), AttemptFailure{FailureCode::Reset}, kPendingNow + 100);
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_FALSE(s.pending[0].dispatched);
  dispatch_pending(s, kPendingNow + 2'000);
  EXPECT_FALSE(s.pending[0].dispatched);
  dispatch_pending(s, kPendingNow + 3'099);
  EXPECT_FALSE(s.pending[0].dispatched);
  dispatch_pending(s, kPendingNow + 3'100);
  EXPECT_TRUE(s.pending[0].dispatched);
  // A retry's attempt keeps a second of the request's time in reserve.
  EXPECT_EQ(commands_of<command::OpenStream>(s).back().connect_timeout_ms, 60'000 - 3'100 - 1'000);

  // A mark on another plan holds nothing back.
  add(s, 2, "POST", "/v1/me");
  // Request 2 carries a fresh mark on a front plan only. The direct plan is unmarked, so it
  // dispatches at once.
  s.pending.back().failed_attempts.push_back(AttemptMark{PlanFront{"f.test"}, kPendingNow + 3'100});
  dispatch_pending(s, kPendingNow + 3'100);
  EXPECT_TRUE(s.pending.back().dispatched);
}

// Each code is dispatched and failed in turn, 4'000 ms apart, so the same-plan 3 s pause never
// blocks the next dispatch. A case either ends with one Response carrying its reason, or leaves
// the request waiting undispatched.
TEST(Dispatch, FailuresEndRequestsWithTheirReason) {
  struct Case {
    const char* name;
    std::string method, path;
    bool link_up;
    std::vector<uint8_t> codes;
    std::optional<ReasonCode> ends;  // none: waiting again
  } cases[] = {
      {"names on a raced road retry", "POST", "/v1/me", true, {0}, std::nullopt},
      {"not raced: one reset ends it", "GET", "/v1/me", false, {2}, ReasonCode::CpUnreachable},
      {"not raced: names", "GET", "/v1/me", false, {0}, ReasonCode::CpDnsBlocked},
      {"local failure ends at once", "GET", "/v1/me", true, {8}, ReasonCode::CpUnreachable},
      // The server may have acted on a stalled account operation.
      {"stalled account operation",
       "POST",
       "/v1/account/delete",
       true,
       {5},
       ReasonCode::CpUnreachable},
  };
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = pending_engine(ring, c.link_up);
    add(s, 1, c.method, c.path);
    // c.name is a const char*, so it is compared through string_view. Pointer equality would
    // compare addresses. The assertion confirms the account case really uses an Account-class
    // route.
    if (c.name == std::string_view("stalled account operation")) {
      ASSERT_EQ(service::api_route(s.pending[0].route)->retry_class, service::RetryClass::Account)
          << c.name;
    }
    EngineTime t = kPendingNow;
    for (uint8_t code : c.codes) {
      dispatch_pending(s, t);
      ASSERT_NE(stream_of(s, 1), 0u) << c.name;
      engine_on_response(s, stream_of(s, 1), AttemptFailure{FailureCode{code}}, t + 10);
      t += 4'000;
    }
    const auto r = events_of<event::Response>(s);
    if (c.ends) {
      ASSERT_EQ(r.size(), 1u) << c.name;
      EXPECT_EQ(r[0].outcome.error(), *c.ends) << c.name;
      EXPECT_TRUE(s.pending.empty()) << c.name;
    } else {
      EXPECT_TRUE(r.empty()) << c.name;
      ASSERT_EQ(s.pending.size(), 1u) << c.name;
      EXPECT_FALSE(s.pending[0].dispatched) << c.name;
    }
  }
}

// Name failures at 0, 3'500 and 7'000 each come after the 3 s pause has passed. The dispatch at
// 9'500 may open one more stream. Expiry at the 10 s deadline answers CpDnsBlocked from the tally
// and closes that stream if it exists.
TEST(Dispatch, ExpiryGivesTheTallysReason) {
  RecordRing ring;
  EngineState s = pending_engine(ring);
  add(s, 1, "POST", "/v1/me", kPendingNow + 10'000);
  for (EngineTime t = kPendingNow; t < kPendingNow + 9'000; t += 3'500) {
    dispatch_pending(s, t);
    if (uint64_t id = stream_of(s, 1))
      engine_on_response(s, id, AttemptFailure{FailureCode::ResolveFailed}, t);
  }
  dispatch_pending(s, kPendingNow + 9'500);
  const uint64_t open_stream_id = stream_of(s, 1);
  expire_requests(s, kPendingNow + 10'000);
  const auto r = events_of<event::Response>(s);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].outcome.error(), ReasonCode::CpDnsBlocked);
  if (open_stream_id) {
    const auto closes = commands_of<command::CloseStream>(s);
    ASSERT_FALSE(closes.empty());
    EXPECT_EQ(closes.back().stream_id, open_stream_id);
  }
}

// An Inactive connect records its road in tried_roads. With only the direct road available, every
// later dispatch up to 59'000 opens nothing.
TEST(Dispatch, StalledConnectNeverTakesThatRoadAgain) {
  RecordRing ring;
  EngineState s = pending_engine(ring);
  add(s, 1, "POST", "/v1/connect", kPendingNow + 60'000, HostRole::Sess);
  ASSERT_EQ(s.pending[0].route, service::route::kConnect);
  dispatch_pending(s, kPendingNow);
  engine_on_response(s, stream_of(s, 1), AttemptFailure{FailureCode::Inactive}, kPendingNow + 100);
  ASSERT_EQ(s.pending.size(), 1u);
  ASSERT_EQ(s.pending[0].tried_roads.size(), 1u);
  // Only the direct road exists here: the connect waits for another until its deadline.
  for (EngineTime t = kPendingNow + 3'200; t < kPendingNow + 59'000; t += 5'000)
    dispatch_pending(s, t);
  EXPECT_EQ(commands_of<command::OpenStream>(s).size(), 1u);
  EXPECT_FALSE(s.pending[0].dispatched);
}

// The attempt times out exactly at attempt_deadline, not one ms before, and its stream is closed.
// The host's later Reset report still counts as a stall: one failed attempt, not blocked.
TEST(Dispatch, TimedOutAttemptCountsAsStalled) {
  RecordRing ring;
  EngineState s = pending_engine(ring);
  add(s, 1, "POST", "/v1/me");
  dispatch_pending(s, kPendingNow);
  const uint64_t id = stream_of(s, 1);
  expire_attempts(s, s.pending[0].attempt_deadline - 1);
  EXPECT_FALSE(s.pending[0].closing);
  expire_attempts(s, s.pending[0].attempt_deadline);
  EXPECT_EQ(s.pending[0].closing, ClosingReason::AttemptTimedOut);
  EXPECT_EQ(commands_of<command::CloseStream>(s).back().stream_id, id);
  // Whatever the host says of the close, the attempt stalled.
  engine_on_response(s, id, AttemptFailure{FailureCode::Reset}, kPendingNow + 20'000);
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_FALSE(s.pending[0].tally.blocked);
  EXPECT_EQ(s.pending[0].tally.attempts_failed, 1u);
}

// Of the three requests, only request 1 on the report route is closed for the network change;
// connect and edges keep going. Once the host confirms the close, request 1 moves to the back,
// undispatched, with no failure counted and no plan marks, and nobody is answered.
TEST(Dispatch, NetworkChangeSendsRepeatableRequestsBackUncounted) {
  RecordRing ring;
  EngineState s = pending_engine(ring);
  add(s, 1, "POST", "/v1/support/report", kPendingNow + 60'000, HostRole::Report);
  add(s, 2, "POST", "/v1/connect", kPendingNow + 60'000, HostRole::Sess);
  add(s, 3, "GET", "/v1/access/edges");  // an account operation: left to finish
  dispatch_pending(s, kPendingNow);
  const uint64_t edges = stream_of(s, 1), connect = stream_of(s, 2);
  mark_network_change(s);
  EXPECT_EQ(s.pending[0].closing, ClosingReason::NetworkChanged);
  EXPECT_FALSE(s.pending[1].closing);
  EXPECT_FALSE(s.pending[2].closing);
  engine_on_response(s, edges, ClosedOnCommand{}, kPendingNow + 50);
  ASSERT_EQ(s.pending.size(), 3u);
  const PendingRequest& back = s.pending.back();
  EXPECT_EQ(back.id, 1u);
  EXPECT_FALSE(back.dispatched);
  EXPECT_EQ(back.tally.attempts_failed, 0u);
  EXPECT_TRUE(back.failed_attempts.empty());
  EXPECT_NE(connect, 0u);
  EXPECT_TRUE(events_of<event::Response>(s).empty());
}

// An answer may count as a road's failure instead of being delivered. A 502 HTML page on the batch
// route fails the road, but a 413 page or a 502 JSON service error is delivered. On the report
// route an empty-bodied 400 fails the road. A failed road counts one failed attempt without
// setting blocked, and the request stays pending.
TEST(Answers, ReportRoutesJudgeErrorPages) {
  struct Case {
    const char* name;
    std::string path;
    HostRole role;
    uint16_t status;
    std::string body;
    bool answered;
  } cases[] = {
      {"batch 502 page", "/v1/route/batch", HostRole::Route, 502, "<html>", false},
      {"batch 413 page", "/v1/route/batch", HostRole::Route, 413, "<html>", true},
      {"batch 502 service error", "/v1/route/batch", HostRole::Route, 502, R"({"error":"x"})",
       true},
      {"report 400 page", "/v1/support/report", HostRole::Report, 400, "", false},
      {"report 200", "/v1/support/report", HostRole::Report, 200, "{}", true},
  };
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = pending_engine(ring);
    add(s, 1, "POST", c.path, kPendingNow + 60'000, c.role);
    dispatch_pending(s, kPendingNow);
    engine_on_response(s, stream_of(s, 1), answer(c.status, c.body), kPendingNow + 10);
    const auto r = events_of<event::Response>(s);
    if (c.answered) {
      ASSERT_EQ(r.size(), 1u) << c.name;
      EXPECT_EQ(r[0].outcome->status, c.status) << c.name;
    } else {
      EXPECT_TRUE(r.empty()) << c.name;
      ASSERT_EQ(s.pending.size(), 1u) << c.name;
      EXPECT_EQ(s.pending[0].tally.attempts_failed, 1u) << c.name;
      EXPECT_FALSE(s.pending[0].tally.blocked) << c.name;
    }
  }
}

// Re-answering the same edge list produces no new document to store. It still bumps
// directory_generation, delivers the Response and reschedules the refresh between 6 h and 7.5 h
// ahead.
TEST(Answers, UnchangedEdgesStillCountAndRescheduleTheRefresh) {
  RecordRing ring;
  EngineState s = pending_engine(ring);
  s.access_edges = *service::parse_access_edges(R"({"edges":["e1.test"]})");
  const uint64_t generation = s.directory_generation;
  add(s, 1, "GET", "/v1/access/edges");
  dispatch_pending(s, kPendingNow);
  engine_on_response(s, stream_of(s, 1), answer(200, R"({"edges":["e1.test"]})"), kPendingNow + 10);
  EXPECT_FALSE(s.edges_doc);
  EXPECT_EQ(s.directory_generation, generation + 1);
  EXPECT_GE(s.next_edges_refresh, kPendingNow + 10 + 21'600'000);
  EXPECT_LT(s.next_edges_refresh, kPendingNow + 10 + 27'000'000);
  EXPECT_EQ(events_of<event::Response>(s).size(), 1u);
}

// The stored document keeps bare hosts as strings and sorts each object's keys, so pin comes
// before relay_host. Parsing the stored document yields the installed list again.
TEST(Answers, NewEdgesWriteASortedDocument) {
  RecordRing ring;
  EngineState s = pending_engine(ring);
  add(s, 1, "GET", "/v1/access/edges");
  dispatch_pending(s, kPendingNow);
  const std::string body =
      R"({"edges":["a.test",{"host":"b.test","path":"/x","relay_host":"r.test",)"
      R"("pin":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}]})";
  engine_on_response(s, stream_of(s, 1), answer(200, body), kPendingNow + 10);
  ASSERT_TRUE(s.edges_doc);
  EXPECT_EQ(*s.edges_doc,
            R"({"edges":["a.test",{"host":"b.test","path":"/x","pin":)"
            R"("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","relay_host":"r.test"}]})");
  EXPECT_EQ(s.access_edges.size(), 2u);
  // What the slot holds reads back, as at the next start, to the same list.
  EXPECT_EQ(service::parse_access_edges(*s.edges_doc), s.access_edges);
}

// Random edge lists answered by the service: the slot written from each reads back through
// engine_new, as at the next start, to the list the answer installed.
TEST(Answers, EdgesSlotRestoresTheAnsweredList) {
  // A fixed seed makes the 50 generated bodies repeatable.
  std::mt19937_64 rng(20261213);
  const std::string pin = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  for (int round = 0; round < 50; ++round) {
    std::string body = R"({"edges":[)";
    const size_t count = 1 + rng() % 6;
    // Each edge is either a bare host string, one time in three, or an object with optional path
    // and relay. relay_host and pin are always added together.
    for (size_t i = 0; i < count; ++i) {
      const std::string host = "e" + std::to_string(i) + ".test";
      if (i) body += ",";
      if (rng() % 3 == 0) {
        body += "\"" + host + "\"";
        continue;
      }
      body += R"({"host":")" + host + "\"";
      if (rng() % 2) body += R"(,"path":"/p)" + std::to_string(rng() % 9) + "\"";
      if (rng() % 2) body += R"(,"relay":"r)" + std::to_string(rng() % 9) + "\"";
      if (rng() % 2) body += R"(,"relay_host":"relay.test","pin":")" + pin + "\"";
      body += "}";
    }
    body += "]}";
    SCOPED_TRACE(body);
    RecordRing ring;
    EngineState s = pending_engine(ring);
    add(s, 1, "GET", "/v1/access/edges");
    dispatch_pending(s, kPendingNow);
    engine_on_response(s, stream_of(s, 1), answer(200, body), kPendingNow + 10);
    ASSERT_TRUE(s.edges_doc);
    EXPECT_EQ(s.access_edges, service::parse_access_edges(body));
    // The stored document is fed back as the edges slot, the way it would arrive at the next
    // start.
    const std::vector<StoredSlot> slots = {
        StoredSlot{Bytes(s.edges_doc->begin(), s.edges_doc->end()), kSlotEdges}};
    const EngineState back = engine_new(true, 9, slots, kPendingNow,
                                        EngineDeps{&ring, [](std::span<uint8_t>) { return true; }});
    EXPECT_EQ(back.access_edges, s.access_edges);
  }
}

// Cancelling removes the request, closes its stream and unregisters it from host_streams. A late
// 200 on that stream yields no Response.
TEST(Cancel, RemovesWithoutAnAnswer) {
  RecordRing ring;
  EngineState s = pending_engine(ring);
  add(s, 1, "POST", "/v1/me");
  dispatch_pending(s, kPendingNow);
  const uint64_t id = stream_of(s, 1);
  cancel_request(s, 1);
  EXPECT_TRUE(s.pending.empty());
  EXPECT_FALSE(s.host_streams.count(id));
  EXPECT_EQ(commands_of<command::CloseStream>(s).back().stream_id, id);
  engine_on_response(s, id, answer(200), kPendingNow + 10);
  EXPECT_TRUE(events_of<event::Response>(s).empty());
}

// Whatever happens to its attempts, every caller id is answered once, unless it was cancelled.
TEST(PendingProperty, EveryRequestAnsweredExactlyOnce) {
  // Odd seeds start with the link down. Each step adds, cancels, resolves an open stream, marks a
  // network change, or expires and dispatches.
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    RecordRing ring;
    EngineState s = pending_engine(ring, seed % 2 == 0);
    std::map<uint64_t, int> answers;
    std::set<uint64_t> cancelled;
    const char* paths[] = {"/v1/me", "/v1/access/edges", "/healthz", "/v1/account/delete"};
    EngineTime t = kPendingNow;
    uint64_t next_id = 1;
    for (int step = 0; step < 200; ++step) {
      t += rng() % 2'000;
      switch (rng() % 6) {
        case 0:
          add(s, next_id++, rng() % 4 == 3 ? "POST" : "GET", paths[rng() % 4],
              t + 1 + rng() % 30'000);
          break;
        case 1:
          if (!s.pending.empty()) {
            // A cancelled id may already have been answered. The final check still requires
            // exactly one answer for it in that case.
            const uint64_t id = s.pending[rng() % s.pending.size()].id;
            cancel_request(s, id);
            cancelled.insert(id);
          }
          break;
        case 2:
        case 3: {
          std::vector<uint64_t> streams;
          for (const auto& p : s.pending)
            if (p.dispatched) streams.push_back(p.stream_id);
          if (streams.empty()) break;
          const uint64_t id = streams[rng() % streams.size()];
          const uint32_t kind = rng() % 4;
          if (kind == 0) engine_on_response(s, id, answer(200), t);
          // The failure code is drawn from 0 to 8.
          if (kind == 1) engine_on_response(s, id, AttemptFailure{FailureCode(rng() % 9)}, t);
          if (kind == 2) engine_on_response(s, id, ClosedOnCommand{}, t);
          if (kind == 3) mark_network_change(s);
          break;
        }
        default:
          expire_requests(s, t);
          expire_attempts(s, t);
          dispatch_pending(s, t);
      }
      // Answers are tallied after every step and actions are then cleared, so each Response event
      // is counted once.
      for (const auto& r : events_of<event::Response>(s)) ++answers[r.id];
      s.actions.clear();
    }
    // New deadlines reach at most 30'001 ms past their step, so expiring 60 s after the last step
    // ends every request still pending.
    expire_requests(s, t + 60'000);
    for (const auto& r : events_of<event::Response>(s)) ++answers[r.id];
    for (uint64_t id = 1; id < next_id; ++id) {
      if (cancelled.count(id) && !answers.count(id)) continue;
      EXPECT_EQ(answers[id], 1) << "seed " << seed << " id " << id;
    }
  }
}

}  // namespace
}  // namespace zq::engine
