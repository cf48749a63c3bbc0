// The engine's handling of each input kind, driven through engine_handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fnv1a64.h"
#include "engine/engine.h"
#include "engine/engine_actions_util.h"
#include "engine/engine_internal.h"
#include "engine/service_host_util.h"
#include "service/api_route.h"

namespace zq::engine {
namespace {

using service::HostRole;
using service::ReasonCode;

// The engine start time in milliseconds; requests built below have a deadline 60 s after it.
constexpr int64_t kHandlersStart = 1'000'000;

// Builds a fresh engine with the given seed and start time. Unlike the fetch-job fixture, it
// passes no trusted catalog keys.
EngineState handlers_engine(RecordRing& ring, uint64_t seed = 7, int64_t now = kHandlersStart) {
  return engine_fresh(true, seed, now, EngineDeps{&ring, [](std::span<uint8_t>) { return true; }});
}

// The request fields are method, host, path, headers and body, followed by the caller id and a
// deadline 60 s after the start.
input::Request request(uint64_t id, std::string host, std::string method, std::string path) {
  return input::Request{
      {std::move(method), std::move(host), std::move(path), {}, {}}, id, kHandlersStart + 60'000};
}

// A request taken in and placed on stream `stream_id` as the dispatch would place it.
void dispatch_on(EngineState& s, uint64_t id, std::string host, std::string method,
                 std::string path, uint64_t stream_id, bool address_check = true) {
  // engine_handle also runs the tick, so the request may already be dispatched on a stream of the
  // engine's own choosing.
  engine_handle(s, request(id, std::move(host), std::move(method), std::move(path)),
                kHandlersStart);
  ASSERT_FALSE(s.pending.empty());
  PendingRequest& p = s.pending.back();
  // The tick dispatched it already; it goes on the test's stream instead, as if sent while the
  // link was down, so that a failure ends it.
  if (p.dispatched) s.host_streams.erase(p.stream_id);
  // The fields are set as a dispatch leaves them: the current network generation, a direct plan to
  // the request's own host, and a host_streams entry on the test's stream. That entry carries the
  // request's route and the caller's address_check flag.
  p.raced = false;
  p.dispatched = true;
  p.stream_id = stream_id;
  p.dispatch_generation = s.network_generation;
  p.choice = RoadChoice{EngineRoad{}, PlanDirect{p.request.host, false}};
  s.host_streams[stream_id] = HostStream{p.route, false, address_check, std::nullopt, true};
}

TEST(EnqueueRequest, RefusalsAndRoutes) {
  struct Case {
    const char* name;
    std::string host;
    std::string path;
    std::optional<ReasonCode> refused;
    uint8_t route = 0;
  } cases[] = {
      {"path without /", host_of(HostRole::Api), "v1/me", ReasonCode::CpInternal},
      {"host outside the table", "example.invalid.other", "/v1/me", ReasonCode::CpInternal},
      {"storage host", host_of(HostRole::Storage), "/quor-catalog/v3/catalog.json",
       ReasonCode::CpInternal},
      {"unknown path on the api host", host_of(HostRole::Api), "/v9/nothing", std::nullopt, 0},
      {"tokens issue", host_of(HostRole::Api), "/v1/tokens/issue", std::nullopt,
       service::route::kTokensIssue},
  };
  // A refused request is answered at once with a direct plan to the host it asked for and leaves
  // nothing pending. An accepted one waits with its route and keeps the caller's deadline.
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = handlers_engine(ring);
    // Only the tokens-issue row is sent as POST; the other rows use GET.
    const std::string method = c.route == service::route::kTokensIssue ? "POST" : "GET";
    engine_handle(s, request(3, c.host, method, c.path), kHandlersStart);
    const auto responses = events_of<event::Response>(s);
    if (c.refused) {
      ASSERT_EQ(responses.size(), 1u) << c.name;
      EXPECT_EQ(responses[0].outcome.error(), *c.refused) << c.name;
      ASSERT_TRUE(responses[0].plan) << c.name;
      EXPECT_EQ(std::get<PlanDirect>(*responses[0].plan).host, c.host) << c.name;
      EXPECT_TRUE(s.pending.empty()) << c.name;
    } else {
      EXPECT_TRUE(responses.empty()) << c.name;
      ASSERT_EQ(s.pending.size(), 1u) << c.name;
      EXPECT_EQ(s.pending[0].route, c.route) << c.name;
      EXPECT_EQ(s.pending[0].deadline, kHandlersStart + 60'000) << c.name;
    }
  }
}

TEST(EnqueueRequest, RepeatedIdAndSeventeenth) {
  RecordRing ring;
  EngineState s = handlers_engine(ring);
  // Sixteen requests fill the pending list. A repeated id is refused with CpInternal and a new
  // seventeenth id with CpUnreachable, and neither displaces a waiting request.
  for (uint64_t id = 1; id <= 16; ++id)
    engine_handle(s, request(id, host_of(HostRole::Api), "GET", "/v1/me"), kHandlersStart);
  engine_handle(s, request(4, host_of(HostRole::Api), "GET", "/v1/me"), kHandlersStart);
  engine_handle(s, request(17, host_of(HostRole::Api), "GET", "/v1/me"), kHandlersStart);
  const auto r = events_of<event::Response>(s);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].id, 4u);
  EXPECT_EQ(r[0].outcome.error(), ReasonCode::CpInternal);
  EXPECT_EQ(r[1].id, 17u);
  EXPECT_EQ(r[1].outcome.error(), ReasonCode::CpUnreachable);
  EXPECT_EQ(s.pending.size(), 16u);
}

TEST(RequestInput, RolesRetryEntriesAndTokenNote) {
  RecordRing ring;
  EngineState s = handlers_engine(ring);
  // Both roles get retry entries beforehand, so the checks below show which request clears its own
  // role's entry.
  s.role_retries[HostRole::Sess].not_before = kHandlersStart + 5000;
  s.role_retries[HostRole::Api].not_before = kHandlersStart + 5000;
  // The session socket leaves its role's retry entry alone; the api call clears its own.
  engine_handle(s, request(1, host_of(HostRole::Sess), "GET", "/v1/session/abc/ws"),
                kHandlersStart);
  EXPECT_TRUE(s.role_retries.count(HostRole::Sess));
  engine_handle(s, request(2, host_of(HostRole::Api), "GET", "/v1/me"), kHandlersStart);
  EXPECT_FALSE(s.role_retries.count(HostRole::Api));
  // None of them is answered (an answer would take its pair out).
  for (uint64_t id = 3; id <= 70; ++id) {
    engine_handle(s, request(id, host_of(HostRole::Api), "GET", "/v1/me"), kHandlersStart);
    // Clearing the pending list keeps each request from ever being answered, so every id's (id,
    // role) pair stays in request_roles.
    s.pending.clear();
  }
  // request_roles keeps the 64 newest pairs: ids 1 to 70 make 70 entries, the oldest six drop, and
  // id 7 comes first.
  ASSERT_EQ(s.request_roles.size(), 64u);
  EXPECT_EQ(s.request_roles.front().first, 7u);

  EXPECT_FALSE(s.report.token_seen_at);
  engine_handle(s, input::Reporting{true}, kHandlersStart + 1);
  s.pending.clear();
  engine_handle(s, request(80, host_of(HostRole::Api), "POST", "/v1/tokens/issue"),
                kHandlersStart + 2);
  // token_seen_at takes the time of the tokens-issue request made after reporting was turned on,
  // here +2.
  EXPECT_EQ(s.report.token_seen_at, kHandlersStart + 2);
}

// A queued report that passes every check: a POST to the report host's support path, code "R7"
// with the matching "R7." tag header, and an Authorization header the engine drops.
input::Queue queue_item(uint64_t id, size_t body, int64_t expiry) {
  input::Queue q;
  q.report_code = "R7";
  q.id = id;
  q.expiry = expiry;
  q.request = {"POST",
               host_of(HostRole::Report),
               "/v1/support/report?x=1",
               {{"Content-Type", "application/json"},
                {"Authorization", "Bearer secret"},
                {"X-ZQ-Report", "R7."},
                {"Content-Encoding", "gzip"}},
               std::string(body, 'a')};
  return q;
}

TEST(QueueInput, AcceptanceTable) {
  struct Case {
    const char* name;
    void (*change)(input::Queue&);
    uint8_t result;
  } cases[] = {
      {"accepted at the body limit", [](input::Queue&) {}, 0},
      {"body one over", [](input::Queue& q) { q.request.body.push_back('a'); }, 2},
      {"GET", [](input::Queue& q) { q.request.method = "GET"; }, 2},
      {"other host", [](input::Queue& q) { q.request.host = host_of(HostRole::Api); }, 2},
      {"other path", [](input::Queue& q) { q.request.path = "/v1/support/reports"; }, 2},
      {"expired", [](input::Queue& q) { q.expiry = kHandlersStart; }, 2},
      {"empty code", [](input::Queue& q) { q.report_code.clear(); }, 2},
      {"tag without the dot", [](input::Queue& q) { q.request.headers[2].second = "R7"; }, 2},
      {"no tag", [](input::Queue& q) { q.request.headers.erase(q.request.headers.begin() + 2); },
       2},
  };
  // Result 0 accepts the item into report_outbox and 2 refuses it. The base item expires 10 days
  // ahead, has a body of exactly 262 144 bytes and carries a query string on its path.
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = handlers_engine(ring);
    input::Queue q = queue_item(9, 262'144, kHandlersStart + 10 * 86'400'000LL);
    c.change(q);
    engine_handle(s, std::move(q), kHandlersStart);
    const auto r = events_of<event::QueueResult>(s);
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].id, 9u) << c.name;
    EXPECT_EQ(r[0].result, c.result) << c.name;
    EXPECT_EQ(s.report_outbox.has_value(), c.result == 0) << c.name;
  }
}

TEST(QueueInput, KeepsOnlyTheReportHeadersAndCapsTheExpiry) {
  RecordRing ring;
  EngineState s = handlers_engine(ring);
  s.role_retries[HostRole::Report].not_before = kHandlersStart + 9000;
  engine_handle(s, queue_item(1, 10, kHandlersStart + 10 * 86'400'000LL), kHandlersStart);
  ASSERT_TRUE(s.report_outbox);
  // The kept headers are lowercased and stay in their order, and Authorization is gone.
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"content-type", "application/json"}, {"x-zq-report", "R7."}, {"content-encoding", "gzip"}};
  EXPECT_EQ(s.report_outbox->headers, kept);
  // The 10-day expiry is capped at 259 200 000 ms, three days from now.
  EXPECT_EQ(s.report_outbox->expiry, kHandlersStart + 259'200'000);
  // The first send attempt is due at once, and the report role's retry entry was cleared on
  // intake.
  EXPECT_EQ(s.report_outbox->next_attempt, kHandlersStart);
  EXPECT_FALSE(s.role_retries.count(HostRole::Report));

  // A second item replaces the first. The first now gets result 2 and the second 0, making three
  // results in all, and the second's own +1000 expiry is under the cap and kept.
  engine_handle(s, queue_item(2, 10, kHandlersStart + 1000), kHandlersStart);
  const auto r = events_of<event::QueueResult>(s);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].id, 1u);
  EXPECT_EQ(r[1].result, 2);
  EXPECT_EQ(r[2].id, 2u);
  EXPECT_EQ(r[2].result, 0);
  EXPECT_EQ(s.report_outbox->expiry, kHandlersStart + 1000);
}

TEST(FetchInput, Refusals) {
  RecordRing ring;
  EngineState s = handlers_engine(ring);
  // Three jobs start. Below, a running id and a negative id are refused with CpInternal, and a
  // fifth job while four run gets CpUnreachable.
  for (int64_t id = 1; id <= 3; ++id) engine_handle(s, input::Fetch{{}, {}, id, 0}, kHandlersStart);
  engine_handle(s, input::Fetch{{}, {}, 2, 0}, kHandlersStart);   // running id
  engine_handle(s, input::Fetch{{}, {}, -1, 0}, kHandlersStart);  // negative
  engine_handle(s, input::Fetch{{}, kHandlersStart + 3000, 4, 1}, kHandlersStart);
  engine_handle(s, input::Fetch{{}, {}, 5, 0}, kHandlersStart);  // a fifth
  const auto r = events_of<event::FetchReply>(s);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].id, 2);
  EXPECT_EQ(r[0].outcome.error(), ReasonCode::CpInternal);
  EXPECT_EQ(r[1].id, -1);
  EXPECT_EQ(r[1].outcome.error(), ReasonCode::CpInternal);
  EXPECT_EQ(r[2].id, 5);
  EXPECT_EQ(r[2].outcome.error(), ReasonCode::CpUnreachable);
  ASSERT_EQ(s.fetch_jobs.size(), 4u);
  // Without a deadline a job gets 15 000 ms; the fourth job's explicit +3000 is kept.
  EXPECT_EQ(s.fetch_jobs[0].deadline, kHandlersStart + 15'000);
  EXPECT_EQ(s.fetch_jobs[3].deadline, kHandlersStart + 3000);

  // A cancelled job frees its slot and its id.
  engine_handle(s, input::Cancel{2}, kHandlersStart);
  engine_handle(s, input::Fetch{{}, {}, 2, 0}, kHandlersStart);
  EXPECT_EQ(events_of<event::FetchReply>(s).size(), 3u);
}

TEST(ReportingInput, SeedZeroStaysOffAndOnDrawsTheJitter) {
  RecordRing ring;
  // An engine made with seed 0 will not turn reporting on.
  EngineState zero = handlers_engine(ring, 0);
  engine_handle(zero, input::Reporting{true}, kHandlersStart);
  EXPECT_FALSE(zero.report.reporting);

  EngineState s = handlers_engine(ring, 99);
  // A copy of the generator state, advanced once here, predicts the draw: a delay below 2 700 000
  // ms.
  uint64_t expected_random = s.jitter_random;
  const uint64_t draw = splitmix64_next(expected_random) % (2700 * 1000);
  engine_handle(s, input::Reporting{true}, kHandlersStart);
  EXPECT_TRUE(s.report.reporting);
  EXPECT_EQ(s.report.jitter_delay, static_cast<EngineTime>(draw));
  // Turning reporting on while it is already on draws nothing, so the state equals the copy
  // advanced once.
  engine_handle(s, input::Reporting{true}, kHandlersStart);  // already on: no second draw
  EXPECT_EQ(s.jitter_random, expected_random);

  s.report.next_batch_due = kHandlersStart + 5;
  // Turning reporting off also clears the batch that was scheduled.
  engine_handle(s, input::Reporting{false}, kHandlersStart);
  EXPECT_FALSE(s.report.reporting);
  EXPECT_FALSE(s.report.next_batch_due);
}

TEST(RouteHintsInput, AppliesTheCatalogsHintsOnlyWhileOn) {
  RecordRing ring;
  EngineState s = handlers_engine(ring);
  // The catalog's hints are set beforehand. They are copied into the live hints only while hints
  // are on and a catalog exists, and turning hints off resets them to false and 0.
  s.route_hints.catalog_ech_first = true;
  s.route_hints.catalog_road_bits = 5;
  engine_handle(s, input::RouteHints{true}, kHandlersStart);
  EXPECT_FALSE(s.route_hints.ech_first);  // no catalog yet
  s.catalog.emplace();
  engine_handle(s, input::RouteHints{true}, kHandlersStart);
  EXPECT_TRUE(s.route_hints.ech_first);
  EXPECT_EQ(s.route_hints.road_bits, 5);
  engine_handle(s, input::RouteHints{false}, kHandlersStart);
  EXPECT_FALSE(s.route_hints.ech_first);
  EXPECT_EQ(s.route_hints.road_bits, 0);
}

TEST(NetLabel, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"wifi", true},
      {"other", true},
      {"satellite", false},
      {"wifi:", false},
      {"eth.0123456789abcdefg", false},  // 17 characters
      {"wifi:Home", false},
      {"wifi:0123456789ab", false},  // a hardware address
      {"wifi:0123456789ag", true},   // 12 characters, a letter after f
      {"cell.ab12", true},
      {"wired:a-b", false},
      {"Wifi", false},
  };
  // The rows accept bare "wifi" and "other", and a kind with a suffix after ":" or ".", such as
  // "cell.ab12" or a 12-character suffix with a non-hex letter. They refuse "satellite", "Wifi",
  // an empty suffix, a 17-character suffix, "wifi:Home", "wired:a-b", and 12 hex digits.
  for (const auto& c : cases) EXPECT_EQ(parse_net_label(c.text), c.ok) << c.text;
}

HostEvent label_event(std::string text) {
  return HostEvent{HostEventKind::Label, 0, 0, std::move(text)};
}

TEST(NetLabel, SettlingTimes) {
  RecordRing ring;
  EngineState s = handlers_engine(ring);
  // The first label is applied by the tick of its own step.
  engine_handle(s, label_event("wifi:home1"), kHandlersStart);
  EXPECT_FALSE(s.pending_label);
  EXPECT_TRUE(s.label_seen);
  // The network key is fnv1a64 of the label text.
  EXPECT_EQ(s.network_key, fnv1a64(std::string_view("wifi:home1")));
  const uint64_t gen = s.network_generation;

  // A different label switches at once and settles a second later.
  engine_handle(s, label_event("cell"), kHandlersStart + 10);
  // The switch bumps the network generation and changes the key at once; only the settling waits.
  EXPECT_EQ(s.network_generation, gen + 1);
  EXPECT_EQ(s.network_key, fnv1a64(std::string_view("cell")));
  ASSERT_TRUE(s.pending_label);
  // hold_until is 1000 ms after the change at +10, giving +1010, and engine_next_deadline reports
  // it so the host wakes then.
  EXPECT_EQ(s.pending_label->hold_until, kHandlersStart + 1010);
  EXPECT_EQ(engine_next_deadline(s), kHandlersStart + 1010);

  // A second one within the second replaces it; only it settles.
  engine_handle(s, label_event("eth"), kHandlersStart + 500);
  // The replacement bumps the generation again and restarts the hold at +500 + 1000 = +1500, so
  // the tick at +1010 leaves it pending.
  EXPECT_EQ(s.network_generation, gen + 2);
  ASSERT_TRUE(s.pending_label);
  EXPECT_EQ(s.pending_label->label, "eth");
  engine_handle(s, input::Tick{}, kHandlersStart + 1010);
  EXPECT_TRUE(s.pending_label);
  engine_handle(s, input::Tick{}, kHandlersStart + 1500);
  EXPECT_FALSE(s.pending_label);

  // A refused label stands for "other".
  engine_handle(s, label_event("wifi:AA"), kHandlersStart + 2000);
  EXPECT_EQ(s.network_key, fnv1a64(std::string_view("other")));
}

TEST(HostEventInput, LinkAndStreamsAllowed) {
  RecordRing ring;
  EngineState s = handlers_engine(ring);
  // A race candidate on probe stream 20 and a last race end give the link events something to
  // clear.
  s.race_candidates.push_back(RaceCandidate{true, 0, kHandlersStart + 10, false});
  s.race_candidates.back().stream_id = 20;
  s.last_race_end = kHandlersStart - 5;
  // Link value 1 on a link already up keeps the race but sets link_hold_until 1000 ms ahead.
  engine_handle(s, HostEvent{HostEventKind::Link, 1, 0, {}}, kHandlersStart);  // unchanged
  EXPECT_EQ(s.race_candidates.size(), 1u);
  EXPECT_EQ(s.link_hold_until, kHandlersStart + 1000);
  // Link down drops every race candidate, the last race end and link_up.
  engine_handle(s, HostEvent{HostEventKind::Link, 0, 0, {}}, kHandlersStart);
  EXPECT_TRUE(s.race_candidates.empty());
  EXPECT_FALSE(s.last_race_end);
  EXPECT_FALSE(s.link_up);

  s.idle_pool.push_back(IdleConnection{{"a", PlanDirect{"a", false}, 0}, 21, kHandlersStart, ""});
  s.idle_pool.push_back(IdleConnection{{"b", PlanDirect{"b", false}, 0}, 22, kHandlersStart, ""});
  s.remembered_probes.push_back(RememberedProbe{23, {}});
  // The remembered probe on stream 23 is cleared without a CloseStream command of its own.
  engine_handle(s, HostEvent{HostEventKind::StreamsAllowed, 0, 0, {}}, kHandlersStart);
  // The race's started probe went with the link, the kept connections with the streams.
  const auto closed = commands_of<command::CloseStream>(s);
  ASSERT_EQ(closed.size(), 3u);
  EXPECT_EQ(closed[0].stream_id, 20u);
  EXPECT_EQ(closed[1].stream_id, 21u);
  EXPECT_EQ(closed[2].stream_id, 22u);
  EXPECT_TRUE(s.idle_pool.empty());
  EXPECT_TRUE(s.remembered_probes.empty());
  EXPECT_FALSE(s.streams_allowed);
}

// -1 a redispatch, -2 no failure, else the failure code.
int code_of(const std::optional<AttemptOutcome>& o) {
  if (!o) return -1;
  if (std::holds_alternative<ClosedOnCommand>(*o)) return -2;
  return static_cast<int>(std::get<AttemptFailure>(*o).code);
}

// close_outcome takes the host's close reason, the engine's own failure index if any, and the
// written flag; this row table covers reasons 0 to 15 with neither.
TEST(StreamClose, OutcomeTable) {
  // Without a written flag or a failure index, reasons 0 to 15 by the index table.
  const int by_reason[] = {0, 1, 2, 3, 4, 1, 2, 3, 8, -2, 8, -1, 2, 0, 3, 0};
  for (uint8_t r = 0; r < 16; ++r)
    EXPECT_EQ(code_of(close_outcome(r, std::nullopt, false)), by_reason[r]) << int(r);
  // With the written flag, reasons 2 and 10 give 5 and 8, while reason 9 still ends without a
  // failure.
  EXPECT_EQ(code_of(close_outcome(2, std::nullopt, true)), 5);
  EXPECT_EQ(code_of(close_outcome(10, std::nullopt, true)), 8);
  EXPECT_EQ(code_of(close_outcome(9, std::nullopt, true)), -2);
  // The engine's own failure index wins over the host's reason.
  EXPECT_EQ(code_of(close_outcome(9, 0, false)), 0);
  // Index 0 does not override reason 11, which still asks for a redispatch.
  EXPECT_EQ(code_of(close_outcome(11, 0, false)), -1);
}

TEST(StreamEventInput, ClosedReasonsReachTheRequest) {
  struct Case {
    FailureCode code;
    bool redispatch;
    bool answered;  // the request ended
  } cases[] = {
      {FailureCode::ReuseGone, true, false},
      {FailureCode::ClosedByEngine, false, true},
      {FailureCode::Reset, false, true},
  };
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = handlers_engine(ring);
    // The request sits on stream 7. ReuseGone sends it again without answering, ClosedByEngine and
    // Reset answer the caller, and the stream's entry goes in every row.
    dispatch_on(s, 1, host_of(HostRole::Api), "GET", "/v1/me", 7);
    engine_handle(s, input::StreamEvent{7, stream::Closed{c.code}}, kHandlersStart);
    EXPECT_FALSE(s.host_streams.count(7));
    if (c.redispatch) {
      // It goes again at once, on a stream of its own.
      ASSERT_EQ(s.pending.size(), 1u);
      EXPECT_TRUE(s.pending[0].dispatched);
      EXPECT_NE(s.pending[0].stream_id, 7u);
      EXPECT_EQ(commands_of<command::OpenStream>(s).back().stream_id, s.pending[0].stream_id);
    }
    EXPECT_EQ(events_of<event::Response>(s).size(), c.answered ? 1u : 0u);
  }
}

TEST(StreamEventInput, PrivatePeerOnADirectPlanIsANameFailure) {
  struct Case {
    const char* peer;
    bool address_check;
    bool closed;
  } cases[] = {
      {"10.0.0.5:443", true, true},       {"10.0.0.5", true, true},
      {"[::1]:443", true, true},          {"192.168.1.1:443", true, true},
      {"93.184.216.34:443", true, false}, {"10.0.0.5:443", false, false},
      {"not an address", true, false},
  };
  // A Connected peer in a private or loopback range, with or without a port, closes the stream and
  // records a failure index when the stream checks addresses. A public peer, an unchecked stream
  // or unparsable peer text leaves it open.
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = handlers_engine(ring);
    dispatch_on(s, 1, host_of(HostRole::Api), "GET", "/v1/me", 7, c.address_check);
    engine_handle(s, input::StreamEvent{7, stream::Connected{c.peer}}, kHandlersStart);
    EXPECT_EQ(commands_of<command::CloseStream>(s).size(), c.closed ? 1u : 0u) << c.peer;
    EXPECT_EQ(s.host_streams[7].failure_index.has_value(), c.closed) << c.peer;
  }
  EXPECT_TRUE(is_non_public(*IpAddress::parse("::ffff:172.16.0.1")));
  EXPECT_FALSE(is_non_public(*IpAddress::parse("172.32.0.1")));
}

TEST(StreamEventInput, ForeignErrorPagesAreRoadFailures) {
  const service::ApiResponse page{503, {}, "<html>busy</html>"};
  const service::ApiResponse own{503, {}, R"({"error":"cp.unreachable"})"};
  // A non-JSON 503 page on route 11 counts as a road failure. The route batch, the support report,
  // a true third argument, a JSON error body or a 200 each keep it from counting.
  EXPECT_TRUE(answer_is_road_failure(page, 11, false));
  EXPECT_FALSE(answer_is_road_failure(page, service::route::kRouteBatch, false));
  EXPECT_FALSE(answer_is_road_failure(page, service::route::kSupportReport, false));
  EXPECT_FALSE(answer_is_road_failure(page, 11, true));
  EXPECT_FALSE(answer_is_road_failure(own, 11, false));
  EXPECT_FALSE(answer_is_road_failure({200, {}, "x"}, 11, false));

  // Through the engine: the answer is kept from the caller on an ordinary route, passed on for
  // the route batch when it is one of the statuses the batch judges itself.
  for (const bool batch : {false, true}) {
    RecordRing ring;
    EngineState s = handlers_engine(ring);
    if (batch)
      dispatch_on(s, 1, host_of(HostRole::Route), "POST", "/v1/route/batch", 7);
    else
      dispatch_on(s, 1, host_of(HostRole::Api), "GET", "/v1/me", 7);
    service::ApiResponse sent = page;
    // The batch row sends 413, a status the batch judges itself, so the answer is passed on.
    if (batch) sent.status = 413;
    engine_handle(s, input::StreamEvent{7, stream::Response{sent}}, kHandlersStart);
    const auto r = events_of<event::Response>(s);
    ASSERT_EQ(r.size(), 1u);
    // On the ordinary route the caller gets an error in place of the page.
    EXPECT_EQ(r[0].outcome.has_value(), batch);
  }
}

// The socket of `request_id` is gone, with one StreamClosed 10 for it.
void expect_socket_closed(const EngineState& s, uint64_t request_id) {
  const auto closed = events_of<event::StreamClosed>(s);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].request_id, request_id);
  EXPECT_EQ(closed[0].reason, 10);
  EXPECT_TRUE(s.sockets.empty());
}

TEST(StreamEventInput, UpgradedSocketCarriesDataUntilClosed) {
  RecordRing ring;
  EngineState s = handlers_engine(ring);
  dispatch_on(s, 4, host_of(HostRole::Sess), "GET", "/v1/session/abc/ws", 7);
  ASSERT_EQ(s.pending[0].route, service::route::kSessionSocket);
  // A 101 on the session-socket route turns stream 7 into a socket tied to request 4.
  engine_handle(s, input::StreamEvent{7, stream::Response{{101, {}, {}}}}, kHandlersStart);
  ASSERT_TRUE(s.sockets.count(7));
  EXPECT_EQ(s.sockets[7].request_id, 4u);
  EXPECT_TRUE(commands_of<command::CloseStream>(s).empty());  // a socket is never pooled

  // 4096 bytes is within the send cap, so one SendBytes goes out.
  engine_handle(s, input::StreamSend{Bytes(4096, 1), 4}, kHandlersStart);
  ASSERT_EQ(commands_of<command::SendBytes>(s).size(), 1u);
  engine_handle(s, input::StreamEvent{7, stream::Data{{1, 2, 3}}}, kHandlersStart);
  const auto data = events_of<event::StreamData>(s);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].request_id, 4u);
  EXPECT_EQ(data[0].bytes, (Bytes{1, 2, 3}));
  // A reset ends the socket with StreamClosed reason 10.
  engine_handle(s, input::StreamEvent{7, stream::Closed{FailureCode::Reset}}, kHandlersStart);
  expect_socket_closed(s, 4);
}

TEST(StreamSendInput, OverTheCapClosesTheSocket) {
  RecordRing ring;
  EngineState s = handlers_engine(ring);
  s.sockets[7] = EngineSocket{4, 0, service::route::kSessionSocket};
  // Request id 99 has no socket and is ignored; 4097 bytes, one over the cap, closes stream 7
  // instead of sending.
  engine_handle(s, input::StreamSend{Bytes(10, 1), 99}, kHandlersStart);  // no such socket
  engine_handle(s, input::StreamSend{Bytes(4097, 1), 4}, kHandlersStart);
  EXPECT_TRUE(commands_of<command::SendBytes>(s).empty());
  const auto close = commands_of<command::CloseStream>(s);
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(close[0].stream_id, 7u);
  expect_socket_closed(s, 4);
}

TEST(StreamEventInput, AnsweringConnectionIsPooled) {
  RecordRing ring;
  EngineState s = handlers_engine(ring);
  for (uint64_t i = 1; i <= 5; ++i) {
    // Five api requests on streams 11 to 15, each carried over its own relay plan.
    dispatch_on(s, i, host_of(HostRole::Api), "GET", "/v1/me", 10 + i);
    // Over a relay the api host's connection is kept whatever the country.
    s.pending.back().choice =
        RoadChoice{EngineRoad{RoadKind::Relay, "r"},
                   PlanRelay{"road" + std::to_string(i), "relay.test", "api:443", {}, 443}};
  }
  for (uint64_t i = 1; i <= 5; ++i)
    engine_handle(s, input::StreamEvent{10 + i, stream::Response{{200, {}, "{}"}}}, kHandlersStart);
  // The pool keeps four connections: stream 11, answered first, is closed, and 12 is at the front.
  // All five callers are answered.
  ASSERT_EQ(s.idle_pool.size(), 4u);
  EXPECT_EQ(s.idle_pool.front().stream_id, 12u);
  const auto close = commands_of<command::CloseStream>(s);
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(close[0].stream_id, 11u);
  EXPECT_EQ(events_of<event::Response>(s).size(), 5u);
}

TEST(DeferredInputs, PlanRequests) {
  RecordRing ring;
  EngineState s = handlers_engine(ring);
  // Sixteen plan requests wait, each due 20 s later.
  for (uint64_t id = 1; id <= 16; ++id) engine_handle(s, input::PlanRequest{id}, kHandlersStart);
  // A repeated id is neither answered nor queued twice.
  engine_handle(s, input::PlanRequest{3}, kHandlersStart);   // already waiting
  engine_handle(s, input::PlanRequest{17}, kHandlersStart);  // a 17th is answered at once
  ASSERT_EQ(s.deferred_plans.size(), 16u);
  EXPECT_EQ(s.deferred_plans[0].due, kHandlersStart + 20'000);
  auto answered = events_of<event::RoadPlans>(s);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].id, 17u);

  // With a current session road, or with the link down, nothing waits.
  s.session_road = SessionRoad{s.network_generation, {}, {}, 0};
  engine_handle(s, input::PlanRequest{18}, kHandlersStart);
  // The road is cleared first, so that 19's immediate answer comes from the link being down alone.
  s.session_road.reset();
  engine_handle(s, HostEvent{HostEventKind::Link, 0, 0, {}}, kHandlersStart);
  engine_handle(s, input::PlanRequest{19}, kHandlersStart);
  // 18 at once, and the session road released the 16 that waited; 19 at once with the link down.
  answered = events_of<event::RoadPlans>(s);
  ASSERT_EQ(answered.size(), 19u);
  EXPECT_EQ(answered[1].id, 18u);
  EXPECT_EQ(answered[2].id, 1u);
  EXPECT_EQ(answered[18].id, 19u);
  EXPECT_TRUE(s.deferred_plans.empty());
}

TEST(DeferredInputs, PlanOutcomeNeedsItsPlan) {
  struct Case {
    const char* name;
    uint64_t key;
    uint64_t generation;
    uint8_t index;
    bool known_network;
    int32_t outcome;
    bool taken;
    bool recorded;
  } cases[] = {
      {"worked", 5, 0, 1, true, -1, true, true},
      {"failed 3", 5, 0, 0, true, 3, true, true},
      {"other outcome", 5, 0, 0, true, 6, true, false},
      {"no such key", 6, 0, 0, true, -1, false, false},
      {"old generation", 5, 1, 0, true, -1, false, false},
      {"index past the plans", 5, 0, 2, true, -1, false, false},
      {"network unknown", 5, 0, 0, false, -1, true, false},
  };
  // Cache key 5 holds two plans at generation 4. An outcome marks its plan index used only if key,
  // generation and index all match. Outcomes -1 and 3 are recorded and 6 is not, and an unknown
  // network marks the plan used but records nothing.
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = handlers_engine(ring);
    s.network_generation = 4;
    if (c.known_network) {
      s.network_key = 77;
      s.key_known = true;
    }
    // Generation 1 in a row makes the entry's generation 5, one past the engine's 4.
    s.plan_cache[5] = PlanCacheEntry{4 + c.generation,
                                     {RoadChoice{{RoadKind::Direct, ""}, PlanDirect{"a", false}},
                                      RoadChoice{{RoadKind::Front, "f1"}, PlanFront{"f"}}},
                                     {false, false}};
    engine_handle(s, input::PlanOutcome{c.key, c.outcome, c.index}, kHandlersStart);
    const auto& used = s.plan_cache[5].used;
    EXPECT_EQ(c.index < used.size() && used[c.index], c.taken) << c.name;
    // A recorded outcome has the tick write the reach slot.
    const auto writes = commands_of<command::StoreWrite>(s);
    EXPECT_EQ(std::any_of(writes.begin(), writes.end(),
                          [](const command::StoreWrite& w) { return w.slot == 0; }),
              c.recorded)
        << c.name;
  }
}

TEST(DeferredInputs, CountryQueries) {
  RecordRing ring;
  EngineState s = handlers_engine(ring);
  // With no session road and no race, the query is answered at once with the asked label, marked
  // unknown.
  engine_handle(s, input::CountryQuery{"DE", 1}, kHandlersStart);  // nothing to wait for
  // A session road on the current generation answers with its own country, NL, marked known.
  s.session_road = SessionRoad{s.network_generation, "NL", {}, 0};
  engine_handle(s, input::CountryQuery{"DE", 2}, kHandlersStart);
  // A race candidate makes later queries wait: ids 3 to 18 wait, due 2000 ms later, and the
  // seventeenth, id 19, is answered at once.
  s.race_candidates.push_back(RaceCandidate{true, 0, kHandlersStart + 10, true});
  for (uint64_t id = 3; id <= 19; ++id)
    engine_handle(s, input::CountryQuery{"DE", id}, kHandlersStart);
  ASSERT_EQ(s.deferred_countries.size(), 16u);
  EXPECT_EQ(s.deferred_countries[0].due, kHandlersStart + 2000);
  const auto labels = events_of<event::CountryLabel>(s);
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(labels[0].label, "DE");
  EXPECT_FALSE(labels[0].known);
  EXPECT_EQ(labels[1].label, "NL");
  EXPECT_TRUE(labels[1].known);
  EXPECT_EQ(labels[2].id, 19u);  // the 17th does not wait
}

TEST(ReportAuthInput, TakesATokenOnlyForTheWaitingBatchsNetwork) {
  struct Case {
    const char* name;
    bool waiting;
    bool reporting;
    bool keys;
    std::optional<uint64_t> network;
    bool token;
    bool taken;
  } cases[] = {
      {"taken", true, true, true, 5, true, true},
      {"no batch waits", false, true, true, 5, true, false},
      {"reporting off", true, false, true, 5, true, false},
      {"no report keys", true, true, false, 5, true, false},
      {"network unknown", true, true, true, std::nullopt, true, false},
      {"another network", true, true, true, 6, true, false},
      {"no token", true, true, true, 5, false, false},
  };
  // A token is taken only when a batch waits for one, reporting is on, report keys exist and the
  // engine's network key equals the batch's key 5.
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = handlers_engine(ring);
    s.report.reporting = c.reporting;
    s.report.lists_keys = c.keys;
    s.network_key = c.network;
    s.report.batch_in_flight = true;
    s.report.batch_network_key = 5;
    if (c.waiting) s.report.token_wait_since = kHandlersStart - 10;
    // The time is given in seconds: 1 000 000 ms / 1000 - 3 = 997 s.
    input::ReportAuth in{true, static_cast<uint64_t>(kHandlersStart / 1000 - 3), std::nullopt};
    if (c.token) in.token = "PrivateToken token=abc";
    engine_handle(s, std::move(in), kHandlersStart);
    EXPECT_FALSE(s.report.token_wait_since) << c.name;
    EXPECT_EQ(s.report.auth.has_value(), c.taken) << c.name;
    // Without a token a waiting batch gives up; one that did not wait is left alone.
    EXPECT_EQ(s.report.batch_in_flight, c.taken || !c.waiting) << c.name;
    if (c.taken) {
      // The time is stored in milliseconds, 997 000; the whole 22-character token text is kept,
      // with the batch's network key.
      EXPECT_EQ(s.report.auth->time, (kHandlersStart / 1000 - 3) * 1000) << c.name;
      EXPECT_EQ(s.report.auth->network_key, 5u) << c.name;
      EXPECT_EQ(s.report.auth->token.size(), 22u) << c.name;
    }
  }
}

// Runs one fixed mix of inputs and records each action as its variant index and inner index, then
// the jitter delay and the network generation.
std::vector<std::string> run_sequence(uint64_t seed) {
  RecordRing ring;
  EngineState s = handlers_engine(ring, seed);
  engine_handle(s, input::Reporting{true}, kHandlersStart);
  engine_handle(s, label_event("wifi:home1"), kHandlersStart + 1);
  dispatch_on(s, 1, host_of(HostRole::Api), "GET", "/v1/me", 7);
  engine_handle(s, queue_item(2, 10, kHandlersStart + 50'000), kHandlersStart + 2);
  engine_handle(s, input::Fetch{{}, {}, 3, 0}, kHandlersStart + 3);
  engine_handle(s, input::PlanRequest{8}, kHandlersStart + 3);
  engine_handle(s, input::CountryQuery{"DE", 9}, kHandlersStart + 3);
  engine_handle(s, label_event("cell"), kHandlersStart + 4);
  engine_handle(s, input::StreamEvent{7, stream::Response{{503, {}, "down"}}}, kHandlersStart + 5);
  engine_handle(s, input::Tick{}, kHandlersStart + 2000);
  std::vector<std::string> out;
  for (const auto& a : s.actions)
    out.push_back(std::to_string(a.index()) + ":" +
                  std::to_string(std::visit([](const auto& v) { return v.index(); }, a)));
  out.push_back(std::to_string(s.report.jitter_delay));
  out.push_back(std::to_string(s.network_generation));
  return out;
}

// Two runs with seed 42 and the same inputs must match action for action.
TEST(EngineReplay, SameSeedSameInputsSameActions) {
  EXPECT_EQ(run_sequence(42), run_sequence(42));
  EXPECT_NE(run_sequence(42).back(), "");
}

}  // namespace
}  // namespace zq::engine
