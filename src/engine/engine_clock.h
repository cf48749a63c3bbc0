// The engine clock: engine time never runs backwards. A backward step of the host clock is
// taken into an offset; when that moves the offset by 60 s or more since the last recorded
// one, road knowledge is marked changed so that its whole-second times are written again with
// the new base. Every sum and difference saturates at the 64-bit limits.
#pragma once

#include <cstdint>
#include <optional>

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

// The earliest of the times a part of the engine offers that lies after `after`, the time of the
// last step: what was due then, that step's tick has done.
class NextWake {
 public:
  explicit NextWake(EngineTime last_step) : after_(last_step) {}

  void offer(EngineTime t) {
    if (t > after_ && (!found_ || t < best_)) {
      best_ = t;
      found_ = true;
    }
  }
  void offer(std::optional<EngineTime> t) {
    if (t) offer(*t);
  }
  std::optional<EngineTime> at() const {
    if (!found_) return std::nullopt;
    return best_;
  }

 private:
  EngineTime after_ = 0;
  EngineTime best_ = 0;
  bool found_ = false;
};

}  // namespace zq::engine
