// The engine's delays: the jittered retry delay of each retry kind, the time budget of each ask
// kind and the largest delay a retry can be given. Pure functions; the random value is the
// engine's draw of the current step.
#pragma once

#include <cstdint>

#include "session/types.h"

namespace zq::session {

// What a wait before the next attempt follows, which picks the schedule of its delay.
enum class RetryKind : uint8_t {
  Strike = 0,    // strikes, retryable preflight failures, fail-open and renewal retries
  PlanStep = 1,  // a plan step's new attempt: no delay
  Home = 2,      // before a retry home
  Backstop = 3,  // before a backstop after a failed one
};

// The jittered delay before retry index n (the n-th retry less one) of this kind, from the draw r.
uint32_t retry_backoff_ms(RetryKind kind, uint32_t n, uint64_t r);

// The time an ask of this kind may stay unanswered.
uint64_t ask_budget_ms(AskKind kind);

// The time left of an ask issued at issued_at on the engine clock: budget minus age, at least 0.
uint64_t ask_remaining_ms(AskKind kind, uint64_t issued_at, uint64_t engine_clock);

// The largest delay retry_backoff_ms gives for the n-th retry (attempt index n - 1, 0 for n of
// 0) over every retry kind: the largest value each kind's formula can reach, not its value at
// r = all ones, so that a restored wait is never cut below its own schedule.
uint32_t max_backoff_ms(uint32_t n);

}  // namespace zq::session
