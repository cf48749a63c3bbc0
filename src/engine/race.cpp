// The race of candidate roads: the candidate list, judging each probe, the win, the race end
// and the per-network race budget.
#include "engine/race.h"

#include <algorithm>
#include <limits>

#include "base/splitmix64.h"
#include "engine/road_knowledge.h"
#include "service/api_route.h"
#include "service/catalog_lookup.h"

namespace zq::engine {
namespace {

// A direct probe is forced into a race when the network's last one is older than 21,600,000 ms, or
// kDayMs on a flagged network.
constexpr EngineTime kDirectProbeEveryMs = 21'600'000;
constexpr EngineTime kDirectProbeEveryFlaggedMs = kDayMs;
// A started probe this old when the race is won is recorded as slow.
constexpr EngineTime kSlowAfterMs = 700;
constexpr EngineTime kWindowMs = 3'600'000;
constexpr EngineTime kPeriodicGapMs = 30'000;
// At most 12 races, or 4 on a flagged network, per 3,600,000 ms window, at least 30,000 ms apart.
constexpr uint32_t kRacesPerWindow = 12;
constexpr uint32_t kRacesPerWindowFlagged = 4;
constexpr BackoffTable kPeriodicBackoff{30'000, 30'000, 570'000};

std::string race_host_name(const EngineState& s) {
  return std::string(service::service_host(s.race_host).host);
}

bool race_running(const EngineState& s) { return s.race_state != RaceState::Idle; }

void queue_close(EngineState& s, uint64_t stream_id) {
  s.race_stream_ops.emplace_back(ProbeClose{stream_id});
}

// A probe won: status 200 and a body beginning "ok".
bool probe_won(const AttemptOutcome& outcome) {
  const auto* r = std::get_if<service::ApiResponse>(&outcome);
  return r && r->status == 200 && r->body.starts_with("ok");
}

// Settles the race on the winning candidate.
void take_win(EngineState& s, const RaceCandidate& won, std::optional<std::string> country,
              EngineTime now) {
  record_works(s, won.choice.road, now);
  s.queued_api_probe.reset();
  s.session_road = SessionRoad{s.network_generation, std::move(country), won.choice.road, now,
                               race_host_name(s)};
  s.race_state = RaceState::Idle;
  s.last_race_end.reset();
  s.next_race_at = sat_add(now, kNextRaceAfterRoadMs);
  std::vector<RaceCandidate> kept;
  for (auto& c : s.race_candidates) {
    if (!c.started) continue;
    if (c.outlive) {
      kept.push_back(std::move(c));
      continue;
    }
    if (sat_sub(now, c.started_at) >= kSlowAfterMs) record_slow(s, c.choice.road, now);
    queue_close(s, c.stream_id);
  }
  s.race_candidates = std::move(kept);
}

}  // namespace

// Relay probes get 4,000 ms, CDN relay probes 6,000 ms, and every other kind 30,000 ms.
uint32_t probe_timeout(RoadKind kind) {
  switch (kind) {
    case RoadKind::Relay:
      return 4'000;
    case RoadKind::CdnRelay:
      return 6'000;
    default:
      return 30'000;
  }
}

void reset_race(EngineState& s) {
  // Closes every started probe and drops every candidate, leaving the session road as it is.
  s.queued_api_probe.reset();
  for (const auto& c : s.race_candidates)
    if (c.started) queue_close(s, c.stream_id);
  s.race_candidates.clear();
  s.race_state = RaceState::Idle;
}

void start_race(EngineState& s, EngineTime now, bool periodic) {
  // Clearing the session road stops requests from using it until a probe wins.
  s.session_road.reset();
  s.last_race_end.reset();
  s.race_start = now;
  s.race_tally = {};
  s.race_state = periodic ? RaceState::Periodic : RaceState::Work;
  if (const auto key = knowledge_for_recording(s)) touch_network(s, *key, now);
  extend_candidates(s);
}

void extend_candidates(EngineState& s) {
  if (!race_running(s)) return;
  const EngineTime now = s.clock.last;
  const std::vector<EngineRoad> roads = candidate_roads(s, s.race_state == RaceState::Periodic);
  const std::string host = race_host_name(s);
  // Roads already racing or without a plan to the race host are skipped. The road at index i
  // starts at race_start plus i times kCandidateStaggerMs, saturating, unless it is not direct, a
  // catalog is loaded and its kind's bit is set in road_bits; then it starts at once. Example:
  // index 2 starts two staggers after race_start.
  for (size_t i = 0; i < roads.size(); ++i) {
    const EngineRoad& road = roads[i];
    if (std::any_of(s.race_candidates.begin(), s.race_candidates.end(),
                    [&](const RaceCandidate& c) { return c.choice.road == road; }))
      continue;
    const auto plan = plan_for_road(s, road, host);
    if (!plan) continue;
    RaceCandidate c;
    c.choice = RoadChoice{road, *plan};
    c.started_at = now;
    const auto bit = static_cast<uint8_t>(road.kind) - 1;
    const bool at_once =
        road.kind != RoadKind::Direct && s.catalog && ((s.route_hints.road_bits >> bit) & 1u) != 0;
    EngineTime offset = 0;
    if (__builtin_mul_overflow(static_cast<EngineTime>(i), kCandidateStaggerMs, &offset))
      offset = std::numeric_limits<EngineTime>::max();
    c.start = at_once ? s.race_start : sat_add(s.race_start, offset);
    s.race_candidates.push_back(std::move(c));
  }

  // Direct is probed now and then even where it is not preferred, so that a network that
  // unblocks it is noticed; the probe outlives the race to measure it.
  if (!s.network_key || roads.empty() || roads.front().kind == RoadKind::Direct) return;
  const EngineTime every = s.network_flag ? kDirectProbeEveryFlaggedMs : kDirectProbeEveryMs;
  const NetworkKnowledge* n = find_network_knowledge(s, *s.network_key);
  if (n && n->direct_probe && sat_sub(now, *n->direct_probe) <= every) return;
  for (auto& c : s.race_candidates) {
    if (c.started || c.choice.road.kind != RoadKind::Direct) continue;
    c.start = s.race_start;
    c.outlive = true;
    return;
  }
}

void queue_probe(EngineState& s, uint64_t stream_id, RoadKind kind, const ConnectPlan& plan,
                 std::string_view host) {
  s.race_stream_ops.emplace_back(
      ProbeOpen{plan, std::string(host), stream_id, probe_timeout(kind)});
}

// Starts each candidate whose time has come, with a fresh stream id and a deadline of its probe
// timeout plus kProbeGraceMs.
void launch_candidates(EngineState& s, EngineTime now) {
  if (!race_running(s)) return;
  const std::string host = race_host_name(s);
  for (auto& c : s.race_candidates) {
    if (c.started || c.start > now) continue;
    c.started = true;
    c.stream_id = s.stream_counter;
    if (s.stream_counter != std::numeric_limits<uint64_t>::max()) ++s.stream_counter;
    c.started_at = now;
    const uint32_t timeout = probe_timeout(c.choice.road.kind);
    c.deadline = sat_add(sat_add(now, timeout), kProbeGraceMs);
    queue_probe(s, c.stream_id, c.choice.road.kind, c.choice.plan, host);
    if (c.choice.road.kind == RoadKind::Direct) note_direct_probe(s, now);
  }
}

bool race_on_response(EngineState& s, uint64_t stream_id, const AttemptOutcome& outcome,
                      EngineTime now) {
  auto it =
      std::find_if(s.race_candidates.begin(), s.race_candidates.end(),
                   [&](const RaceCandidate& c) { return c.started && c.stream_id == stream_id; });
  if (it == s.race_candidates.end()) return false;
  const RaceCandidate c = std::move(*it);
  s.race_candidates.erase(it);

  if (probe_won(outcome)) {
    std::optional<std::string> country;
    const RoadKind kind = c.choice.road.kind;
    // Only a direct or front answer speaks for the client's own country.
    if (kind == RoadKind::Direct || kind == RoadKind::Front)
      country = service::parse_ok_cc(std::get<service::ApiResponse>(outcome).body);
    // With a session road already current, a win changes no road: a country-wanted probe on that
    // road updates its country, and an outlive probe records the default road as slow past 700 ms,
    // or as working otherwise.
    if (session_road_current(s)) {
      if (c.country_wanted) {
        if (s.session_road && s.session_road->road == c.choice.road)
          s.session_road->country = std::move(country);
      } else if (c.outlive) {
        if (sat_sub(now, c.started_at) > kSlowAfterMs)
          record_slow(s, EngineRoad{}, now);
        else
          record_works(s, EngineRoad{}, now);
      }
      return true;
    }
    take_win(s, c, std::move(country), now);
    return true;
  }

  const auto* failure = std::get_if<AttemptFailure>(&outcome);
  // Only failures ordered up to Inactive are recorded: in road knowledge, in the race tally while
  // racing, and in each waiting request's tally.
  const bool recorded = failure && failure->code <= FailureCode::Inactive;
  if (recorded) {
    record_failure(s, c.choice.road, failure->code, now);
    if (race_running(s)) count_failure(s.race_tally, c.choice.road.kind, failure->code);
  }
  // While racing, a failure pulls the earliest waiting candidate to now; when the race is idle,
  // the last probe ending with no session road marks the race's end.
  if (race_running(s)) {
    // The next candidate goes at once on the next launch.
    RaceCandidate* earliest = nullptr;
    for (auto& w : s.race_candidates)
      if (!w.started && (!earliest || w.start < earliest->start)) earliest = &w;
    if (earliest) earliest->start = std::min(earliest->start, now);
  } else if (s.race_candidates.empty() && !session_road_current(s)) {
    s.last_race_end = now;
  }
  if (recorded)
    for (auto& p : s.pending)
      if (!p.dispatched) count_failure(p.tally, c.choice.road.kind, failure->code);
  return true;
}

void end_race_if_due(EngineState& s, EngineTime now) {
  if (!race_running(s)) return;
  // A race ends kRaceLimitMs after its start, or as soon as no candidate is left.
  if (sat_sub(now, s.race_start) < kRaceLimitMs && !s.race_candidates.empty()) return;
  const bool periodic = s.race_state == RaceState::Periodic;
  s.last_race_outcome = static_cast<uint8_t>(final_reason(s.race_tally));
  s.race_state = RaceState::Idle;
  s.last_race_end = now;
  const bool work = work_waiting(s);
  std::vector<RaceCandidate> kept;
  for (auto& c : s.race_candidates) {
    if (!c.started) continue;
    const RoadKind kind = c.choice.road.kind;
    // Outlive probes survive the end, and direct or front probes survive while requests wait for a
    // road; every other started probe is closed.
    if (c.outlive || (work && (kind == RoadKind::Direct || kind == RoadKind::Front))) {
      kept.push_back(std::move(c));
      continue;
    }
    queue_close(s, c.stream_id);
  }
  s.race_candidates = std::move(kept);
  // A periodic race reaching this end pushes not_before out by a backoff on failed_periodic, which
  // then rises.
  if (!periodic || !s.network_key) return;
  RaceRecord& r = race_record(s, *s.network_key, now);
  r.not_before =
      sat_add(now, report_backoff(kPeriodicBackoff, r.failed_periodic, splitmix64_next(s.random)));
  if (r.failed_periodic != std::numeric_limits<uint32_t>::max()) ++r.failed_periodic;
}

RaceRecord& race_record(EngineState& s, uint64_t network_key, EngineTime now) {
  auto& map = s.race_records;
  if (auto it = map.find(network_key); it != map.end()) return it->second;
  // When full, a record that never had a periodic race is evicted first, otherwise the one with
  // the oldest last periodic race.
  if (map.size() >= kMaxRaceRecords) {
    auto victim =
        std::find_if(map.begin(), map.end(), [](const auto& e) { return !e.second.last_periodic; });
    if (victim == map.end()) {
      victim = map.begin();
      for (auto it = map.begin(); it != map.end(); ++it)
        if (*it->second.last_periodic < *victim->second.last_periodic) victim = it;
    }
    map.erase(victim);
  }
  RaceRecord fresh;
  fresh.window_start = now;
  return map.emplace(network_key, fresh).first->second;
}

// Consumes one race from the budget. The window restarts once it is older than 3,600,000 ms, and a
// race is refused before not_before, at the window's limit, or within 30,000 ms of the last one.
// Example: the 13th race in a window on an unflagged network is refused.
bool race_budget_allows(EngineState& s, EngineTime now) {
  if (!s.network_key) return false;
  RaceRecord& r = race_record(s, *s.network_key, now);
  if (sat_sub(now, r.window_start) > kWindowMs) {
    r.window_start = now;
    r.races_in_window = 0;
  }
  const uint32_t limit = s.network_flag ? kRacesPerWindowFlagged : kRacesPerWindow;
  if (now < r.not_before || r.races_in_window >= limit) return false;
  if (r.last_periodic && sat_sub(now, *r.last_periodic) < kPeriodicGapMs) return false;
  r.last_periodic = now;
  ++r.races_in_window;
  return true;
}

EngineTime next_allowed_race(EngineState& s, EngineTime now) {
  // The earliest time race_budget_allows could pass: the latest of now plus 1, not_before, 30,000
  // ms after the last periodic race and, when the window is full, 1 ms past its end. It may create
  // a record.
  EngineTime at = sat_add(now, 1);
  if (!s.network_key) return at;
  const RaceRecord& r = race_record(s, *s.network_key, now);
  at = std::max(at, r.not_before);
  if (r.last_periodic) at = std::max(at, sat_add(*r.last_periodic, kPeriodicGapMs));
  const uint32_t limit = s.network_flag ? kRacesPerWindowFlagged : kRacesPerWindow;
  if (r.races_in_window >= limit) at = std::max(at, sat_add(r.window_start, kWindowMs + 1));
  return at;
}

bool session_road_still_served(const EngineState& s) {
  if (!s.session_road) return true;
  return plan_for_road(s, s.session_road->road, service::service_host(service::HostRole::Api).host)
      .has_value();
}

void recheck_race_candidates(EngineState& s) {
  const std::string host = race_host_name(s);
  std::erase_if(s.race_candidates, [&](const RaceCandidate& c) {
    // Candidates on the default road are always kept; others are dropped, and closed if started,
    // when their plan to the race host changed or is gone.
    if (c.choice.road == EngineRoad{}) return false;
    const auto plan = plan_for_road(s, c.choice.road, host);
    if (plan && *plan == c.choice.plan) return false;
    if (c.started) queue_close(s, c.stream_id);
    return true;
  });
}

std::optional<EngineTime> direct_fetch_outstanding(const EngineState& s) {
  // The earliest dispatch time among direct catalog attempts out on the current network
  // generation.
  std::optional<EngineTime> earliest;
  for (const auto& p : s.pending) {
    if (!p.dispatched || p.direct_only || !p.choice) continue;
    if (p.route != service::route::kCatalog && p.route != service::route::kCatalogSig) continue;
    if (p.choice->road.kind != RoadKind::Direct) continue;
    if (p.dispatch_generation != s.network_generation) continue;
    earliest = earliest ? std::min(*earliest, p.dispatch_time) : p.dispatch_time;
  }
  return earliest;
}

bool session_road_is_front(const EngineState& s) {
  const SessionRoad* road = session_road(s);
  return road && road->road.kind == RoadKind::Front;
}

std::optional<EngineTime> race_next_wake(const EngineState& s) {
  // Offers started probe deadlines; while racing, the race limit and pending starts; the quiet
  // period after a race when work waits without a road; the next race time when streams are
  // allowed; and the settle timer.
  NextWake wake{s.clock.last};
  for (const auto& c : s.race_candidates)
    if (c.started) wake.offer(c.deadline);
  if (s.race_state != RaceState::Idle) {
    wake.offer(sat_add(s.race_start, kRaceLimitMs));
    for (const auto& c : s.race_candidates)
      if (!c.started) wake.offer(c.start);
  }
  if (work_waiting(s) && !session_road_current(s) && s.last_race_end)
    wake.offer(sat_add(*s.last_race_end, kQuietAfterRaceMs));
  if (s.next_race_at && s.streams_allowed) wake.offer(*s.next_race_at);
  wake.offer(s.race_settle_timer);
  return wake.at();
}

bool session_road_current(const EngineState& s) { return session_road(s) != nullptr; }

bool race_uses_stream(const EngineState& s, uint64_t stream_id) {
  return std::any_of(s.race_candidates.begin(), s.race_candidates.end(),
                     [&](const RaceCandidate& c) { return c.started && c.stream_id == stream_id; });
}

std::pair<std::string, bool> current_country_code(const EngineState& s,
                                                  std::string_view default_text) {
  // The country comes only from the session road; without one, the default is returned with known
  // set to false.
  const SessionRoad* road = session_road(s);
  if (road && road->country) return {*road->country, true};
  return {std::string(default_text), false};
}

bool work_waiting(const EngineState& s) {
  // Catalog requests and dispatched requests don't count as waiting work.
  if (!s.deferred_plans.empty()) return true;
  return std::any_of(s.pending.begin(), s.pending.end(),
                     [](const PendingRequest& p) { return !p.dispatched && !p.catalog_route; });
}

ConnectPlan attempt_plan(const PendingRequest& p) {
  if (p.choice) return p.choice->plan;
  return PlanDirect{p.request.host, false};
}

}  // namespace zq::engine
