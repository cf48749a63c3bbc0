// Where a peer's port rotation stands: dialing a new port, settled on one, validating a move,
// running on a provisional port, or off. The device keeps it and the UAPI dump prints it.
#pragma once

#include <cstdint>

namespace zq::tunnel {

enum class RotationPhase : uint8_t { Dialing, Settled, Validating, Provisional, Off };

}  // namespace zq::tunnel
