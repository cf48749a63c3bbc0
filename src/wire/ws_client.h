// The client side of RFC 6455 (version 13) without I/O. Its owners (the carrier legs, the wire
// connection, the engine's connections) hand it the bytes they read and send what it gives back.
//
// I/O contract:
//  - `WsClient::create` gives the client and the upgrade request, which the owner sends first.
//  - `feed` takes received bytes, split anywhere, and appends the events they complete. After
//    every call the owner sends what `take_output` hands over (pongs, the close echo, frames
//    queued by the sends).
//  - Every failure is a `WsError`; nothing is thrown or logged. A protocol or size error while
//    open leaves the state as it was: the owner records it once and stops using the client.
//  - Frames sent are always final and masked; mask keys come from a 256-byte pool refilled
//    from the random source once every 64 frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>
#include <vector>

namespace zq::wire {

// Failure codes shared by the WebSocket client and the wire connection.
enum class WsCode : uint16_t {
  Tls = 0,       // a TLS layer failed (wire connection)
  Proxy = 1,     // the HTTP CONNECT proxy refused or answered badly (wire connection)
  Rejected = 2,  // the upgrade was answered with another status than 101; detail = status
  Protocol = 3,  // malformed answer or frame, bad UTF-8, bad path or host, early send, failed write
  TooLarge = 4,  // answer head past 8,192 bytes, or a message past max_message
  Closed = 5,    // a send after the client closed
  Setup = 6,     // the random source failed, or a layer could not be set up
};

struct WsError {
  WsCode code = WsCode::Protocol;
  uint16_t detail = 0;
  friend bool operator==(const WsError&, const WsError&) = default;
};

std::string_view ws_code_name(WsCode code);

// Fills the whole span or answers false. The default is the system's secure source.
using WsRandom = std::function<bool(std::span<uint8_t>)>;
WsRandom system_ws_random();

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct WsUpgrade {
  std::string path;  // request target; no space, CR, LF or NUL
  std::string host;  // Host header value; same rule
  HeaderList headers;
};

struct WsEvent {
  enum class Tag : uint8_t { Opened = 0, Binary = 1, Text = 2, Heartbeat = 3, CloseReceived = 4 };
  Tag tag = Tag::Opened;
  std::vector<uint8_t> data;  // the message of Binary and Text (Text is valid UTF-8)
  friend bool operator==(const WsEvent&, const WsEvent&) = default;
};

// The events of a WebSocket connection as its owner queues them: the client's five, plus the
// relay layer closing and the connection's one failure.
struct ConnEvent {
  enum class Tag : uint8_t {
    Opened = 0,
    Binary = 1,
    Text = 2,
    Heartbeat = 3,
    CloseReceived = 4,
    RelayClosed = 5,
    Failed = 6,
  };
  Tag tag = Tag::Opened;
  std::vector<uint8_t> data;
  WsError error;  // Failed only
  static ConnEvent from(WsEvent&& e);
  static ConnEvent failed(WsError e) { return ConnEvent{Tag::Failed, {}, e}; }
  friend bool operator==(const ConnEvent&, const ConnEvent&) = default;
};

// ---- the upgrade ----

using WsKey = std::array<uint8_t, 16>;

// The upgrade request for `up` with the given key, or Protocol for a path or host holding a
// space, CR, LF or NUL. Caller headers that would inject lines or override the reserved ones
// are left out.
tl::expected<std::string, WsError> ws_handshake_request(const WsUpgrade& up, const WsKey& key);

// The Sec-WebSocket-Accept value the server must answer for `key`.
std::string ws_expected_accept(const WsKey& key);

struct WsAccept {
  enum class Kind : uint8_t { NeedMore, Accepted, Rejected, TooLarge, Protocol };
  Kind kind = Kind::NeedMore;
  size_t head_length = 0;  // Accepted: the head with its blank line
  uint16_t status = 0;     // Rejected
  friend bool operator==(const WsAccept&, const WsAccept&) = default;
};

constexpr size_t kWsMaxHead = 8192;

// Judges the answer from all bytes received so far.
WsAccept check_ws_accept(std::span<const uint8_t> answer, const WsKey& key);

// ---- frames ----

struct WsFrameState {
  bool in_message = false;
  size_t assembled = 0;
  size_t max_message = 0;
};

struct WsFrame {
  std::span<const uint8_t> payload;  // borrowed from the input
  bool fin = false;
  uint8_t opcode = 0;
  size_t consumed = 0;
};

struct WsParse {
  enum class Kind : uint8_t { NeedMore, Frame, ProtocolError, TooLargeError };
  Kind kind = Kind::NeedMore;
  WsFrame frame;
};

// Reads one whole frame from the front of `in`. Sizes are judged from the header alone, so an
// oversized frame is refused before its payload arrives. The state changes only with a frame.
WsParse parse_ws_frame_header(WsFrameState& state, std::span<const uint8_t> in);

namespace ws_opcode {
constexpr uint8_t kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;
}

struct WsMaskPool {
  std::array<uint8_t, 256> bytes{};
  size_t position = 256;  // empty: the first frame fills it
};

// Appends one final, masked frame. Setup when the pool needs a refill and the source fails.
tl::expected<void, WsError> ws_encode_frame(std::vector<uint8_t>& output, WsMaskPool& pool,
                                            const WsRandom& random, uint8_t opcode,
                                            std::span<const uint8_t> payload);

// ---- the client ----

struct WsStart;

class WsClient {
 public:
  // Draws the key, builds the request. Protocol for a bad path or host, Setup when the random
  // source fails.
  static tl::expected<WsStart, WsError> create(const WsUpgrade& up, size_t max_message,
                                               WsRandom random = system_ws_random());

  // Appends the events the bytes complete to `events`, in arrival order; on an error the
  // events before it stay appended.
  tl::expected<void, WsError> feed(std::span<const uint8_t> bytes, std::vector<WsEvent>& events);
  tl::expected<void, WsError> send_binary(std::span<const uint8_t> payload);
  tl::expected<void, WsError> send_ping();
  std::vector<uint8_t> take_output();
  bool has_output() const { return !output_.empty(); }
  bool is_open() const { return std::holds_alternative<Open>(state_); }
  bool is_closed() const { return std::holds_alternative<Closed>(state_); }
  const HeaderList& rejected_headers() const { return rejected_headers_; }
  size_t max_message() const { return max_message_; }

 private:
  struct Handshaking {
    std::vector<uint8_t> answer;
    WsKey key{};
  };
  struct Open {
    WsFrameState frames;
    std::vector<uint8_t> partial;
  };
  struct Closed {};
  struct Assembly {
    uint8_t opcode = 0;
    std::vector<uint8_t> bytes;
  };

  WsClient(WsKey key, size_t max_message, WsRandom random);
  tl::expected<void, WsError> feed_handshake(std::span<const uint8_t> bytes,
                                             std::vector<WsEvent>& events);
  tl::expected<void, WsError> feed_frames(std::span<const uint8_t> bytes,
                                          std::vector<WsEvent>& events);
  tl::expected<void, WsError> handle_frame(const WsFrame& frame, std::vector<WsEvent>& events);
  tl::expected<void, WsError> send(uint8_t opcode, std::span<const uint8_t> payload);

  std::variant<Handshaking, Open, Closed> state_;
  std::optional<Assembly> assembly_;
  std::vector<uint8_t> output_;
  HeaderList rejected_headers_;
  WsRandom random_;
  size_t max_message_ = 0;
  WsMaskPool mask_pool_;

  friend struct WsStart;
};

struct WsStart {
  WsClient client;
  std::string request;
};

// ---- dial targets ----

// A dial target's host as its owner holds it: an owned text, a borrowed one, or one still to
// be produced.
using DialTargetHost = std::variant<std::string, std::string_view, std::function<std::string()>>;
std::string target_host_str(const DialTargetHost& host);

}  // namespace zq::wire
