/*
 * Saves the session record file by making the text end in a line feed and handing its bytes to
 * write_state_file with mode 0600. Reads it in 4096-byte chunks up to a size cap, trims trailing
 * line ends and passes the text to parse_session_record.
 */
#include "session/record_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <span>

#include "base/file_write.h"
#include "session/record.h"

namespace zq::session {

tl::expected<void, std::string> save_session_record_file(const std::string& path,
                                                         const std::string& text) {
  std::string line = text;
  // An empty text becomes a lone line feed; a text that already ends in one is kept as it is.
  if (line.empty() || line.back() != '\n') line += '\n';
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  return write_state_file(path, bytes, 0600);
}

std::optional<SessionRecord> read_session_record_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  bool ok = true;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The check runs after each append, so a file of exactly the cap is read, and one byte more
    // stops the loop.
    if (text.size() > kSessionRecordReadCap) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return parse_session_record(text);
}

}  // namespace zq::session
