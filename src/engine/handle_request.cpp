// The Request input: a host's call to a service host.
#include "engine/engine_internal.h"
#include "service/api_route.h"

namespace zq::engine {
namespace {
constexpr size_t kMaxRequestRoles = 64;
}

void handle_request(EngineState& s, input::Request& in, EngineTime now) {
  const auto& r = in.request;
  const uint8_t route = service::route_for_request(r.host, r.method, r.path);
  if (const auto host = service::find_service_host(r.host)) {
    // A socket's upgrade says nothing about whether the host answers calls again.
    if (route != service::route::kSessionSocket && route != service::route::kSyncSocket)
      clear_role_retry(s, host->role());
    if (s.request_roles.size() >= kMaxRequestRoles) s.request_roles.pop_front();
    s.request_roles.emplace_back(in.id, host->role());
  }
  if (s.report.reporting && route == service::route::kTokensIssue) s.report.token_seen_at = now;
  enqueue_request(s, in.id, std::move(in.request), to_engine_time(s.clock, in.deadline));
}

}  // namespace zq::engine
