// The connector and resolver object a host hands to the engine driver: it turns a connect
// target into a connected byte stream (the stream threads call it), hears the host's events,
// takes the directory data the driver passes after a step, and learns which answers worked.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/io_error.h"
#include "base/ip_address.h"
#include "base/socket_address.h"
#include "engine/engine_types.h"

namespace zq::engine_host {

// What the driver passes whenever the engine's directory generation changes.
using engine::ResolverSnapshot;
using engine::SnapshotResolver;

struct ConnectTarget {
  std::string host;
  uint16_t port = 443;
};

// A connected byte stream, shared by reference count.
class ConnectorStream {
 public:
  virtual ~ConnectorStream() = default;
  // Bytes read, 0 at the end of the stream, or the errno of the failure (EAGAIN when nothing
  // came within `timeout_ms`).
  virtual tl::expected<size_t, int> read(std::span<uint8_t> buffer, int timeout_ms) = 0;
  // Every byte written, or why not (WriteZero when the socket took nothing).
  virtual tl::expected<void, IoError> write_all(std::span<const uint8_t> bytes) = 0;
};

struct Connected {
  std::shared_ptr<ConnectorStream> stream;
  SocketAddr peer;
};
using ConnectResult = tl::expected<Connected, engine::FailureCode>;

class WiredConnector {
 public:
  virtual ~WiredConnector() = default;
  // Called from stream threads; `cancel` is the stream's closed flag. The deadline is in
  // milliseconds of the monotonic clock.
  virtual ConnectResult connect(const ConnectTarget& target, int64_t deadline_mono_ms,
                                const std::atomic<bool>& cancel) = 0;
  // From publish_host_event, without the driver mutex.
  virtual void on_host_event(const engine::HostEvent& event) = 0;
  // From driver_step, under the driver mutex.
  virtual void set_snapshot(ResolverSnapshot snapshot) = 0;
  virtual void note_answer(std::string_view host, const SocketAddr& peer, bool worked) = 0;
  // Takes a result and drops it without effect.
  virtual void drop_result(ConnectResult result) { (void)result; }
};

}  // namespace zq::engine_host
