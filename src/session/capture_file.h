// The capture file "<run-dir>/session.capture", which the agent rewrites after every turn while
// capture is on.
#pragma once

#include <string>

#include "session/capture.h"

namespace zq::session {

inline constexpr const char* kCaptureFileName = "session.capture";

// Replaces "<run_dir>/session.capture" with the ring's text through the state writer (mode 0600,
// synced, renamed, directory synced); an empty ring removes the file, and a file that already
// holds exactly the text is not written again, only its mode set back to 0600. A failure is logged
// as a WARN line and never reaches the caller's turn; the answer says whether the file now holds
// the text (for tests and tools).
bool write_session_capture(const std::string& run_dir, const SessionCapture& capture);

}  // namespace zq::session
