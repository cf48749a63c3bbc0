// Searches: ranking roads, choosing the next one to open, adding roads to a running search,
// the runtime's "road open" report and the search clock of the scheduler step.
#pragma once

#include <optional>

#include "device/roads/road_set.h"

namespace zq::device::roads {

enum class PickMode : uint8_t { WindowUpgrade = 0, EarlyUpgrade = 1, Search = 2, Failover = 3 };

// True when road a should be preferred to road b: a lower class, or in the same class a
// round-trip time at most 80 % of b's. Ties leave the earlier choice in place.
bool candidate_better(const Road& a, const Road& b);

// The next road to open; `max_class` limits the upgrade modes only.
std::optional<RoadIndex> pick_candidate_road(const RoadSet& s, Nanos now, PickMode mode,
                                             uint8_t max_class = 255);
std::optional<RoadIndex> best_open_candidate(const RoadSet& s);
bool road_retry_due(const RoadSet& s, size_t r, Nanos now);
bool road_probe_overdue(const RoadSet& s, size_t r, Nanos now, bool strict);
// How a promotion treats a full tried list: `force` closes its oldest road when none is
// overdue, so that the new candidate still opens.
struct Promotion {
  bool force = false;
};
bool promote_candidate(RoadSet& s, Nanos now, Promotion how);
// Begins a new search and promotes its first road.
void clear_probe_marks_and_promote(RoadSet& s, Nanos now);
// The runtime reports road r open; ends with a step.
void on_road_opened(RoadSet& s, Nanos now, size_t r);
void send_data_challenge(RoadSet& s, Nanos now, size_t r);
// Step phase 10, while a search runs.
void search_clock(RoadSet& s, Nanos now);

// Rank of a road's round-trip time: rtt_min in whole milliseconds, rounded up, 1 at least.
std::optional<uint32_t> rtt_rank_ms(const std::optional<Nanos>& rtt);

}  // namespace zq::device::roads
