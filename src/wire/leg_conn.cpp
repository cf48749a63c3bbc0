/*
 * Drives both kinds of carrier leg through one interface: recv_ws_conn and leg_next_event dispatch
 * on the variant, passing wire legs to the wire connection's functions and handling plain
 * WebSocket legs here. For a plain leg, each read is fed to the WebSocket client and its events
 * are queued in order. The first feed failure is kept and queued as a failed event.
 */
#include "wire/leg_conn.h"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace zq::wire {

namespace {

tl::expected<size_t, std::error_code> recv_plain(PlainLeg& leg, int fd, std::span<uint8_t> buffer) {
  ssize_t n;
  do {
    n = ::recv(fd, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return tl::unexpected(std::error_code(errno, std::generic_category()));
  const size_t got = static_cast<size_t>(n);
  // At the end of the stream, or once the leg has failed, bytes are counted but not fed, so the
  // failure is queued only once.
  if (got == 0 || leg.error) return got;
  std::vector<WsEvent> events;
  auto fed = leg.client.feed(buffer.first(got), events);
  // Events decoded before a failure are queued ahead of the failed event.
  for (auto& e : events) leg.events.push_back(ConnEvent::from(std::move(e)));
  if (!fed) {
    leg.error = fed.error();
    leg.events.push_back(ConnEvent::failed(fed.error()));
  }
  return got;
}

}  // namespace

tl::expected<size_t, std::error_code> recv_ws_conn(LegConn& conn, int fd,
                                                   std::span<uint8_t> buffer) {
  if (auto* plain = std::get_if<PlainLeg>(&conn.leg)) return recv_plain(*plain, fd, buffer);
  return recv_wire_conn(std::get<WireConn>(conn.leg), fd);
}

std::optional<ConnEvent> leg_next_event(LegConn& conn) {
  if (auto* wire = std::get_if<WireConn>(&conn.leg)) return wire_next_event(*wire);
  auto& leg = std::get<PlainLeg>(conn.leg);
  if (leg.events.empty()) return std::nullopt;
  ConnEvent e = std::move(leg.events.front());
  leg.events.pop_front();
  return e;
}

}  // namespace zq::wire
