// The race of candidate roads. Candidates, their streams and records come with the race; what
// is here is what the input handlers need of it.
#include "engine/engine_internal.h"

namespace zq::engine {

void reset_race(EngineState& s) {
  s.queued_api_probe = false;
  s.race_candidates.clear();
  s.race_state = RaceState::Idle;
}

bool session_road_still_served(const EngineState& s) {
  (void)s;
  return true;
}

void recheck_race_candidates(EngineState& s) { (void)s; }

void extend_candidates(EngineState& s) { (void)s; }

std::optional<EngineTime> direct_fetch_outstanding(const EngineState& s) {
  (void)s;
  return std::nullopt;
}

bool session_road_is_front(const EngineState& s) {
  (void)s;
  return false;
}

bool session_road_current(const EngineState& s) { return session_road(s) != nullptr; }

bool race_uses_stream(const EngineState& s, uint64_t stream_id) {
  (void)s;
  (void)stream_id;
  return false;
}

bool race_takes_outcome(EngineState& s, uint64_t stream_id, const AttemptOutcome& outcome,
                        EngineTime now) {
  (void)s;
  (void)stream_id;
  (void)outcome;
  (void)now;
  return false;
}

}  // namespace zq::engine
