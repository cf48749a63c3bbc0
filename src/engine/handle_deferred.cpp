// The PlanRequest, PlanOutcome and CountryQuery inputs: questions that may wait a little for the
// race to find a road, and the host's word on how a handed-out plan went.
#include <algorithm>

#include "engine/race.h"
#include "engine/road_knowledge.h"

namespace zq::engine {
namespace {
// One cap for both wait lists. Once 16 entries wait, a new request is answered at once instead of
// being queued.
constexpr size_t kMaxDeferred = 16;
constexpr EngineTime kPlanWaitMs = 20'000;
constexpr EngineTime kCountryWaitMs = 2'000;
}  // namespace

void handle_plan_request(EngineState& s, const input::PlanRequest& in, EngineTime now) {
  // A plan request whose id is already waiting is ignored, and the waiting entry keeps its
  // original deadline.
  if (std::any_of(s.deferred_plans.begin(), s.deferred_plans.end(),
                  [&](const DeferredPlan& d) { return d.id == in.id; }))
    return;
  // Waiting cannot help here, so road_plans answers at once. Otherwise the request waits until now
  // + 20 s.
  if (session_road_current(s) || !s.link_up || s.deferred_plans.size() >= kMaxDeferred)
    return road_plans(s, in.id);
  s.deferred_plans.push_back(DeferredPlan{in.id, sat_add(now, kPlanWaitMs)});
}

void handle_plan_outcome(EngineState& s, const input::PlanOutcome& in, EngineTime now) {
  // Outcomes are ignored for an unknown key, a cache entry from an older network_generation
  // (switch_network bumps it), or an index past the plans. A report about plans handed out before
  // a network switch therefore never marks roads on the new network.
  auto it = s.plan_cache.find(in.plan_key);
  if (it == s.plan_cache.end()) return;
  PlanCacheEntry& e = it->second;
  if (e.generation != s.network_generation || e.plans.size() <= in.plan_index) return;
  // used can be shorter than plans. It is grown first, so any index already checked against
  // plans.size() is in range.
  if (e.used.size() < e.plans.size()) e.used.resize(e.plans.size());
  e.used[in.plan_index] = true;
  const EngineRoad& road = e.plans[in.plan_index].road;
  // -1 means the road worked, and 0..5 cast directly to FailureCode. Any other value only marks
  // the plan used.
  if (in.outcome == -1) {
    record_works(s, road, now);
  } else if (in.outcome >= 0 && in.outcome <= 5) {
    record_failure(s, road, static_cast<FailureCode>(in.outcome), now);
  }
}

void handle_country_query(EngineState& s, input::CountryQuery& in, EngineTime now) {
  const bool race_will_tell = std::any_of(s.race_candidates.begin(), s.race_candidates.end(),
                                          [](const RaceCandidate& c) { return c.country_wanted; });
  // When any candidate wants the country, the query waits up to 2 s for the race, within the
  // 16-entry cap. The default text is moved out of in.
  if (race_will_tell && s.deferred_countries.size() < kMaxDeferred) {
    s.deferred_countries.push_back(
        DeferredCountry{std::move(in.default_text), in.id, sat_add(now, kCountryWaitMs)});
    return;
  }
  answer_country_query(s, in.id, std::move(in.default_text));
}

void answer_country_query(EngineState& s, uint64_t id, std::string text) {
  // The reply pairs the query id with the label derived from the default text and a flag saying
  // whether the country is known.
  auto [label, known] = current_country_code(s, text);
  s.actions.emplace_back(EngineEvent{event::CountryLabel{id, std::move(label), known}});
}

}  // namespace zq::engine
