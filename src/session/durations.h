// The session engine's durations, in milliseconds of the clock each is measured on (the engine
// clock for counted waits, the wall clock for times of day and record ages). Each is named once
// here so that a deadline and the time left that the step reports for it cannot drift apart.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace zq::session {

// A day is zq::kDayMs (base/clock.h).
using zq::kDayMs;

// The most one step counts: a longer gap between inputs (a suspend, a stalled agent) counts as
// this much, so that no wait ends for time that passed unobserved.
inline constexpr uint64_t kStepCapMs = 5'000;
// A wall clock set back this far ends a wait at once and makes the failures counted so far stale.
inline constexpr uint64_t kClockSetBackMs = 60'000;
// An underlay that went away stops the counted waits for this long before they count again.
inline constexpr uint64_t kUnderlayHoldMs = 120'000;
// Changes of the session record are written at most this often, unless one must be written now.
inline constexpr int64_t kRecordDebounceMs = 30'000;

// A new attempt or session that has seen no handshake after this long is blocked at it.
inline constexpr uint64_t kHandshakeWaitMs = 15'000;
// A roam (the device re-applied after a path change) that has not ended after this long is a
// block; a handshake this recent ends it.
inline constexpr uint64_t kRoamWaitMs = 15'000;
// A silent path while connected (facts present, nothing carried) is a block after this long.
inline constexpr uint64_t kSilentWaitMs = 30'000;
// A post-quantum exchange that has not settled after this long has failed.
inline constexpr uint64_t kPqWaitMs = 300'000;

// Renewal starts this far into a session; the improvement check comes only after it.
inline constexpr uint64_t kSettleMs = 180'000;
// A push this close to the session's expiry ends the session as its expiry would.
inline constexpr int64_t kPushNearExpiryMs = 300'000;
// A running device is adopted only when its session has more than this left.
inline constexpr int64_t kAdoptMinLeftMs = 600'000;
// An episode's counters carry over to a handed-over start that comes within this time.
inline constexpr int64_t kChainCarryMs = 600'000;
// This much of a working path gives the episode's recovery moves back.
inline constexpr uint64_t kGiveBackMs = 600'000;

// Headless retries: the first after this, doubling up to eight times it; a retry restored from
// the record is never further off than kHeadlessResumeCapMs (a midnight excepted).
inline constexpr int64_t kHeadlessBaseMs = 1'800'000;
inline constexpr int64_t kHeadlessResumeCapMs = 14'400'000;

// How long an ask may stay unanswered: most, a tun apply, a connect or mint that goes out to
// the control plane.
inline constexpr uint64_t kAskBudgetMs = 10'000;
inline constexpr uint64_t kApplyTunBudgetMs = 15'000;
inline constexpr uint64_t kControlPlaneBudgetMs = 50'000;

}  // namespace zq::session
