// The send plan's rotation hook: which socket and destination each datagram to a peer leaves
// on: the peer's rotation flows when it has them (a connected socket, no destination), else the
// device's default socket for the destination (default_send_target, record/default_socket.h);
// and, when rotation asked for a rescue, the dial of a fresh port first. Runs under the peer's
// lock on every send, so the path without flows stays a few comparisons.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "base/socket_address.h"
#include "device/io/batched_send.h"
#include "device/io/tx_batch.h"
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

}  // namespace zq::device
