// Pinned sockets: with the device's `pinned_sockets` switch on, a peer whose endpoint was just
// learned gets a UDP socket of its own, bound to the port that received from it and connected
// to its endpoint. Its datagrams then arrive there with no peer lookup, and go out on it (the
// send path prefers it while the peer is on its direct path). The read handler runs the peer's
// rate limiter and tunnel on each datagram, one at a time, without crypto batches.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/socket_address.h"
#include "device/record/device_hooks.h"
#include "device/runtime/event_poll.h"

namespace zq::device {

class Device;
class Peer;
class PinnedSocket;
struct WorkerContext;

// After endpoint learning on the session listener (peer lock held, endpoint lock not held):
// opens, connects and registers the peer's pinned socket when the switch is on and the peer has
// none. A socket that cannot be made is skipped (the listener keeps serving the peer); one that
// cannot be registered is dropped again.
void open_pinned_socket(Device& device, Peer& peer);

// Up to 100 datagrams per wake, in batches of up to 16. Continue always.
LoopAction handle_pinned_readable(WorkerContext& ctx, PinnedHandlerState& state);

// The poll handler of a pinned or flow socket: handle_pinned_readable on `state`.
EventHandler pinned_read_handler(std::shared_ptr<PinnedHandlerState> state);

}  // namespace zq::device
