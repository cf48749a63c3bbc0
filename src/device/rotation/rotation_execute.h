// The send plan's rotation hook: which socket and destination each datagram to a peer leaves
// on: the peer's rotation flows when it has them (a connected socket, no destination), else the
// device's default socket for the destination (default_send_target, beside the plan); and, when
// rotation asked for a rescue, the dial of a fresh port first. Runs under
// the peer's lock on every send, so the path without flows stays a few comparisons.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "base/socket_address.h"
#include "device/datapath/send_path.h"
#include "device/datapath/tx_batch.h"
#include "device/roads/road_set.h"
#include "device/rotation/dial_ports.h"

namespace zq::device {

class Device;
class Peer;

enum class RotationClass : uint8_t { Data = 0, Handshake = 1 };
// Handshake messages are handshakes; everything after them (data, keepalives, control frames)
// is data.
RotationClass rotation_class_of(DatagramClass cls);

// Returns a data datagram sent while a return to the home port is pending counts; the third
// abandons the return.
inline constexpr uint8_t kReturnAttempts = 2;

// The socket and destination for one datagram to `destination` (peer lock held). A rescue
// request dials first (see the header comment): `random` draws the dial port and `io` gives the
// dial memory's day.
std::optional<SendTarget> rotation_execute(Device& device, Peer& peer, RotationClass cls,
                                           const SocketAddr& destination, DeviceIo& io,
                                           BootTime now, DialRandom& random);

// A datagram on one of the peer's roads: `road` is the road list's entry for the slot (none
// for a slot beyond the list). A udp road at the endpoint's IP goes through rotation; carrier
// roads, other udp roads and slots beyond the list take the default socket to the road's
// address.
std::optional<SendTarget> road_send_target(Device& device, Peer& peer,
                                           const std::optional<roads::RoadSpec>& road,
                                           RotationClass cls, DeviceIo& io, BootTime now,
                                           DialRandom& random);

}  // namespace zq::device
