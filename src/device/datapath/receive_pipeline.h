// The one receive pipeline of the device's UDP sockets: what the session and mesh listeners and
// the pinned sockets do with each datagram of a wake. Segments are header-checked and unmasked
// (a masked cookie reply with the recent keys of our own initiations), held to the obfuscation
// length rule, passed through the identity's rate limiter (which may answer with a cookie
// reply), matched to their peer, opened in crypto batches or one by one, and delivered; a pinned
// socket's peer leaves its relay only on a datagram its tunnel accepted. What differs between
// the sockets is a ReceiveRoute, not a second copy.
#pragma once

#include <memory>
#include <optional>

#include "base/socket_address.h"
#include "device/runtime/event_poll.h"

namespace zq::device {

class Peer;
struct UdpReader;
struct WorkerContext;

struct ReceiveRoute {
  int fd = -1;
  // The mesh listener: mesh identity, the mesh header check, no crypto batches.
  bool mesh = false;
  // A listener's local address (replies and learned endpoints name it).
  std::optional<SocketAddr> local;
  // A pinned socket: the one peer it serves and the endpoint it is connected to. Its datagrams
  // need no lookup, take their length rule from the peer's tunnel, are opened one by one, are
  // answered on the socket itself, learn no endpoint, and a refused one counts against the
  // peer's direct path.
  std::shared_ptr<Peer> peer;
  std::optional<SocketAddr> connected_to;
  // A pinned socket that is a rotation flow's: the flow with this id receives.
  bool flow_socket = false;
  uint32_t flow_id = 0;
};

// Up to 100 segments per wake, in receive batches of up to 16 datagrams. Continue always.
LoopAction receive_wake(WorkerContext& ctx, const ReceiveRoute& route);

// The listener handler: one wake of the listener's socket. Continue always.
LoopAction handle_listener_readable(WorkerContext& ctx, UdpReader& reader);

}  // namespace zq::device
