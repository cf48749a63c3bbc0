/*
 * Drives one carrier leg, either a plain WebSocket client or a `WireConn` whose WebSocket runs
 * over one or two TLS sessions, on its connected socket. Outgoing frames are made by the client,
 * moved by `flush_pending` into `unsent_` behind any bytes still waiting, and pushed to the socket
 * by `write_unsent`; whatever the socket does not take within its send time-out stays for the next
 * call. `await_upgrade` repeats flush, drain events, read until the leg opens, fails or passes its
 * deadline, then names the phase it stopped in. `next_event` first replays the events kept during
 * the upgrade, then reads more, waiting on an optional wake descriptor as well.
 */
#include "carrier/carrier_stream.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace zq::carrier {
namespace {

using wire::ConnEvent;
using wire::PlainLeg;
using wire::WireConn;
using wire::WsClient;
using wire::WsCode;

// The errors a blocking receive gives when its SO_RCVTIMEO ran out or a signal cut it short;
// `await_upgrade` loops on them and lets its own deadline end the wait.
bool is_retry(int err) { return err == EINTR || err == EAGAIN || err == ETIMEDOUT; }

// The TLS session closest to the WebSocket: the inner one when the leg has two layers, else the
// outer; either may be null.
const wire::TlsSession* innermost(const WireConn& c) {
  return c.inner ? c.inner.get() : c.outer.get();
}

}  // namespace

tl::expected<void, IoError> LegSocket::set_timeout(int option, Millis d,
                                                   std::optional<Millis>& known) {
  // A value already known to be set costs no system call; `known` changes only after setsockopt
  // succeeds, so a failed set is tried again next time.
  if (known == d) return {};
  timeval tv{};
  // Example: 1500 ms gives tv_sec 1 and tv_usec 500000.
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  if (::setsockopt(fd_.get(), SOL_SOCKET, option, &tv, sizeof tv) != 0)
    return tl::unexpected(IoError::from_errno(errno));
  known = d;
  return {};
}

tl::expected<void, IoError> LegSocket::set_read_timeout(Millis d) {
  return set_timeout(SO_RCVTIMEO, d, read_timeout_);
}

tl::expected<void, IoError> LegSocket::set_send_timeout(Millis d) {
  return set_timeout(SO_SNDTIMEO, d, send_timeout_);
}

IoError open_failure_text(OpenPhase phase, const std::optional<wire::WsError>& failure,
                          const std::optional<wire::TlsFailure>& tls_error,
                          std::optional<IoErrorKind> io) {
  // A TLS-phase I/O error with no recorded TLS failure is named by its I/O kind; otherwise only
  // AlertReceived and CertificateRejected keep their own kind and every other TLS failure reads as
  // HandshakeFailed.
  if (phase == OpenPhase::Tls) {
    if (!tls_error && io) return {*io, fmt::format("carrier TLS: {}", io_error_kind_name(*io))};
    auto kind = wire::TlsFailureKind::HandshakeFailed;
    if (tls_error && (tls_error->kind == wire::TlsFailureKind::AlertReceived ||
                      tls_error->kind == wire::TlsFailureKind::CertificateRejected))
      kind = tls_error->kind;
    return {IoErrorKind::Other, fmt::format("carrier TLS: {}", wire::to_string(kind))};
  }
  // The WebSocket failure code wins over the I/O kind; with neither the upgrade reads "refused". A
  // Rejected failure reads "http status " followed by its detail.
  std::string what = "refused";
  if (failure && failure->code == WsCode::Rejected)
    what = fmt::format("http status {}", failure->detail);
  else if (failure && failure->code == WsCode::Protocol)
    what = "protocol";
  else if (failure && failure->code == WsCode::TooLarge)
    what = "capacity";
  else if (io)
    what = fmt::format("io {}", io_error_kind_name(*io));
  return {IoErrorKind::Other, fmt::format("carrier ws upgrade: {}", what)};
}

CarrierStream::CarrierStream(wire::LegConn conn, LegSocket socket, std::vector<uint8_t> unsent,
                             size_t write_limit)
    : unsent_(std::move(unsent)),
      conn_(std::move(conn)),
      socket_(std::move(socket)),
      write_limit_(write_limit) {}

std::optional<IoErrorKind> CarrierStream::write_unsent() {
  size_t sent = 0;
  std::optional<IoErrorKind> result;
  // EINTR retries the same send; EAGAIN or ETIMEDOUT (the send time-out ran out) stop with no
  // error and keep the rest. MSG_NOSIGNAL makes a closed peer give an errno instead of raising
  // SIGPIPE.
  while (sent < unsent_.size()) {
    const ssize_t n =
        ::send(socket_.fd(), unsent_.data() + sent, unsent_.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != EAGAIN && errno != ETIMEDOUT) result = io_error_kind_of_errno(errno);
      break;
    }
    if (n == 0) {
      result = IoErrorKind::WriteZero;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  // Only the sent prefix is dropped, once, after the loop. Example: 10 bytes waiting, the socket
  // takes 6 and then times out, and the last 4 stay at the front.
  unsent_.erase(unsent_.begin(), unsent_.begin() + static_cast<ptrdiff_t>(sent));
  return result;
}

// Appending behind `unsent_` keeps byte order: new frames never overtake bytes an earlier send
// left waiting.
std::optional<IoErrorKind> CarrierStream::flush_pending() {
  std::vector<uint8_t> out;
  if (auto* plain = std::get_if<PlainLeg>(&conn_.leg))
    out = plain->client.take_output();
  else
    out = wire::wire_take_output(std::get<WireConn>(conn_.leg));
  unsent_.insert(unsent_.end(), out.begin(), out.end());
  return write_unsent();
}

// A wire leg counts as open only once its WebSocket stage holds a `WsClient` and the wire has not
// failed.
bool CarrierStream::is_open() const {
  if (const auto* plain = std::get_if<PlainLeg>(&conn_.leg))
    return !plain->error && plain->client.is_open();
  const auto& c = std::get<WireConn>(conn_.leg);
  const auto* client = std::get_if<WsClient>(&c.ws);
  return client != nullptr && !c.failed && client->is_open();
}

// A Tls failure code always means the TLS phase. A plain leg otherwise stopped at the upgrade; a
// wire leg did so only if its innermost session may already carry application data, and it stopped
// in TLS when that session is missing or still handshaking.
OpenPhase CarrierStream::open_phase(const std::optional<wire::WsError>& failure) const {
  if (failure && failure->code == WsCode::Tls) return OpenPhase::Tls;
  const auto* c = std::get_if<WireConn>(&conn_.leg);
  if (c == nullptr) return OpenPhase::Upgrade;
  const auto* session = innermost(*c);
  return session != nullptr && session->may_carry_application_data() ? OpenPhase::Upgrade
                                                                     : OpenPhase::Tls;
}

tl::expected<void, OpenError> CarrierStream::await_upgrade(Millis wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  std::optional<IoErrorKind> io;
  std::optional<wire::WsError> failure;
  for (;;) {
    // Flushing first sends the upgrade request and anything queued since; bytes still left after a
    // flush mean the send time-out ran out, which counts as TimedOut.
    if ((io = flush_pending())) break;
    if (!unsent_.empty()) {
      io = IoErrorKind::TimedOut;
      break;
    }
    // Opened and RelayClosed are dropped; frames that came in with the server's answer are kept,
    // in order, for `next_event`.
    while (auto e = wire::leg_next_event(conn_)) {
      if (e->tag == ConnEvent::Tag::Failed) {
        failure = e->error;
        break;
      }
      if (e->tag != ConnEvent::Tag::Opened && e->tag != ConnEvent::Tag::RelayClosed)
        early_events_.push_back(std::move(*e));
    }
    if (failure) break;
    if (is_open()) return {};
    const auto now = Clock::now();
    if (now >= deadline) {
      io = IoErrorKind::TimedOut;
      break;
    }
    // Each read waits only for the time left, rounded up to whole milliseconds and never below 1
    // ms, because a zero SO_RCVTIMEO would block with no limit. Example: 0.3 ms left gives a 1 ms
    // time-out.
    const auto left = std::max(Millis(1), std::chrono::ceil<Millis>(deadline - now));
    if (auto set = socket_.set_read_timeout(left); !set) {
      io = set.error().kind;
      break;
    }
    auto got = wire::recv_ws_conn(conn_, socket_.fd(), read_buffer_);
    if (got && *got == 0) {
      io = IoErrorKind::UnexpectedEof;
      break;
    }
    // A time-out or interrupt loops back, and the deadline check above ends the wait.
    if (!got && !is_retry(got.error().value())) {
      io = io_error_kind_of_errno(got.error().value());
      break;
    }
  }
  // Every way out of the loop except an open leg ends here, with the phase taken from where the
  // leg stopped.
  const OpenPhase phase = open_phase(failure);
  std::optional<wire::TlsFailure> tls_error;
  if (const auto* c = std::get_if<WireConn>(&conn_.leg)) tls_error = c->tls_error;
  return tl::unexpected(OpenError{phase, open_failure_text(phase, failure, tls_error, io)});
}

// Full is checked against what already waits, before this frame is added, so `unsent_` may pass
// `write_limit_` by up to one frame's output.
StreamStatus CarrierStream::send_with(bool ping, std::span<const uint8_t> payload) {
  if (unsent_.size() > write_limit_) return {StreamStatus::Tag::Full};
  if (auto* plain = std::get_if<PlainLeg>(&conn_.leg)) {
    auto sent = ping ? plain->client.send_ping() : plain->client.send_binary(payload);
    if (!sent) return {StreamStatus::Tag::Failed};
  } else {
    auto& c = std::get<WireConn>(conn_.leg);
    // A framing error on a wire leg fails the whole wire through `wire_fail` instead of returning
    // Failed. A wire leg with no client yet, or one that has failed, frames nothing and only runs
    // the flush below.
    if (auto* client = std::get_if<WsClient>(&c.ws); client != nullptr && !c.failed) {
      auto sent = ping ? client->send_ping() : client->send_binary(payload);
      if (!sent)
        wire::wire_fail(c, sent.error().code, sent.error().detail);
      else
        wire::wire_send(c, client->take_output());
    }
  }
  // The new frame and anything left from earlier go out now; an I/O kind from this flush is
  // returned in place of Ok.
  if (auto kind = flush_pending()) return StreamStatus::io(*kind);
  return StreamStatus::ok();
}

StreamStatus CarrierStream::send_binary(std::span<const uint8_t> datagram) {
  return send_with(false, datagram);
}

StreamStatus CarrierStream::send_ping() { return send_with(true, {}); }

StreamStatus CarrierStream::flush() {
  if (auto kind = flush_pending()) return StreamStatus::io(*kind);
  return StreamStatus::ok();
}

StreamEvent CarrierStream::next_event() {
  const auto status = [](StreamStatus s) { return StreamEvent{StreamEvent::Tag::Status, {}, s}; };
  for (;;) {
    std::optional<ConnEvent> e;
    // Events kept by `await_upgrade` come before anything new, so their order on the wire is kept.
    if (!early_events_.empty()) {
      e = std::move(early_events_.front());
      early_events_.pop_front();
    } else {
      e = wire::leg_next_event(conn_);
    }
    if (e) {
      switch (e->tag) {
        // These two are never shown to the caller; the loop takes the next event.
        case ConnEvent::Tag::Opened:
        case ConnEvent::Tag::RelayClosed:
          continue;
        case ConnEvent::Tag::Failed:
          return status({StreamStatus::Tag::Failed});
        case ConnEvent::Tag::Binary:
          return {StreamEvent::Tag::Data, std::move(e->data), {}};
        case ConnEvent::Tag::Text:
          return {StreamEvent::Tag::Other, {}, {}};
        // Output the leg queued is sent before the heartbeat or close is reported, and a failed
        // send is reported in its place.
        case ConnEvent::Tag::Heartbeat:
        case ConnEvent::Tag::CloseReceived:
          if (auto kind = flush_pending()) return status(StreamStatus::io(*kind));
          return {e->tag == ConnEvent::Tag::Heartbeat ? StreamEvent::Tag::Heartbeat
                                                      : StreamEvent::Tag::Closed,
                  {},
                  {}};
      }
    }
    // No event was ready. Pending bytes go out before the wait, so the peer is not left waiting on
    // them while this side waits to read.
    if (auto kind = flush_pending()) return status(StreamStatus::io(*kind));
    if (wake_fd_ >= 0) {
      // Wait for the leg or the wake, whichever comes first, within the same read time-out.
      pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // The poll uses the same read time-out, clamped to INT32_MAX ms, or waits with no limit (-1)
      // when none was set.
      const int wait =
          read_wait_ ? static_cast<int>(std::min<int64_t>(read_wait_->count(), INT32_MAX)) : -1;
      const int n = ::poll(fds, 2, wait);
      if (n == 0) return status({StreamStatus::Tag::NoEvent});
      if (n < 0 && errno != EINTR) return status(StreamStatus::io(io_error_kind_of_errno(errno)));
      // An interrupt, or a wake with no data on the socket, returns NoEvent so the caller can send
      // what became ready; a readable socket falls through to the receive.
      if (n < 0 || fds[0].revents == 0) return status({StreamStatus::Tag::NoEvent});
    }
    // EINTR retries; EAGAIN or ETIMEDOUT mean the receive time-out passed (NoEvent); 0 bytes is
    // the peer's end of stream; bytes read send the outer loop back to look for events.
    for (;;) {
      auto got = wire::recv_ws_conn(conn_, socket_.fd(), read_buffer_);
      if (got && *got == 0) return status(StreamStatus::io(IoErrorKind::UnexpectedEof));
      if (got) break;
      const int err = got.error().value();
      if (err == EINTR) continue;
      if (err == EAGAIN || err == ETIMEDOUT) return status({StreamStatus::Tag::NoEvent});
      return status(StreamStatus::io(io_error_kind_of_errno(err)));
    }
  }
}

}  // namespace zq::carrier
