// The statistics snapshot of a tunnel.
#include "tunnel/tunnel_stats.h"

#include "tunnel/tunnel.h"

namespace zq::tunnel {
namespace {

// Copies a stored ledger and replaces only its packets-received-from-us with the count the ledger
// store keeps apart, so the reported view carries the send adjustment while every other field
// stays as the peer sent it.
LedgerView view_of(const Ledger& l, uint64_t received_from_us) {
  LedgerView v = l;
  v.packets_received_from_us = received_from_us;
  return v;
}

}  // namespace

// Reads only the snapshot and touches no live tunnel state, so a ledger built from the same
// snapshot as a stats line reports the same counts.
Ledger ledger_to_send(const TunnelStats& s, uint16_t source_port_as_seen) {
  Ledger l;
  l.packets_sent_to_us = s.tx_packets;
  l.bytes_sent_to_us = s.tx_bytes;
  // The offset is applied only once one has been set, and is added through add_offset_saturating.
  // For example, 10 received packets with an offset of -3 report 7.
  l.packets_received_from_us = s.rx_alignment_offset
                                   ? add_offset_saturating(s.rx_packets, *s.rx_alignment_offset)
                                   : s.rx_packets;
  l.bytes_received_from_us = s.rx_bytes;
  l.handshake_inits_received = s.handshake_inits_received;
  l.source_port_as_seen = source_port_as_seen;
  l.reserved = 0;
  // Only kEgressOk is set, and reserved is always 0.
  l.flags = Ledger::kEgressOk;
  return l;
}

// Copies counters, timer figures and ledger-store values into a fresh snapshot. Each optional
// field stays empty when its source is absent.
TunnelStats Tunnel::tunnel_stats(BootTime now) const {
  const TunnelCounters& c = counters_;
  TunnelStats s;
  // Peer and exit ledgers appear only after one has been received.
  if (const auto& l = ledgers_.peer_ledger())
    s.peer_ledger = view_of(*l, ledgers_.peer_received_from_us());
  if (const auto& l = ledgers_.exit_ledger())
    s.exit_ledger = view_of(*l, ledgers_.exit_received_from_us());
  s.estimated_rtt_ms = timers_.handshake_rtt_ms;
  s.handshake_age = time_since_handshake(now);
  s.rx_idle = elapsed_since_timer(kTimerDataReceived, data_packets_received(), now);
  s.tx_idle = elapsed_since_timer(kTimerDataSent, data_packets_sent(), now);
  s.tx_payload_bytes = c.tx_payload_bytes;
  s.rx_payload_bytes = c.rx_payload_bytes;
  s.tx_packets = c.tx_packets;
  s.rx_packets = c.rx_packets;
  s.tx_bytes = c.tx_bytes;
  s.rx_bytes = c.rx_bytes;
  s.tx_keepalives = c.tx_keepalives;
  s.rx_keepalives = c.rx_keepalives;
  s.rx_data_packets = c.rx_data_packets;
  s.rx_data_wire_bytes = c.rx_data_wire_bytes;
  s.tx_ledgers = c.tx_ledgers;
  s.rx_ledgers = c.rx_ledgers;
  s.tx_probes = c.tx_probes;
  s.rx_probes = c.rx_probes;
  // The index is masked into the session slots. Without a current session, packets_expected and
  // packets_received keep their default of 0.
  if (const auto& cur = sessions_[current_session_ & 7]) {
    // The window is read once into a local, so next and accepted come from the same locked read.
    const Session::WindowView w = cur->window();  // read under the window lock
    s.packets_expected = w.next;
    s.packets_received = w.accepted;
  }
  s.tx_packets_at_last_ledger = ledgers_.tx_packets_at_last_ledger();
  s.tx_data_packets_at_last_ledger = ledgers_.tx_data_packets_at_last_ledger();
  s.tx_data_packets_at_exit_ledger = ledgers_.tx_data_packets_at_exit_ledger();
  s.responder_rekeys = timers_.responder_rekeys;
  s.suppressed_responder_rekeys = timers_.suppressed_responder_rekeys;
  s.halfopen_rekeys = timers_.halfopen_rekeys;
  s.deferred_initiations = timers_.deferred_initiations;
  s.dormant_episodes = timers_.dormant_episodes;
  s.replay_invalid_counter = c.replay_invalid_counter;
  s.replay_duplicate_counter = c.replay_duplicate_counter;
  s.ceiling_rekeys = timers_.ceiling_rekeys;
  // A zero interval means persistent keepalive is off, so the field stays empty instead of
  // reporting 0.
  if (persistent_keepalive_ != 0) s.persistent_keepalive = persistent_keepalive_;
  s.handshake_inits_received = c.initiations_received;
  s.handshake_inits_sent = c.initiations_sent;
  // Carried in the snapshot so ledger_to_send can align the received count from the same snapshot.
  s.rx_alignment_offset = ledgers_.rx_alignment_offset();
  return s;
}

}  // namespace zq::tunnel
