// The document fetch jobs and road plans. Their sources, roads and answers come with the
// dispatch; what is here is what the inputs and road knowledge need of them.
#include "engine/engine_internal.h"
#include "service/access_edge.h"
#include "service/api_route.h"

namespace zq::engine {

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

void on_fetch_answer(EngineState& s, uint64_t id,
                     tl::expected<service::ApiResponse, service::ReasonCode> outcome) {
  (void)s;
  (void)id;
  (void)outcome;
}

}  // namespace zq::engine
