// The tunnel's post-quantum state as one byte, the way the carrier's road snapshot and the UAPI
// dump read it: 0 off, 1 pending, 2 on, 3 unsupported, 4 failed.
#pragma once

#include <cstdint>
#include <optional>

#include "tunnel/pq_exchange.h"
#include "tunnel/pq_mode.h"

namespace zq::tunnel {

class Tunnel;

inline constexpr uint8_t kPqStateOff = 0;
inline constexpr uint8_t kPqStatePending = 1;
inline constexpr uint8_t kPqStateOn = 2;
inline constexpr uint8_t kPqStateUnsupported = 3;
inline constexpr uint8_t kPqStateFailed = 4;

// The rule over its inputs: "off" gives 0; "respond" gives the current session's state (on
// when its keys came from the exchange, off otherwise or without a session); "require" gives
// the exchange's state when it is on, ended (unsupported) or backing off (failed), else failed
// once the exchange has given up at least once, else pending. `session_pq_marker` is the
// current session's marker, none without a session.
uint8_t pq_state_byte(PqMode mode, std::optional<uint8_t> session_pq_marker,
                      PqExchange::State exchange, uint32_t failures);

// The same read from a tunnel; the caller holds the peer's lock.
uint8_t pq_state_byte(const Tunnel& t);

}  // namespace zq::tunnel
