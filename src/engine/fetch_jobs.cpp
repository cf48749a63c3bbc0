// The document fetch jobs. Their sources, roads and answers come with the dispatch; what is
// here is what the Fetch and Cancel inputs need of them.
#include "engine/engine_internal.h"

namespace zq::engine {

void road_plans(EngineState& s, uint64_t id) {
  s.actions.emplace_back(EngineEvent{event::RoadPlans{id, {}}});
}

void start_fetch_attempt(EngineState& s, FetchJob& job, bool with_storage, EngineTime now) {
  (void)s;
  (void)with_storage;
  (void)now;
  job.first_answered = false;
}

void fetch_step(EngineState& s, EngineTime now) {
  (void)s;
  (void)now;
}

void finish_fetch_job(EngineState& s, FetchJob& job) {
  (void)s;
  job.finished = true;
  job.sub_times = {};
}

}  // namespace zq::engine
