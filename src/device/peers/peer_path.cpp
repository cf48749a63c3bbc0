#include "device/peers/peer_path.h"

#include <variant>

#include "device/peers/peer.h"
#include "tunnel/handshake.h"

namespace zq::device {

namespace {

// A new path is measured afresh: the MTU ladder is the only per-path measurement a peer keeps.
void reset_path(Peer& peer) { clear_mtu_ladder(peer.mtu.ladder); }

void apply(Peer& peer, const PathSwitch& s) {
  if (s.reset_path) reset_path(peer);
}

}  // namespace

PathInputs path_inputs(const Peer& peer) {
  PathInputs in;
  in.has_road_set = peer.roads != nullptr;
  in.relay_endpoint = peer.paths.relay_endpoint;
  in.endpoint_set = peer.endpoint.read().has_value();
  // A dial in its first rung gets its chance before the relay takes over.
  const DialingPhase* dialing =
      peer.rotation.record ? peer.rotation.record->as<DialingPhase>() : nullptr;
  in.rotation_dial_rung1 = dialing && dialing->rung == 1;
  return in;
}

bool move_to_relay_if_handshake_stalls(Peer& peer, BootTime now, FallbackCaller caller) {
  // Cheap checks first: this runs before every packet the TUN read path seals.
  if (!peer.paths.relay_endpoint || peer.roads) return false;
  const auto* sent = std::get_if<tunnel::InitiationSent>(&peer.tunnel->handshake_state());
  if (!sent || !relay_fallback_due(sent->sent_at, now, caller)) return false;
  const PathSwitch s = path_state_update(peer.paths.relay, path_inputs(peer), now, peer.log_name());
  apply(peer, s);
  return s.switched;
}

void switch_peer_to_direct(Peer& peer, const SocketAddr& source, DatagramVerdict verdict) {
  if (!peer.paths.relay.on_relay) return;
  apply(peer, switch_to_direct(peer.paths.relay, path_inputs(peer), source, verdict.authenticated,
                               peer.log_name()));
}

void note_mesh_listener_datagram(Peer& peer, const SocketAddr& source, BootTime now) {
  const bool from_relay = peer.paths.relay_endpoint && *peer.paths.relay_endpoint == source;
  if (from_relay) {
    apply(peer, peer_on_relay_switch(peer.paths.relay, path_inputs(peer), source,
                                     peer.paths.last_direct_seen, now, peer.log_name()));
  }
  peer.paths.from_relay = from_relay;
  if (!from_relay) peer.paths.last_direct_seen = now;
}

}  // namespace zq::device
