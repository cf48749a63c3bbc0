/*
 * Steps one watch record per sample. The time since the previous step, capped at 5 s, adds to the
 * down time while the path is down and counted. One early or dead edge is reported until a
 * clearing sample resets the record. pack_edge_result turns the step's result into the driver's
 * four bytes.
 */
#include "strategy/edge_watch.h"

#include <algorithm>

namespace zq::strategy {
namespace {

constexpr uint64_t kMaxStepMs = 5000;
constexpr uint64_t kDeadMs = 299999;   // down longer than this: the dead edge
constexpr uint64_t kEarlyMs = 119999;  // down longer than this, early condition: the early edge

}  // namespace

EdgeResult edge_watch_step(EdgeWatch& w, bool veto_a, bool allow, bool veto_b,
                           const EdgeSample& s) {
  uint64_t elapsed = 0;
  // The first step adds nothing, a clock that went back adds 0, and a 60 s gap adds only 5,000 ms,
  // so the dead edge needs at least 60 counted steps.
  if (w.has_last) elapsed = std::min(s.now_ms > w.last_ms ? s.now_ms - w.last_ms : 0, kMaxStepMs);
  w.has_last = true;
  w.last_ms = s.now_ms;
  if (s.kind == kEdgeNoObservation) return EdgeResult{};

  const bool hold = !(s.counting && !s.hold_a && !s.hold_b);
  // early_seen is never cleared in this code, so one record reports at most one early edge in its
  // whole life.
  const bool early_ok = !w.early_seen && allow && !veto_a && !veto_b && s.at_handshake;
  Edge edge = Edge::None;
  switch (s.kind) {
    case kEdgeDown:
      if (!hold) w.down_ms += elapsed;
      if (!w.fired) {
        if (w.down_ms > kDeadMs) {
          w.fired = true;
          w.early = false;
          edge = Edge::Dead;
        } else if (w.down_ms > kEarlyMs && early_ok) {
          w.fired = w.early = w.early_seen = true;
          edge = Edge::Early;
        }
      }
      break;
    case kEdgeNeutral:
      break;
    case kEdgeNow:
      if (!hold && !w.fired) {
        w.fired = true;
        w.early = early_ok;
        w.early_seen = w.early_seen || early_ok;
        edge = early_ok ? Edge::Early : Edge::Dead;
      }
      break;
    // Kind 0 and any unknown kind rearm the watch; early_seen survives.
    default:
      w.down_ms = 0;
      w.fired = false;
      w.early = false;
      break;
  }
  return EdgeResult{true, edge, w.fired, w.early, s.kind};
}

std::array<uint8_t, 4> pack_edge_result(const EdgeResult& r) {
  if (!r.observed) return {2, 0, 0, 0};
  return {static_cast<uint8_t>(r.fired), static_cast<uint8_t>(r.early), r.kind,
          static_cast<uint8_t>(r.edge)};
}

}  // namespace zq::strategy
