/*
 * Pins the retry schedule and the state machine that folds one API outcome into an ApiSync record.
 * schedule_retry sets next_at and counts an attempt. apply_api_outcome takes the record, the
 * wanted value, the current time, a random number and an outcome (answer, transport failure,
 * refusal or check), and returns the new record with a verdict. The scripted test feeds each
 * returned record into the next call, as a caller must carry the record between calls. The last
 * tests fix the verdict encoding and parse_retry_after.
 */
#include "service/api_outcome.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace zq::service {
namespace {

// A fixed clock keeps every expected next_at exact, and kMaxTime drives the saturation cases.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();

// A nonzero server delay is used but capped at 300 s, so even the uint64 maximum gives 300. A zero
// server delay falls back to the formula, 1 + random % min(15 * 2^attempts, 300). Attempts 0 with
// random 15 gives 15 % 15 = 0, so 1 s. Attempts 2 with the largest random has a ceiling of 60, and
// (2^64 - 1) mod 60 = 15, so 16 s. A huge attempts count still caps at 300, so random 300 gives 1
// s.
TEST(ScheduleRetry, DelaysFromServerAndFromTheBackOffFormula) {
  struct Case {
    const char* name;
    uint32_t attempts;
    bool server;
    uint64_t delay;
    uint64_t random;
    int64_t want_delay;
  };
  const std::vector<Case> cases = {
      {"server 900 capped", 0, true, 900, 7, 300},
      {"server 120", 3, true, 120, 7, 120},
      {"server 300", 0, true, 300, 0, 300},
      {"server beyond 64-bit seconds", 0, true, std::numeric_limits<uint64_t>::max(), 0, 300},
      {"server 0 uses the formula", 0, true, 0, 5, 6},
      {"first attempt, random 0", 0, false, 0, 0, 1},
      {"first attempt ceiling 15", 0, false, 0, 14, 15},
      {"first attempt wraps at 15", 0, false, 0, 15, 1},
      {"second attempt ceiling 30", 1, false, 0, 29, 30},
      {"fifth attempt ceiling 240", 4, false, 0, 239, 240},
      {"sixth attempt ceiling 300", 5, false, 0, 299, 300},
      {"attempts 20, random 299", 20, false, 0, 299, 300},
      {"attempts beyond 16 do not shift further", 4'000'000'000u, false, 0, 300, 1},
      {"largest random", 2, false, 0, std::numeric_limits<uint64_t>::max(), 1 + 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiSync s;
    s.attempts = c.attempts;
    schedule_retry(s, kNow, c.server, c.delay, c.random);
    EXPECT_EQ(s.next_at, kNow + c.want_delay);
    // Each call counts one attempt, whichever source gave the delay.
    EXPECT_EQ(s.attempts, c.attempts + 1);
  }
}

// The time sum and the counter stop at their maxima rather than wrapping. kMaxTime - 10 plus 300
// gives kMaxTime, and attempts stays at the uint32 maximum after each call.
TEST(ScheduleRetry, SaturatesAtTheLargestTimeAndCount) {
  ApiSync s;
  s.attempts = std::numeric_limits<uint32_t>::max();
  schedule_retry(s, kMaxTime - 10, true, 300, 0);
  EXPECT_EQ(s.next_at, kMaxTime);
  EXPECT_EQ(s.attempts, std::numeric_limits<uint32_t>::max());
  schedule_retry(s, kMaxTime, false, 0, 12345);
  EXPECT_EQ(s.next_at, kMaxTime);
  EXPECT_EQ(s.attempts, std::numeric_limits<uint32_t>::max());
}

// Builds a confirmed record: applied is set and the retry fields keep their defaults.
ApiSync synced(std::string applied) {
  ApiSync s;
  s.applied = std::move(applied);
  return s;
}

// Builds a pending record with no applied value. A null error leaves last_error empty, so rows can
// state "no reason stored".
ApiSync failing(int64_t next_at, uint32_t attempts, const char* error) {
  ApiSync s;
  s.next_at = next_at;
  s.attempts = attempts;
  if (error) s.last_error = error;
  return s;
}

// One row gives the record before, the outcome applied with wanted value "v1" at kNow and random
// 0, and the record and verdict expected after.
struct OutcomeCase {
  const char* name;
  ApiSync before;
  ApiOutcome outcome;
  ApiSync after;
  ApiVerdict verdict;
};

// Answers 200, 201 and 409 confirm: applied becomes "v1" and the retry fields and error are
// cleared, with any retry-after ignored. Other answers, such as 204, 503 and 401, schedule a retry
// with no error text and leave applied as it was. A transport failure schedules a retry and stores
// the reason's text, or cp.unreachable when the reason is None, and its verdict carries that
// reason.
TEST(ApplyApiOutcome, EveryRule) {
  // Among refusals, unauthorized gives Again when no retry is pending (next_at at or before now)
  // and Wait while one is. With hold it schedules a retry only if none is pending, and gives Wait.
  // Device unknown also clears applied unless hold is set, even while pending. Any other refusal
  // leaves the record alone and gives Wait while a retry is pending.
  const ApiVerdict kUnreachable = verdict_of_reason(ReasonCode::CpUnreachable);
  // A check gives Idle when applied equals "v1", and Due when it differs and nothing is pending,
  // or when forced. While a retry is pending, it gives the verdict of the stored error text, or
  // Idle when there is none or the text is not a known reason, as with cp.nonsense.
  const ApiVerdict kRateLimited = verdict_of_reason(ReasonCode::CpRateLimited);
  // random 0 is passed throughout: a formula retry from attempts n waits exactly 1 s.
  const std::vector<OutcomeCase> cases = {
      {"200 confirms", failing(kNow + 50, 3, "cp.unreachable"), ApiAnswer{200, std::nullopt},
       synced("v1"), ApiVerdict::Idle},
      {"201 confirms", ApiSync{}, ApiAnswer{201, 30}, synced("v1"), ApiVerdict::Idle},
      {"409 counts as success", ApiSync{}, ApiAnswer{409, std::nullopt}, synced("v1"),
       ApiVerdict::Idle},
      {"204 schedules a retry", ApiSync{}, ApiAnswer{204, std::nullopt},
       failing(kNow + 1, 1, nullptr), ApiVerdict::Idle},
      {"503 with retry-after 120", failing(0, 2, "cp.unreachable"), ApiAnswer{503, 120},
       failing(kNow + 120, 3, nullptr), ApiVerdict::Idle},
      {"401 answer keeps applied", synced("v0"), ApiAnswer{401, std::nullopt},
       ApiSync{"v0", std::nullopt, kNow + 1, 1}, ApiVerdict::Idle},
      {"failed records the reason", ApiSync{}, ApiFailed{ReasonCode::CpUnreachable},
       failing(kNow + 1, 1, "cp.unreachable"), kUnreachable},
      {"failed with dns blocked", synced("v1"), ApiFailed{ReasonCode::CpDnsBlocked},
       ApiSync{"v1", "cp.dns_blocked", kNow + 1, 1}, verdict_of_reason(ReasonCode::CpDnsBlocked)},
      {"failed without a reason names the transport", ApiSync{}, ApiFailed{ReasonCode::None},
       failing(kNow + 1, 1, "cp.unreachable"), kUnreachable},
      {"unauthorized, nothing pending: again", synced("v1"),
       ApiRefused{ReasonCode::CpUnauthorized, false}, synced("v1"), ApiVerdict::Again},
      {"unauthorized while pending: wait", failing(kNow + 10, 1, nullptr),
       ApiRefused{ReasonCode::CpUnauthorized, false}, failing(kNow + 10, 1, nullptr),
       ApiVerdict::Wait},
      {"unauthorized at next_at is not pending", failing(kNow, 1, nullptr),
       ApiRefused{ReasonCode::CpUnauthorized, false}, failing(kNow, 1, nullptr), ApiVerdict::Again},
      {"unauthorized with hold schedules", ApiSync{}, ApiRefused{ReasonCode::CpUnauthorized, true},
       failing(kNow + 1, 1, nullptr), ApiVerdict::Wait},
      {"unauthorized with hold while pending keeps the retry", failing(kNow + 10, 2, nullptr),
       ApiRefused{ReasonCode::CpUnauthorized, true}, failing(kNow + 10, 2, nullptr),
       ApiVerdict::Wait},
      {"device unknown clears applied", synced("v1"),
       ApiRefused{ReasonCode::CpDeviceUnknown, false}, ApiSync{}, ApiVerdict::Again},
      {"device unknown while pending still clears applied",
       ApiSync{"v1", std::nullopt, kNow + 10, 1}, ApiRefused{ReasonCode::CpDeviceUnknown, false},
       failing(kNow + 10, 1, nullptr), ApiVerdict::Wait},
      {"device unknown with hold keeps applied", synced("v1"),
       ApiRefused{ReasonCode::CpDeviceUnknown, true}, ApiSync{"v1", std::nullopt, kNow + 1, 1},
       ApiVerdict::Wait},
      {"another refusal changes nothing", failing(kNow + 10, 1, "cp.unreachable"),
       ApiRefused{ReasonCode::CpRateLimited, false}, failing(kNow + 10, 1, "cp.unreachable"),
       ApiVerdict::Wait},
      {"check when confirmed", synced("v1"), ApiCheck{false}, synced("v1"), ApiVerdict::Idle},
      {"check on a fresh record", ApiSync{}, ApiCheck{false}, ApiSync{}, ApiVerdict::Due},
      {"check on another applied value", synced("v0"), ApiCheck{false}, synced("v0"),
       ApiVerdict::Due},
      {"check before next_at gives the reason", failing(kNow + 5, 1, "cp.unreachable"),
       ApiCheck{false}, failing(kNow + 5, 1, "cp.unreachable"), kUnreachable},
      {"check at next_at is due", failing(kNow, 1, "cp.unreachable"), ApiCheck{false},
       failing(kNow, 1, "cp.unreachable"), ApiVerdict::Due},
      {"forced check is due", failing(kNow + 5, 1, "cp.unreachable"), ApiCheck{true},
       failing(kNow + 5, 1, "cp.unreachable"), ApiVerdict::Due},
      {"check before next_at without a reason", failing(kNow + 5, 1, nullptr), ApiCheck{false},
       failing(kNow + 5, 1, nullptr), ApiVerdict::Idle},
      {"check with an unknown error text", failing(kNow + 5, 1, "cp.nonsense"), ApiCheck{false},
       failing(kNow + 5, 1, "cp.nonsense"), ApiVerdict::Idle},
      {"check with rate limited", failing(kNow + 5, 1, "cp.rate_limited"), ApiCheck{false},
       failing(kNow + 5, 1, "cp.rate_limited"), kRateLimited},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ApiApplied got = apply_api_outcome(c.before, "v1", kNow, 0, c.outcome);
    EXPECT_EQ(got.sync, c.after);
    // Both verdicts are compared as int, so a failure message shows their numeric values.
    EXPECT_EQ(static_cast<int>(got.verdict), static_cast<int>(c.verdict));
  }
}

// Steps through one record as the agent's registration would.
TEST(ApplyApiOutcome, ScriptedSequences) {
  struct Step {
    int64_t at;
    ApiOutcome outcome;
    ApiVerdict verdict;
  };
  const ApiVerdict kUnreachable = verdict_of_reason(ReasonCode::CpUnreachable);
  // With random 7, a formula retry from attempts 0 waits 1 + 7 % 15 = 8 s. So the failure at kNow
  // is due at kNow + 8, and the 401 at kNow + 100 is due at kNow + 108, a time the device-unknown
  // refusal that follows leaves in place. A 503 with retry-after 60 sets kNow + 60, which the held
  // refusal at kNow + 1 keeps. Checks before those times give Idle when no error text was stored.
  const std::vector<std::pair<const char*, std::vector<Step>>> scripts = {
      {"failure, wait, due, success",
       {{kNow, ApiFailed{ReasonCode::CpUnreachable}, kUnreachable},  // random 7: 8 s
        {kNow + 7, ApiCheck{}, kUnreachable},
        {kNow + 8, ApiCheck{}, ApiVerdict::Due},
        {kNow + 8, ApiAnswer{200, std::nullopt}, ApiVerdict::Idle},
        {kNow + 9, ApiCheck{}, ApiVerdict::Idle}}},
      {"refusal with hold while a retry is pending",
       {{kNow, ApiAnswer{503, 60}, ApiVerdict::Idle},
        {kNow + 1, ApiRefused{ReasonCode::CpUnauthorized, true}, ApiVerdict::Wait},
        {kNow + 59, ApiCheck{}, ApiVerdict::Idle},
        {kNow + 60, ApiCheck{}, ApiVerdict::Due}}},
      {"device forgotten, registered again",
       {{kNow, ApiAnswer{200, std::nullopt}, ApiVerdict::Idle},
        {kNow + 100, ApiAnswer{401, std::nullopt}, ApiVerdict::Idle},
        {kNow + 100, ApiRefused{ReasonCode::CpDeviceUnknown, false}, ApiVerdict::Wait},
        {kNow + 100, ApiCheck{}, ApiVerdict::Idle},
        {kNow + 108, ApiCheck{}, ApiVerdict::Due}}},
      {"device unknown with nothing pending, then check",
       {{kNow, ApiAnswer{200, std::nullopt}, ApiVerdict::Idle},
        {kNow + 5, ApiRefused{ReasonCode::CpDeviceUnknown, false}, ApiVerdict::Again},
        {kNow + 5, ApiCheck{}, ApiVerdict::Due}}},
  };
  for (const auto& [name, steps] : scripts) {
    SCOPED_TRACE(name);
    ApiSync s;
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      const ApiApplied got = apply_api_outcome(s, "v1", steps[i].at, 7, steps[i].outcome);
      EXPECT_EQ(static_cast<int>(got.verdict), static_cast<int>(steps[i].verdict));
      // Each step starts from the previous step's record, so a wrong record also shows up in the
      // verdicts of later steps.
      s = got.sync;
    }
  }
}

// A reason survives verdict_of_reason followed by verdict_reason, while the four named verdicts
// carry none. Since the whole verdict fits one byte, both reasons and named values are encoded in
// that byte.
TEST(ApiVerdict, ReasonsAndNamedValues) {
  EXPECT_EQ(verdict_reason(verdict_of_reason(ReasonCode::NetWorking)), ReasonCode::NetWorking);
  EXPECT_EQ(verdict_reason(verdict_of_reason(ReasonCode::NeDnsServerLocal)),
            ReasonCode::NeDnsServerLocal);
  for (ApiVerdict v : {ApiVerdict::Idle, ApiVerdict::Due, ApiVerdict::Again, ApiVerdict::Wait})
    EXPECT_FALSE(verdict_reason(v));
  EXPECT_EQ(sizeof(ApiVerdict), 1u);
  EXPECT_EQ(static_cast<int>(ApiVerdict::Idle), 77);
  EXPECT_EQ(static_cast<int>(ApiVerdict::Due), 78);
  EXPECT_EQ(static_cast<int>(ApiVerdict::Again), 80);
  EXPECT_EQ(static_cast<int>(ApiVerdict::Wait), 81);
}

// Only a bare run of decimal digits that fits uint64, 0 included, is accepted. Signs, spaces,
// units, fractions, HTTP dates and one past the uint64 maximum give nullopt.
TEST(ParseRetryAfter, DeltaSecondsOnly) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"120", 120},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5s", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_retry_after(c.text), c.want);
  }
}

}  // namespace
}  // namespace zq::service
