// The edge watch: accumulates the time a path spends down and reports once when it has been
// down too long (300,000 ms), or early (120,000 ms) when the caller's early condition holds.
// The caller owns the watch record and steps it from one thread; nothing here reads a clock.
//
// The carrier runtime's driver speaks of the same step in its own words; the mapping:
//   configuration bytes {UDP held, switch 1, switch 2}  -> veto_a, allow, veto_b
//   observation {ms, gate, recent, held, direct, long_silent}
//       -> EdgeSample {now_ms, kind, counting, hold_a, at_handshake, hold_b}
//       gate 0 open / 1 pending / 2 failed / 3 unsupported / 255 none -> kind 0 / 1 / 2 / 3 / 255
//   watch state {last time, dead time, fired, at-handshake, sticky}
//       -> EdgeWatch {has_last + last_ms, down_ms, fired, early, early_seen}
//   the four result bytes {fired, at-handshake, gate, edge (0 none, 1 dead at handshake,
//       2 dead)} are pack_edge_result; a step without an observation packs its first byte as 2.
// The agent's world step calls edge_watch_step with the same record.
#pragma once

#include <array>
#include <cstdint>

namespace zq::strategy {

struct EdgeWatch {
  bool has_last = false;
  uint64_t last_ms = 0;
  uint64_t down_ms = 0;
  bool fired = false;
  bool early = false;
  bool early_seen = false;
  bool operator==(const EdgeWatch&) const = default;
};

inline constexpr uint8_t kEdgeClear = 0;
inline constexpr uint8_t kEdgeNeutral = 1;
inline constexpr uint8_t kEdgeDown = 2;
inline constexpr uint8_t kEdgeNow = 3;
inline constexpr uint8_t kEdgeNoObservation = 255;

struct EdgeSample {
  uint64_t now_ms = 0;
  uint8_t kind = kEdgeNoObservation;
  bool counting = false;
  bool hold_a = false;
  bool at_handshake = false;
  bool hold_b = false;
};

enum class Edge : uint8_t { None = 0, Early = 1, Dead = 2 };

struct EdgeResult {
  bool observed = false;  // false for a sample of kind 255: nothing else is set
  Edge edge = Edge::None;
  bool fired = false;  // the watch's flags after the step
  bool early = false;
  uint8_t kind = kEdgeNoObservation;
  bool operator==(const EdgeResult&) const = default;
};

EdgeResult edge_watch_step(EdgeWatch& watch, bool veto_a, bool allow, bool veto_b,
                           const EdgeSample& sample);
std::array<uint8_t, 4> pack_edge_result(const EdgeResult& r);

}  // namespace zq::strategy
