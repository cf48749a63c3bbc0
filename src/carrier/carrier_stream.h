// The stream of one open carrier leg: the WebSocket (over TLS for "wss://") on its TCP socket,
// as the leg's pump uses it, and the wait for the upgrade that makes it.
//
// I/O contract: every operation runs on the calling thread and blocks at most for the socket's
// time-outs (the send time-out set at dial, the receive time-out the pump sets). Nothing raises;
// a connection failure after the upgrade comes out as Failed, an end of stream or an I/O kind,
// and the caller ends the leg.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "base/io_error.h"
#include "base/unique_fd.h"
#include "wire/leg_conn.h"

namespace zq::carrier {

using Millis = std::chrono::milliseconds;

// A connected TCP socket that remembers the time-outs set on it, so setting the same value again
// costs no system call.
class LegSocket {
 public:
  LegSocket() = default;
  explicit LegSocket(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  tl::expected<void, IoError> set_read_timeout(Millis d);
  tl::expected<void, IoError> set_send_timeout(Millis d);

 private:
  tl::expected<void, IoError> set_timeout(int option, Millis d, std::optional<Millis>& known);

  UniqueFd fd_;
  std::optional<Millis> read_timeout_;
  std::optional<Millis> send_timeout_;
};

// The result of a stream operation.
struct StreamStatus {
  enum class Tag : uint8_t { Ok, Full, Failed, NoEvent, Io };
  Tag tag = Tag::Ok;
  IoErrorKind kind = IoErrorKind::Other;  // Io only

  static StreamStatus ok() { return {}; }
  static StreamStatus io(IoErrorKind k) { return {Tag::Io, k}; }
  friend bool operator==(const StreamStatus&, const StreamStatus&) = default;
};

// What `next_event` gives.
struct StreamEvent {
  enum class Tag : uint8_t { Data, Heartbeat, Closed, Other, Status };
  Tag tag = Tag::Status;
  std::vector<uint8_t> data;  // Data
  StreamStatus status;        // Status: never ok
};

inline constexpr size_t kLegReadBuffer = 16'384;
inline constexpr size_t kLegWriteLimit = 262'144;

enum class OpenPhase : uint8_t { Dial = 0, Tls = 1, Upgrade = 2 };

struct OpenError {
  OpenPhase phase = OpenPhase::Dial;
  IoError source;
};

// The failure text of a dial that ended in the TLS handshake or the upgrade: kinds and statuses
// only, so nothing of the request (its header values) can reach it.
IoError open_failure_text(OpenPhase phase, const std::optional<wire::WsError>& failure,
                          const std::optional<wire::TlsFailure>& tls_error,
                          std::optional<IoErrorKind> io);

class CarrierStream {
 public:
  CarrierStream(wire::LegConn conn, LegSocket socket, std::vector<uint8_t> unsent,
                size_t write_limit = kLegWriteLimit);

  // Waits up to `wait` for the server's answer to the upgrade; what arrived with it is kept
  // for `next_event`.
  tl::expected<void, OpenError> await_upgrade(Millis wait);

  StreamStatus send_binary(std::span<const uint8_t> datagram);
  StreamStatus send_ping();
  StreamStatus flush();
  void set_read_timeout(Millis d) {
    read_wait_ = d;
    (void)socket_.set_read_timeout(d);
  }
  // A descriptor (not owned) whose readability ends a wait in `next_event` with NoEvent, so the
  // caller can send what became ready while it read; -1 for none.
  void set_wake_fd(int fd) { wake_fd_ = fd; }
  StreamEvent next_event();

  size_t unsent_bytes() const { return unsent_.size(); }
  int fd() const { return socket_.fd(); }
  LegSocket& socket() { return socket_; }

 private:
  // Sends what waits; what the socket does not take in its send time-out stays.
  std::optional<IoErrorKind> write_unsent();
  std::optional<IoErrorKind> flush_pending();
  StreamStatus send_with(bool ping, std::span<const uint8_t> payload);
  bool is_open() const;
  OpenPhase open_phase(const std::optional<wire::WsError>& failure) const;
  IoError failure_text(OpenPhase phase, const std::optional<wire::WsError>& failure,
                       std::optional<IoErrorKind> io) const;

  std::vector<uint8_t> unsent_;
  std::deque<wire::ConnEvent> early_events_;
  std::vector<uint8_t> read_buffer_ = std::vector<uint8_t>(kLegReadBuffer);
  wire::LegConn conn_;
  LegSocket socket_;
  size_t write_limit_;
  std::optional<Millis> read_wait_;
  int wake_fd_ = -1;
};

}  // namespace zq::carrier
