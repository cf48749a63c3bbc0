// What a carrier shim is started with, and the counters one leg shares with its pump. The road
// opener fills ShimParams once; the shim, the dialer and the pump only read them. LegStats is the
// one place the controller and a pump meet: every field is atomic, so neither takes a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "base/io_error.h"
#include "base/secret.h"
#include "base/socket_address.h"
#include "base/unique_fd.h"
#include "wire/tls_config.h"

namespace zq::carrier {

// Resolves the leg URL's host and port again (it knows them); used by every dial after the first.
using LegResolver = std::function<tl::expected<std::vector<SocketAddr>, IoError>()>;
// Connects to one of the candidates within the time-out (ms) and hands back the TCP socket.
using LegConnector = std::function<tl::expected<UniqueFd, IoError>(
    const std::vector<SocketAddr>& candidates, uint32_t timeout_ms)>;

// One header sent with the upgrade request. The value of a tcp road carries its ticket, so it is
// a SecretText and its debug form never shows it.
struct ExtraHeader {
  std::string name;
  SecretText value;

  // "name: <redacted>"
  std::string debug_string() const { return name + ": <redacted>"; }
};

inline constexpr uint32_t kDefaultIdleTimeoutMs = 45'000;
inline constexpr uint32_t kDefaultFlushWindowMs = 500;
inline constexpr uint64_t kDefaultQueueCap = 262'144;

struct ShimParams {
  std::string url;  // "ws://..." or "wss://..."
  std::vector<SocketAddr> candidates;
  LegResolver resolver;
  LegConnector connector;
  wire::SharedTlsClientConfig tls;  // present exactly for "wss://"
  std::optional<ExtraHeader> extra_header;
  std::optional<uint32_t> idle_timeout_ms = kDefaultIdleTimeoutMs;
  std::optional<uint32_t> flush_window_ms = kDefaultFlushWindowMs;
  SocketAddr listen_addr = SocketAddr::v4(*IpAddress::parse("127.0.0.1"), 0);
  SocketAddr tunnel_addr;
  uint64_t queue_cap = kDefaultQueueCap;
  uint8_t leg_limit_mode = 1;
  uint8_t leg_limit = 2;
  std::function<void()> ready;
  std::function<void()> extra_callback;  // absent for every road of this program
};

// A u32 millisecond time of the shim's clock that may be absent.
inline constexpr uint32_t kNoTime = 0xFFFF'FFFF;

struct LegStats {
  std::atomic<uint64_t> queued_bytes{0};  // handed to the leg, not yet taken by its pump
  std::atomic<uint32_t> last_heard{kNoTime};
  std::atomic<uint32_t> unanswered_since{kNoTime};
  std::atomic<bool> closed{false};       // the pump has ended
  std::atomic<bool> ping_wanted{false};  // set by the controller, taken by the pump
  // Set by the controller to end the pump; the dialer makes it with the leg, so a leg that is
  // dropped while still dialing can be stopped too.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zq::carrier
