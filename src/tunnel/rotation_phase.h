// Where a peer's port rotation stands: dialing a new port, settled on one, validating a move,
// running on a provisional port, or off for a reason. The device keeps it and the UAPI dump
// prints its word.
#pragma once

#include <cstdint>
#include <string_view>

namespace zq::tunnel {

enum class RotationPhase : uint8_t { Dialing, Settled, Validating, Provisional, Off };

// Why rotation is off, in the order a record stores them.
enum class RotationOff : uint8_t {
  Policy = 0,        // the settings do not let rotation act
  Veto = 1,          // the peer declined rotation
  Relay = 2,         // the peer runs on its relay or a carrier road
  ExitNotReady = 3,  // inner frames, but the peer cannot rotate
  Plain = 4,         // no inner frames on one side
  HomeOnly = 5,      // the network only works on the home port
  Budget = 6,        // too many stall dials lately
};
inline constexpr uint8_t kRotationOffReasons = 7;

// "dialing", "settled", "validating", "provisional"; "off" for Off.
constexpr std::string_view rotation_phase_word(RotationPhase phase) {
  switch (phase) {
    case RotationPhase::Dialing:
      return "dialing";
    case RotationPhase::Settled:
      return "settled";
    case RotationPhase::Validating:
      return "validating";
    case RotationPhase::Provisional:
      return "provisional";
    case RotationPhase::Off:
      break;
  }
  return "off";
}

// "off:policy", "off:veto", "off:relay", "off:exit_not_ready", "off:plain", "off:home_only",
// "off:budget".
constexpr std::string_view rotation_off_word(RotationOff reason) {
  switch (reason) {
    case RotationOff::Policy:
      return "off:policy";
    case RotationOff::Veto:
      return "off:veto";
    case RotationOff::Relay:
      return "off:relay";
    case RotationOff::ExitNotReady:
      return "off:exit_not_ready";
    case RotationOff::Plain:
      return "off:plain";
    case RotationOff::HomeOnly:
      return "off:home_only";
    case RotationOff::Budget:
      return "off:budget";
  }
  return "off:policy";
}

// The word of a phase: its own, or for Off the reason's.
constexpr std::string_view rotation_state_word(RotationPhase phase, RotationOff reason) {
  return phase == RotationPhase::Off ? rotation_off_word(reason) : rotation_phase_word(phase);
}

}  // namespace zq::tunnel
