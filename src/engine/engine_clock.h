// The engine clock: engine time never runs backwards. A backward step of the host clock is
// taken into an offset; when that moves the offset by 60 s or more since the last recorded
// one, road knowledge is marked changed so that its whole-second times are written again with
// the new base. Every sum and difference saturates at the 64-bit limits.
#pragma once

#include <cstdint>

#include "base/saturating.h"
#include "base/splitmix64.h"
#include "engine/engine_types.h"

namespace zq::engine {

// The engine's sources and its hosts name these as engine::sat_add and so on.
using zq::sat_abs;
using zq::sat_add;
using zq::sat_sub;

// A change of the offset by this much or more rewrites road knowledge.
inline constexpr int64_t kClockRebaseMs = 60'000;

struct EngineClock {
  int64_t offset = 0;           // added to host time to give engine time
  EngineTime last = 0;          // the latest engine time handed to a step
  int64_t recorded_offset = 0;  // the time base of road knowledge
};

struct ClockStep {
  EngineTime now = 0;
  bool rebased = false;  // road knowledge must be written again
};

// Takes the host time of one step.
ClockStep clock_advance(EngineClock& clock, int64_t host_now);

constexpr EngineTime to_engine_time(const EngineClock& clock, int64_t host_time) {
  return sat_add(host_time, clock.offset);
}
constexpr int64_t to_host_time(const EngineClock& clock, EngineTime t) {
  return sat_sub(t, clock.offset);
}

using zq::splitmix64_next;

}  // namespace zq::engine
