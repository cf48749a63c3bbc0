// Path classification: one observation of a path turned into a level and a reason code, shared
// by the session engine, the agent's world step and the carrier runtime's driver so that all
// three judge a path alike. Pure; no state.
//
// The carrier runtime's driver hands its ten classification bytes in this order, which is the
// order of the observation's fields (path_observation_from_bytes):
//   watch-active -> present, not bad -> flowing, held -> exit_fault, notopen -> stalled,
//   seen-healthy -> handshake_done, stream road -> value, early start -> probe_ok,
//   spare byte -> marked, probe state -> verdict, probe answer -> verdict_extra (2 = none).
#pragma once

#include <array>
#include <cstdint>

namespace zq::strategy {

struct PathObservation {
  bool present = false;
  bool flowing = false;
  bool exit_fault = false;
  bool stalled = false;
  uint8_t handshake_done = 0;  // 0 or 1
  uint8_t value = 0;
  bool probe_ok = false;
  bool marked = false;
  uint8_t verdict = 0;        // position of a stated verdict
  uint8_t verdict_extra = 2;  // 2 = no stated verdict
};

struct PathClass {
  uint8_t level = 0;   // 0..4
  uint8_t reason = 0;  // a ReasonCode number
  uint8_t value = 0;
  uint8_t hint = 0;
  uint8_t verdict = 255;  // 255 = none
  uint8_t verdict_extra = 0;
  bool marked = false;
  bool operator==(const PathClass&) const = default;
};

PathClass classify_path(const PathObservation& obs);
// Non-zero bytes are true for the flag fields.
PathObservation path_observation_from_bytes(const std::array<uint8_t, 10>& bytes);

}  // namespace zq::strategy
