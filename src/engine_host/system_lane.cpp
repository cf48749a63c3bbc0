/*
 * Performs host name lookups with a bounded wait: an IP literal is answered at once, otherwise the
 * system resolver, or the UDP resolver when a mark is set, runs on a spawned thread and the caller
 * waits on a condition variable up to the time-out. The caller and the thread share a Pending
 * through a shared pointer, so a thread that finishes after the caller gave up still writes into
 * live memory. getaddrinfo results are converted to socket addresses, kept once each in their
 * order, and failures are mapped to error kinds.
 */
#include "engine_host/system_lane.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/named_thread.h"

namespace zq::engine_host {

namespace {

// The meeting point of a waiting caller and its lookup thread, shared so that either may leave
// first.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Resolved> result;
};

Resolved run_bounded(std::function<Resolved()> lookup, int64_t timeout_ms) {
  auto pending = std::make_shared<Pending>();
  // The thread holds its own reference to pending, so it can outlive the caller's wait.
  const auto started = spawn_named_thread("quor-resolve", 0, [pending, lookup = std::move(lookup)] {
    Resolved r = lookup();
    std::lock_guard lock(pending->mu);
    pending->result = std::move(r);
    pending->cv.notify_all();
  });
  if (!started) return tl::unexpected(IoError{IoErrorKind::Other, "spawning the resolve thread"});
  std::unique_lock lock(pending->mu);
  // A negative time-out is clamped to 0, which only checks once; the predicate also covers a
  // result stored before the wait begins and spurious wake-ups.
  if (!pending->cv.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 0)),
                            [&] { return pending->result.has_value(); }))
    return tl::unexpected(IoError{IoErrorKind::TimedOut, "resolve timed out"});
  return std::move(*pending->result);
}

Resolved getaddrinfo_lookup(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is always passed as a decimal string, so AI_NUMERICSERV skips a service-name lookup.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    const IoErrorKind kind =
        rc == EAI_NONAME || rc == EAI_NODATA ? IoErrorKind::NotFound : IoErrorKind::Other;
    return tl::unexpected(IoError{kind, ::gai_strerror(rc)});
  }
  std::vector<SocketAddr> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const auto a = SocketAddr::from_sockaddr(ai->ai_addr, ai->ai_addrlen);
    // Entries that do not convert are skipped and repeated addresses are kept once, in first-seen
    // order.
    if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  ::freeaddrinfo(list);
  // A list with no usable entry is reported as NotFound rather than an empty success.
  if (out.empty()) return tl::unexpected(IoError{IoErrorKind::NotFound, "no address"});
  return out;
}

}  // namespace

Resolved resolve_system_timeout(std::string_view host, uint16_t port, int64_t timeout_ms) {
  if (const auto literal = IpAddress::parse(host))
    return std::vector<SocketAddr>{SocketAddr(*literal, port)};
  return run_bounded([name = std::string(host), port] { return getaddrinfo_lookup(name, port); },
                     timeout_ms);
}

Resolved resolve_with_timeout(uint32_t mark, std::string_view host, uint16_t port,
                              int64_t timeout_ms, const UdpResolverConfig& config) {
  // Without a mark, or with a literal, the system path applies; the UDP resolver is only used for
  // marked, non-literal names.
  if (mark == 0 || IpAddress::parse(host)) return resolve_system_timeout(host, port, timeout_ms);
  return run_bounded([mark, name = std::string(host), port,
                      config] { return resolve_udp_policy(mark, name, port, config); },
                     timeout_ms);
}

}  // namespace zq::engine_host
