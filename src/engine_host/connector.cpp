/*
 * Connects a target to a TCP stream. `connect` first checks the deadline and the cancel flag. For
 * a host name it prepares a lookup from the shared resolver state, then hands the lookup to
 * `resolve_spawn`, which races and dials. The winning socket gets its TCP options and is wrapped
 * in a TcpConnectorStream, whose `read` and `write_all` reset a socket time-out only when the
 * wanted value differs from the one last set.
 */
#include "engine_host/connector.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

#include "base/clock.h"
#include "engine/dns_lanes.h"
#include "engine_host/mono_clock.h"

namespace zq::engine_host {
namespace {

bool set_timeout(int fd, int option, int64_t ms) {
  timeval tv{};
  // Splits milliseconds into seconds and microseconds; for example, 1,250 ms gives 1 s and 250,000
  // µs.
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

tl::expected<size_t, int> TcpConnectorStream::read(std::span<uint8_t> buffer, int timeout_ms) {
  // A time-out of zero or less becomes 1 ms, because a zero SO_RCVTIMEO would make `recv` wait
  // without limit.
  const int64_t wanted = std::max(timeout_ms, 1);
  if (read_timeout_ != wanted) {
    if (!set_timeout(socket_.get(), SO_RCVTIMEO, wanted)) return tl::unexpected(errno);
    read_timeout_ = wanted;
  }
  const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
  // The raw errno is returned, so a time-out reaches the caller as the errno that `recv` sets for
  // it.
  if (n < 0) return tl::unexpected(errno);
  return static_cast<size_t>(n);
}

tl::expected<void, IoError> TcpConnectorStream::write_all(std::span<const uint8_t> bytes) {
  // Each `send` blocks at most 250 ms, so the loop can check the write budget between tries; with
  // the default 5,000 ms budget, about twenty stalled tries fit.
  const int64_t wanted = std::min(write_budget_ms_, kSendTimeoutCapMs);
  if (write_timeout_ != wanted) {
    if (!set_timeout(socket_.get(), SO_SNDTIMEO, wanted))
      return tl::unexpected(IoError::from_errno(errno, "set send time-out"));
    write_timeout_ = wanted;
  }
  int64_t progress = mono_ms();
  while (!bytes.empty()) {
    const ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      progress = mono_ms();
      continue;
    }
    if (n == 0) return tl::unexpected(IoError{IoErrorKind::WriteZero, "write zero"});
    const int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK && err != ETIMEDOUT && err != EINTR)
      return tl::unexpected(IoError::from_errno(err, "write"));
    // The budget counts from the last send that moved bytes, so a slow but steady write never
    // times out; only a full budget without progress does.
    if (mono_ms() - progress >= write_budget_ms_)
      return tl::unexpected(IoError{IoErrorKind::TimedOut, "write timed out"});
  }
  return {};
}

ConnectResult HostConnector::connect(const ConnectTarget& target, int64_t deadline_mono_ms,
                                     const std::atomic<bool>& cancel) {
  const int64_t now = mono_ms();
  if (now >= deadline_mono_ms) return tl::unexpected(engine::FailureCode::DeadlinePassed);
  if (cancel.load()) return tl::unexpected(engine::FailureCode::ClosedByEngine);

  Lookup lookup;
  lookup.host = target.host;
  // Only a name goes through the resolver state and is normalized; an IP literal keeps its host
  // text as given.
  if (!IpAddress::parse(target.host)) {
    ResolverState::Prepared prepared = state_->prepare(target.host, now);
    lookup.host = engine::normalize_host(target.host);
    lookup.known = std::move(prepared.known);
    lookup.cached = std::move(prepared.cached);
    lookup.targets = std::move(prepared.targets);
    lookup.flags = prepared.flags;
  }
  auto dialled = resolve_spawn(*state_, lookup, target.port, deadline_mono_ms, cancel, options_);
  if (!dialled) return tl::unexpected(dialled.error());

  const int fd = dialled->socket.get();
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // With TCP_USER_TIMEOUT, the kernel drops the connection once sent data stays unacknowledged for
  // 20,000 ms.
  const int user_timeout = kUserTimeoutMs;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
  return Connected{std::make_shared<TcpConnectorStream>(std::move(dialled->socket)), dialled->peer};
}

}  // namespace zq::engine_host
