// The rotation work of the device's 250 ms tick and of the receive paths: the thin parts that
// observe the peer, step its rotation record (rotation_core.h) and carry out what the step
// decided on flows, sockets, the endpoint and the dial memory. All run under the peer's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "device/io/batched_send.h"
#include "device/rotation/rotation_core.h"
#include "tunnel/tunnel.h"

namespace zq::device {

// A validation challenge is padded like the peer's recent data (the 90th percentile of its
// recent sizes, within 12..1280), so that a port carrying only small datagrams does not pass for
// one that carries the traffic, and never beyond the peer's frame-size limit, which the MTU
// ladder lowers when the path drops larger frames.
size_t rotation_challenge_size(const tunnel::SizeRing& ring, size_t frame_size_limit);

class Device;
class Peer;

// What the step needs to know of the peer, read now (`today` is the dial memory's day). `record`
// may be null (no record yet).
RotationObservation rotation_observe_session(Device& device, Peer& peer,
                                             const RotationRecord* record, BootTime now,
                                             uint32_t today);

// Carries out the events in order (kinds above 10 end it). `obs` and `random` serve the
// fallbacks of a flow that cannot be opened; `buffer` holds the datagrams sent meanwhile.
void rotation_step(Device& device, Peer& peer, const RotationEvents& events,
                   const RotationObservation& obs, BootTime now, DialRandom& random,
                   std::span<uint8_t> buffer, DeviceIo& io);

// The DEBUG "rotation" line when the phase word changed, the INFO "rotation rescue" line when
// the rescues grew, against what they were before the step.
void log_rotation_phase(const Peer& peer, std::string_view word_before, uint64_t rescues_before);

// One tick of the peer's rotation (not called while its MTU ladder runs): releases expired
// lingering flows, creates the record when due, steps it and carries the events out. `now` is
// the boot clock and `mono_now` the monotonic clock, read together, so a host suspend shows as
// the boot clock running ahead. The dial draws from `random`, else from the I/O's random source.
void rotation_tick(Device& device, Peer& peer, BootTime now, MonoTime mono_now, DeviceIo& io);
void rotation_tick(Device& device, Peer& peer, BootTime now, MonoTime mono_now, DeviceIo& io,
                   DialRandom& random);

// A handshake response for the peer arrived: on the flow `flow_id`, or on a listener (none)
// while the peer's flow record is not empty.
void finish_rotation(Device& device, Peer& peer, std::optional<uint32_t> flow_id, BootTime now,
                     DeviceIo& io);

// The receive hook of a flow socket, after the tunnel took the datagram (not for one it
// refused): a challenge answer that no probe and no MTU ladder slot claimed goes to the
// validation; any other datagram on the primary flow concludes a provisional move; then a
// handshake response finishes a dial or a return home.
void rotation_flow_datagram(Device& device, Peer& peer, uint32_t flow_id,
                            std::optional<uint32_t> unclaimed_answer, bool handshake_response,
                            BootTime now, DeviceIo& io);

// After a change of "rotation_ladder", "port_rotation_interval" or the peer's veto: unless the
// ladder is on and the peer does not veto, the rescue request is dropped and a dial settles
// without a deadline; then the capability bits are recomputed.
void rotation_settings_changed(const Device& device, Peer& peer);

// A challenge answer that arrived on a listener: while the peer runs without a primary flow the
// listener stands in for it, during the validation of a first move and while that move is
// provisional.
void rotation_listener_answer(Device& device, Peer& peer, uint32_t token, BootTime now,
                              DeviceIo& io);

}  // namespace zq::device
