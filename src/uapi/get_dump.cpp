/*
 * Turns the dump snapshot into the key=value text of a "get" reply, and supplies the small
 * derivations the device uses to fill that snapshot. The writers append to the caller's string:
 * interface lines first, then peer blocks, each opened by its public_key line, which is where the
 * reply parser starts a new peer. An absent optional field writes no line at all, so readers must
 * treat a missing key as unknown. The helpers at the end turn raw facts (ladder state, rotation
 * record, road kind, timestamps) into the texts and numbers the snapshot carries.
 */
#include "uapi/get_dump.h"

#include <fmt/format.h>

#include <iterator>

#include "tunnel/key_text.h"

namespace zq::uapi {
namespace {

// Writes one "key=value\n" line; the value is formatted by fmt's default rules, so integers print
// in decimal.
template <typename T>
void line(std::string& out, std::string_view key, const T& value) {
  fmt::format_to(std::back_inserter(out), "{}={}\n", key, value);
}

// Public keys go through key_to_hex; only secrets take the hand-written path below.
void key_line(std::string& out, std::string_view key, const crypto::Key& k) {
  line(out, key, tunnel::key_to_hex(k));
}

// A secret key goes from its wiped buffer into the reply without a copy that outlives it.
void secret_line(std::string& out, std::string_view key, const Secret<32>& k) {
  // Each byte becomes two lowercase hex digits, high nibble first: 0xA7 writes "a7", so 32 bytes
  // make 64 characters.
  static constexpr char kHex[] = "0123456789abcdef";
  out.append(key);
  out.push_back('=');
  for (uint8_t b : k.array()) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  out.push_back('\n');
}

// Flag keys print "1"/"0", which the reply parser reads as a number with nonzero meaning true.
// Boolean keys print "true"/"false", the only texts it accepts for rotation_ready.
const char* flag(bool b) { return b ? "1" : "0"; }
const char* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

void write_interface_lines(const DumpInterface& i, std::string& out) {
  // own_public_key is written only alongside the private key, so a dump without the key shows
  // neither.
  if (i.private_key) {
    secret_line(out, "private_key", *i.private_key);
    key_line(out, "own_public_key", i.public_key);
  }
  if (i.listen_port != 0) line(out, "listen_port", i.listen_port);
  if (i.mesh_public_key) key_line(out, "mesh_public_key", *i.mesh_public_key);
  if (i.mesh_listen_port != 0) line(out, "mesh_listen_port", i.mesh_listen_port);
  // Written only while on; the reply parser accepts the key but keeps nothing from it.
  if (i.mesh_default_route) out += "mesh_default_route=true\n";
  // mtu is always written, even when it is 0.
  line(out, "mtu", i.mtu);
  if (i.fwmark) line(out, "fwmark", *i.fwmark);
  if (i.advertised_ports) line(out, "advertised_ports", i.advertised_ports->to_string());
  if (i.ports) line(out, "ports", i.ports->to_string());
  if (i.padding) line(out, "padding", i.padding->to_string());
  if (i.obfuscation) line(out, "obfuscation", obfuscation_mode_text(*i.obfuscation));
  line(out, "rotation_ready", boolean(i.rotation_ready));
  // The ladder is on by default, so only the off state gets a line, as "false".
  if (!i.rotation_ladder) out += "rotation_ladder=false\n";
  line(out, "path_challenges_answered", i.path_challenges_answered);
  line(out, "own_mapping_peers", i.own_mapping_peers);
  line(out, "own_mapping_keepalive", 25);
  line(out, "dial_memory", i.dial_memory);
  // The three post-quantum lines appear together once the mode is on or either counter has moved;
  // an interface that never used it shows none of them.
  if (i.pq_mode != tunnel::PqMode::Off || i.pq_exchanges != 0 || i.pq_refused != 0) {
    line(out, "pq_psk", tunnel::pq_mode_text(i.pq_mode));
    line(out, "pq_exchanges", i.pq_exchanges);
    line(out, "pq_refused", i.pq_refused);
  }
}

void write_peer_lines(const DumpPeer& p, std::string& out) {
  // public_key must lead the block: the reply parser closes the previous peer and opens a new one
  // at this key, and it rejects peer keys seen before any.
  key_line(out, "public_key", p.public_key);
  if (p.mesh) {
    out += "identity=mesh\n";
    if (p.mesh_last_rx_ms) line(out, "mesh_last_rx_ms", *p.mesh_last_rx_ms);
    if (p.mesh_via_relay) out += "mesh_via_relay=true\n";
  }
  if (p.exit_serve) out += "exit_serve=true\n";
  if (p.preshared_key) secret_line(out, "preshared_key", *p.preshared_key);
  if (p.persistent_keepalive != 0)
    line(out, "persistent_keepalive_interval", p.persistent_keepalive);
  if (p.port_rotation_interval)
    line(out, "port_rotation_interval", p.port_rotation_interval->to_string());
  if (p.port_rotation_age_ms) line(out, "port_rotation_age_ms", *p.port_rotation_age_ms);
  if (p.port_experiment) out += "port_experiment=1\n";
  if (p.pq) {
    line(out, "pq_state", pq_state_text(p.pq->state));
    line(out, "pq_resets", p.pq->resets);
    line(out, "rx_data_on_control", p.pq->rx_data_on_control);
  }
  line(out, "rotation_state", p.rotation_state);
  line(out, "on_home_port", flag(p.on_home_port));
  line(out, "dial_rung", p.dial_rung);
  line(out, "rotations_ok", p.rotations_ok);
  line(out, "rotations_failed", p.rotations_failed);
  line(out, "rotations_inconclusive", p.rotations_inconclusive);
  line(out, "rotation_rescues", p.rotation_rescues);
  if (!p.mtu_ladder.empty()) line(out, "mtu_ladder", p.mtu_ladder);
  if (p.roads) {
    const DumpRoads& r = *p.roads;
    line(out, "qlink_current", r.current);
    line(out, "qlink_repairing", flag(r.repairing));
    line(out, "qlink_exhausted", flag(r.exhausted));
    line(out, "qlink_idle", flag(r.idle));
    // One line per road, written as "kind:state", such as "qlink_road=udp:current", in the
    // snapshot's order; the parser keeps every qlink_ line as a raw pair.
    for (const auto& row : r.rows)
      fmt::format_to(std::back_inserter(out), "qlink_road={}:{}\n", row.kind, row.state);
    line(out, "qlink_opens", r.counters.opens);
    line(out, "qlink_confirms", r.counters.confirms);
    line(out, "qlink_data_challenges", r.counters.data_challenges);
    line(out, "qlink_promotions", r.counters.promotions);
    line(out, "qlink_duplicates", r.counters.duplicates);
    line(out, "qlink_resends", r.counters.resends);
    line(out, "qlink_exhaustions", r.counters.exhaustions);
  }
  if (p.endpoint) line(out, "endpoint", p.endpoint->to_string());
  if (p.relay_endpoint) line(out, "relay_endpoint", p.relay_endpoint->to_string());
  if (!p.path_type.empty()) line(out, "path_type", p.path_type);
  if (!p.path_reason.empty()) line(out, "path_reason", p.path_reason);
  if (p.active_remote_port) line(out, "active_remote_port", *p.active_remote_port);
  if (p.live_remote_port) line(out, "live_remote_port", *p.live_remote_port);
  if (p.peer_ports) line(out, "peer_ports", p.peer_ports->to_string());
  for (const auto& prefix : p.allowed_ips)
    fmt::format_to(std::back_inserter(out), "allowed_ip={}/{}\n", prefix.addr.to_string(),
                   prefix.len);
  // The two handshake lines are written together; the parser attaches a handshake time only when
  // it has seen both.
  if (p.last_handshake_sec) {
    line(out, "last_handshake_time_sec", *p.last_handshake_sec);
    line(out, "last_handshake_time_nsec", p.last_handshake_nsec);
  }
  line(out, "rx_bytes", p.rx_bytes);
  line(out, "tx_bytes", p.tx_bytes);
  line(out, "tx_packets", p.tx_packets);
  line(out, "rx_packets", p.rx_packets);
  line(out, "tx_keepalives", p.tx_keepalives);
  line(out, "rx_keepalives", p.rx_keepalives);
  line(out, "rx_data_packets", p.rx_data_packets);
  line(out, "rx_data_wire_bytes", p.rx_data_wire_bytes);
  line(out, "tx_ledgers", p.tx_ledgers);
  line(out, "rx_ledgers", p.rx_ledgers);
  line(out, "tx_probes", p.tx_probes);
  line(out, "rx_probes", p.rx_probes);
  line(out, "handshake_inits_sent", p.handshake_inits_sent);
  // Ledger lines appear only when the snapshot holds a ledger, so their keys may be missing from a
  // peer.
  if (p.peer_ledger) {
    const DumpPeerLedger& l = *p.peer_ledger;
    line(out, "peer_handshake_inits_received", l.handshake_inits_received);
    line(out, "peer_packets_sent_to_us", l.packets_sent_to_us);
    line(out, "peer_packets_received_from_us", l.packets_received_from_us);
    line(out, "peer_source_port_as_seen", l.source_port_as_seen);
    line(out, "peer_egress_ok", flag(l.egress_ok));
    line(out, "tx_packets_at_last_ledger", l.tx_packets_at_last_ledger);
    line(out, "tx_data_packets_at_last_ledger", l.tx_data_packets_at_last_ledger);
  }
  if (p.exit_ledger) {
    const DumpExitLedger& l = *p.exit_ledger;
    line(out, "exit_packets_received_from_us", l.packets_received_from_us);
    line(out, "exit_packets_sent_to_us", l.packets_sent_to_us);
    line(out, "exit_egress_ok", flag(l.egress_ok));
    line(out, "tx_data_packets_at_exit_ledger", l.tx_data_packets_at_exit_ledger);
  }
  line(out, "packets_expected", p.packets_expected);
  line(out, "packets_received", p.packets_received);
  line(out, "replay_invalid_counter", p.replay_invalid_counter);
  line(out, "replay_duplicate_counter", p.replay_duplicate_counter);
  if (p.estimated_rtt_ms) line(out, "estimated_rtt_ms", *p.estimated_rtt_ms);
  if (p.rx_idle_ms) line(out, "rx_idle_ms", *p.rx_idle_ms);
  if (p.tx_idle_ms) line(out, "tx_idle_ms", *p.tx_idle_ms);
}

void write_dump(const DumpInterface& iface, const std::vector<DumpPeer>& peers, std::string& out) {
  write_interface_lines(iface, out);
  // Two passes split session peers from mesh peers while keeping each group's given order: peers
  // [m1, s1, m2] come out as s1, m1, m2.
  for (const auto& p : peers)
    if (!p.mesh) write_peer_lines(p, out);
  for (const auto& p : peers)
    if (p.mesh) write_peer_lines(p, out);
}

std::string mtu_ladder_text(uint8_t state, uint16_t limit) {
  // Example: (6, 1420) gives "limited:1420". State 0, or any value above 6, gives empty text,
  // which the peer writer turns into no line. The limit is read only for state 6.
  switch (state) {
    case 1:
      return "waiting";
    case 2:
      return "running";
    case 3:
      return "unavailable";
    case 4:
      return "inconclusive";
    case 5:
      return "nolimit";
    case 6:
      return fmt::format("limited:{}", limit);
    default:
      return {};
  }
}

std::string rotation_state_text(const RotationFacts& f) {
  // Without a record, the own interval alone decides between "off:veto" and "off:policy"; the
  // phase is not consulted.
  if (!f.has_record) return f.own_interval_off ? "off:veto" : "off:policy";
  // A relayed peer with its own interval on reads "off:relay" whatever its phase; with its own
  // interval off it falls through to the phase word.
  if (f.relayed && !f.own_interval_off) return "off:relay";
  return std::string(tunnel::rotation_state_word(f.phase, f.off_reason));
}

bool on_home_port(bool has_record, std::optional<uint16_t> current_port, uint16_t home_port) {
  // Example: a record with current port 51820 gives true when home is 51820 and false when home is
  // 51821; no record, or no current port, gives true.
  if (!has_record || !current_port) return true;
  return *current_port == home_port;
}

std::string_view path_type_text(bool has_road_set, std::string_view current_road_kind, bool relayed,
                                bool has_effective_endpoint) {
  if (has_road_set) {
    // With a road set, every other kind, including "udp", "transit" and "none", counts as direct.
    if (current_road_kind == "tcp" || current_road_kind == "cdn" || current_road_kind == "meet")
      return "relay";
    return "direct";
  }
  if (relayed) return "relay";
  if (has_effective_endpoint) return "direct";
  return {};
}

uint64_t elapsed_ms(int64_t now_ns, int64_t then_ns) {
  // Example: now 5,500,000 ns and then 1,000,000 ns give 4 ms, because the division truncates; a
  // then at or after now gives 0 instead of a wrapped unsigned value.
  if (now_ns <= then_ns) return 0;
  return static_cast<uint64_t>(now_ns - then_ns) / 1'000'000;
}

}  // namespace zq::uapi
