// What the engine learns of each road per network. The records come with the road knowledge;
// what is here is what the PlanOutcome input needs.
#include "engine/engine_internal.h"

namespace zq::engine {

void record_road(EngineState& s, const ConnectPlan& plan, int32_t outcome) {
  (void)plan;
  (void)outcome;
  s.road_knowledge.changed = true;
}

}  // namespace zq::engine
