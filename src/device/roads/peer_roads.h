// A peer's road set inside the running device: the set's clock, the tunnel view it syncs from,
// the device side of the drain and the probe tick (sealing through the peer's tunnel, sending
// through the road's socket, the endpoint of a current udp road), what the receive paths and
// the agent's road flag call, and the few questions other parts of the device ask of the set.
//
// Every function here runs with the device's read side and the peer's lock held, and does
// nothing (false, none) for a peer without a road set.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/clock.h"
#include "base/socket_address.h"
#include "device/io/batched_send.h"
#include "device/io/tx_batch.h"
#include "device/roads/road_coupling.h"
#include "device/roads/road_event_sink.h"
#include "device/roads/road_set.h"
#include "device/rotation/rotation_execute.h"
#include "device/runtime/device_io.h"
#include "tunnel/tunnel.h"

namespace zq::device {

class Device;
class Peer;

// Time on the set's clock: since the set was created, not below zero.
roads::Nanos road_clock(const roads::RoadSet& s, BootTime now);

// What the coupling reads of a tunnel at `now`.
roads::TunnelView tunnel_view(const tunnel::Tunnel& t, BootTime now);

void sync_peer_roads(Peer& peer, BootTime now);
void drain_peer_roads(Device& d, Peer& peer, DeviceIo& io, BootTime now);

// The receive path found the answer to a path challenge: true when it answered a road probe.
bool on_probe_reply(Device& d, Peer& peer, uint32_t token, DeviceIo& io, BootTime now);
// The receive path authenticated a datagram from `source` (confirmed, packet or handshake).
void on_road_datagram(Device& d, Peer& peer, const SocketAddr& source, roads::RoadSignal signal,
                      DeviceIo& io, BootTime now);
// The device tick's road step: the delay to the scheduler's next deadline, if any.
std::optional<Nanos> probe_tick(Device& d, Peer& peer, DeviceIo& io, BootTime now);
// The TUN read path could not send a packet now (the tunnel queued it or failed): the set hears
// of the outgoing data, steps and drains.
void roads_after_unsent_data(Device& d, Peer& peer, DeviceIo& io, BootTime now);

// A datagram on one of the peer's roads: `road` is the road list's entry for the slot (none
// for a slot beyond the list). A udp road at the endpoint's IP goes through rotation; carrier
// roads, other udp roads and slots beyond the list take the default socket to the road's
// address.
std::optional<SendTarget> road_send_target(Device& device, Peer& peer,
                                           const std::optional<roads::RoadSpec>& road,
                                           RotationClass cls, DeviceIo& io, BootTime now,
                                           DialRandom& random);

// The send path with a road set: the road of this send (and the duplicate decision kept for
// the batch flush), or none when no road is open. `cls` maps to the scheduler's mode.
std::optional<SendTarget> choose_road_send_path(Device& d, Peer& peer, DatagramClass cls,
                                                size_t count, DeviceIo& io, BootTime now);
// The batch flush's second send: the duplicate road's target when the last poll asked for one
// (the mark is cleared).
std::optional<SendTarget> take_duplicate_target(Device& d, Peer& peer, DeviceIo& io, BootTime now);

// The address of the current road, when one is current and has an address.
std::optional<SocketAddr> current_road_address(const Peer& peer);
// The current road carries datagrams over a carrier (any kind but a direct udp road).
bool current_road_is_carrier(const Peer& peer);

// One close event for every stream road that is neither idle nor failed.
void post_road_close_events(const roads::RoadSet& s);

// The agent's per-turn flag: sync, strict liveness, drain.
void set_strict_liveness(Device& d, Peer& peer, bool flag, DeviceIo& io, BootTime now);

// A udp road became current: the endpoint moves to its address when it is set and its IP
// differs (a different port on the same IP is kept); a move resets port rotation.
void follow_road_address(Peer& peer, const SocketAddr& address, BootTime now);

// Builds a road set from road records and installs it on the peer, then syncs and drains it, as
// the carrier runtime's attach does.
void install_road_set(Device& d, Peer& peer, std::span<const roads::RoadSpec> specs,
                      const roads::RoadSetOptions& options,
                      std::shared_ptr<roads::RoadEventSink> sink, DeviceIo& io, BootTime now);

// Takes the road set out of the peer, posting close events for its live carrier roads.
void detach_peer_roads(Peer& peer);

}  // namespace zq::device
