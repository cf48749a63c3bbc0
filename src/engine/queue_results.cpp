// The response post-processing over the actions of one step.
#include "engine/engine.h"

namespace zq::engine {

void on_queue_results(EngineState& state, size_t first, EngineTime now) {
  (void)state;
  (void)first;
  (void)now;
}

}  // namespace zq::engine
