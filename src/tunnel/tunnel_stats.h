// One snapshot of a tunnel's counters, ages and received ledgers, as the UAPI dump, the stats
// line, the timer tick (for the ledgers it sends), port rotation and the carrier runtime read it.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "tunnel/ledger.h"

namespace zq::tunnel {

// A received ledger as reported: a ledger whose packets received from us include the send
// adjustment.
using LedgerView = Ledger;

struct TunnelStats {
  std::optional<LedgerView> peer_ledger;
  std::optional<LedgerView> exit_ledger;
  std::optional<uint32_t> estimated_rtt_ms;
  std::optional<Nanos> handshake_age;
  // Absent until data has flowed in that direction.
  std::optional<Nanos> rx_idle;
  std::optional<Nanos> tx_idle;
  uint64_t tx_payload_bytes = 0, rx_payload_bytes = 0;
  uint64_t tx_packets = 0, rx_packets = 0;
  uint64_t tx_bytes = 0, rx_bytes = 0;
  uint64_t tx_keepalives = 0, rx_keepalives = 0;
  uint64_t rx_data_packets = 0, rx_data_wire_bytes = 0;
  uint64_t tx_ledgers = 0, rx_ledgers = 0;
  uint64_t tx_probes = 0, rx_probes = 0;
  // The current session's receive window (0 without a session).
  uint64_t packets_expected = 0;
  uint64_t packets_received = 0;
  uint64_t tx_packets_at_last_ledger = 0;
  uint64_t tx_data_packets_at_last_ledger = 0;
  uint64_t tx_data_packets_at_exit_ledger = 0;
  uint64_t responder_rekeys = 0;
  uint64_t suppressed_responder_rekeys = 0;
  uint64_t halfopen_rekeys = 0;
  uint64_t deferred_initiations = 0;
  uint64_t dormant_episodes = 0;
  uint64_t replay_invalid_counter = 0, replay_duplicate_counter = 0;
  uint64_t ceiling_rekeys = 0;
  std::optional<uint16_t> persistent_keepalive;
  uint32_t handshake_inits_received = 0;
  uint32_t handshake_inits_sent = 0;
  // Added to rx_packets in the ledgers this side sends (set once a peer ledger arrived).
  std::optional<int64_t> rx_alignment_offset;
};

// The ledger this side sends to its peer, from one snapshot: our sent and received counts
// (received packets aligned by the offset), our initiation count, the port from which the peer's
// packets arrive (0 without an endpoint), reserved 0 and flags 0x01.
Ledger ledger_to_send(const TunnelStats& stats, uint16_t source_port_as_seen);

}  // namespace zq::tunnel
