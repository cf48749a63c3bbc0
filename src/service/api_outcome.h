// How the answer to an account call, or the lack of one, updates what the agent keeps in step
// with the service (the device's registration and other values the service must be told once
// and again after it forgets them), when the next attempt is due, and what to do now. Pure
// functions of their inputs: time and random values come from the caller.
//
// What a caller must do (the device registration is the model):
// - apply every HTTP answer to the call that sets the value itself (the register call),
//   whatever its status, as ApiAnswer: that is what schedules the retry (or records the
//   success); apply that call when it got no answer (the transport's ReasonCode) as ApiFailed;
// - when another authenticated call was refused, apply only the error word read from its body
//   (reason_of_error_body) as ApiRefused, never its status as ApiAnswer: a 401 or 404 applied
//   as an answer would start a back-off that forbids the very re-registration the refusal asks
//   for (Again). After the repeated call, apply its error word as ApiRefused with `hold`, which
//   schedules the next attempt when none is pending;
// - before each turn's call, apply ApiCheck and call only on Due or Again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "service/reason_code.h"

namespace zq::service {

// The state of one value kept in step with the service. Elsewhere in the design this record is
// called ApiOutcomeBook; it is this type.
struct ApiSync {
  std::optional<std::string> applied;     // the value the service last confirmed
  std::optional<std::string> last_error;  // the ReasonCode text of the last failure
  int64_t next_at = 0;                    // Unix seconds: the next attempt may be made then
  uint32_t attempts = 0;                  // failed attempts since the last success

  bool operator==(const ApiSync&) const = default;
};

// No call was made; the caller asks what to do. `force` makes a pending retry due now.
struct ApiCheck {
  bool force = false;
};
// The service answered with this status (and a retry-after delay in seconds, if it sent one).
struct ApiAnswer {
  uint16_t status = 0;
  std::optional<uint64_t> retry_after_s;
};
// No answer came (a transport failure), for this reason.
struct ApiFailed {
  ReasonCode reason = ReasonCode::CpUnreachable;
};
// The service refused: the reason read from its error answer. With `hold` (elsewhere called a
// second attempt) the caller asks to wait for a retry rather than call again at once.
struct ApiRefused {
  ReasonCode reason = ReasonCode::CpUnreachable;
  bool hold = false;
};
using ApiOutcome = std::variant<ApiCheck, ApiAnswer, ApiFailed, ApiRefused>;

// What the caller should do now, one byte: a ReasonCode 0 to 76 means wait, the last attempt
// failed with that reason; the named values below are the others.
enum class ApiVerdict : uint8_t {
  Idle = 77,   // nothing to do now: confirmed, or a retry is scheduled without a recorded reason
  Due = 78,    // make the call now
  Again = 80,  // the service no longer knows the device: make the call again now
  Wait = 81,   // a retry is already scheduled
};
inline constexpr ApiVerdict verdict_of_reason(ReasonCode r) { return static_cast<ApiVerdict>(r); }
// The reason a verdict carries; none for the named verdicts.
std::optional<ReasonCode> verdict_reason(ApiVerdict v);

struct ApiApplied {
  ApiSync sync;
  ApiVerdict verdict = ApiVerdict::Idle;
};

// The longest wait before a retry, in seconds.
inline constexpr int64_t kMaxRetryDelayS = 300;

// Sets next_at and counts the attempt. A server delay above 0 is used up to 300 s; otherwise
// the delay is 1 + random mod min(15 * 2^n, 300), n being attempts capped at 16 (ceilings 15,
// 30, 60, 120, 240, then 300 s). attempts stops at its largest value and next_at saturates.
void schedule_retry(ApiSync& sync, int64_t now, bool server_delay, uint64_t delay_s,
                    uint64_t random);

// The updated record and the verdict for one outcome (the rules are in api_outcome.cpp). `now`
// is Unix seconds, `random` a fresh 64-bit random value (used only when a retry is scheduled).
ApiApplied apply_api_outcome(const ApiSync& sync, std::string_view wanted, int64_t now,
                             uint64_t random, const ApiOutcome& outcome);

// A "retry-after" header value in delta-seconds (digits only); none for anything else,
// including the HTTP-date form and values beyond 64 bits.
std::optional<uint64_t> parse_retry_after(std::string_view value);

}  // namespace zq::service
