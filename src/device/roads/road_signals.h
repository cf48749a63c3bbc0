// Road signals: what the receive path learns of each road, the failover recovery test and the
// pacing of liveness probes.
#pragma once

#include <optional>

#include "device/roads/road_set.h"

namespace zq::device::roads {

// Ends with a step for a road that is opening, candidate, current or draining.
void on_road_signal(RoadSet& s, Nanos now, size_t r, RoadSignal kind);
bool failover_resolved(RoadSet& s, Nanos now, size_t r, RoadSignal kind);
// Which of the two probes is asked for: the self probe sent inside a usable session, or the
// initiation sent without one.
struct ProbeKind {
  bool with_session = false;
};
// The number of the liveness probe that may go out now, if one may.
std::optional<uint32_t> liveness_probe_due(RoadSet& s, Nanos now, ProbeKind kind);

}  // namespace zq::device::roads
