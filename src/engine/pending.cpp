// The pending request list: taking requests in, putting each attempt on a road, counting the
// failures of attempts, and ending every request with exactly one answer.
#include <algorithm>
#include <bit>
#include <limits>

#include "base/json.h"
#include "base/splitmix64.h"
#include "engine/engine_internal.h"
#include "engine/race.h"
#include "engine/road_knowledge.h"
#include "service/access_edge.h"
#include "service/api_answers.h"
#include "service/api_route.h"

namespace zq::engine {
namespace {

// A plan that just failed for a request is not tried for it again for 3,000 ms; requests_next_wake
// wakes the engine when that pause ends.
constexpr EngineTime kSamePlanPauseMs = 3'000;
// A retry gets the time left minus this reserve, so a stalled retry still ends before its request
// does.
constexpr EngineTime kRetryReserveMs = 1'000;
constexpr EngineTime kAttemptGraceMs = 1'000;
constexpr EngineTime kIdleReuseMs = 30'000;
constexpr EngineTime kSessionRoadConfirmMs = 60'000;
constexpr EngineTime kWorksWithinMs = 700;
constexpr EngineTime kDirectSettleMs = 1'400;
// After each access-edge answer the next refresh is set to now plus 21,600,000 ms plus a jitter of
// 0 to 5,399,999 ms, the splitmix64 output taken modulo kEdgesRefreshJitterMs.
constexpr EngineTime kEdgesRefreshMs = 21'600'000;
constexpr uint64_t kEdgesRefreshJitterMs = 5'400'000;

// Answers a request refused before it enters the list, reporting a direct plan on its host with
// ECH not wanted.
void end_early(EngineState& s, uint64_t id, const service::ApiRequest& request,
               service::ReasonCode reason) {
  finish_request(s, id, tl::unexpected(reason), ConnectPlan{PlanDirect{request.host, false}});
}

std::optional<service::ApiRoute> route_of(const PendingRequest& p) {
  return service::api_route(p.route);
}

// A route id with no table row is handled as a Probe, so try_dispatch would send it to /healthz
// with its headers and body dropped.
service::RetryClass retry_class(const PendingRequest& p) {
  const auto row = route_of(p);
  return row ? row->retry_class : service::RetryClass::Probe;
}

RoadChoice direct_choice(const std::string& host) {
  return RoadChoice{EngineRoad{}, PlanDirect{host, false}};
}

// The capability policy's road for a host, away from the roads that failed for it.
std::optional<RoadChoice> policy_choice(const EngineState& s, const std::string& host) {
  return fetch_road_retry(s, fetch_road_choice(s, host), host);
}

// The road of a waiting request, or none when it must keep waiting.
std::optional<RoadChoice> choose_road(const EngineState& s, const PendingRequest& p,
                                      EngineTime now) {
  // Direct-only requests always go direct and catalog requests always follow the policy; any other
  // request prefers the session road when it yields a plan for this host, and otherwise takes the
  // policy's road.
  const std::string& host = p.request.host;
  if (p.direct_only) return direct_choice(host);
  if (p.catalog_route) return policy_choice(s, host);
  const auto road = session_road(s);
  std::optional<RoadChoice> choice;
  if (road)
    if (auto plan = plan_for_road(s, road->road, host)) choice = RoadChoice{road->road, *plan};
  if (!choice) choice = policy_choice(s, host);
  // With the link up, a request with no road keeps waiting; with the link down, it falls back to a
  // direct plan on its own host.
  if (s.link_up) {
    if (!choice) return std::nullopt;
    // An account operation on a road nobody confirmed lately could act twice on a stale road.
    if (retry_class(p) == service::RetryClass::Account && road &&
        sat_sub(now, road->since) >= kSessionRoadConfirmMs)
      return std::nullopt;
    return choice;
  }
  return choice ? choice : direct_choice(host);
}

// A retry, known by p.choice already being set, gets the time left minus 1,000 ms; a first attempt
// on a bounded route gets the row's timeout capped by the time left; otherwise all the time left.
// Example: with 10,000 ms left and a 4,000 ms row, the first attempt gets 4,000; a retry with
// 3,000 ms left gets 2,000. Zero tells try_dispatch to hold the request.
uint32_t attempt_timeout(const PendingRequest& p, EngineTime now) {
  const EngineTime remaining = sat_sub(p.deadline, now);
  EngineTime t = remaining;
  if (p.choice) {
    t = sat_sub(remaining, kRetryReserveMs);
  } else if (const auto row = route_of(p); row && row->bounded) {
    t = std::min<EngineTime>(row->timeout_ms, remaining);
  }
  return static_cast<uint32_t>(std::clamp<EngineTime>(t, 0, 4'294'967'295));
}

// Takes out of the pool the first kept connection for this host, plan and current network
// generation that has been idle under 30,000 ms; stale matches are left where they are.
std::optional<uint64_t> take_kept_connection(EngineState& s, const PendingRequest& p,
                                             const ConnectPlan& plan, EngineTime now) {
  const PoolKey key{p.request.host, plan, s.network_generation};
  for (auto it = s.idle_pool.begin(); it != s.idle_pool.end(); ++it) {
    if (!(it->key == key) || sat_sub(now, it->since) >= kIdleReuseMs) continue;
    const uint64_t id = it->stream_id;
    s.idle_pool.erase(it);
    return id;
  }
  return std::nullopt;
}

// Starts an attempt, or leaves the request waiting.
void try_dispatch(EngineState& s, PendingRequest& p, EngineTime now) {
  const auto choice = choose_road(s, p, now);
  if (!choice) return;
  // A request whose chosen plan failed for it less than 3,000 ms ago keeps waiting; a different
  // plan is not blocked by that mark.
  const bool paused =
      std::any_of(p.failed_attempts.begin(), p.failed_attempts.end(), [&](const AttemptMark& m) {
        return m.plan == choice->plan && sat_sub(now, m.failed_at) < kSamePlanPauseMs;
      });
  if (paused) return;
  // A connect that stalled may have reached the server: that road is not tried blindly again.
  if (retry_class(p) == service::RetryClass::Connect &&
      std::any_of(p.tried_roads.begin(), p.tried_roads.end(),
                  [&](const EngineRoad& r) { return same_road(r, choice->road); }))
    return;
  const uint32_t timeout = attempt_timeout(p, now);
  // With no time left the request stays waiting, and expire_requests fails it at its deadline.
  if (timeout == 0) return;

  const uint64_t stream_id = s.stream_counter;
  if (s.stream_counter != std::numeric_limits<uint64_t>::max()) ++s.stream_counter;
  service::ApiRequest sent = p.request;
  if (retry_class(p) == service::RetryClass::Probe) {
    sent.headers.clear();
    sent.body.clear();
    sent.path = "/healthz";
  }
  if (p.catalog_route && !p.direct_only && choice->road.kind == RoadKind::Direct)
    note_direct_probe(s, now);
  const auto reuse = take_kept_connection(s, p, choice->plan, now);
  const bool trust = stream_trust(p.request.host, choice->plan, current_country_guarded(s));

  // The attempt state is set before the stream opens: attempt_deadline is now plus timeout plus
  // 1,000 ms, and raced records whether the link was up, which apply_attempt_failure needs before
  // it may retry.
  p.choice = *choice;
  p.stream_id = stream_id;
  p.attempt_deadline = sat_add(sat_add(now, timeout), kAttemptGraceMs);
  p.dispatch_generation = s.network_generation;
  p.dispatch_time = now;
  p.raced = s.link_up;
  p.dispatched = true;
  p.closing.reset();
  // A direct catalog request still out after 1,400 ms tells that the direct road is slow.
  if ((p.route == service::route::kCatalog || p.route == service::route::kCatalogSig) &&
      !p.direct_only && choice->road.kind == RoadKind::Direct) {
    const EngineTime due = sat_add(now, kDirectSettleMs);
    if (!s.race_settle_timer || *s.race_settle_timer > due) s.race_settle_timer = due;
  }
  open_stream(s, stream_id, p.route, choice->plan, std::move(sent), timeout, trust, reuse);
}

// The service answered: its error page is the caller's answer, anything else on these two
// routes is a page from something in the way.
bool foreign_error_page(const PendingRequest& p, const service::ApiResponse& answer) {
  // On the support report every status of 400 or more is judged; on the route batch every such
  // status except 400, 409, 413 and 429. Example: a route batch 502 whose body lacks the service's
  // error word is foreign and becomes a ProxyRefused attempt failure.
  const bool judged = p.route == service::route::kSupportReport ||
                      (p.route == service::route::kRouteBatch && answer.status != 400 &&
                       answer.status != 409 && answer.status != 413 && answer.status != 429);
  return judged && answer.status >= 400 && !service::has_error_word(answer.status, answer.body);
}

json::Json edge_json(const service::AccessEdge& e) {
  // An edge with path /r and neither relay nor relay_host is written as its bare host; pin and
  // relay_host are written only when both are present.
  if (e.path == "/r" && !e.relay && !e.relay_host) return e.host;
  json::Json o = json::Json::object();
  o["host"] = e.host;
  o["path"] = e.path;
  if (e.relay_host && e.pin) {
    o["pin"] = *e.pin;
    o["relay_host"] = *e.relay_host;
  }
  if (e.relay) o["relay"] = *e.relay;
  return o;
}

void on_access_edges(EngineState& s, const service::ApiResponse& answer, EngineTime now) {
  // Only a 200 whose body parses, is non-empty and differs from the current list replaces the
  // edges; any parsed 200 still bumps directory_generation, and the refresh is rescheduled
  // whatever the status.
  if (answer.status == 200) {
    if (auto edges = service::parse_access_edges(answer.body)) {
      if (!edges->empty() && *edges != s.access_edges) {
        s.edges_doc = edges_document(*edges);
        s.access_edges = std::move(*edges);
        // The session road is dropped when the new edges give it no plan to the API host.
        if (s.session_road && !plan_for_road(s, s.session_road->road,
                                             service::service_host(service::HostRole::Api).host))
          s.session_road.reset();
        reset_race(s);
      }
      ++s.directory_generation;
    }
  }
  s.next_edges_refresh =
      sat_add(sat_add(now, kEdgesRefreshMs),
              static_cast<EngineTime>(splitmix64_next(s.jitter_random) % kEdgesRefreshJitterMs));
}

// p must point into s.pending, since its index comes from pointer difference; the request is moved
// out before the erase.
PendingRequest take_out(EngineState& s, PendingRequest* p) {
  PendingRequest out = std::move(*p);
  s.pending.erase(s.pending.begin() + (p - s.pending.data()));
  return out;
}

}  // namespace

std::string edges_document(const std::vector<service::AccessEdge>& edges) {
  json::Json list = json::Json::array();
  for (const auto& e : edges) list.push_back(edge_json(e));
  json::Json doc = json::Json::object();
  doc["edges"] = std::move(list);
  return json::dump_sorted_line(doc);
}

void enqueue_request(EngineState& s, uint64_t id, service::ApiRequest request,
                     EngineTime deadline) {
  using service::ReasonCode;
  // Each check failure is answered at once: a path not starting with a slash, a missing route, row
  // or host, a storage host, or an id already pending gives CpInternal; a full list gives
  // CpUnreachable.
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
  // The catalog routes are the ids from kCatalog through kEpochsSig inclusive, so that range must
  // stay contiguous.
  p.catalog_route = route >= service::route::kCatalog && route <= service::route::kEpochsSig;
  p.deadline = deadline;
  p.attempt_deadline = std::numeric_limits<EngineTime>::max();
  p.request = std::move(request);
  s.pending.push_back(std::move(p));
}

std::optional<EngineTime> requests_next_wake(const EngineState& s) {
  // Offers each deadline, each dispatched attempt's deadline, the end of each waiting request's
  // same-plan pause, and every deferred due time.
  NextWake wake{s.clock.last};
  for (const auto& p : s.pending) {
    wake.offer(p.deadline);
    if (p.dispatched) {
      wake.offer(p.attempt_deadline);
    } else {
      for (const auto& f : p.failed_attempts) wake.offer(sat_add(f.failed_at, kSamePlanPauseMs));
    }
  }
  for (const auto& d : s.deferred_plans) wake.offer(d.due);
  for (const auto& d : s.deferred_countries) wake.offer(d.due);
  return wake.at();
}

void finish_request(EngineState& s, uint64_t id,
                    tl::expected<service::ApiResponse, service::ReasonCode> outcome,
                    std::optional<ConnectPlan> plan) {
  // An engine id of no fetch job is the outbox's, the route batch's or the hint's: held for its
  // owner at the end of the step, never shown to the host.
  if (id & kEngineRequestIdBit) {
    // A fetch job claims its own answer; any other engine answer is held against the index of the
    // next action.
    if (on_fetch_answer(s, id, outcome)) return;
    s.held_answers.push_back(
        HeldAnswer{s.actions.size(), event::Response{id, std::move(outcome), std::move(plan)}});
    return;
  }
  // A host answer goes out now; its role's retry follows its outcome at the end of the step.
  tl::expected<service::ApiResponse, service::ReasonCode> booked = service::ApiResponse{};
  // The host gets the full outcome as an action now; the held copy keeps only an empty success or
  // the error code, and no plan.
  if (!outcome) booked = tl::unexpected(outcome.error());
  s.held_answers.push_back(
      HeldAnswer{s.actions.size(), event::Response{id, std::move(booked), {}}, true});
  s.actions.emplace_back(EngineEvent{event::Response{id, std::move(outcome), std::move(plan)}});
}

// Failures that were all name failures give CpDnsBlocked, a reset or TLS failure across two or
// more road kinds gives CpAccessBlocked, and anything else, including no failed attempt, gives
// CpUnreachable. Example: 3 failures, all ResolveFailed, give CpDnsBlocked.
service::ReasonCode final_reason(const FailureTally& t) {
  using service::ReasonCode;
  if (t.attempts_failed > 0 && t.name_failures >= t.attempts_failed)
    return ReasonCode::CpDnsBlocked;
  if (t.blocked && std::popcount(t.kind_mask) >= 2) return ReasonCode::CpAccessBlocked;
  return ReasonCode::CpUnreachable;
}

// Both counters stop at the uint32 maximum; the road kind's value selects the bit set in
// kind_mask.
void count_failure(FailureTally& t, RoadKind kind, FailureCode code) {
  if (t.attempts_failed != std::numeric_limits<uint32_t>::max()) ++t.attempts_failed;
  t.kind_mask |= static_cast<uint8_t>(1u << static_cast<uint8_t>(kind));
  if (code == FailureCode::Reset || code == FailureCode::TlsFailed) t.blocked = true;
  if (code == FailureCode::ResolveFailed && t.name_failures != std::numeric_limits<uint32_t>::max())
    ++t.name_failures;
}

void fail_request(EngineState& s, const PendingRequest& p, service::ReasonCode reason) {
  finish_request(s, p.id, tl::unexpected(reason), attempt_plan(p));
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

void cancel_request(EngineState& s, uint64_t id) {
  // A socket held for this id is closed and removed, and the call ends without touching the
  // pending list. A cancelled request gets no answer.
  for (auto sock = s.sockets.begin(); sock != s.sockets.end(); ++sock) {
    if (sock->second.request_id != id) continue;
    close_stream_action(s, sock->first);
    s.sockets.erase(sock);
    return;
  }
  auto it = std::find_if(s.pending.begin(), s.pending.end(),
                         [&](const PendingRequest& p) { return p.id == id; });
  if (it == s.pending.end()) return;
  if (it->dispatched) {
    s.host_streams.erase(it->stream_id);
    close_stream_action(s, it->stream_id);
  }
  s.pending.erase(it);
}

void open_stream(EngineState& s, uint64_t stream_id, uint8_t route, const ConnectPlan& plan,
                 service::ApiRequest request, uint32_t timeout_ms, bool trust,
                 std::optional<uint64_t> reuse) {
  command::OpenStream open;
  if (const auto* d = std::get_if<PlanDirect>(&plan); d && d->ech_wanted)
    open.ech_config = ech_config_for(s, d->host);
  s.host_streams[stream_id] =
      HostStream{route, false, !std::holds_alternative<PlanRelay>(plan), std::nullopt, trust};
  open.reuse = reuse;
  open.plan = plan;
  open.request = std::move(request);
  open.stream_id = stream_id;
  open.connect_timeout_ms = timeout_ms;
  open.trust = trust;
  open.route = route;
  s.actions.emplace_back(std::in_place_type<HostCommand>, std::move(open));
}

void dispatch_pending(EngineState& s, EngineTime now) {
  // Nothing is dispatched while a label has been seen but no network key is known yet.
  if (s.label_seen && !s.network_key) return;
  for (auto& p : s.pending)
    if (!p.dispatched) try_dispatch(s, p, now);
}

// p comes in by value, already out of the list. It either ends with an answer or goes back to the
// end of the list waiting, with its tally, tried roads and attempt marks kept.
void apply_attempt_failure(EngineState& s, PendingRequest p, FailureCode code, EngineTime now) {
  if (!p.choice) return;
  const RoadChoice choice = *p.choice;
  FailureTally& t = p.tally;
  count_failure(t, choice.road.kind, code);
  if (p.direct_only) return fail_request(s, p, final_reason(t));
  if (retry_class(p) == service::RetryClass::Connect && code == FailureCode::Inactive)
    p.tried_roads.push_back(choice.road);
  // Codes ordered after Inactive end the request, and so does any failure of an attempt dispatched
  // while the link was down.
  if (code > FailureCode::Inactive || !p.raced) return fail_request(s, p, final_reason(t));

  // A failure from an earlier network generation says nothing of the current roads: it marks no
  // road, records no failure and sets no pause.
  const bool same_generation = p.dispatch_generation == s.network_generation;
  if (same_generation) {
    if (const auto name = service_host_name(p.request.host)) {
      if (!is_failed_road(s, choice.road, p.request.host))
        s.failed_roads.push_back(FailedRoad{choice.road, std::string(*name)});
      const auto road = session_road(s);
      const bool own_host = road && p.request.host == road->host;
      // Only non-catalog requests record road failures, and only when there is no session road or
      // the request is for its host; the session road is dropped when it is the road that failed.
      if ((!road || own_host) && !p.catalog_route) {
        record_failure(s, choice.road, code, now);
        if (road && same_road(road->road, choice.road)) s.session_road.reset();
      }
    }
  }
  // The server may have acted on a stalled account operation: never repeated blindly.
  if (code == FailureCode::Inactive && retry_class(p) == service::RetryClass::Account)
    return fail_request(s, p, service::ReasonCode::CpUnreachable);
  // Removes this plan's old mark and every expired mark, then, on the same generation, adds a
  // fresh one, so each plan keeps at most one mark.
  std::erase_if(p.failed_attempts, [&](const AttemptMark& m) {
    return m.plan == choice.plan || sat_sub(now, m.failed_at) >= kSamePlanPauseMs;
  });
  if (same_generation) p.failed_attempts.push_back(AttemptMark{choice.plan, now});
  p.dispatched = false;
  p.closing.reset();
  p.attempt_deadline = std::numeric_limits<EngineTime>::max();
  s.pending.push_back(std::move(p));
}

void engine_on_response(EngineState& s, uint64_t stream_id, AttemptOutcome outcome,
                        EngineTime now) {
  if (race_on_response(s, stream_id, outcome, now)) return;
  PendingRequest* found = dispatched_on(s, stream_id);
  if (!found) return;
  PendingRequest p = take_out(s, found);
  auto* answer = std::get_if<service::ApiResponse>(&outcome);
  // A stream closed for a network change that ended without an answer goes back to waiting with no
  // failure counted; an answer that still arrived is used as usual.
  if (p.closing == ClosingReason::NetworkChanged && !answer) {
    p.dispatched = false;
    p.closing.reset();
    p.attempt_deadline = std::numeric_limits<EngineTime>::max();
    s.pending.push_back(std::move(p));
    return;
  }
  if (!answer) {
    // A timed-out attempt counts as Inactive whatever failure the host reported, and so does an
    // outcome that is neither an answer nor an AttemptFailure.
    FailureCode code = FailureCode::Inactive;
    if (const auto* f = std::get_if<AttemptFailure>(&outcome);
        f && p.closing != ClosingReason::AttemptTimedOut)
      code = f->code;
    return apply_attempt_failure(s, std::move(p), code, now);
  }
  if (!p.closing && foreign_error_page(p, *answer))
    return apply_attempt_failure(s, std::move(p), FailureCode::ProxyRefused, now);
  const RoadChoice choice = p.choice.value_or(direct_choice(p.request.host));
  if (!p.direct_only) {
    // A success clears every failed-road mark of this host's service name.
    const auto name = service_host_name(p.request.host);
    std::erase_if(s.failed_roads, [&](const FailedRoad& f) { return name && f.host == *name; });
  }
  if (p.catalog_route && p.raced && p.dispatch_generation == s.network_generation &&
      sat_sub(now, p.dispatch_time) <= kWorksWithinMs)
    record_works(s, choice.road, now);
  if (p.route == service::route::kAccessEdges) on_access_edges(s, *answer, now);
  finish_request(s, p.id, std::move(*answer), choice.plan);
}

// Requests at or past their deadline are moved out first; then each has its stream closed if it
// was dispatched and is failed with its tally's reason.
void expire_requests(EngineState& s, EngineTime now) {
  std::vector<PendingRequest> expired;
  std::erase_if(s.pending, [&](PendingRequest& p) {
    if (p.deadline > now) return false;
    expired.push_back(std::move(p));
    return true;
  });
  for (const auto& p : expired) {
    if (p.dispatched) {
      s.host_streams.erase(p.stream_id);
      close_stream_action(s, p.stream_id);
    }
    fail_request(s, p, final_reason(p.tally));
  }
}

// The request stays dispatched until its stream's response comes back through engine_on_response;
// the closing mark keeps a second close from being sent.
void expire_attempts(EngineState& s, EngineTime now) {
  for (auto& p : s.pending) {
    if (!p.dispatched || p.closing || p.attempt_deadline > now) continue;
    p.closing = ClosingReason::AttemptTimedOut;
    close_stream_action(s, p.stream_id);
  }
}

// Only Repeatable, non-account routes other than the route batch are cut on a network change;
// engine_on_response requeues them, and every other attempt runs on.
void mark_network_change(EngineState& s) {
  for (auto& p : s.pending) {
    if (!p.dispatched || p.closing) continue;
    const auto row = route_of(p);
    if (!row || row->retry_class != service::RetryClass::Repeatable || row->account ||
        p.route == service::route::kRouteBatch)
      continue;
    p.closing = ClosingReason::NetworkChanged;
    close_stream_action(s, p.stream_id);
  }
}

}  // namespace zq::engine
