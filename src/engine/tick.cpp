// The work done on every step after the input, in this order: expiry and the deferred answers;
// a settled network label; the connection pool; the outbox and the route reports; the access
// edges; attempt and probe deadlines; the race (start, end, launch, its streams); the fetch jobs;
// dispatch; the deferred releases; the store writes; the report intake; the status pair.
#include "engine/tick.h"

#include <algorithm>
#include <limits>

#include "base/splitmix64.h"
#include "engine/engine.h"
#include "engine/engine_new.h"
#include "engine/race.h"
#include "engine/road_knowledge.h"
#include "service/access_edge.h"
#include "service/api_route.h"

namespace zq::engine {
namespace {

constexpr EngineTime kLabelHoldMs = 1'000;
constexpr EngineTime kRestoreWithinMs = 600'000;
constexpr EngineTime kRestoredAgeMs = 60'000;
constexpr EngineTime kIdleLifeMs = 30'000;
constexpr EngineTime kSettleMs = 1'400;
constexpr EngineTime kConfirmRoadMs = 60'000;

std::string api_host() { return std::string(service::service_host(service::HostRole::Api).host); }

void store_write(EngineState& s, uint8_t slot, uint8_t flag, std::string_view text) {
  s.actions.emplace_back(
      HostCommand{command::StoreWrite{slot, flag, Bytes(text.begin(), text.end())}});
}

// A session road of the current network generation, whatever the link.
bool road_of_this_generation(const EngineState& s) {
  return s.session_road && s.session_road->generation == s.network_generation;
}

bool waiting_for_road(const PendingRequest& p) { return !p.dispatched && !p.catalog_route; }

// Deferred plan and country answers whose time has come.
void answer_due_deferred(EngineState& s, EngineTime now) {
  std::vector<uint64_t> plans;
  std::erase_if(s.deferred_plans, [&](const DeferredPlan& d) {
    if (d.due > now) return false;
    plans.push_back(d.id);
    return true;
  });
  for (uint64_t id : plans) road_plans(s, id);
  std::vector<DeferredCountry> countries;
  std::erase_if(s.deferred_countries, [&](DeferredCountry& d) {
    if (d.due > now) return false;
    countries.push_back(std::move(d));
    return true;
  });
  for (auto& d : countries) answer_country_query(s, d.id, std::move(d.text));
}

// The road a knowledge record's good road stands for; relays all count as one road, so the
// first relay the catalog offers takes its place.
std::optional<EngineRoad> road_of_key(const EngineState& s, const RoadKey& key) {
  if (key.kind != RoadKind::Relay) return EngineRoad{key.kind, key.id};
  if (!s.catalog) return std::nullopt;
  for (const auto& r : s.catalog->relays)
    if (service::relay_is_usable(r)) return EngineRoad{RoadKind::Relay, r.id};
  return std::nullopt;
}

// Takes the session road from what this network taught lately, without a race.
void restore_session_road(EngineState& s, bool usable, EngineTime now) {
  s.session_road.reset();
  if (!usable || !s.network_key) return;
  const NetworkKnowledge* n = find_network_knowledge(s, *s.network_key);
  if (!n || !n->good) return;
  if (classify_key(n, n->good->key, now).rating != RoadRating::Good) return;
  if (sat_sub(now, n->good->time) >= kRestoreWithinMs) return;
  const auto road = road_of_key(s, n->good->key);
  if (!road) return;
  const std::string host = api_host();
  if (!plan_for_road(s, *road, host)) return;
  const EngineTime since = std::min(sat_sub(now, kRestoredAgeMs), n->good->time);
  s.session_road = SessionRoad{s.network_generation, network_country(s), *road, since, host};
  s.next_race_at = sat_add(now, kNextRaceAfterRoadMs);
  // The road's answers are what tells the client's country; ask them once.
  if (!s.session_road->country && (road->kind == RoadKind::Direct || road->kind == RoadKind::Front))
    s.queued_api_probe = *road;
}

// A held network label whose hold is over. Returns whether a label was applied, and whether it
// had changed the network.
std::optional<bool> apply_due_label(EngineState& s, EngineTime now) {
  if (!s.pending_label || s.pending_label->hold_until > now) return std::nullopt;
  PendingLabel label = std::move(*s.pending_label);
  s.pending_label.reset();
  // The same network seen again right after a link event: the link event said it all.
  if (!label.changed && s.label_seen && s.link_hold_until &&
      *s.link_hold_until >= sat_sub(label.hold_until, kLabelHoldMs))
    return std::nullopt;
  if (!label.changed) {
    switch_network(s, label.key, label.flag);
    s.label_seen = true;
    if (!s.link_up) return false;
  } else {
    s.label_seen = true;
    if (!s.link_up || road_of_this_generation(s) || s.race_state != RaceState::Idle) return true;
  }
  restore_session_road(s, label.usable, now);
  if (!s.session_road && race_budget_allows(s, now)) start_race(s, now, true);
  return label.changed;
}

// After a label: plans and connections of older generations go, the outbox may retry.
void settle_network(EngineState& s, bool changed, EngineTime now) {
  std::erase_if(s.plan_cache,
                [&](const auto& e) { return e.second.generation != s.network_generation; });
  s.race_settle_timer.reset();
  if (changed) {
    mark_network_change(s);
    for (auto it = s.sockets.begin(); it != s.sockets.end();) {
      if (it->second.generation == s.network_generation) {
        ++it;
        continue;
      }
      const uint64_t request_id = it->second.request_id;
      close_stream_action(s, it->first);
      s.actions.emplace_back(EngineEvent{event::StreamClosed{request_id, 10}});
      it = s.sockets.erase(it);
    }
    s.role_retries.clear();
  }
  outbox_retry_now(s, now, true);
}

// Idle connections of another generation or past their life are closed.
void age_pool(EngineState& s, EngineTime now) {
  std::vector<uint64_t> closing;
  std::erase_if(s.idle_pool, [&](const IdleConnection& c) {
    if (c.key.generation == s.network_generation && sat_sub(now, c.since) < kIdleLifeMs)
      return false;
    closing.push_back(c.stream_id);
    return true;
  });
  for (uint64_t id : closing) close_stream_action(s, id);
}

void close_race_stream(EngineState& s, uint64_t stream_id) {
  s.host_streams.erase(stream_id);
  close_stream_action(s, stream_id);
}

// Probes past their deadline count as closed on command.
void expire_candidates(EngineState& s, EngineTime now) {
  std::vector<uint64_t> due;
  for (const auto& c : s.race_candidates)
    if (c.started && c.deadline <= now) due.push_back(c.stream_id);
  for (uint64_t id : due) {
    close_race_stream(s, id);
    race_on_response(s, id, ClosedOnCommand{}, now);
  }
}

// A direct catalog request still unanswered 1,400 ms after it went marks direct slow.
void check_settle_timer(EngineState& s, EngineTime now) {
  if (!s.race_settle_timer || *s.race_settle_timer > now) return;
  s.race_settle_timer.reset();
  const auto since = direct_fetch_outstanding(s);
  if (since && now >= sat_add(*since, kSettleMs)) record_slow(s, EngineRoad{}, now);
}

// The race asks the host that the first waiting request needs.
void pick_race_host(EngineState& s) {
  if (s.race_state != RaceState::Idle) return;
  for (const auto& p : s.pending) {
    if (!waiting_for_road(p)) continue;
    s.race_host =
        p.role == service::HostRole::Sess ? service::HostRole::Sess : service::HostRole::Api;
    return;
  }
}

void launch_country_probe(EngineState& s, EngineTime now) {
  const EngineRoad road = *s.queued_api_probe;
  s.queued_api_probe.reset();
  const std::string host = api_host();
  const auto plan = plan_for_road(s, road, host);
  if (!plan) return;
  RaceCandidate c;
  c.started = true;
  c.stream_id = s.stream_counter;
  if (s.stream_counter != std::numeric_limits<uint64_t>::max()) ++s.stream_counter;
  c.choice = RoadChoice{road, *plan};
  c.start = now;
  c.started_at = now;
  c.deadline = sat_add(sat_add(now, probe_timeout(road.kind)), kProbeGraceMs);
  c.country_wanted = true;
  queue_probe(s, c.stream_id, road.kind, *plan, host);
  s.race_candidates.push_back(std::move(c));
}

// Work races, the country probe and periodic races; a periodic race that work finds becomes a
// work race.
void start_races(EngineState& s, bool work, EngineTime now) {
  const bool idle = s.race_state == RaceState::Idle;
  if (s.network_key && s.link_up && idle) {
    bool go = work;
    if (road_of_this_generation(s)) {
      // An account operation waits for a road confirmed lately: race for one.
      go = sat_sub(now, s.session_road->since) >= kConfirmRoadMs &&
           std::any_of(s.pending.begin(), s.pending.end(), [](const PendingRequest& p) {
             const auto row = service::api_route(p.route);
             return waiting_for_road(p) && row && row->retry_class == service::RetryClass::Account;
           });
    }
    const bool quiet = s.last_race_end && sat_sub(now, *s.last_race_end) < kQuietAfterRaceMs;
    if (go && !quiet) start_race(s, now, false);
  }
  if (s.race_state == RaceState::Idle && s.race_candidates.empty() && s.link_up &&
      s.queued_api_probe)
    launch_country_probe(s, now);
  if (s.streams_allowed && s.link_up && s.network_key && !work && s.race_state == RaceState::Idle &&
      !(s.next_race_at && *s.next_race_at > now)) {
    if (race_budget_allows(s, now)) {
      start_race(s, now, true);
      s.next_race_at.reset();
    } else {
      s.next_race_at = next_allowed_race(s, now);
    }
  }
  if (s.race_state == RaceState::Periodic && work) {
    s.race_state = RaceState::Work;
    extend_candidates(s);
  }
}

// The race's queued stream operations: probes opened, finished probes closed.
void carry_out_race_ops(EngineState& s) {
  std::vector<ProbeCommand> ops;
  ops.swap(s.race_stream_ops);
  for (auto& op : ops) {
    if (const auto* close = std::get_if<ProbeClose>(&op)) {
      close_race_stream(s, close->stream_id);
      continue;
    }
    auto& probe = std::get<ProbeOpen>(op);
    // Only a remembered probe's connection can be kept, so only it asks the host to keep it.
    const bool trust = remember_probe(s, probe.stream_id, probe.plan, probe.host);
    service::ApiRequest request{"GET", probe.host, "/healthz", {}, {}};
    open_stream(s, probe.stream_id, service::route::kHealth, probe.plan, std::move(request),
                probe.timeout_ms, trust, std::nullopt);
  }
}

// Deferred answers held for a road are released once one stands or the link is down.
void release_deferred(EngineState& s) {
  if (road_of_this_generation(s) || !s.link_up) {
    auto plans = std::move(s.deferred_plans);
    s.deferred_plans.clear();
    for (const auto& d : plans) road_plans(s, d.id);
  }
  const bool country_coming = std::any_of(s.race_candidates.begin(), s.race_candidates.end(),
                                          [](const RaceCandidate& c) { return c.country_wanted; });
  if (country_coming) return;
  auto countries = std::move(s.deferred_countries);
  s.deferred_countries.clear();
  for (auto& d : countries) answer_country_query(s, d.id, std::move(d.text));
}

// The reach, edges, ech_gate and net_cc slots that changed are written.
void write_slots(EngineState& s) {
  if (s.race_state == RaceState::Idle && s.road_knowledge.changed) {
    s.road_knowledge.changed = false;
    store_write(s, kSlotReach, 0, write_reach(s));
  }
  if (s.edges_doc) {
    store_write(s, kSlotEdges, 0, *s.edges_doc);
    s.edges_doc.reset();
  }
  write_country_caps(s);
}

// Counts new road outcomes and reports the status pair when it changed.
void report_status(EngineState& s) {
  count_new_records(s.caps, *s.ring);
  const auto [state, detail] = engine_status(s, 0);
  auto& last = s.last_status;
  const bool detail_counts = state == kStatusRoad || state == kStatusRaceFailed;
  if (last[0] != 255 && state == last[0] && (!detail_counts || detail == last[1])) return;
  last = {state, detail};
  s.actions.emplace_back(EngineEvent{event::Status{state, detail}});
}

}  // namespace

std::pair<uint8_t, uint8_t> engine_status(const EngineState& s, uint8_t default_detail) {
  if (s.label_seen && !s.network_key) return {kStatusNoNetwork, default_detail};
  if (const SessionRoad* road = session_road(s))
    return {kStatusRoad, static_cast<uint8_t>(road->road.kind)};
  if (s.race_state == RaceState::Idle && s.last_race_end)
    return {kStatusRaceFailed, s.last_race_outcome};
  return {kStatusNothing, default_detail};
}

void engine_tick(EngineState& s, EngineTime now) {
  expire_requests(s, now);
  answer_due_deferred(s, now);
  if (const auto changed = apply_due_label(s, now)) settle_network(s, *changed, now);
  age_pool(s, now);
  outbox_step(s, now);
  if (report_keys_step(s, now)) route_hints_step(s, now);
  edges_due(s, now);
  expire_attempts(s, now);
  expire_candidates(s, now);
  check_settle_timer(s, now);
  const bool work = work_waiting(s);
  pick_race_host(s);
  start_races(s, work, now);
  end_race_if_due(s, now);
  launch_candidates(s, now);
  carry_out_race_ops(s);
  advance_fetch_jobs(s, now);
  dispatch_pending(s, now);
  release_deferred(s);
  write_slots(s);
  report_intake(s, now);
  write_route_outbox(s);
  report_status(s);
  ++s.ticks;
}

}  // namespace zq::engine
