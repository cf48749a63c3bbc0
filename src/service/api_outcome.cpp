/*
 * Applies the outcome of an account call to an ApiSync record and chooses a verdict.
 * apply_api_outcome copies the record, dispatches on the outcome variant, and calls schedule_retry
 * for every back-off. As a result, attempts and next_at change only there or on a success. A
 * verdict that carries a reason is the ReasonCode value itself, which verdict_reason maps back.
 */
#include "service/api_outcome.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/saturating.h"

namespace zq::service {

namespace {

constexpr uint32_t kMaxAttempts = std::numeric_limits<uint32_t>::max();

// A verdict byte at or above kReasonCodeCount is not a reason.
bool is_defined(ReasonCode r) { return static_cast<size_t>(r) < kReasonCodeCount; }

}  // namespace

std::optional<ReasonCode> verdict_reason(ApiVerdict v) {
  const auto r = static_cast<ReasonCode>(v);
  if (!is_defined(r)) return std::nullopt;
  return r;
}

void schedule_retry(ApiSync& sync, int64_t now, bool server_delay, uint64_t delay_s,
                    uint64_t random) {
  int64_t delay;
  if (server_delay && delay_s > 0) {
    // A server delay of 500 gives 300; a delay of 0 falls through to the random back-off.
    delay = delay_s < static_cast<uint64_t>(kMaxRetryDelayS) ? static_cast<int64_t>(delay_s)
                                                             : kMaxRetryDelayS;
  } else {
    const uint32_t n = sync.attempts < 16 ? sync.attempts : 16;
    // With 2 attempts the ceiling is 15<<2 = 60 and the delay 1 to 60; with 5 it is 480, capped at
    // 300. The ceiling is at least 15, so the modulo never divides by zero.
    const uint64_t ceiling = std::min<uint64_t>(uint64_t{15} << n, kMaxRetryDelayS);
    delay = 1 + static_cast<int64_t>(random % ceiling);
  }
  if (sync.attempts < kMaxAttempts) ++sync.attempts;
  sync.next_at = sat_add(now, delay);
}

ApiApplied apply_api_outcome(const ApiSync& sync, std::string_view wanted, int64_t now,
                             uint64_t random, const ApiOutcome& outcome) {
  ApiApplied out{sync, ApiVerdict::Idle};
  ApiSync& s = out.sync;

  if (const auto* check = std::get_if<ApiCheck>(&outcome)) {
    // An already confirmed value gives Idle even when forced.
    if (s.applied && *s.applied == wanted) return out;
    if (check->force || now >= s.next_at) {
      out.verdict = ApiVerdict::Due;
    } else if (s.last_error) {
      const ReasonCode r = reason_code_from_str(*s.last_error);
      if (is_defined(r)) out.verdict = verdict_of_reason(r);
    }
    return out;
  }

  if (const auto* answer = std::get_if<ApiAnswer>(&outcome)) {
    // A 409 counts as confirmation, like 200 and 201.
    if (answer->status == 200 || answer->status == 201 || answer->status == 409) {
      s.applied = std::string(wanted);
      s.next_at = 0;
      s.attempts = 0;
    } else {
      schedule_retry(s, now, answer->retry_after_s.has_value(), answer->retry_after_s.value_or(0),
                     random);
    }
    // Every answer clears the recorded reason, so a later check reports Idle instead of a stale
    // failure.
    s.last_error.reset();
    return out;
  }

  if (const auto* failed = std::get_if<ApiFailed>(&outcome)) {
    // A failure always names why; a caller that passed no reason gets the transport's default
    // rather than a verdict byte that means nothing.
    const ReasonCode r = is_defined(failed->reason) ? failed->reason : ReasonCode::CpUnreachable;
    schedule_retry(s, now, false, 0, random);
    s.last_error = std::string(reason_code_str(r));
    out.verdict = verdict_of_reason(r);
    return out;
  }

  const auto& refused = std::get<ApiRefused>(outcome);
  // Pending means a retry is scheduled and not yet due.
  const bool pending = s.attempts != 0 && now < s.next_at;
  out.verdict = ApiVerdict::Wait;
  // Any other refusal reason leaves the record unchanged and says Wait.
  if (refused.reason != ReasonCode::CpUnauthorized && refused.reason != ReasonCode::CpDeviceUnknown)
    return out;
  if (refused.hold) {
    if (!pending) schedule_retry(s, now, false, 0, random);
    return out;
  }
  // Again only when no retry is pending; otherwise the verdict stays Wait.
  if (!pending) out.verdict = ApiVerdict::Again;
  // The service forgot the device: what it had confirmed must be sent again, pending or not.
  if (refused.reason == ReasonCode::CpDeviceUnknown) s.applied.reset();
  return out;
}

std::optional<uint64_t> parse_retry_after(std::string_view value) {
  if (value.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // "120" gives 120; "12s", "-1", " 1" and values above 64 bits give none.
  if (ec != std::errc{} || p != value.data() + value.size()) return std::nullopt;
  return v;
}

}  // namespace zq::service
