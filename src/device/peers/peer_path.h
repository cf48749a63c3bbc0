// The relay/direct switches of a running peer: path_switch.h decides, this applies the decision
// to the peer (its endpoint read under the endpoint lock, the path reset a switch asks for).
// Every function runs with the peer's lock held.
#pragma once

#include "base/clock.h"
#include "base/socket_address.h"
#include "device/peers/path_switch.h"

namespace zq::device {

class Peer;

// The switch inputs as the peer stands now.
PathInputs path_inputs(const Peer& peer);

// The handshake keeps failing: while the current handshake state is "initiation sent" and that
// initiation left long enough ago for `caller`, the peer moves to its relay. True when it
// switched.
bool move_to_relay_if_handshake_stalls(Peer& peer, BootTime now, FallbackCaller caller);

// A datagram from `source` that the peer's tunnel accepted (`authenticated`) or refused: only
// an accepted one from somewhere other than the relay brings the peer back to its direct path.
struct DatagramVerdict {
  bool authenticated = false;
};
void switch_peer_to_direct(Peer& peer, const SocketAddr& source, DatagramVerdict verdict);

// A datagram of this peer arrived on the mesh listener: the peer may be seen sending through
// its relay (and is moved there), and the last-seen instants are kept.
void note_mesh_listener_datagram(Peer& peer, const SocketAddr& source, BootTime now);

}  // namespace zq::device
