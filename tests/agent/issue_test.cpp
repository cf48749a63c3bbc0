/*
 * Tests how ticket issuance is paced: the gates in SessionWorld.issue (a not-before time, failure
 * count and reason for needed tickets, and a not-before time and count for spare ones), how they
 * react when the clock steps, and how long a failed issue waits before retrying. IssueBed wires an
 * ExecContext to a transport that always fails as unreachable, an io clock the test moves through
 * now_ms, and a random fill built from `random`, so each wait can be bounded. The last tests cover
 * attaching a batch of report messages to a request body and taking the signatures back from the
 * answer.
 */
#include "agent/issue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/obs_keys.h"
#include "agent/test_now.h"
#include "base/json.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

using service::ReasonCode;

using test::kNow;

// A service that is never reached: every request fails as unreachable, and is counted.
struct Unreachable : service::ServiceTransport {
  // Counts exchanges, so a test can show that no request went out.
  int calls = 0;
  tl::expected<service::ApiResponse, ReasonCode> exchange(const service::ApiRequest&,
                                                          int64_t) override {
    ++calls;
    return tl::make_unexpected(ReasonCode::CpUnreachable);
  }
};

// A world, its state directory and a signed-call context on a clock the test sets.
struct IssueBed {
  test_support::TempDir dir{"a14-issue"};
  State state;
  SessionWorld world;
  StatusRecord status;
  Unreachable transport;
  service::DeviceKey key = service::device_key_from_secret(Secret<32>().span());
  DeviceRegistration registration;
  int64_t now_ms = kNow * 1000;
  uint64_t random = 0;
  // The bed's clock, and a fill that repeats `random`'s bytes.
  const AgentIo io = [this] {
    // The io clock reads now_ms on every call, so moving now_ms moves it. ctx.now_ms is a copy
    // taken in the constructor.
    AgentIo w = test::fake_agent_io([this] { return now_ms; });
    w.fill = [this](std::span<uint8_t> out) {
      // Byte i takes byte 7 - i % 8 of `random` counting from the low end, so every 8 bytes read
      // big-endian give `random` again.
      for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(random >> (8 * (7 - i % 8)));
      return true;
    };
    w.state_dir = dir.path();
    w.transport = &transport;
    return w;
  }();
  CallContext calls{key, registration, nullptr, false, false, io};
  ExecContext ctx{ExecOptions{}, state, world, io};

  IssueBed() {
    ctx.calls = &calls;
    ctx.status = &status;
    ctx.now_ms = now_ms;
  }
  int64_t now() const { return now_ms / 1000; }
};

// A forward step leaves the gates where they are. A backward step of under 60 s moves them back
// with the clock and keeps the counters. A step of 60 s or more opens both gates and zeroes both
// counters.
TEST(IssuanceClock, BackwardStepsMoveTheGatesBackOrReopenThem) {
  struct Case {
    const char* name;
    int64_t step;          // the clock's move from last_seen
    int64_t needed_ahead;  // the gate's distance ahead of the new clock
    uint32_t failures;     // counters after the step
  } cases[] = {
      {"forward 30 s", 30, 70, 3}, {"back 30 s", -30, 100, 3}, {"back 59 s", -59, 100, 3},
      {"back 60 s", -60, 0, 0},    {"back 120 s", -120, 0, 0}, {"back a year", -31'536'000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionWorld w;
    w.issue.last_seen = kNow;
    w.issue.needed_not_before = kNow + 100;
    w.issue.spare_not_before = kNow + 100;
    w.issue.needed_failures = 3;
    w.issue.spare_failures = 3;
    // For example, "back 30 s" sets now to kNow - 30; the gate moves to kNow + 70, still 100
    // ahead.
    const int64_t now = kNow + c.step;
    issuance_clock(w, now);
    EXPECT_EQ(w.issue.needed_not_before - now, c.needed_ahead);
    EXPECT_EQ(w.issue.spare_not_before - now, c.needed_ahead);
    EXPECT_EQ(w.issue.needed_failures, c.failures);
    EXPECT_EQ(w.issue.spare_failures, c.failures);
    EXPECT_EQ(w.issue.last_seen, now);
    // A window exists only while the needed gate is still ahead of now.
    EXPECT_EQ(issuance_window(w, now).has_value(), c.needed_ahead > 0);
  }
}

// A gate already in the past is not moved by a backward step, and a spare gate at 0 stays at 0.
TEST(IssuanceClock, OpenGateStaysWhereItIs) {
  SessionWorld w;
  w.issue.last_seen = kNow;
  w.issue.needed_not_before = kNow - 500;  // already open
  issuance_clock(w, kNow - 30);
  EXPECT_EQ(w.issue.needed_not_before, kNow - 500);
  EXPECT_EQ(w.issue.spare_not_before, 0);
}

// The wait is the seconds ahead times 1000 when that fits in 32 bits: 4'294'967 s is 4'294'967'000
// ms, under 4'294'967'295. One more second does not fit, so the wait is absent. A reason of None
// is reported as CpUnreachable.
TEST(IssuanceWindow, WaitFitsInThirtyTwoBitsOfMillisecondsOrIsAbsent) {
  const struct {
    int64_t ahead;
    ReasonCode reason;
    std::optional<uint32_t> wait;
    ReasonCode code;
  } cases[] = {
      {1, ReasonCode::None, 1000, ReasonCode::CpUnreachable},
      {4'294'967, ReasonCode::CpRateLimited, 4'294'967'000u, ReasonCode::CpRateLimited},
      {4'294'968, ReasonCode::CpRateLimited, std::nullopt, ReasonCode::CpRateLimited},
      {int64_t{1} << 40, ReasonCode::CpInternal, std::nullopt, ReasonCode::CpInternal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ahead);
    SessionWorld w;
    w.issue.needed_not_before = kNow + c.ahead;
    w.issue.needed_reason = c.reason;
    const auto gate = issuance_window(w, kNow);
    ASSERT_TRUE(gate);
    EXPECT_EQ(gate->wait_ms, c.wait);
    EXPECT_EQ(gate->code, c.code);
  }
  // With no gate set, there is no window.
  SessionWorld open;
  EXPECT_FALSE(issuance_window(open, kNow));
}

// A spare issue waits behind the needed gate, reporting its reason (CpUnreachable while none is
// set) and the time left. Needed issues are held the same way. Nothing is sent and no counter
// moves.
TEST(ScheduleTicketIssue, SpareWaitsBehindTheNeededGateWithItsCode) {
  IssueBed bed;
  bed.world.issue.needed_not_before = bed.now() + 50;
  const TicketIssue spare = schedule_ticket_issue(bed.ctx, false);
  EXPECT_FALSE(spare.issued);
  EXPECT_EQ(spare.code, ReasonCode::CpUnreachable);
  EXPECT_EQ(spare.retry_after_ms, 50'000u);
  bed.world.issue.needed_reason = ReasonCode::CpQuotaExceeded;
  EXPECT_EQ(schedule_ticket_issue(bed.ctx, false).code, ReasonCode::CpQuotaExceeded);
  EXPECT_EQ(schedule_ticket_issue(bed.ctx, true).code, ReasonCode::CpQuotaExceeded);
  EXPECT_EQ(bed.transport.calls, 0);
  EXPECT_EQ(bed.world.issue.needed_failures, 0u);
}

TEST(ScheduleTicketIssue, SpareGateHoldsOnlySpareIssues) {
  IssueBed bed;
  // The spare gate alone holds spare issues, which are reported as rate-limited with the 7 s left,
  // without counting a failure.
  bed.world.issue.spare_not_before = bed.now() + 7;
  const TicketIssue spare = schedule_ticket_issue(bed.ctx, false);
  EXPECT_EQ(spare.code, ReasonCode::CpRateLimited);
  EXPECT_EQ(spare.retry_after_ms, 7'000u);
  EXPECT_EQ(bed.world.issue.spare_failures, 0u);
  // A needed issue goes ahead (and fails here: the world has no catalog).
  const TicketIssue needed = schedule_ticket_issue(bed.ctx, true);
  // The needed issue passes the spare gate and fails, which counts one needed failure.
  EXPECT_EQ(needed.code, ReasonCode::CpUnreachable);
  EXPECT_EQ(bed.world.issue.needed_failures, 1u);
}

// Without a call context the result is CpUnreachable, and every gate stays equal to a default
// IssueGates.
TEST(ScheduleTicketIssue, WithoutACallContextNothingChanges) {
  IssueBed bed;
  bed.ctx.calls = nullptr;
  const TicketIssue out = schedule_ticket_issue(bed.ctx, true);
  EXPECT_EQ(out.code, ReasonCode::CpUnreachable);
  EXPECT_EQ(bed.world.issue, IssueGates{});
}

// A positive service delay is used as given, up to 3600 s, whatever the counters. Otherwise the
// wait is 1 + random % bound, where the bound is 10 s doubled per failure and capped at 3600. For
// example, 5 failures give a bound of 320, so random 319 gives 320 and 320 gives 1. At the highest
// count the bound is still 3600.
TEST(IssueRetry, ServiceDelayOrDoublingRandomWait) {
  const struct {
    std::optional<int64_t> after;
    uint32_t failures;
    uint64_t random;
    int64_t secs;
  } cases[] = {
      {120, 0, 0, 120},
      {120, 9, 99, 120},
      {7200, 0, 0, 3600},
      {0, 0, 4, 5},  // a zero delay is no delay: the random rule
      {-5, 0, 9, 10},
      {std::nullopt, 0, 0, 1},
      {std::nullopt, 0, 9, 10},
      {std::nullopt, 0, 10, 1},
      {std::nullopt, 5, 319, 320},
      {std::nullopt, 5, 320, 1},
      {std::nullopt, 8, 2559, 2560},
      {std::nullopt, 9, 3599, 3600},
      {std::nullopt, 16, 3600, 1},
      {std::nullopt, 4'294'967'295u, ~uint64_t{0}, 1 + static_cast<int64_t>(~uint64_t{0} % 3600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.failures << " " << c.random);
    EXPECT_EQ(issue_retry_secs(c.after, c.failures, c.random), c.secs);
  }
}

// The cap is the bound for the failures counted before this attempt: 10 s for the first and 320 s
// for the sixth, while the others are checked only against 3600.
TEST(IssueTickets, FailuresInARowWaitWithinTheirDoublingBounds) {
  IssueBed bed;
  const uint64_t randoms[] = {0, 9, 12'345, ~uint64_t{0}, 3599};
  for (uint64_t r : randoms) {
    bed.world.issue = IssueGates{};
    bed.random = r;
    for (uint32_t n = 1; n <= 12; ++n) {
      SCOPED_TRACE(::testing::Message() << "failure " << n << " random " << r);
      // The io clock is moved exactly onto the gate after each failure, so every attempt passes it
      // and counts one more failure.
      const TicketIssue out = schedule_ticket_issue(bed.ctx, true);
      ASSERT_FALSE(out.issued);
      ASSERT_TRUE(out.retry_after_ms);
      const uint32_t secs = *out.retry_after_ms / 1000;
      const uint32_t cap = n == 1 ? 10 : n == 6 ? 320 : 3600;
      EXPECT_GE(secs, 1u);
      EXPECT_LE(secs, cap);
      EXPECT_EQ(bed.world.issue.needed_failures, n);
      EXPECT_EQ(bed.world.issue.needed_not_before, bed.now() + secs);
      // Past the gate for the next attempt.
      bed.now_ms += int64_t{secs} * 1000;
    }
  }
}

// Both attempts give a deadline 20 s ahead. A spare failure raises spare_failures only, leaving
// the needed gate and the status untouched. A needed failure sets last_error and sets retry_at to
// the needed gate.
TEST(IssueTickets, NeededFailureShowsInTheStatusAndSpareFailureDoesNot) {
  IssueBed bed;
  testing::LogCapture logs;
  const TicketIssue spare = issue_tickets(bed.ctx, bed.now_ms + 20'000, false);
  EXPECT_EQ(spare.code, ReasonCode::CpUnreachable);
  EXPECT_EQ(bed.world.issue.spare_failures, 1u);
  EXPECT_EQ(bed.world.issue.needed_not_before, 0);
  EXPECT_FALSE(bed.status.facts.last_error);
  const TicketIssue needed = issue_tickets(bed.ctx, bed.now_ms + 20'000, true);
  EXPECT_EQ(bed.status.facts.last_error, "cp.unreachable");
  EXPECT_EQ(bed.status.facts.retry_at, bed.world.issue.needed_not_before);
  EXPECT_EQ(bed.world.issue.needed_not_before, bed.now() + *needed.retry_after_ms / 1000);
  // The log line is written for both attempts, spare and needed.
  EXPECT_EQ(logs.count("a ticket was not issued: no live free epoch in the catalog; retry in "),
            2u);
}

// Counters already at their maximum stay there, rather than wrapping to zero.
TEST(IssueTickets, CountersSaturate) {
  IssueBed bed;
  bed.world.issue.needed_failures = UINT32_MAX;
  bed.world.issue.spare_failures = UINT32_MAX;
  (void)issue_tickets(bed.ctx, bed.now_ms, true);
  (void)issue_tickets(bed.ctx, bed.now_ms, false);
  EXPECT_EQ(bed.world.issue.needed_failures, UINT32_MAX);
  EXPECT_EQ(bed.world.issue.spare_failures, UINT32_MAX);
}

// n strings, each one letter repeated four times from 'a' upward, so they are distinct for any n
// used here.
std::vector<std::string> numbered(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(std::string(4, static_cast<char>('a' + i)));
  return out;
}

// Up to seven messages of a batch whose expiry is after now go under "report_blinded", and the
// body's other fields stay. An expiry equal to now counts as expired. An empty or missing batch,
// or a body that is not a JSON object, leaves the body unchanged.
TEST(AttachReportBlinded, FirstSevenOfALiveBatch) {
  constexpr char kBody[] = R"({"epoch_id":"e","blinded":["00"],"nonce_hash":["11"]})";
  const struct {
    const char* name;
    std::optional<ReportBatch> batch;
    std::string body;
    size_t attached;
  } cases[] = {
      {"nine messages", ReportBatch{numbered(9), kNow + 1}, kBody, 7},
      {"three messages", ReportBatch{numbered(3), kNow + 1}, kBody, 3},
      {"expired", ReportBatch{numbered(9), kNow}, kBody, 0},
      {"long expired", ReportBatch{numbered(2), 0}, kBody, 0},
      {"empty batch", ReportBatch{{}, kNow + 100}, kBody, 0},
      {"no batch", std::nullopt, kBody, 0},
      {"body not an object", ReportBatch{numbered(2), kNow + 1}, "[1]", 0},
      {"body not JSON", ReportBatch{numbered(2), kNow + 1}, "{", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentEngineSlot slot;
    if (c.batch) slot.keep_batch(*c.batch);
    const AttachedBody out = attach_report_blinded(c.body, kNow, slot);
    EXPECT_EQ(out.attached, c.attached > 0);
    if (!c.attached) {
      EXPECT_EQ(out.body, c.body);
      continue;
    }
    const auto doc = json::parse(out.body);
    ASSERT_TRUE(doc);
    const auto want = numbered(c.attached);
    EXPECT_EQ((*doc)["report_blinded"], json::Json(want));
    EXPECT_EQ((*doc)["blinded"], json::Json::array({"00"}));
    // The batch stays in the slot until an answer takes its signatures.
    EXPECT_TRUE(slot.batch());
  }
}

// Each answer gives the sink one call: its string signatures in order, plus report_key when that
// is a string. The count returned is the number of signatures, and the slot is emptied whether the
// sink accepts them or not, even when the answer is not JSON.
TEST(TakeReportSigs, HandsTheSignaturesOnAndEmptiesTheSlot) {
  const struct {
    const char* name;
    std::string answer;
    std::vector<std::string> sigs;
    std::optional<std::string> key;
    bool engine;
  } cases[] = {
      {"both", R"({"report_key":"rk-1","report_sigs":["aa","bb"]})", {"aa", "bb"}, "rk-1", true},
      {"no key", R"({"report_sigs":["aa"]})", {"aa"}, std::nullopt, true},
      {"no engine", R"({"report_key":"rk-1","report_sigs":["aa"]})", {"aa"}, "rk-1", false},
      {"not strings",
       R"({"report_key":7,"report_sigs":["aa",1,null]})",
       {"aa"},
       std::nullopt,
       true},
      {"not JSON", "<html>", {}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentEngineSlot slot;
    slot.keep_batch(ReportBatch{numbered(2), kNow + 10});
    std::vector<engine::input::ReportTokens> got;
    const size_t n = take_report_sigs(c.answer, slot, [&](engine::input::ReportTokens t) {
      got.push_back(std::move(t));
      return c.engine;
    });
    EXPECT_EQ(n, c.sigs.size());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].signatures, c.sigs);
    EXPECT_EQ(got[0].report_key, c.key);
    EXPECT_FALSE(slot.batch());
  }
}

TEST(TakeReportSigs, WithoutADriverTheyAreDropped) {
  AgentEngineSlot slot;
  slot.keep_batch(ReportBatch{numbered(1), kNow + 10});
  // The slot's own sink, with no engine behind it, still counts one signature and empties the
  // slot.
  EXPECT_EQ(take_report_sigs(R"({"report_sigs":["aa"]})", slot, engine_report_sink(slot)), 1u);
  EXPECT_FALSE(slot.batch());
}

}  // namespace
}  // namespace zq::agent
