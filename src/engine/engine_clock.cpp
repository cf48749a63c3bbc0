#include "engine/engine_clock.h"

namespace zq::engine {

ClockStep clock_advance(EngineClock& clock, int64_t host_now) {
  const EngineTime t = sat_add(host_now, clock.offset);
  if (t >= clock.last) {
    clock.last = t;
    return {t, false};
  }
  // The host clock stepped back: keep engine time where it was and take the step into the
  // offset, measured against the offset recorded at the previous backward step alone.
  clock.offset = sat_sub(clock.last, host_now);
  const int64_t moved = sat_sub(clock.offset, clock.recorded_offset);
  clock.recorded_offset = clock.offset;
  return {clock.last, sat_abs(moved) >= kClockRebaseMs};
}

}  // namespace zq::engine
