// What port rotation keeps on one peer: the interval the peer's section gave, the rotation record,
// the flows (created on the first dial), the peer's own dial memory when it has one, and the
// ports a dial may draw from. Held by the peer and changed only under the peer's lock.
#pragma once

#include <cstdint>
#include <optional>

#include "device/rotation/dial_memory.h"
#include "device/rotation/flow_record.h"
#include "device/rotation/rotation_record.h"
#include "tunnel/port_set.h"

namespace zq::device {

// The rotation interval marker of a peer section.
inline constexpr uint32_t kRotationIntervalNotGiven = 0xFFFFFFFFu;
inline constexpr uint32_t kRotationIntervalOff = 1'000'000'000u;

struct PeerRotation {
  uint32_t interval = kRotationIntervalNotGiven;
  std::optional<RotationRecord> record;
  std::optional<FlowRecord> flows;
  std::optional<PeerDialMemory> own_memory;
  std::optional<tunnel::PortSet> candidate_ports;
  bool ready = false;
};

}  // namespace zq::device
