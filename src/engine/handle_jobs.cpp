// The Fetch and Cancel inputs: the host's document fetch jobs and its withdrawn calls.
#include <algorithm>

#include "engine/engine_internal.h"

namespace zq::engine {
namespace {
constexpr size_t kMaxFetchJobs = 4;
constexpr EngineTime kFetchJobMs = 15'000;

FetchJob* unfinished_job(EngineState& s, int64_t id) {
  for (auto& j : s.fetch_jobs)
    if (!j.finished && j.id == id) return &j;
  return nullptr;
}
}  // namespace

void handle_fetch(EngineState& s, input::Fetch& in, EngineTime now) {
  auto refuse = [&](service::ReasonCode reason) {
    s.actions.emplace_back(EngineEvent{event::FetchReply{in.id, tl::unexpected(reason)}});
  };
  // Only the catalog (0) and the token-epoch list (1) are fetched.
  if (in.id < 0 || in.kind > 1 || unfinished_job(s, in.id))
    return refuse(service::ReasonCode::CpInternal);
  const auto running = std::count_if(s.fetch_jobs.begin(), s.fetch_jobs.end(),
                                     [](const FetchJob& j) { return !j.finished; });
  if (static_cast<size_t>(running) >= kMaxFetchJobs)
    return refuse(service::ReasonCode::CpUnreachable);

  FetchJob job;
  job.id = in.id;
  job.held_version = in.held_version;
  job.kind = in.kind;
  job.start = now;
  job.deadline = sat_add(now, kFetchJobMs);
  if (in.deadline) job.deadline = std::min(job.deadline, to_engine_time(s.clock, *in.deadline));
  // A front road is often blocked for the catalog host too; the storage mirror goes at once.
  start_fetch_attempt(s, job, session_road_is_front(s), now);
  s.fetch_jobs.push_back(std::move(job));
  fetch_step(s, now);
}

void handle_cancel(EngineState& s, const input::Cancel& in) {
  if (in.id < 0) return;
  if (FetchJob* job = unfinished_job(s, in.id)) return finish_fetch_job(s, *job);
  cancel_request(s, static_cast<uint64_t>(in.id));
}

}  // namespace zq::engine
