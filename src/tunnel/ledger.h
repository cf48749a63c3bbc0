// Ledgers: the 40-byte counter reports two ends exchange inside the tunnel so that each can see
// how much of what it sent arrived, and the book a tunnel keeps of the ledgers it received.
//
// Body (big-endian): packets sent to us u64 | bytes sent to us u64 | packets received from us
// u64 | bytes received from us u64 | handshake initiations received u32 | source port as seen
// u16 | reserved u8 (0 from a direct sender) | flags u8 (bit 0 egress ok; bits 1..2 role, 2 = exit
// ledger, anything else a peer ledger).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.h"

namespace zq::tunnel {

inline constexpr size_t kLedgerSize = 40;

struct Ledger {
  uint64_t packets_sent_to_us = 0;
  uint64_t bytes_sent_to_us = 0;
  uint64_t packets_received_from_us = 0;
  uint64_t bytes_received_from_us = 0;
  uint32_t handshake_inits_received = 0;
  uint16_t source_port_as_seen = 0;
  uint8_t reserved = 0;
  uint8_t flags = 0;

  static constexpr uint8_t kEgressOk = 0x01;
  static constexpr uint8_t kRoleExit = 2;

  bool egress_ok() const { return (flags & kEgressOk) != 0; }
  uint8_t role() const { return static_cast<uint8_t>((flags >> 1) & 3); }
  bool is_exit() const { return role() == kRoleExit; }
  bool operator==(const Ledger&) const = default;
};

// The ledger in a body of at least 40 bytes (bytes past 40 are ignored); none when shorter.
std::optional<Ledger> parse_ledger_body(std::span<const uint8_t> body);
std::array<uint8_t, kLedgerSize> encode_ledger(const Ledger& ledger);

// Adds a signed offset to a count, staying inside 0 .. 2^64 - 1.
uint64_t add_offset_saturating(uint64_t count, int64_t offset);

// What a tunnel keeps of the ledgers it received, and the corrections derived from them.
class LedgerBook {
 public:
  // Our own counters when a ledger arrives. `data_sent` is tx_packets without keepalives,
  // ledgers, probes, challenges and post-quantum frames.
  struct OwnCounts {
    uint64_t tx_packets = 0;
    uint64_t data_sent = 0;
    uint64_t rx_packets = 0;
  };

  // A ledger with the exit role. Returns whether it was counted as stale.
  bool on_exit_ledger(const Ledger& ledger, const OwnCounts& own);
  // A peer ledger carried by the session at `receiver` established at `slot_time`. A ledger
  // from an older session than the stored one, or a repeat from the same session, after the
  // sender restarted changes nothing. Returns whether it was counted as stale.
  bool on_peer_ledger(const Ledger& ledger, uint32_t receiver, Nanos slot_time,
                      const OwnCounts& own, BootTime now);

  const std::optional<Ledger>& peer_ledger() const { return peer_; }
  const std::optional<Ledger>& exit_ledger() const { return exit_; }
  std::optional<BootTime> peer_ledger_at() const { return peer_at_; }
  // Packets received from us as reported: the stored value plus the send adjustment.
  uint64_t peer_received_from_us() const;
  uint64_t exit_received_from_us() const;
  uint64_t peer_send_adjustment() const { return peer_adjust_; }
  uint64_t exit_send_adjustment() const { return exit_adjust_; }
  // Added to our rx_packets in the ledgers we send; set by the first peer ledger and by one
  // that shows the sender restarted.
  std::optional<int64_t> rx_alignment_offset() const { return rx_offset_; }
  uint64_t stale_ledgers() const { return stale_; }
  uint64_t tx_packets_at_last_ledger() const { return tx_at_peer_; }
  uint64_t tx_data_packets_at_last_ledger() const { return tx_data_at_peer_; }
  uint64_t tx_data_packets_at_exit_ledger() const { return tx_data_at_exit_; }

 private:
  struct SessionMark {
    uint32_t receiver = 0;
    Nanos slot_time{};
  };
  static uint64_t next_adjustment(const std::optional<Ledger>& stored, const Ledger& ledger,
                                  uint64_t sent, uint64_t adjustment);

  std::optional<Ledger> peer_;
  std::optional<Ledger> exit_;
  std::optional<BootTime> peer_at_;
  std::optional<SessionMark> peer_session_;
  std::optional<int64_t> rx_offset_;
  uint64_t peer_adjust_ = 0;
  uint64_t exit_adjust_ = 0;
  uint64_t stale_ = 0;
  uint64_t tx_at_peer_ = 0;
  uint64_t tx_data_at_peer_ = 0;
  uint64_t tx_data_at_exit_ = 0;
};

}  // namespace zq::tunnel
