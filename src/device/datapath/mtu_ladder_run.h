// The MTU ladder inside the running device: a UAPI request starts a run on every peer, the
// 250 ms tick steps each peer's ladder and sends the probe it asks for, the receive paths hand
// it the challenge answers that are not a road probe's, and the result sets the peer's
// frame-size limit and may be remembered in the device's dial memory.
#pragma once

#include <cstdint>
#include <span>

#include "base/clock.h"

namespace zq::device {

class Device;
class Peer;
class DeviceIo;

// Whether port rotation is busy for the peer: dialing, validating, on a provisional port, or
// returning to its home port. A ladder run waits for it: rotation would change the path under
// the probes. Peer lock held.
bool ladder_rotation_busy(const Peer& peer);

// The UAPI "mtu_ladder" request: a run on every peer starting at min(value, interface MTU,
// 65,535). Values below 1280 are refused before this is called. Takes each peer's lock in turn.
void start_mtu_ladders(Device& device, uint64_t value, BootTime now);

// The ladder's share of a tick (peer lock held): the step, the probe it asks for sent through the
// normal send path with the worker's calls, the remembered MTU for a new limited result, and the
// peer's frame-size limit, which the tunnel's post-quantum frames take on every tick.
void tick_mtu_ladder(Device& device, Peer& peer, std::span<uint8_t> scratch, BootTime now,
                     DeviceIo& sys);

// A challenge answer that was not a road probe's: marks the ladder slot with that token.
// False when no slot has it. Peer lock held.
bool take_mtu_ladder_answer(Peer& peer, uint32_t token);

// Back to no run at all, with every slot cleared: the path under the peer changed. Peer lock
// held.
void clear_peer_mtu_ladder(Peer& peer);

}  // namespace zq::device
