// The device's 250 ms tick: everything time-driven for every peer, in one handler on the shared
// event queue, run under the device's read side with each peer's lock taken in turn (never two
// at once). Per peer, in order: the MTU ladder's step with the peer's frame-size limit, the
// move to the relay when the handshake keeps failing (with a fresh initiation through the
// relay), then, only for a peer with an effective endpoint, the ledger, the tunnel's own timers
// (keepalives, handshake retries and rekeys; an expired connection drops the peer's connected
// socket) and the direct recovery probe of a peer that went to its relay for a handshake timeout.
#pragma once

#include <chrono>
#include <span>

#include "base/clock.h"
#include "device/io/batched_send.h"
#include "device/peers/tick_schedule.h"
#include "device/runtime/event_poll.h"
#include "tunnel/tunnel_result.h"

namespace zq::device {

class Device;
class Peer;
struct WorkerContext;

// The one place the tick calls into the tunnel's timers (peer lock held): the tunnel's timer
// step, told whether the device keeps a NAT mapping of its own toward the peer alive.
tunnel::TunnelResult run_tunnel_timers(Peer& peer, std::span<uint8_t> out, BootTime now);

// One peer's share of a tick (peer lock held by the caller). Returns true when a send failed
// in a way that asks for a link change (address not available, network down or unreachable,
// host unreachable) and the peer is not an exit-serve peer. `mono_now` is the monotonic clock
// read beside `now`; without it the host is taken not to have slept.
bool tick_peer(Device& device, Peer& peer, std::span<uint8_t> scratch, BootTime now, DeviceIo& io,
               MonoTime mono_now);
inline bool tick_peer(Device& device, Peer& peer, std::span<uint8_t> scratch, BootTime now,
                      DeviceIo& io) {
  return tick_peer(device, peer, scratch, now, io, MonoTime{now.ns});
}

// The handler: Continue always.
LoopAction handle_device_tick(WorkerContext& ctx);

}  // namespace zq::device
