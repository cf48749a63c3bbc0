// Road sets for device peers in tests that need a peer with roads but not the scheduler's own
// decisions: a set over given roads with nothing tried and no actions, optionally with a current
// road, put on the peer directly (the device's install_road_set also syncs and drains).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "device/roads/road_set.h"
#include "support/road_specs.h"

namespace zq::device::testing {

inline std::unique_ptr<roads::RoadSet> quiet_road_set(
    std::vector<roads::RoadSpec> specs, std::optional<roads::RoadIndex> current = std::nullopt,
    std::shared_ptr<roads::RoadEventSink> sink = nullptr) {
  auto s = std::make_unique<roads::RoadSet>(bare_set(std::move(specs)));
  if (current) make_current(*s, *current);
  s->sink = std::move(sink);
  return s;
}

}  // namespace zq::device::testing
