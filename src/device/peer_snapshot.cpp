/*
 * Copies one peer's configuration, tunnel state, addresses, roads and MTU ladder into a plain
 * PeerSnapshot value at the single instant the caller names. snapshot_peer fills the fields in
 * turn and leaves the post-quantum block and the rotation record to two helpers; each helper
 * returns nothing when its part does not apply. Every time-derived field comes from the one `now`
 * passed in, converted to the tunnel's or the road set's own clock where those are compared.
 */
#include "device/peer_snapshot.h"

#include "device/datapath/send_path.h"
#include "device/peers/endpoint.h"
#include "device/peers/peer.h"
#include "device/roads/peer_roads.h"
#include "device/roads/road_set.h"
#include "device/rotation/flow_record.h"

namespace zq::device {
namespace {

std::optional<PqSnapshot> pq_snapshot(const tunnel::Tunnel& t) {
  // A peer in mode Off gets no block at all, so a reader can tell "off" apart from "on with zero
  // failures".
  if (t.pq_mode() == tunnel::PqMode::Off) return std::nullopt;
  PqSnapshot pq;
  pq.mode = t.pq_mode();
  pq.state = tunnel::pq_state_byte(t);
  pq.failures = t.pq().failures();
  pq.rx_data_on_control = t.counters().rx_data_on_control;
  return pq;
}

RotationSnapshot rotation_snapshot(const RotationRecord& r, BootTime now) {
  RotationSnapshot out;
  out.phase = r.phase();
  // off_reason is written only in the off phase; in every other phase it keeps the struct's
  // default.
  if (const auto* off = r.as<OffPhase>()) out.off_reason = off->reason;
  out.home_port = r.home_port;
  out.dial_rung = r.dial_rung;
  out.rotations_ok = r.rotations_ok;
  out.rotations_failed = r.rotations_failed;
  out.rotations_inconclusive = r.rotations_inconclusive;
  out.rotation_rescues = r.rotation_rescues;
  // Set only in the dialing phase: a dial that began at boot time 3 s, read at 10 s, reports 7 s.
  if (const auto* dialing = r.as<DialingPhase>()) out.dialing_for = now - dialing->since;
  return out;
}

}  // namespace

PeerSnapshot snapshot_peer(const Peer& p, BootTime now) {
  PeerSnapshot out;
  out.public_key = p.public_key();
  out.mesh = p.is_mesh();
  out.exit_serve = p.chain.exit_serve;
  out.preshared_key = p.preshared_key;
  out.persistent_keepalive = p.persistent_keepalive;
  out.rotation_interval_off = p.rotation.interval == kRotationIntervalOff;

  const tunnel::Tunnel& t = *p.tunnel;
  out.pq = pq_snapshot(t);
  if (p.rotation.record) out.rotation = rotation_snapshot(*p.rotation.record, now);
  // Computed from the whole peer rather than from its rotation record, so it is filled even when
  // the peer has no record.
  out.rotation_port = rotation_port_in_use(p);

  out.endpoint = p.endpoint.read();
  out.relay_endpoint = p.paths.relay_endpoint;
  out.effective_endpoint = peer_effective_endpoint(p);
  out.on_relay = p.paths.relay.on_relay;
  out.own_mapping_active = own_mapping_active(p, now);
  out.peer_ports = t.peer_ports();
  out.allowed_ips = p.allowed_ips->list();

  out.has_session = t.current_session() != nullptr;
  out.last_handshake_wall = t.timers().last_handshake_wall;
  if (out.last_handshake_wall) {
    // The age is taken on the tunnel's clock, against the session-established timer slot.
    const Nanos age = t.tunnel_clock(now) - t.timers().slots[tunnel::kTimerSessionEstablished];
    // A negative result, where the slot is later than the converted now, leaves handshake_age
    // empty rather than reporting a negative age.
    if (age.count() >= 0) out.handshake_age = age;
  }
  out.handshake_rtt_ms = t.timers().handshake_rtt_ms;
  out.counters = t.counters();
  // Ledgers, probes, the receive window and the idle times in one statistics snapshot.
  out.stats = t.tunnel_stats(now);

  if (p.roads) {
    // Road statuses are computed on the road set's own clock, derived from the same now.
    out.roads = roads::road_status_list(*p.roads, road_clock(*p.roads, now));
    // A kind is reported only when a current road exists and the road set accepts it as valid;
    // otherwise current_road_kind stays empty.
    if (p.roads->current && p.roads->valid(*p.roads->current))
      out.current_road_kind = p.roads->road(*p.roads->current).kind;
  }
  out.mtu_ladder = p.mtu.ladder.state;
  out.mtu_ladder_size = p.mtu.ladder.size;
  return out;
}

}  // namespace zq::device
