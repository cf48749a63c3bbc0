// The work done on every step after the input.
#include "engine/engine.h"
#include "engine/engine_internal.h"

namespace zq::engine {
namespace {

constexpr EngineTime kLabelHoldMs = 1'000;

// Applies the network label once it has held still; a label that changed the network has
// already switched it when it arrived.
void apply_due_label(EngineState& s, EngineTime now) {
  if (!s.pending_label || s.pending_label->hold_until > now) return;
  PendingLabel label = std::move(*s.pending_label);
  s.pending_label.reset();
  if (!label.changed && s.label_seen && s.link_hold_until &&
      *s.link_hold_until >= sat_sub(label.hold_until, kLabelHoldMs))
    return;
  if (!label.changed) switch_network(s, label.key, label.flag);
  s.label_seen = true;
}

}  // namespace

void engine_tick(EngineState& state, EngineTime now) {
  apply_due_label(state, now);
  ++state.ticks;
}

}  // namespace zq::engine
