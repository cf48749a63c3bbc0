/*
 * Runs one DNS-over-HTTPS exchange on the calling thread by pumping an engine connection over a
 * marked TCP socket. It first takes a gate permit and encodes the query as a base64url GET. The
 * connection produces the bytes to send and takes received bytes through conn_feed, and it reports
 * a Response or Failed event. The loop alternates between draining those events, flushing output
 * with bounded sends and polling for input. It ends on an answer, a failure, cancellation or the
 * deadline.
 */
#include "engine_host/doh_lane.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/clock.h"
#include "base/encoding.h"
#include "engine_host/dns_lanes_shared.h"
#include "engine_host/dns_message.h"
#include "engine_host/engine_conn.h"
#include "engine_host/lane_gate.h"
#include "engine_host/mono_clock.h"
#include "engine_host/tcp_socket.h"

namespace zq::engine_host {

namespace {

// A plain HTTP/1.1 exchange with the host row's 64 KiB answer cap.
constexpr uint8_t kPlainRoute = 0;
// The size of each recv, so one loop turn feeds at most this many bytes.
constexpr size_t kBufferBytes = 4096;

tl::unexpected<IoError> exchange_error(const char* text) {
  return tl::unexpected(IoError{IoErrorKind::InvalidData, text});
}

// Sends every byte or returns false. Each turn waits for writability for the time left, at least 1
// ms, so a passed deadline still polls once. A send that would block or was interrupted is
// retried. A poll time-out, a poll error or a send of zero bytes fails.
bool send_bounded(int fd, std::span<const uint8_t> bytes, int64_t deadline) {
  while (!bytes.empty()) {
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(deadline - mono_ms(), 1)));
    if (n <= 0) return false;
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (sent <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(sent));
  }
  return true;
}

}  // namespace

tl::expected<std::vector<engine::AnswerRecord>, IoError> doh_exchange(
    DnsLanes& lanes, const engine::LaneTarget& lane, const std::string& host, int64_t deadline,
    const std::atomic<bool>& cancel, const wire::SharedTlsConfig& tls) {
  // The gate takes a steady_clock time point, so the monotonic-ms deadline becomes a duration from
  // now; for example, 800 ms left becomes now + 800 ms.
  const auto permit = acquire_lane_permit(
      lanes, std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline - mono_ms()),
      cancel);
  if (!permit) return exchange_error("the exchange failed");

  // The query type follows the lane's address family, so a lane never asks for the other family's
  // records.
  const uint16_t type = lane.address.v6 ? kDnsTypeAaaa : kDnsTypeA;
  const auto query = doh_query(host, type);
  if (!query) return tl::unexpected(query.error());
  // This name is used both for the connection plan and for the request's host.
  const std::string name = lane.tls_name.value_or(lane.address.to_string());
  service::ApiRequest request{"GET",
                              name,
                              lane.path + "?dns=" + base64url_encode(*query),
                              {{"accept", "application/dns-message"}},
                              {}};
  auto conn = ws_connect(engine::PlanDirect{name, false}, kPlainRoute, std::nullopt, tls, request,
                         mono_ms());
  if (!conn) return exchange_error("TLS setup");

  auto fd = open_tcp_socket(lanes.mark.load(), SocketAddr(lane.address, lane.port),
                            std::max<int64_t>(deadline - mono_ms(), 1));
  if (!fd) return exchange_error("the exchange failed");

  std::array<uint8_t, kBufferBytes> buffer;
  std::vector<uint8_t> out;
  bool ended = false;  // the server closed the stream
  while (true) {
    // Events are drained before ended, cancel and the deadline are checked, so a response the
    // connection has already parsed wins over them.
    while (auto event = conn_next_event(*conn)) {
      if (auto* r = std::get_if<EngineConnEvent::Response>(&event->body)) {
        if (r->status != 200) return exchange_error("not a 200");
        auto records = check_doh_reply(host, type, r->body);
        if (!records) return exchange_error("not the answer to this query");
        return *std::move(records);
      }
      if (std::holds_alternative<EngineConnEvent::Failed>(event->body))
        return exchange_error(ended ? "closed without an answer" : "the exchange failed");
    }
    if (ended) return exchange_error("closed without an answer");
    if (cancel.load() || mono_ms() >= deadline) return exchange_error("the exchange failed");
    out.clear();
    conn_take_output(*conn, out);
    // A failed send is passed to the connection as an I/O error, and the loop goes back to
    // draining its events.
    if (!out.empty() && !send_bounded(fd->get(), out, deadline)) {
      conn_on_io_error(*conn, errno == ECONNRESET);
      continue;
    }
    pollfd p{fd->get(), POLLIN, 0};
    // Polls for at most 100 ms so that timers, cancel and the deadline are checked often. For
    // example, 350 ms left gives 100, 40 ms gives 40, and a passed deadline gives 1.
    const int64_t left = std::max<int64_t>(std::min<int64_t>(deadline - mono_ms(), 100), 1);
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
      // On a poll time-out or poll error, the connection's timers run with the current time.
      conn_timers(*conn, mono_ms());
      continue;
    }
    const ssize_t n = ::recv(fd->get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n == 0) {
      // A body that runs to the end of the stream is complete only now.
      conn_on_eof(*conn);
      // If the events drained next bring no response, the following turn reports "closed without
      // an answer".
      ended = true;
      continue;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      conn_on_io_error(*conn, errno == ECONNRESET);
      continue;
    }
    conn_feed(*conn, std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), mono_ms());
  }
}

}  // namespace zq::engine_host
