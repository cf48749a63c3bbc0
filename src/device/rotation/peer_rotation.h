// What the device keeps of a peer's rotation outside its record: the capability bits its tunnel
// advertises, and the one-shot deadline saved for its key while the peer was replaced.
#pragma once

#include "crypto/crypto.h"

namespace zq::device {

class Device;
class Peer;
struct RotationRecord;

// A newly created rotation record takes over the one-shot deadline saved for its key.
void take_pending_deadline(Device& device, const crypto::Key& public_key, RotationRecord* record);

// Recomputes bits 2 (rotation ready) and 3 (off the home port) of the tunnel's own capability
// word from the device's switches, the peer's interval, endpoint and rotation record.
void update_rotation_flags(const Device& device, Peer& peer);

}  // namespace zq::device
