/*
 * Maps a tunnel's mode, its current session's marker, and the exchange's state and failure count
 * to the one-byte post-quantum state. The Tunnel overload gathers these inputs and calls the pure
 * rule.
 */
#include "tunnel/pq_state.h"

#include "tunnel/session.h"
#include "tunnel/tunnel.h"

namespace zq::tunnel {

uint8_t pq_state_byte(PqMode mode, std::optional<uint8_t> session_pq_marker,
                      PqExchange::State exchange, uint32_t failures) {
  switch (mode) {
    case PqMode::Off:
      return kPqStateOff;
    case PqMode::Respond:
      return session_pq_marker && *session_pq_marker != 0 ? kPqStateOn : kPqStateOff;
    case PqMode::Require:
      switch (exchange) {
        case PqExchange::State::On:
          return kPqStateOn;
        case PqExchange::State::Ended:
          return kPqStateUnsupported;
        case PqExchange::State::BackingOff:
          return kPqStateFailed;
        case PqExchange::State::Exchanging:
        case PqExchange::State::NextKeyHeld:
          break;
      }
      // While exchanging or holding the next key, a tunnel that has failed before reports failed
      // rather than pending.
      return failures != 0 ? kPqStateFailed : kPqStatePending;
  }
  return kPqStateOff;
}

uint8_t pq_state_byte(const Tunnel& t) {
  std::optional<uint8_t> marker;
  // Without a current session the marker stays empty, so respond mode reports off.
  if (const auto s = t.current_session()) marker = s->pq_marker();
  return pq_state_byte(t.pq_mode(), marker, t.pq().state(), t.pq().failures());
}

}  // namespace zq::tunnel
