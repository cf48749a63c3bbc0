/*
 * Carries out the stand-alone steps of `zq up`'s start-up. The HTTP self-test parses its URL with
 * parse_selftest_url, resolves and connects with the given socket mark, sends one HTTP/1.0 GET and
 * feeds each received chunk to SelftestResponse, whose finish reads the status through
 * parse_status_line. The directory helpers build paths with create_dir, and secure_run_dir adds
 * its ownership and permission checks on top of it. The clock wait and the catalog back-off sleep
 * only through the AgentIo. queue_session_socket_event runs on the engine's callback thread and
 * shares SessionSocketQueue with the main loop under its mutex.
 */
#include "agent/startup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <variant>

#include "agent/agent_io.h"
#include "agent/log_targets.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/random.h"
#include "base/socket_address.h"
#include "base/unique_fd.h"
#include "engine_host/system_lane.h"
#include "engine_host/tcp_socket.h"

namespace zq::agent {

namespace {

// Time limits for the self-test: resolving and connecting are bounded in milliseconds, and each
// receive in seconds through SO_RCVTIMEO.
constexpr int64_t kResolveTimeoutMs = 12'000;
constexpr int64_t kConnectTimeoutMs = 5'000;
constexpr int kReadTimeoutSecs = 5;

// Every self-test error, including those from parsing the URL and reading the answer, gets the
// "http-selftest FAILED: " prefix here.
tl::unexpected<std::string> failed(std::string_view why) {
  return tl::make_unexpected(fmt::format("http-selftest FAILED: {}", why));
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a peer that already closed give an error instead of raising SIGPIPE in
    // the agent.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send of 0 bytes counts as a failure, so a stalled socket cannot loop forever.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// ---- the self-test ----

void SelftestResponse::feed(std::string_view bytes) { reader_.feed(bytes); }

uint16_t parse_status_line(std::string_view head) {
  // Without "\r\n" the whole head is taken as the status line.
  const std::string_view line = head.substr(0, head.find("\r\n"));
  if (line.substr(0, 5) != "HTTP/") return 0;
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  const std::string_view rest = line.substr(sp + 1);
  // The three digits must end the line or be followed by a space: "HTTP/1.1 204 No Content" gives
  // 204, while "HTTP/1.1 2040" and "HTTP/1.1 20" give 0.
  if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' ')) return 0;
  uint16_t code = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return 0;
    code = static_cast<uint16_t>(code * 10 + (rest[i] - '0'));
  }
  return code;
}

tl::expected<uint64_t, std::string> SelftestResponse::finish() const {
  if (!reader_.head_done()) return tl::make_unexpected(std::string("no HTTP response"));
  const uint16_t status = parse_status_line(reader_.head());
  // A status line that does not read gives 0 and fails as "HTTP 0"; redirects and errors fail the
  // same way with their code.
  if (status < 200 || status > 299) return tl::make_unexpected(fmt::format("HTTP {}", status));
  return reader_.body();
}

tl::expected<SelftestTarget, std::string> parse_selftest_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme)
    return tl::make_unexpected(std::string("--http-selftest wants an http:// URL"));
  const std::string_view rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  SelftestTarget t;
  t.host_part = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) t.path = std::string(rest.substr(slash));
  // The host is cut at the first ":", so "example.com:8080" gives host "example.com" and port
  // 8080; an address with more colons is cut at the first one.
  const size_t colon = t.host_part.find(':');
  t.host = t.host_part.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string_view port = std::string_view(t.host_part).substr(colon + 1);
    uint32_t value = 0;
    // An empty port, more than five characters or any non-digit is refused; five digits cannot
    // overflow the 32-bit sum, and anything above 65535 is refused afterwards.
    bool ok = !port.empty() && port.size() <= 5;
    for (char c : port) {
      if (c < '0' || c > '9') ok = false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (!ok || value > 65535) return tl::make_unexpected(std::string("--http-selftest: bad port"));
    t.port = static_cast<uint16_t>(value);
  }
  return t;
}

tl::expected<void, std::string> http_selftest(std::string_view url, uint32_t mark) {
  auto target = parse_selftest_url(url);
  if (!target) return failed(target.error());
  auto addrs =
      engine_host::resolve_with_timeout(mark, target->host, target->port, kResolveTimeoutMs);
  if (!addrs) return failed(fmt::format("resolving: {}", addrs.error().message));
  // Only the first resolved address is tried; there is no fallback to the others.
  if (addrs->empty()) return failed("the host has no address");
  auto sock = engine_host::open_tcp_socket(mark, addrs->front(), kConnectTimeoutMs);
  if (!sock) return failed(fmt::format("connecting: {}", sock.error().message));
  const int fd = sock->get();
  // Each recv waits at most 5 s for bytes, after which it fails with a timeout error and the test
  // reports "reading: ...".
  const timeval tv{kReadTimeoutSecs, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The Host header carries host_part so a non-default port is kept; HTTP/1.0 with Connection:
  // close makes the server end the answer by closing, which is what ends the read loop.
  const std::string request = fmt::format(
      "GET {} HTTP/1.0\r\nHost: {}\r\nConnection: close\r\n\r\n", target->path, target->host_part);
  if (!send_all(fd, request)) return failed(fmt::format("sending: {}", std::strerror(errno)));
  SelftestResponse response;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(fmt::format("reading: {}", std::strerror(errno)));
    // A receive of 0 bytes is the server's close, the only normal end of the answer.
    if (n == 0) break;
    response.feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  auto body = response.finish();
  if (!body) return failed(body.error());
  // The success line goes to stdout and is flushed at once, so it appears even when the process
  // ends soon after.
  std::printf("http-selftest OK (%llu bytes)\n", static_cast<unsigned long long>(*body));
  std::fflush(stdout);
  return {};
}

// ---- directories ----

tl::expected<void, std::string> create_dir(const std::string& given, unsigned mode) {
  // Trailing slashes are dropped but a lone "/" is kept; only an empty argument gives the "empty
  // path" error.
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return tl::make_unexpected(std::string("creating : empty path"));
  // Every prefix that ends before a "/" is a parent; the whole path is the last one.
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const bool last = at == std::string::npos;
    const std::string part = last ? path : path.substr(0, at);
    // A prefix ending in "/" is skipped, so "a//b" never calls mkdir on "a/"; for "/var/lib/zq"
    // the calls are "/var", "/var/lib", then "/var/lib/zq" with `mode`.
    if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), last ? mode : 0755) != 0 &&
        errno != EEXIST)
      return tl::make_unexpected(fmt::format("creating {}: {}", path, std::strerror(errno)));
    if (last) break;
  }
  // EEXIST is also returned for a file of the same name, so the final stat checks that the path
  // really is a directory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return tl::make_unexpected(fmt::format("creating {}: {}", path, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode))
    return tl::make_unexpected(fmt::format("creating {}: {}", path, std::strerror(ENOTDIR)));
  return {};
}

// create_dir with 0755 only makes the directory exist; the later fchmod narrows it to 0700 once
// the checks pass.
tl::expected<void, std::string> secure_run_dir(const std::string& path, uid_t owner) {
  if (auto made = create_dir(path, 0755); !made) return made;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory is refused here rather than
  // accepted.
  if (::lstat(path.c_str(), &st) != 0)
    return tl::make_unexpected(fmt::format("checking {}: {}", path, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode))
    return tl::make_unexpected(fmt::format("{} is not a directory (a symlink is refused)", path));
  // The mode is changed through a descriptor of the directory just checked, so a link swapped
  // in meanwhile is refused rather than followed.
  const UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir || ::fstat(dir.get(), &st) != 0)
    return tl::make_unexpected(fmt::format("checking {}: {}", path, std::strerror(errno)));
  // The owner is taken from the opened descriptor, the same directory whose mode fchmod then
  // changes.
  if (st.st_uid != owner)
    return tl::make_unexpected(
        fmt::format("{} is owned by uid {}, not {}", path, st.st_uid, owner));
  // A world-writable or sticky directory is refused before fchmod, so a directory shared by the
  // whole machine keeps its mode.
  if ((st.st_mode & (S_IWOTH | S_ISVTX)) != 0)
    return tl::make_unexpected(fmt::format(
        "{} is open to other users (world-writable or sticky); give zq a run directory of its own",
        path));
  if (::fchmod(dir.get(), 0700) != 0)
    return tl::make_unexpected(fmt::format("restricting {}: {}", path, std::strerror(errno)));
  return {};
}

void remove_leftover_hold_files(const std::string& state_dir) {
  // The first name is built in two parts, as the engine's own hold file was named.
  for (const std::string& name :
       {std::string("engine_") + "hold", std::string("access_net_held")}) {
    const std::string path = state_dir + "/" + name;
    // A missing file is the normal case and is not logged; every other unlink failure is a warning
    // and start-up goes on.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      ZQ_LOG(Warn, kAccessTarget, "could not remove a leftover hold file",
             {"error", std::strerror(errno)}, {"file", path});
  }
}

std::string status_page_url_for(std::string_view host, uint16_t port) {
  if (port == 80) return fmt::format("http://{}/", host);
  return fmt::format("http://{}:{}/", host, port);
}

std::string status_page_url(uint16_t port) {
  // Port 0 means the status page is off, so there is no address to show.
  if (port == 0) return {};
  std::string host = "this-router";
  const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Binding to the IPv4 any address with port 0 lets the kernel pick the local port.
  const SocketAddr any = SocketAddr::any(false, 0);
  // Connecting a datagram socket sends nothing: it only makes the kernel pick the source
  // address of the default route.
  const SocketAddr to(*IpAddress::parse("1.1.1.1"), 9);
  // If socket, bind, connect or reading the local address fails, the host stays "this-router".
  if (fd && ::bind(fd.get(), any.raw(), any.length()) == 0 &&
      ::connect(fd.get(), to.raw(), to.length()) == 0) {
    if (const auto local = SocketAddr::local_of(fd.get())) host = local->ip().to_string();
  }
  return status_page_url_for(host, port);
}

// ---- waits ----

void wait_for_clock(const AgentIo& io) {
  // The comparison is inclusive, so a clock reading exactly kClockFloor still waits; every round
  // logs again and sleeps 10 s through the io.
  while (io.wall_secs() <= kClockFloor) {
    ZQ_LOG(Warn, kStartupTarget, "waiting for the clock (NTP has not settled yet)");
    io.sleep_secs(10);
  }
}

int64_t catalog_retry_wait(uint32_t& attempt, StatusRecord& status, std::string_view error,
                           const AgentIo& io) {
  const uint64_t r = io.random();
  // The shift is capped at 16 so it cannot overflow. Attempts 0 to 4 give spans of 15, 30, 60, 120
  // and 240 s, and from attempt 5 on the span is capped at 300 s. With span 15 and random 37 the
  // delay is 1 + 37 % 15 = 8 s.
  const uint64_t span = std::min<uint64_t>(uint64_t{15} << std::min<uint32_t>(attempt, 16), 300);
  const auto delay = static_cast<int64_t>(1 + r % span);
  // The increment stops at the 32-bit maximum instead of wrapping to 0, which would restart the
  // back-off at 15 s.
  if (attempt < std::numeric_limits<uint32_t>::max()) ++attempt;
  const std::string text = fmt::format("catalog unreachable, retrying in {}s: {}", delay, error);
  ZQ_LOG(Warn, kStartupTarget, text);
  {
    // The status record is read by other threads, so last_error is written under its mutex, and
    // the lock is released before the sleep.
    std::lock_guard<std::mutex> lock(status.mu);
    status.facts.last_error = text;
  }
  io.sleep_secs(delay);
  return delay;
}

// ---- the saved session ----

std::optional<cli::TunnelConfig> reapplicable_session(const State& state,
                                                      const std::string& state_dir, int64_t now) {
  // The test is strict: with an expiry at now + 180 the session is not reapplied, and with now +
  // 181 it is.
  if (!(now + kReapplyMarginSecs < state.session_expires)) return std::nullopt;
  const std::string path = state_dir + "/" + std::string(kSessionConfFile);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  std::optional<cli::TunnelConfig> config;
  // A session.conf that starts with the escalated marker line is never parsed, so it gives none
  // even when its expiry allows reapplying.
  if (text.substr(0, kEscalatedSessionLine.size()) != kEscalatedSessionLine) {
    if (auto parsed = cli::parse_config(text)) config = std::move(*parsed);
  }
  // The text holds the session's private key.
  std::fill(text.begin(), text.end(), '\0');
  return config;
}

// ---- the session WebSocket's events ----

void queue_session_socket_event(SessionSocketQueue& queue, const engine::EngineEvent& event) {
  uint64_t id = 0;
  SessionSocketEvent ev;
  // The event is classified before the lock is taken, so the mutex is held only for the append.
  if (const auto* closed = std::get_if<engine::event::StreamClosed>(&event)) {
    id = closed->request_id;
    ev.kind = SessionSocketEvent::Kind::Closed;
  } else if (const auto* data = std::get_if<engine::event::StreamData>(&event)) {
    id = data->request_id;
    ev.kind = SessionSocketEvent::Kind::Text;
    ev.bytes = data->bytes;
  } else if (const auto* response = std::get_if<engine::event::Response>(&event)) {
    id = response->id;
    ev.kind = SessionSocketEvent::Kind::Opened;
    // Opened is ok only when the engine answered with an outcome whose status is 101; a failed
    // request and any other status give ok false.
    ev.ok = response->outcome.has_value() && response->outcome->status == 101;
  } else {
    return;
  }
  std::lock_guard<std::mutex> lock(queue.mu);
  // Events of an earlier socket, or events that arrive while no socket is active, are dropped
  // under the same lock that guards the id, so a stale event cannot reach the main loop.
  if (!queue.active || queue.request_id != id) return;
  queue.events.push_back(std::move(ev));
}

}  // namespace zq::agent
