// zq-fuzz: session
// Outside text as a session trace: no crash; a trace that reads replays without a crash, and each
// of its steps written again reads back as the same input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::session;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto trace = read_trace(text);
  if (!trace) return 0;
  std::string again = zq::json::dump_sorted_line(trace_header(trace->build)) + "\n";
  for (const auto& s : trace->steps) again += trace_line(s.input, SessionOutput{}) + "\n";
  auto back = read_trace(again);
  if (!back || back->steps.size() != trace->steps.size()) std::abort();
  for (size_t i = 0; i < back->steps.size(); ++i) {
    const auto& a = back->steps[i].input;
    const auto& b = trace->steps[i].input;
    if (!(a.event == b.event) || a.wall_ms != b.wall_ms || a.mono_ms != b.mono_ms ||
        a.entropy != b.entropy) {
      std::abort();
    }
  }
  if (trace->steps.size() <= 64) (void)replay_trace(*trace);
  return 0;
}
