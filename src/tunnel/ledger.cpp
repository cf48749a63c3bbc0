/*
 * Encodes and decodes the 40-byte ledger body and keeps LedgerBook's view of the peer and exit
 * ledgers. Each on_*_ledger call compares the new ledger with the stored one. It counts repeats as
 * stale, detects a sender restart through falling counters, and recomputes the send adjustment
 * through next_adjustment. It then stores the ledger along with snapshots of our own counters. The
 * *_received_from_us getters add that adjustment to the stored count. rx_offset_ comes from
 * offset_of on the first peer ledger and on each restart.
 */
#include "tunnel/ledger.h"

#include <limits>

#include "base/bytes.h"
#include "tunnel/tunnel_math.h"

namespace zq::tunnel {
namespace {

// (a + 1) - b in signed 64-bit arithmetic, clamped to the int64 range.
int64_t offset_of(uint64_t sent_to_us, uint64_t rx_packets) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Example: sent_to_us 99 and rx_packets 95 give a = 100 and offset +5, while rx_packets 105
  // gives -5. Differences beyond INT64_MAX clamp to the int64 limits.
  const uint64_t a = sat_inc(sent_to_us);
  if (a >= rx_packets) {
    const uint64_t d = a - rx_packets;
    return d > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(d);
  }
  const uint64_t d = rx_packets - a;
  return d > kMax ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(d);
}

}  // namespace

std::optional<Ledger> parse_ledger_body(std::span<const uint8_t> body) {
  if (body.size() < kLedgerSize) return std::nullopt;
  ByteReader r(body);
  Ledger l;
  l.packets_sent_to_us = r.u64be();
  l.bytes_sent_to_us = r.u64be();
  l.packets_received_from_us = r.u64be();
  l.bytes_received_from_us = r.u64be();
  l.handshake_inits_received = r.u32be();
  l.source_port_as_seen = r.u16be();
  l.reserved = r.u8();
  l.flags = r.u8();
  if (!r.ok()) return std::nullopt;
  return l;
}

std::array<uint8_t, kLedgerSize> encode_ledger(const Ledger& l) {
  std::array<uint8_t, kLedgerSize> b{};
  ByteWriter(b)
      .u64be(l.packets_sent_to_us)
      .u64be(l.bytes_sent_to_us)
      .u64be(l.packets_received_from_us)
      .u64be(l.bytes_received_from_us)
      .u32be(l.handshake_inits_received)
      .u16be(l.source_port_as_seen)
      .u8(l.reserved)
      .u8(l.flags);
  return b;
}

uint64_t add_offset_saturating(uint64_t count, int64_t offset) {
  if (offset >= 0) return sat_add(count, static_cast<uint64_t>(offset));
  // -(offset + 1) + 1 avoids negating INT64_MIN.
  const uint64_t down = static_cast<uint64_t>(-(offset + 1)) + 1;
  return count > down ? count - down : 0;
}

uint64_t LedgerBook::next_adjustment(const std::optional<Ledger>& stored, const Ledger& l,
                                     uint64_t sent, uint64_t adjustment) {
  // A restart shows as either reported counter falling below the stored ledger. It needs a stored
  // ledger to compare against.
  const bool restarted = stored && (l.packets_received_from_us < stored->packets_received_from_us ||
                                    l.packets_sent_to_us < stored->packets_sent_to_us);
  // After a restart, the adjustment is how far our sent count runs ahead of the new report.
  // Example: sent 500 and received 120 give 380.
  if (restarted) return sent > l.packets_received_from_us ? sent - l.packets_received_from_us : 0;
  // An existing adjustment is dropped once the report plus half of it exceeds sent. Example:
  // received 450, adjustment 100 and sent 480 give 500 > 480, so the result is 0.
  if (sat_add(l.packets_received_from_us, adjustment / 2) > sent) return 0;
  return adjustment;
}

bool LedgerBook::on_exit_ledger(const Ledger& l, const OwnCounts& own) {
  bool stale = false;
  // A repeated received-from-us count is counted stale but still stored and used, unlike the early
  // return in on_peer_ledger.
  if (exit_ && exit_->packets_received_from_us == l.packets_received_from_us) {
    stale_ = sat_inc(stale_);
    stale = true;
  }
  exit_adjust_ = next_adjustment(exit_, l, own.data_sent, exit_adjust_);
  exit_ = l;
  tx_data_at_exit_ = own.data_sent;
  return stale;
}

bool LedgerBook::on_peer_ledger(const Ledger& l, uint32_t receiver, Nanos slot_time,
                                const OwnCounts& own, BootTime now) {
  const bool restarted = peer_ && l.packets_sent_to_us < peer_->packets_sent_to_us;
  bool stale = false;
  // The session comparison needs a stored mark. A restart seen before any mark exists is accepted
  // and re-aligns the offset.
  if (restarted && peer_session_) {
    const bool older = slot_time < peer_session_->slot_time;
    const bool same = slot_time == peer_session_->slot_time && receiver == peer_session_->receiver;
    if (older || same) {
      // A late ledger from before the restart, or a counter running backwards on one session:
      // nothing in it can be trusted to re-align the counts.
      stale_ = sat_inc(stale_);
      return true;
    }
  }
  // As for exit ledgers, a repeat is counted stale but still stored below.
  if (peer_ && peer_->packets_received_from_us == l.packets_received_from_us) {
    stale_ = sat_inc(stale_);
    stale = true;
  }
  peer_session_ = SessionMark{receiver, slot_time};
  // The offset stays fixed between restarts, so later ledgers from a sender that keeps counting
  // never move it.
  if (!rx_offset_ || restarted) rx_offset_ = offset_of(l.packets_sent_to_us, own.rx_packets);
  peer_adjust_ = next_adjustment(peer_, l, own.tx_packets, peer_adjust_);
  peer_ = l;
  peer_at_ = now;
  tx_at_peer_ = own.tx_packets;
  tx_data_at_peer_ = own.data_sent;
  return stale;
}

uint64_t LedgerBook::peer_received_from_us() const {
  return peer_ ? sat_add(peer_->packets_received_from_us, peer_adjust_) : 0;
}

uint64_t LedgerBook::exit_received_from_us() const {
  return exit_ ? sat_add(exit_->packets_received_from_us, exit_adjust_) : 0;
}

}  // namespace zq::tunnel
