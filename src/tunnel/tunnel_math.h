// Arithmetic the tunnel's counters and timers share: a counter stops at its largest value rather
// than wrap to zero, and timer rules compare durations in whole seconds.
#pragma once

#include <cstdint>
#include <limits>

#include "base/clock.h"

namespace zq::tunnel {

inline uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

template <typename T>
T sat_inc(T v) {
  return v == std::numeric_limits<T>::max() ? v : v + 1;
}

// Whole seconds of a duration (a negative duration gives 0 or less).
inline int64_t whole_seconds(Nanos d) { return d.count() / 1'000'000'000; }

}  // namespace zq::tunnel
