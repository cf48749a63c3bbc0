// The session recorder: the agent's executor owns one when capture is on and calls
// capture_before_step and capture_after_step around every session_step, which carry out the
// recorder's fixed order (queue, header, flush, "in" line; step; "out" line). After each turn
// write_session_capture (session/capture_file.h) replaces the capture file with the ring's text.
//
// Nothing here can fail or alter the engine step: a line the ring refuses switches capture off
// until the next start, and a file that cannot be written is logged and the turn goes on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/capture_redact.h"
#include "session/capture_ring.h"
#include "session/types.h"

namespace zq::session {

struct SessionCapture {
  enum class Pending : uint8_t { None, Queued, AwaitingOut };
  struct Item {
    SessionInput input;
    std::optional<SessionOutput> output;
  };

  Pending pending = Pending::None;
  uint64_t pending_t = 0;
  std::vector<Item> queue;
  std::optional<RedactionState> redaction;
  std::string profile = kCaptureProfile;
  std::unique_ptr<CaptureRing> ring;
  uint64_t seed = 0;
  int64_t build = 0;
  bool enabled = false;
};

SessionCapture new_capture_ring(int64_t build, uint64_t seed);
// A fresh recorder with the same build, the given seed and an empty ring (before a sign-out stop).
void renew_capture(SessionCapture& capture, uint64_t seed);

void capture_input(SessionCapture& capture, const SessionInput& input);
void capture_step(SessionCapture& capture);
void capture_push(SessionCapture& capture, const json::Json& value);

// The two calls around session_step.
void capture_before_step(SessionCapture& capture, const SessionInput& input);
void capture_after_step(SessionCapture& capture, const SessionOutput& output);

std::string capture_text(const SessionCapture& capture);

}  // namespace zq::session
