// The scheduler step: advances a road set to `now` in eighteen phases, queueing actions.
#pragma once

#include "device/roads/road_set.h"

namespace zq::device::roads {

void road_scheduler_step(RoadSet& s, Nanos now);

}  // namespace zq::device::roads
