// The work done on every step after the input.
#include "engine/engine.h"

namespace zq::engine {

void engine_tick(EngineState& state, EngineTime now) {
  (void)now;
  ++state.ticks;
}

}  // namespace zq::engine
