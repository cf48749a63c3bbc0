// One engine request to one service host over a `WireConn`: a plain HTTP/1.1 exchange, or an
// upgrade followed by a WebSocket tunnel (the session and sync sockets, routes 40 and 41).
//
// I/O contract: no I/O here. The stream thread that owns the connection opens TCP to
// (connect_host, connect_port), feeds what it reads (`conn_feed`), writes what
// `conn_take_output` hands over, runs `conn_timers` and drains `conn_next_event` after every
// step. A failure never raises: it is one Failed event, after which the connection is closed
// and does nothing more.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "engine/engine_types.h"
#include "service/transport.h"
#include "wire/tls_config.h"
#include "wire/wire_conn.h"
#include "wire/ws_client.h"

namespace zq::engine_host {

using engine::FailureCode;

inline constexpr int64_t kConnInactivityMs = 5'000;
inline constexpr int64_t kEdgeInactivityMs = 8'000;
inline constexpr size_t kHttpMaxHead = 16'384;
inline constexpr size_t kHttpPiece = 8'192;

struct EngineConnEvent {
  struct Response {
    uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in ASCII lower case
    std::vector<uint8_t> body;
    bool operator==(const Response&) const = default;
  };
  struct RequestWritten {
    bool operator==(const RequestWritten&) const = default;
  };
  struct Message {
    std::vector<uint8_t> bytes;
    bool operator==(const Message&) const = default;
  };
  struct Failed {
    FailureCode code = FailureCode::Closed;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Response, RequestWritten, Message, Failed> body;
  bool operator==(const EngineConnEvent&) const = default;
};

// The answer reader around the HTTP/1.1 codec; opaque outside engine_conn.cpp.
struct HttpAnswerReader;
struct HttpAnswerReaderFree {
  void operator()(HttpAnswerReader* r) const;
};
using HttpAnswerPtr = std::unique_ptr<HttpAnswerReader, HttpAnswerReaderFree>;

enum class EchOutcomeKind : uint8_t { None, RejectedWithoutRetry, RejectedWithRetry };
struct ConnEchOutcome {
  EchOutcomeKind kind = EchOutcomeKind::None;
  std::vector<uint8_t> retry_configs;  // RejectedWithRetry: an encoded ECHConfigList
};

struct EngineConn {
  struct NotStarted {
    service::ApiRequest request;
    uint8_t route = 0;
  };
  struct HttpExchange {
    HttpAnswerPtr reader;
  };
  struct Tunnel {
    // Refused: a refusal's head has come and its body, of a length the head gave, is awaited.
    enum class State : uint8_t { AwaitingAnswer, Refused, Open, Ended };
    wire::WsKey key{};
    State state = State::AwaitingAnswer;
    uint16_t refusal_status = 0;
    size_t refusal_head = 0;  // the refusal head's length in `unread`
    // The body bytes awaited after it, within the message limit; none without a length.
    std::optional<size_t> refusal_body;
    uint8_t message_opcode = wire::ws_opcode::kBinary;
    std::optional<uint8_t> partial_opcode;
    std::vector<uint8_t> partial;
    wire::WsFrameState frames;
    std::vector<uint8_t> unread;  // received bytes not yet a whole head or frame
  };

  wire::WireConn wire;
  std::string connect_host;
  uint16_t connect_port = 443;
  std::string authority;
  std::deque<EngineConnEvent> events;
  std::variant<NotStarted, HttpExchange, Tunnel> phase;
  ConnEchOutcome ech_outcome;
  int64_t last_activity = 0;
  int64_t inactivity_limit = kConnInactivityMs;
  uint32_t body_cap = 0;
  bool request_handed = false;
  bool written_reported = false;
  bool closed = false;
  bool ech_offered = false;
  wire::WsMaskPool mask_pool;
  wire::WsRandom random;
};

// The wire's failure codes as connection failures.
FailureCode failure_from_wire(wire::WsCode code);
// A failed read of a stream thread's socket: a refused connection gives 2, every other error 6,
// a reset included (unlike conn_on_io_error's rule for the connection's own callers).
FailureCode failure_from_socket_error(std::error_code error);

// `shared` is the service trust's configuration; `random` draws tunnel keys and masks.
tl::expected<EngineConn, FailureCode> ws_connect(const engine::ConnectPlan& plan, uint8_t route,
                                                 const std::optional<std::string>& ech_text,
                                                 const wire::SharedTlsConfig& shared,
                                                 service::ApiRequest request, int64_t now,
                                                 wire::WsRandom random = wire::system_ws_random());

void ws_pump(EngineConn& c);
void conn_feed(EngineConn& c, std::span<const uint8_t> bytes, int64_t now);
void conn_on_eof(EngineConn& c);
void conn_on_io_error(EngineConn& c, bool is_reset);
// Ends the connection with `code` (one Failed event), unless it has already ended.
void conn_fail(EngineConn& c, FailureCode code);
void conn_timers(EngineConn& c, int64_t now);
void conn_take_output(EngineConn& c, std::vector<uint8_t>& buffer);
std::optional<EngineConnEvent> conn_next_event(EngineConn& c);
std::optional<FailureCode> conn_first_failure(const EngineConn& c);
bool conn_handshake_done(const EngineConn& c);
bool tunnel_open(const EngineConn& c);
// The completed HTTP answer left the connection reusable for another request.
bool conn_reusable(const EngineConn& c);
// Hands a reusable connection (above) its next request on another route, as though freshly
// connected at `now`; false, and nothing changes, when it is not reusable.
bool conn_reuse(EngineConn& c, service::ApiRequest request, uint8_t route, int64_t now);
// One message on the tunnel with its message opcode.
tl::expected<void, FailureCode> conn_send_message(EngineConn& c, std::span<const uint8_t> payload);

// One final masked frame; LocalSetup (and nothing written) when the random source fails.
tl::expected<void, FailureCode> send_frame(std::vector<uint8_t>& output, wire::WsMaskPool& pool,
                                           const wire::WsRandom& random, uint8_t opcode,
                                           std::span<const uint8_t> payload);

// ---- the tunnel's reading, exposed for the tests and fuzz targets ----

// Where the tunnel's reading puts what the server's bytes give: events (the upgrade answer,
// messages, at most one failure, last), `closed` once the tunnel failed or ended, and the masked
// frames owed to the server (pongs, a close's echo) appended to `replies`.
struct TunnelOutput {
  std::deque<EngineConnEvent>& events;
  bool& closed;
  std::vector<uint8_t>& replies;
  wire::WsMaskPool& mask_pool;
  const wire::WsRandom& random;
};
// Reads plaintext the server sent on the tunnel: the upgrade answer while it is awaited (a
// refusal is one Response, once the body its Content-Length gives has come, kept up to the
// message limit; without one, the body is what came with the head), then frames (a message past
// the limit is 8, a framing fault 7, a close frame ends it with 6 after its echo). Bytes that
// are not yet a whole head, body or frame wait in `t.unread` for the next call.
void tunnel_read(EngineConn::Tunnel& t, std::span<const uint8_t> in, TunnelOutput out);
// The end of the server's data: a refusal whose body was still coming is handed over with what
// came of it (true); false when the caller must end the tunnel as closed.
bool tunnel_eof(EngineConn::Tunnel& t, TunnelOutput out);

// ---- HTTP/1.1 pieces, exposed for the tests and fuzz targets ----

// The request's bytes: LocalSetup for a method that is not a token or a bad header.
tl::expected<std::string, FailureCode> http_request_bytes(const service::ApiRequest& request,
                                                          std::string_view authority);
bool http_token(std::string_view s);
bool http_field_value(std::string_view s);

struct HttpAnswer {
  uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> body;
  bool keep_alive = false;
};
// Feeds received bytes; a complete answer, nothing yet, or the failure (7 or 8).
HttpAnswerPtr http_answer_reader(uint32_t body_cap);
tl::expected<std::optional<HttpAnswer>, FailureCode> http_answer_feed(HttpAnswerReader& r,
                                                                      std::span<const uint8_t> in);
// End of data: the answer a read-until-close completes, or the failure (6, or 7).
tl::expected<std::optional<HttpAnswer>, FailureCode> http_answer_eof(HttpAnswerReader& r);
bool http_answer_complete(const HttpAnswerReader& r);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);

}  // namespace zq::engine_host
