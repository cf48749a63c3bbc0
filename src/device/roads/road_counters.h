// What a road set's drain carried out, counted for the UAPI dump: a value of its own so that the
// set, its status list and the dump's model share one definition.
#pragma once

#include <cstdint>

namespace zq::device::roads {

// Never reset while the set lives.
struct RoadCounters {
  uint64_t opens = 0;
  uint64_t confirms = 0;
  uint64_t data_challenges = 0;
  uint64_t promotions = 0;
  uint64_t duplicates = 0;
  uint64_t resends = 0;
  uint64_t exhaustions = 0;
  bool operator==(const RoadCounters&) const = default;
};

}  // namespace zq::device::roads
