#include "session/capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>

#include "base/file_write.h"
#include "base/log.h"
#include "session/log_targets.h"

namespace zq::session {

namespace {

// A file that already holds exactly `text` only has its mode put back to 0600: the turn that
// changed nothing writes nothing. Read through a descriptor that follows no link.
bool holds_exactly(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool same = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) == text.size()) {
    std::string got(text.size(), '\0');
    size_t off = 0;
    while (off < got.size()) {
      const ssize_t n = ::read(fd, got.data() + off, got.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    char extra;
    same = off == got.size() && got == text && ::read(fd, &extra, 1) == 0;
    if (same && (st.st_mode & 07777) != 0600) same = ::fchmod(fd, 0600) == 0;
  }
  ::close(fd);
  return same;
}

}  // namespace

bool write_session_capture(const std::string& run_dir, const SessionCapture& capture) {
  const std::string path = run_dir + "/" + kCaptureFileName;
  const std::string text = capture_text(capture);
  if (text.empty()) {
    // Nothing to keep: the file goes, and a file that is already gone is fine.
    ::unlink(path.c_str());
    return false;
  }
  if (holds_exactly(path, text)) return true;
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto written = write_state_file(path, bytes, 0600);
  if (!written) {
    ZQ_LOG(Warn, kSessionLog, "could not write the session capture", {"error", written.error()});
    return false;
  }
  return true;
}

}  // namespace zq::session
