// The exact session trace: a developer and test record of every engine step, unredacted, that
// replays the engine decision for decision. A JSON-lines text: a header
// {"fmt": "zq-session-trace/1", "build": B, "profile": "zq"}, then one line per step with the input
// ({"wall_ms", "mono_ms", "entropy", "ev"}) and the full output. A trace holds location ids, boot
// tags and memory texts, so the program never writes one on its own: traces are made by tests and
// tools, and a trace file is written with mode 0600.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/json.h"
#include "session/types.h"

namespace zq::session {

inline constexpr const char* kTraceFormat = "zq-session-trace/1";
// A longer line is refused before it is parsed.
inline constexpr size_t kTraceMaxLine = 4 * 1024 * 1024;

json::Json trace_header(int64_t build);
json::Json trace_input(const SessionInput& input);
// One step's line.
std::string trace_line(const SessionInput& input, const SessionOutput& output);

// Records steps as trace lines, with the same two calls around session_step as the capture.
class TraceRecorder {
 public:
  explicit TraceRecorder(int64_t build);
  void before_step(const SessionInput& input);
  void after_step(const SessionOutput& output);
  // The header and every step line, each followed by a line feed.
  const std::string& text() const { return text_; }
  size_t steps() const { return steps_; }

 private:
  std::string text_;
  std::optional<SessionInput> input_;
  size_t steps_ = 0;
};

struct TraceStep {
  size_t line = 0;  // 1-based line number in the trace text
  SessionInput input;
  json::Json output;  // as recorded
};

struct Trace {
  int64_t build = 0;
  std::string profile;
  std::vector<TraceStep> steps;
};

// Strict: errors name the line ("line 3: event member up: not a bool"). A capture file is refused
// with a sentence that says why it cannot be replayed.
tl::expected<Trace, std::string> read_trace(std::string_view text);

struct ReplayResult {
  size_t steps = 0;               // steps replayed
  std::optional<size_t> differs;  // the first step (0-based) whose output differs
  size_t line = 0;                // its line in the trace
  std::string recorded;           // both outputs, as compact JSON
  std::string replayed;
};

// Steps a fresh engine of the program's profile with the recorded inputs, stopping at the first
// output that differs from the recorded one.
tl::expected<ReplayResult, std::string> replay_trace(const Trace& trace);

}  // namespace zq::session
