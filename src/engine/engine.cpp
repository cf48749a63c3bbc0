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
  state.held_answers.clear();
  const std::optional<uint64_t> refused = handle_input(state, std::move(input), step.now);
  engine_tick(state, step.now);
  settle_answers(state, step.now);
  if (refused) {
    state.actions.emplace_back(EngineEvent{
        event::Response{*refused, tl::unexpected(service::ReasonCode::CpInternal), {}}});
  }
}

std::optional<int64_t> engine_next_deadline(const EngineState& s) {
  // Each part says when it next needs the tick; the engine wants the earliest of them.
  NextWake wake{s.clock.last};
  for (const auto part : {network_next_wake, race_next_wake, requests_next_wake,
                          fetch_jobs_next_wake, outbox_next_wake, route_reports_next_wake})
    wake.offer(part(s));
  const std::optional<EngineTime> at = wake.at();
  if (!at) return std::nullopt;
  return to_host_time(s.clock, *at);
}

}  // namespace zq::engine
