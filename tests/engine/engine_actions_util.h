// The events and commands an engine left in its action ring, by kind, and the road outcome
// records the engine reads, for the engine's tests.
#pragma once

#include <variant>
#include <vector>

#include "engine/engine_state.h"

namespace zq::engine {

template <typename T>
std::vector<T> events_of(const EngineState& s) {
  std::vector<T> out;
  for (const auto& a : s.actions)
    if (const auto* e = std::get_if<EngineEvent>(&a))
      if (const auto* t = std::get_if<T>(e)) out.push_back(*t);
  return out;
}

template <typename T>
std::vector<T> commands_of(const EngineState& s) {
  std::vector<T> out;
  for (const auto& a : s.actions)
    if (const auto* c = std::get_if<HostCommand>(&a))
      if (const auto* t = std::get_if<T>(c)) out.push_back(*t);
  return out;
}

// A road outcome record with only its road and outcome codes set.
inline RoadOutcomeRecord outcome_record(uint8_t road, uint8_t out) {
  RoadOutcomeRecord r;
  r.road = road;
  r.out = out;
  return r;
}

}  // namespace zq::engine
