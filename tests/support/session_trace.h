// Writes a run of the session harness as an exact session trace (session/trace.h), so any
// scenario can become a golden file or a replay check.
#pragma once

#include <string>

#include "session/trace.h"
#include "support/session_harness.h"

namespace zq::session::testing {

inline std::string trace_of(const SessionHarness& h, int64_t build = 10000) {
  TraceRecorder r(build);
  for (const auto& e : h.log()) {
    r.before_step(e.in);
    r.after_step(e.out);
  }
  return r.text();
}

}  // namespace zq::session::testing
