// The socket a datagram to a peer leaves on when nothing more particular (a rotation flow, the
// peer's connected socket, a carrier road's socket) carries it: one of the device's listeners.
#pragma once

#include <optional>

#include "base/socket_address.h"
#include "device/io/batched_send.h"

namespace zq::device {

class Device;
class Peer;

// The listener for a destination without a rotation flow: the mesh listener for a mesh peer;
// else the listener the peer's traffic last arrived on while the device still has it and its
// family is the destination's (otherwise it is forgotten); else the main listener of the
// destination's family. None when that socket is not open.
std::optional<SendTarget> default_send_target(Device& device, Peer& peer,
                                              const SocketAddr& destination);

}  // namespace zq::device
