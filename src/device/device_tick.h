// The device's 250 ms tick: everything time-driven for every peer, in one handler on the shared
// event queue, run under the device's read side with each peer's lock taken in turn (never two
// at once). For each peer with an effective endpoint it runs the tunnel's own timers and sends
// what they produce: keepalives, handshake retries and rekeys; an expired connection drops the
// peer's connected socket.
#pragma once

#include <chrono>
#include <span>

#include "base/clock.h"
#include "device/event_poll.h"
#include "tunnel/tunnel_result.h"

namespace zq::device {

class Device;
class Peer;
struct WorkerContext;

inline constexpr std::chrono::milliseconds kTickPeriod{250};

// The one place the tick calls into the tunnel's timers (peer lock held): the tunnel's timer
// step, told whether the device keeps a NAT mapping of its own toward the peer alive.
tunnel::TunnelResult run_tunnel_timers(Peer& peer, std::span<uint8_t> out, BootTime now);

// One peer's share of a tick (peer lock held by the caller). Returns true when a send failed
// in a way that asks for a link change (address not available, network down or unreachable,
// host unreachable) and the peer is not an exit-serve peer.
bool tick_peer(Device& device, Peer& peer, std::span<uint8_t> scratch, BootTime now);

// The handler: Continue always.
LoopAction handle_device_tick(WorkerContext& ctx);

}  // namespace zq::device
