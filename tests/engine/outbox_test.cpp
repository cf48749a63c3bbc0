/*
 * Tests the report outbox in two layers. The pure helpers come first: report_backoff against a
 * JSON fixture, the bounds of retry_delay, day_index, retry_after_ms and per-role retry
 * scheduling. The Outbox fixture then queues one item through engine_handle and answers the stream
 * it opens, to check result events, slot writes, retry waits, expiry and link loss. The last tests
 * check that describe() never shows the report's contents, and that the slot document comes back
 * through engine_new byte for byte.
 */
#include "engine/outbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/engine.h"
#include "engine/engine_actions_util.h"
#include "engine/engine_format.h"
#include "engine/engine_internal.h"
#include "engine/engine_new.h"
#include "engine/service_host_util.h"
#include "service/api_route.h"

namespace zq::engine {
namespace {

using service::HostRole;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Fixed engine start in ms. Every deadline, expiry and wait below is an offset from it.
constexpr int64_t kOutboxStart = 1'800'000'000'000;
// Caller id of the queued item. results() keeps only QueueResult events with this id.
constexpr uint64_t kItem = 31;

// Each fixture case gives floor, base, cap, attempt count n and random draw r, plus the expected
// delay. r is read as a string and parsed with stoull so any 64-bit value can be given.
TEST(ReportBackoff, EqualsTheIndependentReference) {
  std::ifstream in(std::string(ZQ_FIXTURES) + "/engine/report_backoff.json");
  std::stringstream text;
  text << in.rdbuf();
  const auto cases = json::parse(text.str());
  // Fails the test instead of looping over nothing if the fixture file is missing or unreadable.
  ASSERT_TRUE(cases && cases->is_array() && !cases->empty());
  for (const auto& c : *cases) {
    const BackoffTable table{c["floor"].get<int64_t>(), c["base"].get<int64_t>(),
                             c["cap"].get<int64_t>()};
    const auto n = c["n"].get<uint32_t>();
    const uint64_t r = std::stoull(c["r"].get<std::string>());
    // The whole case is printed on mismatch, so the failing row can be found in the fixture.
    EXPECT_EQ(report_backoff(table, n, r), c["delay"].get<int64_t>()) << c.dump();
  }
}

// retry_delay draws from the engine's own random state. At attempt 0 the report table gives 60'000
// to 119'999 ms. The 2000 draws must stay in that band and reach within about a second of both
// ends, which shows the draw spreads over it.
TEST(ReportBackoff, RetryDelayBoundsOfTheReportTable) {
  RecordRing ring;
  EngineState s = engine_fresh(true, 99, kOutboxStart, EngineDeps{&ring, nullptr});
  EngineTime low = INT64_MAX, high = 0;
  for (int i = 0; i < 2000; ++i) {
    const EngineTime d = retry_delay(s, kReportBackoff, 0);
    ASSERT_GE(d, 60'000);
    ASSERT_LE(d, 119'999);
    low = std::min(low, d);
    high = std::max(high, d);
  }
  EXPECT_LT(low, 61'000);
  EXPECT_GT(high, 118'000);
  // Large attempt counts, up to UINT32_MAX, stay below the 21'599'999 ms ceiling, so the growth is
  // capped and does not wrap.
  for (uint32_t n : {9u, 10u, 30u, 31u, 4'294'967'295u})
    for (int i = 0; i < 200; ++i) {
      const EngineTime d = retry_delay(s, kReportBackoff, n);
      ASSERT_GE(d, 60'000);
      ASSERT_LE(d, 21'599'999);
    }
  // An all-ones draw gives the top of each band. Attempt 0 tops out at 119'999, and attempt 9
  // already sits at the cap, one ms short of six hours.
  EXPECT_EQ(report_backoff(kReportBackoff, 0, ~uint64_t{0}), 119'999);
  EXPECT_EQ(report_backoff(kReportBackoff, 9, ~uint64_t{0}), 21'599'999);
}

// Milliseconds map to whole 86'400'000 ms days: 86'399'999 is still day 0. Negative times clamp to
// day 0, and INT64_MAX saturates at UINT32_MAX instead of truncating.
TEST(ReportBackoff, DayIndex) {
  EXPECT_EQ(day_index(0), 0u);
  EXPECT_EQ(day_index(86'399'999), 0u);
  EXPECT_EQ(day_index(86'400'000), 1u);
  EXPECT_EQ(day_index(-1), 0u);
  EXPECT_EQ(day_index(INT64_MAX), 4'294'967'295u);
}

// The header name is matched without regard to case, and spaces and tabs around the value are
// trimmed. A leading '+' is allowed. Seconds become ms capped at one hour, so 7200 s reads as
// 3'600'000. Negative values, down to INT64_MIN, read as 0. INT64_MAX is capped, but one more no
// longer parses and gives nullopt, as do fractions, dates, empty values and stray characters.
TEST(RetryAfter, TheOutboxsOwnReading) {
  struct Case {
    Headers headers;
    std::optional<EngineTime> want;
  } cases[] = {
      {{{"retry-after", "7200"}}, 3'600'000},
      {{{"Retry-After", " \t30 "}}, 30'000},
      {{{"RETRY-AFTER", "+15"}}, 15'000},
      {{{"retry-after", "-5"}}, 0},
      {{{"retry-after", "-9223372036854775808"}}, 0},
      {{{"retry-after", "9223372036854775807"}}, 3'600'000},
      {{{"retry-after", "9223372036854775808"}}, std::nullopt},
      {{{"retry-after", "12a"}}, std::nullopt},
      {{{"retry-after", ""}}, std::nullopt},
      {{{"retry-after", "+-3"}}, std::nullopt},
      {{{"retry-after", "1.5"}}, std::nullopt},
      {{{"retry-after", "Fri, 31 Dec 2027 23:59:59 GMT"}}, std::nullopt},
      {{{"content-type", "x"}}, std::nullopt},
      // Only the first one is read.
      {{{"retry-after", "x"}, {"retry-after", "100"}}, std::nullopt},
      {{{"retry-after", "100"}, {"retry-after", "x"}}, 100'000},
  };
  // The message shows the first header's value to identify the failing case.
  for (const auto& c : cases) EXPECT_EQ(retry_after_ms(c.headers), c.want) << c.headers[0].second;
}

// b starts as a copy of a, so both hold the same random state. a schedules one Api and one Report
// retry while b schedules two Report retries. Equal jitter_random afterwards proves that each call
// draws exactly once, whatever the role.
TEST(RoleRetry, EveryRoleDrawsOnceAndOnlyTheReportRoleUsesItsTable) {
  RecordRing ring;
  EngineState a = engine_fresh(true, 5, kOutboxStart, EngineDeps{&ring, nullptr});
  EngineState b = a;
  schedule_role_retry(a, HostRole::Api, 0);
  schedule_role_retry(a, HostRole::Report, 0);
  schedule_role_retry(b, HostRole::Report, 0);
  schedule_role_retry(b, HostRole::Report, 0);
  EXPECT_EQ(a.jitter_random, b.jitter_random) << "one draw per call whatever the role";
  EXPECT_EQ(a.role_retries[HostRole::Api].attempts, 1u);
  EXPECT_EQ(b.role_retries[HostRole::Report].attempts, 2u);
  // The second Report retry's not_before must lie within the report table's band above 60'000.
  const EngineTime nb = b.role_retries[HostRole::Report].not_before;
  EXPECT_GE(nb, 60'000);
  EXPECT_LE(nb, 60'000 + 119'999);
  // Clearing removes the role's entry outright rather than zeroing its counters.
  clear_role_retry(b, HostRole::Report);
  EXPECT_FALSE(b.role_retries.count(HostRole::Report));
}

// The outbox through the engine: the item goes out as a request to the report host, whose
// stream the test answers.
class Outbox : public ::testing::Test {
 protected:
  // Rebuilds the engine and queues the item expiring a day later. Tests that loop call SetUp again
  // to start each case from scratch.
  void SetUp() override {
    s_ = engine_fresh(true, 7, kOutboxStart, EngineDeps{&ring_, nullptr});
    queue(kOutboxStart + 86'400'000);
  }
  // The Cookie header is passed in on purpose. The first test shows it is dropped and the other
  // names are lowercased.
  void queue(int64_t expiry) {
    input::Queue q;
    q.report_code = "r1";
    q.request = {"POST",
                 host_of(HostRole::Report),
                 "/v1/support/report",
                 {{"Content-Type", "text/plain"}, {"X-ZQ-Report", "r1."}, {"Cookie", "x"}},
                 "report body"};
    q.id = kItem;
    q.expiry = expiry;
    step(std::move(q), kOutboxStart);
  }
  // Clears actions first, so the helpers below see only the commands and events of this one step.
  void step(EngineInput in, int64_t now) {
    s_.actions.clear();
    engine_handle(s_, std::move(in), now);
  }
  // The stream the last attempt opened.
  std::optional<command::OpenStream> attempt() {
    const auto opens = commands_of<command::OpenStream>(s_);
    for (auto it = opens.rbegin(); it != opens.rend(); ++it)
      if (it->request.path == "/v1/support/report") return *it;
    return std::nullopt;
  }
  // Delivers a complete HTTP response on the stream. By default this happens 10 ms after the
  // start.
  void answer(uint64_t stream, uint16_t status, Headers headers = {}, std::string body = "",
              int64_t now = kOutboxStart + 10) {
    step(
        input::StreamEvent{stream, stream::Response{{status, std::move(headers), std::move(body)}}},
        now);
  }
  std::vector<uint8_t> results() {
    std::vector<uint8_t> out;
    for (const auto& r : events_of<event::QueueResult>(s_))
      if (r.id == kItem) out.push_back(r.result);
    return out;
  }
  std::vector<command::StoreWrite> slot_writes() {
    std::vector<command::StoreWrite> out;
    for (const auto& w : commands_of<command::StoreWrite>(s_))
      if (w.slot == kSlotReportOutbox) out.push_back(w);
    return out;
  }

  RecordRing ring_;
  // Overwritten in SetUp. It only gives the member a valid engine before SetUp runs.
  EngineState s_ = engine_fresh(true, 7, kOutboxStart, EngineDeps{&ring_, nullptr});
};

TEST_F(Outbox, SentAsAnEngineRequestToTheReportHost) {
  const auto open = attempt();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->request.method, "POST");
  EXPECT_EQ(open->request.host, host_of(HostRole::Report));
  EXPECT_EQ(open->request.body, "report body");
  // The sent headers are lowercased and the Cookie is gone.
  EXPECT_EQ(open->request.headers,
            (Headers{{"content-type", "text/plain"}, {"x-zq-report", "r1."}}));
  ASSERT_TRUE(s_.report_outbox && s_.report_outbox->in_flight);
  // The id carries kEngineRequestIdBit, which marks the request as the engine's own rather than a
  // host caller's.
  EXPECT_TRUE(*s_.report_outbox->request_id & kEngineRequestIdBit);
  ASSERT_EQ(s_.pending.size(), 1u);
  // The attempt's request gets a 20 s deadline, and its connect timeout may not exceed it.
  EXPECT_EQ(s_.pending[0].deadline, kOutboxStart + 20'000);
  EXPECT_EQ(s_.report_outbox->last_attempt, kOutboxStart);
  EXPECT_LE(open->connect_timeout_ms, 20'000u);
}

// 2xx and 409 end the item with result 1. JSON 400 and 403 end it with result 2. Everything else
// is retried no sooner than min_wait: an HTML 400, 429, 503, 500, 302 and a failed stream. The
// 429's 7200 s Retry-After is capped to one hour. The -30 reads as 0, so the 60'000 backoff floor
// governs. An unreadable first retry-after hides the second one.
TEST_F(Outbox, EachAnswerEndsOrRetriesTheItem) {
  struct Case {
    uint16_t status;  // 0: the stream failed
    Headers headers;
    std::string body;
    std::optional<uint8_t> result;  // none: retried
    EngineTime min_wait;
  } cases[] = {
      {200, {}, "", 1, 0},
      {204, {}, "", 1, 0},
      {409, {}, R"({"error":"duplicate"})", 1, 0},
      {400, {}, R"({"error":"bad_report"})", 2, 0},
      {403, {}, R"({"error":"forbidden"})", 2, 0},
      // A page from something in the way is the road's failure: the request tries other roads
      // until its deadline, then the outbox waits like after any failure.
      {400, {}, "<html>bad request</html>", std::nullopt, 60'000},
      {429, {{"Retry-After", "7200"}}, R"({"error":"slow_down"})", std::nullopt, 3'600'000},
      {503, {{"retry-after", "-30"}}, R"({"error":"busy"})", std::nullopt, 60'000},
      {500,
       {{"retry-after", "x"}, {"retry-after", "900"}},
       R"({"error":"e"})",
       std::nullopt,
       60'000},
      {302, {}, "", std::nullopt, 60'000},
      {0, {}, "", std::nullopt, 60'000},
  };
  for (const auto& c : cases) {
    SetUp();
    const auto open = attempt();
    ASSERT_TRUE(open);
    int64_t now = kOutboxStart + 10;
    if (c.status == 0)
      step(input::StreamEvent{open->stream_id, stream::Closed{FailureCode::Reset}}, now);
    else
      answer(open->stream_id, c.status, c.headers, c.body, now);
    // If the request is still pending, a tick at its 20 s deadline hands the failure to the
    // outbox. The wait is then measured from that time.
    if (!s_.pending.empty()) {
      // Still the request's own retries: past its deadline the outbox hears of the failure.
      ASSERT_TRUE(s_.report_outbox && s_.report_outbox->in_flight) << c.status;
      now = kOutboxStart + 20'000;
      step(input::Tick{}, now);
    }
    // The outbox's request never surfaces as a Response event to the host.
    EXPECT_TRUE(events_of<event::Response>(s_).empty()) << "the outbox's own answer";
    const auto writes = slot_writes();
    ASSERT_EQ(writes.size(), 1u) << c.status;
    if (c.result) {
      EXPECT_EQ(results(), std::vector<uint8_t>{*c.result}) << c.status;
      EXPECT_FALSE(s_.report_outbox) << c.status;
      // A StoreWrite without bytes deletes the slot.
      EXPECT_FALSE(writes[0].bytes) << "an empty outbox deletes the slot";
      EXPECT_FALSE(s_.role_retries.count(HostRole::Report));
      continue;
    }
    EXPECT_TRUE(results().empty()) << c.status;
    ASSERT_TRUE(s_.report_outbox) << c.status;
    EXPECT_FALSE(s_.report_outbox->in_flight);
    EXPECT_EQ(s_.report_outbox->attempts, 1u);
    const EngineTime wait = s_.report_outbox->next_attempt - now;
    EXPECT_GE(wait, c.min_wait) << c.status;
    // The upper bound is the first-attempt backoff ceiling, or exactly min_wait when Retry-After
    // sets a longer wait.
    EXPECT_LE(wait, std::max<EngineTime>(c.min_wait, 119'999)) << c.status;
    EXPECT_TRUE(s_.role_retries.count(HostRole::Report));
    // A retried item is rewritten to the slot with flag 1, since its attempt count changed.
    EXPECT_EQ(writes[0].flag, 1);
    ASSERT_TRUE(writes[0].bytes);
    // Nothing goes before the wait is over.
    step(input::Tick{}, now + wait - 1);
    EXPECT_FALSE(attempt());
  }
}

// Queues the item again with a 5 s expiry, after clearing actions, so attempt() sees only that
// step's stream. At expiry the item ends once with result 2: its stream is closed, the pending
// request dropped and the slot deleted. A late 200 on that stream yields no second result.
TEST_F(Outbox, ExpiryWhileInFlightCancelsAndReportsOnce) {
  SetUp();
  s_.actions.clear();
  queue(kOutboxStart + 5'000);
  const auto open = attempt();
  ASSERT_TRUE(open);
  step(input::Tick{}, kOutboxStart + 5'000);
  EXPECT_EQ(results(), std::vector<uint8_t>{2});
  const auto closes = commands_of<command::CloseStream>(s_);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].stream_id, open->stream_id);
  EXPECT_FALSE(s_.report_outbox);
  EXPECT_TRUE(s_.pending.empty());
  ASSERT_EQ(slot_writes().size(), 1u);
  EXPECT_FALSE(slot_writes()[0].bytes);
  answer(open->stream_id, 200, {}, "", kOutboxStart + 5'001);
  EXPECT_TRUE(results().empty()) << "reported once";
}

// Link loss closes the attempt but keeps the item, without counting an attempt. Once the link is
// back, the retry may go out at the link event itself or at a tick 2 s later. Either way it opens
// a new stream.
TEST_F(Outbox, LinkDownCancelsTheAttemptButKeepsTheItem) {
  const auto first = attempt();
  ASSERT_TRUE(first);
  step(HostEvent{HostEventKind::Link, 0, 0, {}}, kOutboxStart + 100);
  ASSERT_TRUE(s_.report_outbox);
  EXPECT_FALSE(s_.report_outbox->in_flight);
  EXPECT_EQ(s_.report_outbox->attempts, 0u) << "a link going down is no failed attempt";
  EXPECT_TRUE(s_.pending.empty());
  EXPECT_TRUE(results().empty());
  step(HostEvent{HostEventKind::Link, 1, 0, {}}, kOutboxStart + 200);
  if (!attempt()) step(input::Tick{}, kOutboxStart + 2'000);
  const auto again = attempt();
  ASSERT_TRUE(again) << "tried again once the link is up";
  EXPECT_NE(again->stream_id, first->stream_id);
}

// After a 503 the outbox is waiting on backoff. A host caller's Api request answered with HTTP 200
// brings next_attempt forward to now and clears the Report role retry. This happens only once at
// least 60'000 ms have passed since the outbox's last attempt: at 59'999 nothing changes.
TEST_F(Outbox, AnHttpAnswerToAHostRequestLetsAnIdleOutboxTryAgain) {
  for (const auto& [since, at_once] :
       std::vector<std::pair<EngineTime, bool>>{{60'000, true}, {59'999, false}}) {
    SetUp();
    const auto open = attempt();
    ASSERT_TRUE(open);
    answer(open->stream_id, 503, {}, R"({"error":"busy"})");
    ASSERT_TRUE(s_.report_outbox);
    const EngineTime later = s_.report_outbox->next_attempt;
    const int64_t now = kOutboxStart + since;
    step(input::Request{{"GET", host_of(HostRole::Api), "/v1/me", {}, {}}, 5, now + 10'000}, now);
    const auto api = commands_of<command::OpenStream>(s_);
    ASSERT_EQ(api.size(), 1u);
    answer(api[0].stream_id, 200, {}, "{}", now);
    ASSERT_EQ(events_of<event::Response>(s_).size(), 1u) << "the host's answer stays the host's";
    EXPECT_EQ(s_.report_outbox->next_attempt, at_once ? now : later) << since;
    EXPECT_EQ(s_.role_retries.count(HostRole::Report), at_once ? 0u : 1u) << since;
  }
}

// settle_answers delivers the failed request's Response and drops its role entry. Only
// CpUnreachable, a failure without any answer, schedules a Sync role retry; CpInternal does not.
TEST_F(Outbox, AHostRequestFailingWithoutAnswerBacksItsRoleOff) {
  for (const auto& [reason, scheduled] : std::vector<std::pair<service::ReasonCode, bool>>{
           {service::ReasonCode::CpUnreachable, true}, {service::ReasonCode::CpInternal, false}}) {
    RecordRing ring;
    EngineState s = engine_fresh(true, 7, kOutboxStart, EngineDeps{&ring, nullptr});
    s.request_roles.emplace_back(8, HostRole::Sync);
    finish_request(s, 8, tl::unexpected(reason), std::nullopt);
    settle_answers(s, kOutboxStart);
    EXPECT_EQ(events_of<event::Response>(s).size(), 1u);
    EXPECT_TRUE(s.request_roles.empty());
    EXPECT_EQ(s.role_retries.count(HostRole::Sync), scheduled ? 1u : 0u);
  }
}

// Neither the queued input nor the slot write may show the body, the content type or the encoded
// body when formatted by describe().
TEST(OutboxSlot, TheReportNeverReachesADebugForm) {
  input::Queue q;
  q.report_code = "r1";
  q.request = {"POST",
               host_of(HostRole::Report),
               "/v1/support/report",
               {{"x-zq-report", "r1."}, {"content-type", "secret-type"}},
               "secret body"};
  const std::string doc = "{\"body\":\"c2VjcmV0IGJvZHk=\"}";
  for (const std::string& text :
       {describe(EngineInput{q}), describe(HostCommand{command::StoreWrite{
                                      kSlotReportOutbox, 1, Bytes(doc.begin(), doc.end())}})}) {
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
  }
}

// The document's keys come out in alphabetical order with the body encoded. The headers stay an
// ordered list of pairs, and "v":1 is appended. engine_new restores the item without a caller id,
// so no result will be reported for it. Persisting it again writes the identical bytes with flag
// 1.
TEST(OutboxSlot, DocumentSortedAndRestoredByteForByte) {
  OutboxItem item;
  item.report_code = "r1";
  item.path = "/v1/support/report";
  item.headers = {{"x-zq-report", "r1."}, {"content-type", "text/plain"}};
  item.body = "hi";
  item.expiry = kOutboxStart + 1'000'000;
  item.attempts = 4;
  const std::string doc = report_outbox_document(item);
  EXPECT_EQ(doc, R"({"attempts":4,"body":"aGk=","code":"r1","expires_at":1800001000000,)"
                 R"("headers":[["x-zq-report","r1."],["content-type","text/plain"]],)"
                 R"("path":"/v1/support/report","v":1})");
  RecordRing ring;
  EngineState s =
      engine_new(false, 7, {{StoredSlot{Bytes(doc.begin(), doc.end()), kSlotReportOutbox}}},
                 kOutboxStart, EngineDeps{&ring, nullptr});
  ASSERT_TRUE(s.report_outbox);
  EXPECT_FALSE(s.report_outbox->id) << "a restored item reports no result";
  persist_report_outbox(s);
  const auto writes = commands_of<command::StoreWrite>(s);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].flag, 1);
  EXPECT_EQ(std::string(writes[0].bytes->begin(), writes[0].bytes->end()), doc);
}

}  // namespace
}  // namespace zq::engine
