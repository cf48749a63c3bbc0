// The "get" dump: the device's state as key=value lines, interface lines first, then one block
// per peer (every session peer, then every mesh peer), in a fixed order with the lines that are
// always present. The writer works from a plain snapshot that the device fills under its read
// lock (each peer under its own lock); it never touches the device itself.
//
// The dump carries the interface's private key and the peers' preshared keys (clients such as
// `wg showconf` read them back): the socket is the only place they are shown, never a log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.h"
#include "base/secret.h"
#include "base/socket_address.h"
#include "crypto/crypto.h"
#include "device/roads/road_counters.h"
#include "tunnel/port_set.h"
#include "tunnel/pq_mode.h"
#include "tunnel/rotation_phase.h"
#include "uapi/value_types.h"

namespace zq::uapi {

struct DumpInterface {
  std::optional<Secret<32>> private_key;  // with it, own_public_key is written too
  crypto::Key public_key{};
  uint16_t listen_port = 0;                    // 0: no line
  std::optional<crypto::Key> mesh_public_key;  // the mesh private key is never written
  uint16_t mesh_listen_port = 0;               // 0: no line
  bool mesh_default_route = false;
  uint32_t mtu = 0;
  std::optional<uint32_t> fwmark;
  std::optional<tunnel::PortSet> advertised_ports;
  std::optional<tunnel::PortSet> ports;
  std::optional<PaddingRange> padding;
  std::optional<ObfuscationMode> obfuscation;
  bool rotation_ready = false;
  bool rotation_ladder = true;  // written only when off
  uint64_t path_challenges_answered = 0;
  uint64_t own_mapping_peers = 0;
  std::string dial_memory = "v2;good:;bad:;ho:0;mtu:";  // the device's text for today
  tunnel::PqMode pq_mode = tunnel::PqMode::Off;
  uint64_t pq_exchanges = 0;
  uint64_t pq_refused = 0;
};

struct DumpRoadRow {
  std::string kind;   // "udp", "tcp", "transit", "cdn", "meet"
  std::string state;  // "idle", "opening", "candidate", "current", "draining", "failed"
};

struct DumpRoads {
  std::string current = "none";
  bool repairing = false;
  bool exhausted = false;
  bool idle = false;
  std::vector<DumpRoadRow> rows;
  device::roads::RoadCounters counters;
};

struct DumpPeerLedger {
  uint32_t handshake_inits_received = 0;
  uint64_t packets_sent_to_us = 0;
  uint64_t packets_received_from_us = 0;
  uint16_t source_port_as_seen = 0;
  bool egress_ok = false;
  uint64_t tx_packets_at_last_ledger = 0;
  uint64_t tx_data_packets_at_last_ledger = 0;
};

struct DumpExitLedger {
  uint64_t packets_received_from_us = 0;
  uint64_t packets_sent_to_us = 0;
  bool egress_ok = false;
  uint64_t tx_data_packets_at_exit_ledger = 0;
};

struct DumpPq {
  PqState state = PqState::Off;
  uint64_t resets = 0;
  uint64_t rx_data_on_control = 0;
};

struct DumpPeer {
  crypto::Key public_key{};
  bool mesh = false;
  std::optional<uint64_t> mesh_last_rx_ms;
  bool mesh_via_relay = false;
  bool exit_serve = false;
  std::optional<Secret<32>> preshared_key;
  uint16_t persistent_keepalive = 0;  // 0: no line
  std::optional<Interval> port_rotation_interval;
  std::optional<uint64_t> port_rotation_age_ms;
  bool port_experiment = false;
  std::optional<DumpPq> pq;  // present when the peer's post-quantum mode is not off
  std::string rotation_state = "off:policy";
  bool on_home_port = true;
  uint8_t dial_rung = 0;
  uint64_t rotations_ok = 0;
  uint64_t rotations_failed = 0;
  uint64_t rotations_inconclusive = 0;
  uint64_t rotation_rescues = 0;
  std::string mtu_ladder;  // empty: no line
  std::optional<DumpRoads> roads;
  std::optional<SocketAddr> endpoint;
  std::optional<SocketAddr> relay_endpoint;
  std::string path_type;    // empty: no line
  std::string path_reason;  // empty: no line
  std::optional<uint16_t> active_remote_port;
  std::optional<uint16_t> live_remote_port;
  std::optional<tunnel::PortSet> peer_ports;
  std::vector<IpPrefix> allowed_ips;
  std::optional<uint64_t> last_handshake_sec;  // with last_handshake_nsec
  uint32_t last_handshake_nsec = 0;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  uint64_t tx_packets = 0;
  uint64_t rx_packets = 0;
  uint64_t tx_keepalives = 0;
  uint64_t rx_keepalives = 0;
  uint64_t rx_data_packets = 0;
  uint64_t rx_data_wire_bytes = 0;
  uint64_t tx_ledgers = 0;
  uint64_t rx_ledgers = 0;
  uint64_t tx_probes = 0;
  uint64_t rx_probes = 0;
  uint32_t handshake_inits_sent = 0;
  std::optional<DumpPeerLedger> peer_ledger;
  std::optional<DumpExitLedger> exit_ledger;
  uint64_t packets_expected = 0;
  uint64_t packets_received = 0;
  uint64_t replay_invalid_counter = 0;
  uint64_t replay_duplicate_counter = 0;
  std::optional<uint32_t> estimated_rtt_ms;
  std::optional<uint64_t> rx_idle_ms;
  std::optional<uint64_t> tx_idle_ms;
};

// Appends the interface lines.
void write_interface_lines(const DumpInterface& iface, std::string& out);
// Appends one peer block.
void write_peer_lines(const DumpPeer& peer, std::string& out);
// Appends the whole dump: the interface lines, then the session peers, then the mesh peers,
// each group in the order given.
void write_dump(const DumpInterface& iface, const std::vector<DumpPeer>& peers, std::string& out);

// Texts of the derived lines, from plain facts.

// MTU ladder state 0 none (empty text: no line), 1 waiting, 2 running, 3 unavailable,
// 4 inconclusive, 5 nolimit, 6 limited with the limit.
std::string mtu_ladder_text(uint8_t state, uint16_t limit);

using tunnel::RotationOff;
using tunnel::RotationPhase;

struct RotationFacts {
  bool has_record = false;
  RotationPhase phase = RotationPhase::Settled;
  RotationOff off_reason = RotationOff::Policy;  // for RotationPhase::Off
  bool own_interval_off = false;
  bool relayed = false;  // has a relay-fallback state and a relay endpoint
};
std::string rotation_state_text(const RotationFacts& facts);

// "on_home_port": 1 without a record or without a known current port, else whether the
// current port is the home port.
bool on_home_port(bool has_record, std::optional<uint16_t> current_port, uint16_t home_port);

// "path_type": with a road set the current road's kind decides ("udp" and "transit" direct,
// "tcp", "cdn" and "meet" relay; none direct); without one a relayed peer is relay, a peer
// with an effective endpoint direct, else no line (empty text).
std::string_view path_type_text(bool has_road_set, std::string_view current_road_kind, bool relayed,
                                bool has_effective_endpoint);

// Elapsed milliseconds that never go negative.
uint64_t elapsed_ms(int64_t now_ns, int64_t then_ns);

}  // namespace zq::uapi
