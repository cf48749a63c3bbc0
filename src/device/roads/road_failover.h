// Losing the current road: its periodic check, the loss check, the revert to the road just
// left, failover, exhaustion and holds, and the judgement that the network polices UDP.
#pragma once

#include "device/roads/road_set.h"

namespace zq::device::roads {

// Step phase 15 (after the challenge pruning).
void current_road_check(RoadSet& s, Nanos now);
// Step phase 11.
void loss_check_expiry(RoadSet& s, Nanos now);
// Step phase 14.
void revert_check(RoadSet& s, Nanos now);
// Step phase 13, while a failover runs.
void failover_clock(RoadSet& s, Nanos now);

void on_current_road_lost(RoadSet& s, Nanos now);
bool revert_to_previous_road(RoadSet& s, Nanos now);
// How a failover starts: `forced` skips the round trip of grace a stream road gets.
struct FailoverStart {
  bool forced = false;
};
void start_failover(RoadSet& s, Nanos now, FailoverStart start);
void check_current_road(RoadSet& s, Nanos now);
// The runtime, or the drain, reports that road r failed.
void on_road_failed(RoadSet& s, Nanos now, size_t r);
// The receive path's loss window judged the current road r bad.
void current_road_failing(RoadSet& s, Nanos now, size_t r);
void cancel_repair(RoadSet& s);
void gate_hold(RoadSet& s, Nanos now, ExhaustReason reason);
void clear_exhaustion(RoadSet& s);
// Exhaustion ends through a signal: like clear_exhaustion, but the shown mark stays.
void end_exhaustion_by_signal(RoadSet& s);
void mark_udp_policed(RoadSet& s, Nanos now);
// Takes the UDP suspicion; a suspicion turns into a verdict when r is not a udp road.
void conclude_udp_failure(RoadSet& s, Nanos now, std::optional<RoadIndex> r);

}  // namespace zq::device::roads
