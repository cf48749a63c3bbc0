/*
 * Opens a TCP connection in three stages: a non-blocking close-on-exec socket, optionally marked,
 * starts the connect; a poll loop waits for writability until a steady-clock deadline and reads
 * SO_ERROR for the outcome; then the socket is switched back to blocking with TCP_NODELAY set.
 * UniqueFd closes the socket on every early error return.
 */
#include "engine_host/tcp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

namespace zq::engine_host {

namespace {

tl::unexpected<IoError> os_error(std::string_view what) {
  return tl::unexpected(IoError::from_errno(errno, what));
}

}  // namespace

tl::expected<UniqueFd, IoError> open_tcp_socket(uint32_t mark, const SocketAddr& address,
                                                int64_t timeout_ms) {
  if (!address.valid()) return tl::unexpected(IoError{IoErrorKind::InvalidInput, "no address"});
  // Non-blocking mode is what lets the connect be bounded by the poll loop below.
  UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return os_error("socket");
  if (mark != 0) {
    const int value = static_cast<int>(mark);
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &value, sizeof value) != 0)
      return os_error("SO_MARK");
  }
  if (::connect(fd.get(), address.raw(), address.length()) != 0) {
    // A connect that finishes at once skips the wait; any error other than EINPROGRESS fails right
    // away.
    if (errno != EINPROGRESS) return os_error({});
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 1));
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return tl::unexpected(IoError{IoErrorKind::TimedOut, "connect timed out"});
      pollfd p{fd.get(), POLLOUT, 0};
      // poll takes an int, so the remaining time is capped at INT_MAX.
      const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
      // An interrupted poll retries with the remaining time computed afresh from the deadline.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error("poll");
      // A poll that times out loops back, and the deadline check then reports the time-out.
      if (n == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      // Writability only says the connect ended; SO_ERROR tells whether it succeeded.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return os_error({});
      if (err != 0) return tl::unexpected(IoError::from_errno(err));
      break;
    }
  }
  // Blocking again: the callers bound each read and write with their own time-outs.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error("fcntl");
  const int one = 1;
  if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    return os_error("TCP_NODELAY");
  return fd;
}

}  // namespace zq::engine_host
