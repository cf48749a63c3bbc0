/*
 * Reads a whole file in one of two ways. read_whole_file uses a stream and collapses every failure
 * to none. read_file_if_exists uses open and a raw read loop, so it can treat a missing file as
 * none, report every other failure with the system's text, and require UTF-8.
 */
#include "base/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "base/encoding.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace zq {

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // bad() marks a real read error. Reaching the end of the file only sets eof, so that case keeps
  // the text.
  if (in.bad()) return std::nullopt;
  return text;
}

tl::expected<std::optional<std::string>, std::string> read_file_if_exists(const std::string& path,
                                                                          bool follow_link) {
  // Non-blocking so that a FIFO left at the path reads as empty instead of hanging the caller.
  const UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW)));
  if (!fd) {
    // Only a missing file counts as none. A refused symbolic link under O_NOFOLLOW or a denied
    // open becomes the error text.
    if (errno == ENOENT) return std::optional<std::string>();
    return tl::unexpected(os_error_text(errno));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(os_error_text(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (!is_valid_utf8(text))
    return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(text));
}

}  // namespace zq
