// Road knowledge: what each network taught the engine about its own roads to the service
// (which road last worked, which were slow, which are blocked and until when), the order it
// gives the roads of every race and plan, and the "reach" slot document that carries it across
// restarts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/engine_state.h"

namespace zq::engine {

// ReachOutcome codes.
inline constexpr uint8_t kOutcomeWorks = 0;
inline constexpr uint8_t kOutcomeSlow = 6;

RoadKey road_key(const EngineRoad& road);
// "d", "r", "f:<id>" or "c:<id>".
std::string road_text(const RoadKey& key);
std::optional<RoadKey> parse_road_text(std::string_view text);
// Exactly 16 characters 0-9 or a-f, and their value.
std::optional<uint64_t> is_network_key_text(std::string_view text);
std::string network_key_text(uint64_t key);

enum class RoadRating : uint8_t { Good = 0, Unrated = 1, Slow = 2, Blocked = 3 };
struct RoadClass {
  RoadRating rating = RoadRating::Unrated;
  EngineTime time = 0;  // good: when it worked; slow: when it was slow; blocked: until
  uint32_t count = 0;   // blocked only
  bool operator==(const RoadClass&) const = default;
};

// The record of `network_key`, made when missing, used today; the map is cut back to 8 by
// dropping the least recently used day, never this network or the current one.
NetworkKnowledge& touch_network(EngineState& s, uint64_t network_key, EngineTime now);
const NetworkKnowledge* find_network_knowledge(const EngineState& s, uint64_t network_key);
// The current network's key when outcomes can be recorded: the link is up and the key known.
std::optional<uint64_t> knowledge_for_recording(const EngineState& s);
void note_direct_probe(EngineState& s, EngineTime now);

// The class of a key on one record. A blocked key stays blocked past its until time, until a
// works outcome removes the block; `now` is not consulted.
RoadClass classify_key(const NetworkKnowledge* n, const RoadKey& key, EngineTime now);
// The class of a road on the current network, at the step's time.
RoadClass classify_road(const EngineState& s, const EngineRoad& road);
std::pair<uint8_t, int64_t> road_rank(const RoadClass& c);
// Sort key of a plan list entry: rank, secondary, kind order, position.
std::tuple<uint8_t, int64_t, uint8_t, size_t> plan_order_key(const EngineState& s,
                                                             bool indirect_first, size_t position,
                                                             const EngineRoad& road);

// Records one outcome (ReachOutcome 0 to 6) of a road on the current network.
void record_outcome(EngineState& s, const EngineRoad& road, uint8_t outcome, EngineTime now);
void record_works(EngineState& s, const EngineRoad& road, EngineTime now);
// Only for the road failures 0 to 5.
void record_failure(EngineState& s, const EngineRoad& road, FailureCode code, EngineTime now);
void record_slow(EngineState& s, const EngineRoad& road, EngineTime now);
// How long a road stays blocked after this failure, given its earlier block if any.
EngineTime block_duration(const BlockedRoad* earlier, EngineTime now);

// The reach document, with the engine's recorded clock offset as the time base.
std::string write_reach(const EngineState& s);
// Road knowledge from a reach document read at creation time `now`; none when the document is
// not one.
std::optional<RoadKnowledge> restore_reach(std::string_view document, EngineTime now);

}  // namespace zq::engine
