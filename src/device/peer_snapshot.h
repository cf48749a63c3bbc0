// One peer as every reader sees it: the UAPI dump and the stats thread render the same facts,
// taken under the peer's lock at one instant (one clock reading, given by the caller), so that
// the lines of one answer agree with each other.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/ip_address.h"
#include "base/secret.h"
#include "base/socket_address.h"
#include "crypto/crypto.h"
#include "device/peers/mtu_ladder.h"
#include "device/roads/road_list.h"
#include "tunnel/port_set.h"
#include "tunnel/pq_mode.h"
#include "tunnel/pq_state.h"
#include "tunnel/rotation_phase.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_stats.h"

namespace zq::device {

class Peer;

// The post-quantum exchange of a peer whose mode is not off.
struct PqSnapshot {
  tunnel::PqMode mode = tunnel::PqMode::Off;
  // tunnel::pq_state_byte: off, pending, on, unsupported (ended) or failed, so that a "require"
  // exchange that has ended is not taken for one still waiting.
  uint8_t state = tunnel::kPqStateOff;
  uint64_t failures = 0;
  uint64_t rx_data_on_control = 0;
};

// The rotation record of a session peer that has one.
struct RotationSnapshot {
  tunnel::RotationPhase phase = tunnel::RotationPhase::Settled;
  tunnel::RotationOff off_reason = tunnel::RotationOff::Policy;  // for the off phase
  uint16_t home_port = 0;
  uint8_t dial_rung = 0;
  uint64_t rotations_ok = 0;
  uint64_t rotations_failed = 0;
  uint64_t rotations_inconclusive = 0;
  uint64_t rotation_rescues = 0;
  std::optional<Nanos> dialing_for;  // while a rescue dial runs
};

struct PeerSnapshot {
  crypto::Key public_key{};
  bool mesh = false;
  bool exit_serve = false;
  std::optional<Secret<32>> preshared_key;
  uint16_t persistent_keepalive = 0;
  bool rotation_interval_off = false;  // the peer's own interval says off
  std::optional<PqSnapshot> pq;
  std::optional<RotationSnapshot> rotation;
  std::optional<uint16_t> rotation_port;  // the port rotation currently sends from
  std::optional<SocketAddr> endpoint;
  std::optional<SocketAddr> relay_endpoint;
  // Where datagrams go now (the relay while on the relay path; none without any address).
  std::optional<SocketAddr> effective_endpoint;
  bool on_relay = false;
  bool own_mapping_active = false;
  std::optional<tunnel::PortSet> peer_ports;
  std::vector<IpPrefix> allowed_ips;
  bool has_session = false;
  std::optional<WallTime> last_handshake_wall;
  std::optional<Nanos> handshake_age;
  std::optional<uint32_t> handshake_rtt_ms;
  tunnel::TunnelCounters counters;
  tunnel::TunnelStats stats;
  // With a road set: its status at this instant, and the kind of a valid current road.
  std::optional<roads::RoadStatus> roads;
  std::optional<roads::RoadKind> current_road_kind;
  MtuLadderState mtu_ladder = MtuLadderState::None;
  uint16_t mtu_ladder_size = 0;
};

// The peer at `now`. Reads only: no sync and no step of the road set. The caller holds the
// device's read side and the peer's lock.
PeerSnapshot snapshot_peer(const Peer& peer, BootTime now);

}  // namespace zq::device
