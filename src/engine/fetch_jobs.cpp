// The document fetch jobs and road plans. Their sources, roads and answers come with the
// dispatch; what is here is what the inputs and road knowledge need of them.
#include "base/encoding.h"
#include "engine/engine_internal.h"
#include "service/access_edge.h"
#include "service/api_route.h"

namespace zq::engine {

void road_plans(EngineState& s, uint64_t id) {
  s.actions.emplace_back(EngineEvent{event::RoadPlans{id, {}}});
}

std::optional<ConnectPlan> plan_for_road(const EngineState& s, const EngineRoad& road,
                                         std::string_view host) {
  if (road.kind == RoadKind::Direct) return PlanDirect{std::string(host), false};
  if (road.kind != RoadKind::Relay || !s.catalog) return std::nullopt;
  const auto target = service::service_host_port(host);
  if (!target) return std::nullopt;
  for (const auto& relay : s.catalog->relays) {
    if (relay.id != road.id || !service::relay_is_usable(relay)) continue;
    PlanRelay plan;
    plan.address = relay.ip4   ? std::string(*relay.ip4)
                   : relay.ip6 ? std::string(*relay.ip6)
                               : relay.hostname;
    plan.tls_name = relay.hostname;
    plan.connect_target = std::string(*target);
    if (const auto pin = service::relay_pin(relay)) plan.pin = base64_encode(*pin);
    plan.port = relay.port;
    return plan;
  }
  return std::nullopt;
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
