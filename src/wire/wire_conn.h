// The layered secure byte pipe that carrier legs and the engine's connections run over a TCP
// socket their owner has connected. From the socket inwards it stacks: an optional WebSocket
// relay layer (TLS to a relay host, and a WebSocket whose binary messages carry the rest), TLS
// to a first server, an optional HTTP CONNECT through that server followed by TLS to the
// target, and an optional WebSocket upgrade on the innermost session.
//
// I/O contract: no I/O here. The owner
//  - feeds what it read from the socket (`wire_feed` without a relay layer, `pump_ws_frames`
//    with one; `recv_wire_conn` does the read and picks),
//  - writes what `wire_take_output` hands over after every call,
//  - reads `wire_next_event` until empty, and raw plaintext with `wire_take_received`.
// A failure never raises: the first one queues `Failed`{code, detail} and nothing advances or
// is written afterwards; the owner closes its socket. A TLS failure keeps the session's error
// in `tls_error`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "wire/proxy_answer.h"
#include "wire/tls_config.h"
#include "wire/tls_session.h"
#include "wire/ws_client.h"

namespace zq::wire {

struct WireDial {
  std::optional<std::string> connect_target;  // "host:port": go through an HTTP CONNECT proxy
  std::string relay_inner_name;               // server name of the session carried inside the relay
  std::string target_name;                    // server name of the session made through the proxy
  uint8_t flags = 0;                          // bit 0: relay allowed
  std::optional<WsUpgrade> upgrade;
  std::string first_name;    // server name of the first session; empty: the dial address
  std::string dial_address;  // what the owner connected to: an IP literal or a host name

  static constexpr uint8_t kRelayAllowed = 1;
};

struct WireConfigs {
  SharedTlsClientConfig first;
  SharedTlsClientConfig relay_inner;  // relay mode
  SharedTlsClientConfig target;       // proxy and relay modes
};

// A TLS server name: a DNS name, or an IP literal.
struct ServerName {
  std::string text;
  bool is_ip = false;
  friend bool operator==(const ServerName&, const ServerName&) = default;
};

constexpr size_t kRelayMaxMessage = 65536;
constexpr size_t kRelaySendChunk = 16384;
constexpr size_t kWireScratch = 16384;

struct WireConn {
  struct RelayLayer {
    std::unique_ptr<TlsSession> tls;
    WsClient ws;
    bool open = false;
  };
  struct PendingInner {
    SharedTlsClientConfig config;
    ServerName name;
  };
  struct ProxyState {
    std::string target;
    bool request_sent = false;
    std::vector<uint8_t> answer;
  };
  struct Raw {};
  // Raw bytes, an upgrade held until the innermost session is ready, or the client.
  using WsPhase = std::variant<Raw, WsUpgrade, WsClient>;

  std::unique_ptr<TlsSession> outer;
  std::optional<RelayLayer> relay;
  std::unique_ptr<TlsSession> inner;
  std::optional<PendingInner> pending_inner;
  std::optional<ProxyState> proxy;
  WsPhase ws{Raw{}};
  std::deque<ConnEvent> events;
  std::vector<uint8_t> outgoing;  // outer records for the socket, or for the relay
  std::vector<uint8_t> received;  // raw plaintext for the owner
  bool failed = false;
  bool active = false;
  std::optional<TlsFailure> tls_error;  // the last failing session's
  std::vector<uint8_t> scratch = std::vector<uint8_t>(kWireScratch);
  size_t max_message = 0;
  WsRandom random;
};

// A server name for `name`, or for the dial address when `name` is empty. Protocol when `name`
// is not a DNS name or IP literal; Setup when it is empty and the dial address is a host name.
tl::expected<ServerName, WsError> server_name_for(std::string_view name,
                                                  std::string_view dial_address);

// Builds the layers the description asks for and runs `wire_step` once, so the first
// handshake bytes are queued.
tl::expected<WireConn, WsError> wire_dial(const WireDial& dial, const WireConfigs& configs,
                                          size_t max_message, WsRandom random = system_ws_random());

void wire_feed(WireConn& c, std::span<const uint8_t> bytes);
bool wire_step(WireConn& c);
bool wire_write(WireConn& c, std::span<const uint8_t> bytes);
bool wire_flush(WireConn& c);
bool wire_send(WireConn& c, std::span<const uint8_t> bytes);
std::vector<uint8_t> wire_take_output(WireConn& c);
bool wire_ready(const WireConn& c);
void wire_fail(WireConn& c, WsCode code, uint16_t detail = 0);
std::optional<ConnEvent> wire_next_event(WireConn& c);

// Raw plaintext received so far (no upgrade), handed over and emptied.
std::vector<uint8_t> wire_take_received(WireConn& c);
// One binary message through the connection's open WebSocket.
bool wire_send_message(WireConn& c, std::span<const uint8_t> payload);

// The receive path below the innermost session.
void pump_ws_frames(WireConn& c, std::span<const uint8_t> bytes);
bool feed_inner_tls(WireConn& c, std::span<const uint8_t> bytes);
void deliver_to_ws(WireConn& c, std::span<const uint8_t> bytes);

// One receive step over the connection's socket: reads once and moves the bytes through the
// layers. The byte count (0 at the end of the stream) or the read's error unchanged.
tl::expected<size_t, std::error_code> recv_wire_conn(WireConn& c, int fd);

}  // namespace zq::wire
