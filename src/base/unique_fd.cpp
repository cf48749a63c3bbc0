#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace zq {

void UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  if (old < 0 || old == fd) return;
  const int saved = errno;
  ::close(old);
  errno = saved;
}

int UniqueFd::close() {
  const int old = release();
  if (old < 0) return 0;
  // Linux frees the descriptor even when close fails, so it is never retried.
  return ::close(old) == 0 ? 0 : errno;
}

void close_fd(int fd) { UniqueFd owned(fd); }

}  // namespace zq
