// The engine tick: the work done after every input, in a fixed order of steps (see tick.cpp),
// and the status pair it reports.
#pragma once

#include <cstdint>
#include <utility>

#include "engine/engine_state.h"

namespace zq::engine {

inline constexpr uint8_t kStatusNothing = 0;
inline constexpr uint8_t kStatusRoad = 1;
inline constexpr uint8_t kStatusNoNetwork = 2;
inline constexpr uint8_t kStatusRaceFailed = 3;

// The status pair: 2 while a label was seen without a key; 1 with the session road's kind;
// 3 with the last race's reason once a race ended without a road; else 0. The detail counts
// only for 1 and 3; the others carry `default_detail`.
std::pair<uint8_t, uint8_t> engine_status(const EngineState& s, uint8_t default_detail);

}  // namespace zq::engine
