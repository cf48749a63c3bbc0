// Arithmetic the tunnel's counters and timers share: a counter stops at its largest value rather
// than wrap to zero (the sat_ forms of base/saturating.h, which this header brings in for the
// tunnel's sources), and timer rules compare durations in whole seconds.
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "base/saturating.h"

namespace zq::tunnel {

// Whole seconds of a duration (a negative duration gives 0 or less).
inline int64_t whole_seconds(Nanos d) { return d.count() / 1'000'000'000; }

}  // namespace zq::tunnel
