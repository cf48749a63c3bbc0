// The pieces of `zq up`'s start-up that stand on their own: the HTTP self-test, the directories
// and what is refused in them, the status page address, waiting for a sane wall clock, the
// catalog loop's back-off, the saved session that may be reapplied, and the queue that carries
// the session WebSocket's events from the engine's callback thread to the main loop.
//
// Every wait of the start-up goes through the agent's AgentIo (wall clock, sleep, random source),
// so the clock gate and the back-off are tested without waiting.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "agent/contract.h"
#include "agent/state.h"
#include "base/http_head.h"
#include "cli/config_file.h"
#include "engine/engine_types.h"

namespace zq::agent {

// ---- the self-test ----

// The head of an answer kept for its status line; beyond it the answer is only counted, so an
// endless or huge answer costs no memory.
inline constexpr size_t kSelftestHeadLimit = 64 * 1024;

// Reads an HTTP answer as it arrives: the head up to the first "\r\n\r\n" (at most
// kSelftestHeadLimit bytes of it), then a count of the body's bytes.
class SelftestResponse {
 public:
  void feed(std::string_view bytes);
  // The body's byte count for a status from 200 to 299. Errors: "no HTTP response" (no blank
  // line within the head limit), "HTTP {}" with the status (0 when the status line does not read).
  tl::expected<uint64_t, std::string> finish() const;

 private:
  HttpHeadReader reader_{kSelftestHeadLimit};
};

// The status code of a head's first line ("HTTP/<version> <3 digits>[ <reason>]"); 0 when it does
// not read.
uint16_t parse_status_line(std::string_view head);

// The parts of a self-test URL: host part as written (for the Host header), host, port, path.
struct SelftestTarget {
  std::string host_part;
  std::string host;
  uint16_t port = 80;
  std::string path = "/";
};
// Errors: "--http-selftest wants an http:// URL", "--http-selftest: bad port".
tl::expected<SelftestTarget, std::string> parse_selftest_url(std::string_view url);

// One GET through a socket with `mark`; prints "http-selftest OK ({} bytes)" on success. Every
// error is "http-selftest FAILED: {}".
tl::expected<void, std::string> http_selftest(std::string_view url, uint32_t mark);

// ---- directories ----

// Creates the directory and its missing parents: the parents with mode 0755, the last one with
// `mode` (both before the umask). An existing directory is left as it is. Error: "creating {}: {}".
tl::expected<void, std::string> create_dir(const std::string& path, unsigned mode);

// The checks a run directory gets when the control socket, the account socket or the state
// hook will use it: created when missing; not a symbolic link, a directory, owned by
// `owner`, not open to other users (world-writable or sticky: its mode is left alone, since it
// may be a directory the whole machine shares); then restricted to 0700.
tl::expected<void, std::string> secure_run_dir(const std::string& path, uid_t owner = 0);

// Removes "engine_hold" and "access_net_held" from the state directory; a failure other than a
// missing file logs WARN "could not remove a leftover hold file".
void remove_leftover_hold_files(const std::string& state_dir);

// The status page's address as a LAN browser would use it: empty for port 0; otherwise the
// local address the kernel picks towards 1.1.1.1:9 (no datagram is sent), or "this-router".
std::string status_page_url(uint16_t port);
std::string status_page_url_for(std::string_view host, uint16_t port);

// ---- waits ----

// While the wall clock reads at most 1,749,999,999: WARN "waiting for the clock (NTP has not
// settled yet)" and a sleep of 10 s.
inline constexpr int64_t kClockFloor = 1'749'999'999;
void wait_for_clock(const AgentIo& io);

// One back-off step of the catalog loop: 1 + random % min(15 * 2^min(attempt, 16), 300) seconds,
// then `attempt` grows (saturating). Logs WARN "catalog unreachable, retrying in {}s: {}", sets
// the status record's last error to the same text and sleeps. Answers the delay.
int64_t catalog_retry_wait(uint32_t& attempt, StatusRecord& status, std::string_view error,
                           const AgentIo& io);

// ---- the saved session ----

inline constexpr std::string_view kSessionConfFile = "session.conf";
inline constexpr std::string_view kSessionHopFile = "session.hop.json";
inline constexpr std::string_view kEscalatedSessionLine =
    "# carrier: escalated session -- never reapplied across a restart\n";
// A session is reapplied only while it has more than this left.
inline constexpr int64_t kReapplyMarginSecs = 180;

// The configuration of a saved session that may be reapplied at `now`: its expiry more than
// 180 s ahead, session.conf readable, not escalated, and parsing.
std::optional<cli::TunnelConfig> reapplicable_session(const State& state,
                                                      const std::string& state_dir, int64_t now);

// ---- the session WebSocket's events ----

struct SessionSocketEvent {
  enum class Kind : uint8_t { Opened, Text, Closed };
  Kind kind = Kind::Closed;
  bool ok = false;             // Opened: the engine's answer was HTTP 101
  std::vector<uint8_t> bytes;  // Text
  bool operator==(const SessionSocketEvent&) const = default;
};

// Shared by the engine's callback thread and the main loop. The session WebSocket's code sets
// `active` and `request_id`; the main loop drains `events`.
struct SessionSocketQueue {
  std::mutex mu;
  bool active = false;
  uint64_t request_id = 0;
  std::deque<SessionSocketEvent> events;
};

// The agent's inner engine callback: a response becomes Opened (ok on 101), stream data Text, a
// stream close Closed; appended only while the queue is active and for its request id. Every
// other event is dropped.
void queue_session_socket_event(SessionSocketQueue& queue, const engine::EngineEvent& event);

}  // namespace zq::agent
