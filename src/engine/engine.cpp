#include "engine/engine.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "engine/race.h"
#include "service/signed_doc.h"

namespace zq::engine {
namespace {

// The first 64-bit word of SHA-512's initial hash value: keeps the two random states apart.
constexpr uint64_t kRandomStateSalt = 0x6a09e667f3bcc908ULL;
constexpr int64_t kFirstEdgesRefreshMs = 60'000;
constexpr uint64_t kFirstEdgesRefreshJitterMs = 15'000;
constexpr int64_t kRetryAfterFailMs = 3'000;
constexpr int64_t kTokenWaitMs = 30'000;
constexpr int64_t kEngineDayMs = 86'400'000;

void collect_race(const EngineState& s, std::vector<EngineTime>& out) {
  for (const auto& c : s.race_candidates)
    if (c.started) out.push_back(c.deadline);
  if (s.race_state != RaceState::Idle) {
    out.push_back(sat_add(s.race_start, kRaceLimitMs));
    for (const auto& c : s.race_candidates)
      if (!c.started) out.push_back(c.start);
  }
  if (work_waiting(s) && !session_road_current(s) && s.last_race_end)
    out.push_back(sat_add(*s.last_race_end, kRetryAfterFailMs));
  if (s.next_race_at && s.streams_allowed) out.push_back(*s.next_race_at);
  if (s.race_settle_timer) out.push_back(*s.race_settle_timer);
}

void collect_requests(const EngineState& s, std::vector<EngineTime>& out) {
  for (const auto& p : s.pending) {
    out.push_back(p.deadline);
    if (p.dispatched) {
      out.push_back(p.attempt_deadline);
    } else {
      for (const auto& f : p.failed_attempts)
        out.push_back(sat_add(f.failed_at, kRetryAfterFailMs));
    }
  }
  for (const auto& d : s.deferred_plans) out.push_back(d.due);
  for (const auto& d : s.deferred_countries) out.push_back(d.due);
  for (const auto& j : s.fetch_jobs)
    if (const auto t = fetch_job_wake(j)) out.push_back(*t);
}

void collect_reports(const EngineState& s, std::vector<EngineTime>& out) {
  if (s.report_outbox) {
    out.push_back(s.report_outbox->expiry);
    if (!s.report_outbox->in_flight) {
      EngineTime t = s.report_outbox->next_attempt;
      auto nb = s.role_retries.find(service::HostRole::Report);
      if (nb != s.role_retries.end()) t = std::max(t, nb->second.not_before);
      out.push_back(t);
    }
  }
  if (s.report.reporting && s.catalog && !s.catalog->report_keys.empty()) {
    const EngineTime last = s.clock.last;
    const int64_t day = last / kEngineDayMs - (last % kEngineDayMs < 0 ? 1 : 0);
    int64_t next_day = 0;
    if (__builtin_mul_overflow(sat_add(day, 1), kEngineDayMs, &next_day))
      next_day = std::numeric_limits<int64_t>::max();
    out.push_back(next_day);
    if (!s.report.batch_in_flight && s.report.next_batch_due)
      out.push_back(*s.report.next_batch_due);
    if (s.report.token_wait_since) out.push_back(sat_add(*s.report.token_wait_since, kTokenWaitMs));
  }
}

}  // namespace

EngineState engine_fresh(bool link_up, uint64_t seed, int64_t now, EngineDeps deps,
                         service::TrustedKeys trusted_keys) {
  EngineState s;
  s.clock.last = now;
  s.seed = seed;
  s.random = seed ^ kRandomStateSalt;
  s.jitter_random = seed;
  s.ring = deps.ring ? deps.ring : &RecordRing::process();
  s.secure_random =
      deps.secure_random ? std::move(deps.secure_random) : service::system_random_fill();
  s.link_up = link_up;
  s.trusted_keys.assign(trusted_keys.begin(), trusted_keys.end());
  const uint64_t jitter = splitmix64_next(s.jitter_random) % kFirstEdgesRefreshJitterMs;
  s.next_edges_refresh = sat_add(sat_add(now, kFirstEdgesRefreshMs), static_cast<int64_t>(jitter));
  // Records written before the engine existed are not taken in.
  s.ring_cursor_reports = record_ring_total(*s.ring);
  s.caps.cursor = s.ring_cursor_reports;
  return s;
}

void engine_handle(EngineState& state, EngineInput input, int64_t now) {
  const ClockStep step = clock_advance(state.clock, now);
  if (step.rebased) state.road_knowledge.changed = true;
  const size_t first = state.actions.size();
  const std::optional<uint64_t> refused = handle_input(state, std::move(input), step.now);
  engine_tick(state, step.now);
  on_queue_results(state, first, step.now);
  if (refused) {
    state.actions.emplace_back(EngineEvent{
        event::Response{*refused, tl::unexpected(service::ReasonCode::CpInternal), {}}});
  }
}

std::optional<int64_t> engine_next_deadline(const EngineState& s) {
  std::vector<EngineTime> candidates;
  if (s.pending_label) candidates.push_back(s.pending_label->hold_until);
  collect_race(s, candidates);
  collect_requests(s, candidates);
  collect_reports(s, candidates);
  candidates.push_back(s.next_edges_refresh);

  // What is at or before last time was done by the tick of the last step.
  std::optional<EngineTime> best;
  for (EngineTime t : candidates)
    if (t > s.clock.last && (!best || t < *best)) best = t;
  if (!best) return std::nullopt;
  return to_host_time(s.clock, *best);
}

}  // namespace zq::engine
