/*
 * Records session inputs and their decisions as redacted JSON lines in a memory ring. SmartAt, Me
 * and Catalog events are held in a queue with their outputs and written only when the next other
 * event arrives. A StartEvent builds the redaction state, writes the header group and then replays
 * the queue. capture_before_step and capture_after_step must bracket each step, because pending
 * tells whether the next output belongs to the newest queued item or to the input just written. A
 * refused push drops the redaction state and disables capture until the next start.
 */
#include "session/capture.h"

namespace zq::session {
namespace {

bool queued_kind(const SessionEvent& ev) {
  return std::holds_alternative<SmartAtEvent>(ev) || std::holds_alternative<MeEvent>(ev) ||
         std::holds_alternative<CatalogEvent>(ev);
}

}  // namespace

// enabled stays false and redaction empty until a StartEvent, so before that inputs are only
// queued.
SessionCapture new_capture_ring(int64_t build, uint64_t seed) {
  SessionCapture c;
  c.ring = new_memory_capture_ring();
  c.seed = seed;
  c.build = build;
  return c;
}

// Replaces the whole capture, dropping the ring, queue and redaction state; only the build is
// kept.
void renew_capture(SessionCapture& capture, uint64_t seed) {
  capture = new_capture_ring(capture.build, seed);
}

void capture_push(SessionCapture& c, const json::Json& value) {
  // After a refused line no later line is written, until a StartEvent re-enables capture.
  if (!c.ring->push_line(json::dump_sorted_line(value))) {
    c.redaction.reset();
    c.enabled = false;
    c.pending = SessionCapture::Pending::None;
  }
}

void capture_input(SessionCapture& c, const SessionInput& input) {
  if (!c.redaction || !c.enabled) return;
  auto [t, line] = redact_input(*c.redaction, input);
  c.pending = SessionCapture::Pending::AwaitingOut;
  c.pending_t = t;
  capture_push(c, line);
}

void capture_step(SessionCapture& c) {
  std::vector<SessionCapture::Item> items = std::move(c.queue);
  c.queue.clear();
  for (const auto& item : items) {
    // This is re-checked for each item because a failed push can disable capture mid-loop; the
    // remaining items are then dropped.
    if (!c.redaction || !c.enabled) continue;
    auto [t, line] = redact_input(*c.redaction, item.input);
    capture_push(c, line);
    if (item.output && c.redaction && c.enabled) {
      capture_push(c, redact_decision(*c.redaction, t, *item.output));
    }
  }
  c.pending = SessionCapture::Pending::None;
}

void capture_before_step(SessionCapture& c, const SessionInput& input) {
  if (queued_kind(input.event)) {
    c.queue.push_back({clone_session_input(input), std::nullopt});
    c.pending = SessionCapture::Pending::Queued;
    return;
  }
  if (std::holds_alternative<StartEvent>(input.event)) {
    // When inputs are held, the clocks of the earliest one seed the redaction state instead of the
    // start's own.
    const SessionInput& first = c.queue.empty() ? input : c.queue.front().input;
    c.redaction = new_redaction_state(first.wall_ms, first.mono_ms, c.seed);
    c.ring->push_group(json::dump_sorted_line(capture_header(c.build)));
    c.enabled = true;
  }
  capture_step(c);
  capture_input(c, input);
}

void capture_after_step(SessionCapture& c, const SessionOutput& output) {
  switch (c.pending) {
    case SessionCapture::Pending::Queued:
      // Only the newest queued item takes the output, since capture_before_step has just appended
      // it.
      if (!c.queue.empty()) c.queue.back().output = output;
      break;
    case SessionCapture::Pending::AwaitingOut:
      c.pending = SessionCapture::Pending::None;
      if (c.redaction && c.enabled) {
        capture_push(c, redact_decision(*c.redaction, c.pending_t, output));
      }
      break;
    case SessionCapture::Pending::None:
      break;
  }
}

std::string capture_text(const SessionCapture& capture) { return capture.ring->text(); }

}  // namespace zq::session
