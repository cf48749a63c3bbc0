// The pending request list: taking requests in, ending them, and the answers of their streams.
#include <algorithm>

#include "engine/engine_internal.h"
#include "service/api_route.h"

namespace zq::engine {
namespace {

// At most sixteen requests wait at once; enqueue_request ends any further one straight away with
// CpUnreachable instead of queueing it.
constexpr size_t kMaxPending = 16;

// Ends a request that never entered the pending list: its answer carries the reason and a direct
// plan to the asked host with ECH not wanted, and finish_request drops it when the id has the
// engine bit.
void end_early(EngineState& s, uint64_t id, const service::ApiRequest& request,
               service::ReasonCode reason) {
  finish_request(s, id, tl::unexpected(reason), ConnectPlan{PlanDirect{request.host, false}});
}

}  // namespace

// Checks run in order and the first failure ends the request. A path without a leading slash, no
// route or host row, a storage host, or an id already pending give CpInternal, so a duplicate id
// is refused that way even when the list is full; only a full list gives CpUnreachable.
void enqueue_request(EngineState& s, uint64_t id, service::ApiRequest request,
                     EngineTime deadline) {
  using service::ReasonCode;
  if (!request.path.starts_with("/")) return end_early(s, id, request, ReasonCode::CpInternal);
  // A service host's request that matches none of its operations takes the host's own row, so
  // only a host outside the table has no route.
  const uint8_t route = service::route_for_request(request.host, request.method, request.path);
  const auto row = service::api_route(route);
  const auto host = service::find_service_host(request.host);
  // Storage fetches belong to the fetch jobs, which place them themselves.
  if (route == service::kNoRoute || !row || !host || host->role() == service::HostRole::Storage)
    return end_early(s, id, request, ReasonCode::CpInternal);
  if (std::any_of(s.pending.begin(), s.pending.end(),
                  [&](const PendingRequest& p) { return p.id == id; }))
    return end_early(s, id, request, ReasonCode::CpInternal);
  if (s.pending.size() >= kMaxPending) return end_early(s, id, request, ReasonCode::CpUnreachable);

  PendingRequest p;
  p.id = id;
  p.route = route;
  p.role = host->role();
  // True for every route id from kCatalog to kEpochsSig inclusive.
  p.catalog_route = route >= service::route::kCatalog && route <= service::route::kEpochsSig;
  p.deadline = deadline;
  p.attempt_deadline = std::numeric_limits<EngineTime>::max();
  p.request = std::move(request);
  s.pending.push_back(std::move(p));
}

void finish_request(EngineState& s, uint64_t id,
                    tl::expected<service::ApiResponse, service::ReasonCode> outcome,
                    std::optional<ConnectPlan> plan) {
  // Engine ids belong to the fetch jobs, which take their sources' answers themselves.
  if (id & kEngineRequestIdBit) return;
  // Only queues the answer; callers remove the request from pending themselves.
  s.actions.emplace_back(EngineEvent{event::Response{id, std::move(outcome), std::move(plan)}});
}

void close_stream_action(EngineState& s, uint64_t stream_id) {
  command::CloseStream close;
  close.stream_id = stream_id;
  s.actions.emplace_back(std::in_place_type<HostCommand>, close);
}

PendingRequest* dispatched_on(EngineState& s, uint64_t stream_id) {
  for (auto& p : s.pending)
    if (p.dispatched && p.stream_id == stream_id) return &p;
  return nullptr;
}

// A pending request is looked up first; only when none matches is the first socket carrying that
// request id closed and removed. No answer is queued for a cancelled request, and an unknown id
// does nothing.
void cancel_request(EngineState& s, uint64_t id) {
  auto it = std::find_if(s.pending.begin(), s.pending.end(),
                         [&](const PendingRequest& p) { return p.id == id; });
  if (it != s.pending.end()) {
    if (it->dispatched) {
      s.host_streams.erase(it->stream_id);
      close_stream_action(s, it->stream_id);
    }
    s.pending.erase(it);
    return;
  }
  for (auto sock = s.sockets.begin(); sock != s.sockets.end(); ++sock) {
    if (sock->second.request_id != id) continue;
    close_stream_action(s, sock->first);
    s.sockets.erase(sock);
    return;
  }
}

void engine_on_response(EngineState& s, uint64_t stream_id, AttemptOutcome outcome,
                        EngineTime now) {
  (void)now;
  PendingRequest* p = dispatched_on(s, stream_id);
  // A stream with no dispatched request, such as one already cancelled, is ignored.
  if (!p) return;
  // The id and road are copied out before the erase below, which invalidates p.
  const uint64_t id = p->id;
  std::optional<ConnectPlan> plan = p->road;
  s.pending.erase(s.pending.begin() + (p - s.pending.data()));
  // Any outcome other than an ApiResponse is reported as CpUnreachable.
  if (auto* answer = std::get_if<service::ApiResponse>(&outcome))
    return finish_request(s, id, std::move(*answer), std::move(plan));
  finish_request(s, id, tl::unexpected(service::ReasonCode::CpUnreachable), std::move(plan));
}

}  // namespace zq::engine
