#include "session/capture_file.h"

#include <unistd.h>

#include <span>

#include "base/file_write.h"
#include "base/log.h"

namespace zq::session {

bool write_session_capture(const std::string& run_dir, const SessionCapture& capture) {
  const std::string path = run_dir + "/" + kCaptureFileName;
  const std::string text = capture_text(capture);
  if (text.empty()) {
    // Nothing to keep: the file goes, and a file that is already gone is fine.
    ::unlink(path.c_str());
    return false;
  }
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto written = write_state_file(path, bytes, 0600);
  if (!written) {
    ZQ_LOG(Warn, "zq::session", "could not write the session capture", {"error", written.error()});
    return false;
  }
  return true;
}

}  // namespace zq::session
