// The connection of one carrier leg: a WebSocket straight over TCP ("ws://"), or a wire
// connection ("wss://", and the layouts through a proxy or relay). Both queue `ConnEvent`s and
// fail once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <system_error>
#include <tl/expected.hpp>
#include <variant>

#include "wire/wire_conn.h"
#include "wire/ws_client.h"

namespace zq::wire {

// A WebSocket over a plain TCP socket.
struct PlainLeg {
  WsClient client;
  std::deque<ConnEvent> events;
  std::optional<WsError> error;  // set once, by the first failure
};

struct LegConn {
  std::variant<PlainLeg, WireConn> leg;
};

// One receive step of a carrier leg: reads once from `fd` and moves what arrived through the
// leg (for a plain leg into `buffer`; a wire leg reads into its own scratch buffer). Answers the
// byte count (0 at the end of the stream) or the read's error unchanged.
tl::expected<size_t, std::error_code> recv_ws_conn(LegConn& conn, int fd,
                                                   std::span<uint8_t> buffer);

// The next queued event of a leg, if any.
std::optional<ConnEvent> leg_next_event(LegConn& conn);

}  // namespace zq::wire
