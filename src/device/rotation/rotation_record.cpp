/*
 * Answers two questions about a rotation record: the phase word the dump shows, and whether
 * rotation is busy in the middle of a move.
 */
#include "device/rotation/rotation_record.h"

namespace zq::device {

std::string_view RotationRecord::word() const {
  const auto* off = as<OffPhase>();
  // Only the off phase stores a reason, so every other phase passes Policy in its place.
  return tunnel::rotation_state_word(phase(), off ? off->reason : RotationOff::Policy);
}

bool rotation_busy(const RotationRecord& record) {
  switch (record.phase()) {
    case RotationPhase::Dialing:
    case RotationPhase::Validating:
    case RotationPhase::Provisional:
      return true;
    case RotationPhase::Settled:
    case RotationPhase::Off:
      break;
  }
  // Settled and off phases still count as busy while a return home is pending.
  return record.returning_home;
}

bool rotation_busy(const std::optional<RotationRecord>& record) {
  return record && rotation_busy(*record);
}

}  // namespace zq::device
