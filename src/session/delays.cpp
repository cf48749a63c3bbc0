/*
 * Turns a retry index and the step's random draw into a delay: the draw is reduced modulo a cap
 * that doubles with the index up to a fixed ceiling, then scaled to seconds and offset by one
 * second, so no nonzero delay is under 1,000 ms.
 */
#include "session/delays.h"

#include <algorithm>

#include "session/durations.h"

namespace zq::session {
namespace {

// For s = 2 the cap is min(40, 120) = 40, giving Strike delays of 1,000 to 40,000 ms; from s = 4
// on it stays at 120.
uint64_t kind0_cap(uint32_t s) { return std::min<uint64_t>(uint64_t{10} << s, 120); }
uint64_t kind3_cap(uint32_t s) { return std::min<uint64_t>(uint64_t{2} << s, 60); }

}  // namespace

uint32_t retry_backoff_ms(RetryKind kind, uint32_t n, uint64_t r) {
  uint32_t s = std::min<uint32_t>(n, 16);
  switch (kind) {
    case RetryKind::Strike:
      return static_cast<uint32_t>((r % kind0_cap(s)) * 1000 + 1000);
    case RetryKind::PlanStep:
      return 0;
    case RetryKind::Home:
      if (n == 0) return 2000;
      if (n <= 2) {
        // For n = 2 the mask is 7, so the delay runs from 1,000 to 8,000 ms.
        uint32_t mask = (uint32_t{1} << (n + 1)) - 1;
        return (static_cast<uint32_t>(r) & mask) * 1000 + 1000;
      }
      return retry_backoff_ms(RetryKind::Strike, n, r);
    case RetryKind::Backstop:
      return static_cast<uint32_t>((r % kind3_cap(s)) * 1000 + 1000);
    default:
      return 0;
  }
}

uint64_t ask_budget_ms(AskKind kind) {
  switch (kind) {
    case AskKind::ApplyTun:
      return kApplyTunBudgetMs;
    case AskKind::Connect:
    case AskKind::MintSpare:
      return kControlPlaneBudgetMs;
    default:
      return kAskBudgetMs;
  }
}

uint64_t ask_remaining_ms(AskKind kind, uint64_t issued_at, uint64_t engine_clock) {
  // An engine clock behind issued_at counts as age 0 instead of wrapping.
  uint64_t age = engine_clock > issued_at ? engine_clock - issued_at : 0;
  uint64_t budget = ask_budget_ms(kind);
  return age >= budget ? 0 : budget - age;
}

uint32_t max_backoff_ms(uint32_t n) {
  uint32_t idx = n > 0 ? n - 1 : 0;
  uint32_t s = std::min<uint32_t>(idx, 16);
  // Kind 0 (and kind 2 from index 3 on) reach (cap - 1) s + 1 s; kind 2 below index 3 and kind 3
  // never exceed kind 0 at the same index.
  uint64_t k0 = (kind0_cap(s) - 1) * 1000 + 1000;
  uint64_t k3 = (kind3_cap(s) - 1) * 1000 + 1000;
  uint64_t k2 = idx == 0 ? 2000 : idx <= 2 ? ((uint64_t{1} << (idx + 1)) - 1) * 1000 + 1000 : k0;
  return static_cast<uint32_t>(std::max({k0, k2, k3}));
}

}  // namespace zq::session
