// The race of candidate roads: small health probes to the race host over several roads,
// staggered in time, the first answer "ok" making its road the session road of the network.
// The tick decides when a race starts and ends and carries out its stream operations; what is
// here is the candidate list, the judging of each probe's outcome and the per-network budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/engine_internal.h"

namespace zq::engine {

inline constexpr EngineTime kCandidateStaggerMs = 700;
inline constexpr EngineTime kRaceLimitMs = 12'000;
inline constexpr EngineTime kProbeGraceMs = 1'000;
// A settled session road is raced again after this long.
inline constexpr EngineTime kNextRaceAfterRoadMs = 600'000;
// A race that ended without a road is followed by no work race for this long.
inline constexpr EngineTime kQuietAfterRaceMs = 3'000;

// When the race next has something to do: a probe's deadline or start, the race's time limit,
// the end of the quiet after a failed race while work waits, the next periodic race, the
// direct road's settle check.
std::optional<EngineTime> race_next_wake(const EngineState& s);

// The probe request timeout of a road kind.
uint32_t probe_timeout(RoadKind kind);
// Starts a work race, or a periodic race: the session road is cleared and the candidates built.
void start_race(EngineState& s, EngineTime now, bool periodic);
// Queues the health probe of a started candidate for the tick.
void queue_probe(EngineState& s, uint64_t stream_id, RoadKind kind, const ConnectPlan& plan,
                 std::string_view host);
// Starts the waiting candidates whose time has come, in list order.
void launch_candidates(EngineState& s, EngineTime now);
// Ends a race that ran out of time or of candidates; the others stay.
void end_race_if_due(EngineState& s, EngineTime now);
// The record of a network's race budget, inserted (and the map cut back to 16) when missing.
RaceRecord& race_record(EngineState& s, uint64_t network_key, EngineTime now);
// Whether the budget of the current network allows a periodic race now; allowing counts it.
bool race_budget_allows(EngineState& s, EngineTime now);
// When the current network's budget next allows a periodic race.
EngineTime next_allowed_race(EngineState& s, EngineTime now);
// The session road's country when it is current and known; else the default and false.
std::pair<std::string, bool> current_country_code(const EngineState& s,
                                                  std::string_view default_text);
// Deferred plan requests, or a waiting request that needs a road (not a catalog document).
bool work_waiting(const EngineState& s);
// The plan of a request's road choice, or a Direct plan to its host without ECH.
ConnectPlan attempt_plan(const PendingRequest& p);

}  // namespace zq::engine
