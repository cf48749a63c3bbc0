// The road outcome ring: every part of the process that learns how a road behaved (the carrier
// runtime for the exit hop's roads, the control-plane engine for its own) pushes one record;
// readers follow it independently, each with a cursor of its own. Bounded to the last 256
// records, so a reader that stops reading costs nothing.
//
// Thread safety: any thread may push or read. The ring's mutex is innermost everywhere and held
// only to copy records in or out; a reader's callback runs after it is released, on copies, so a
// callback may push into the ring or take other locks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <variant>

namespace zq {

// Which road an outcome is about. Tags 0-3 are the engine's road keys; the engine writes a relay
// as tag 4 to keep its id, so tag 2 is never pushed; the carrier runtime writes tag 5.
struct TargetDirect {  // 0
  bool operator==(const TargetDirect&) const = default;
};
struct TargetFront {  // 1
  std::string id;
  bool operator==(const TargetFront&) const = default;
};
struct TargetRelay {  // 2, no id
  bool operator==(const TargetRelay&) const = default;
};
struct TargetCdnRelay {  // 3
  std::string id;
  bool operator==(const TargetCdnRelay&) const = default;
};
struct TargetRelayWithId {  // 4
  std::string id;
  bool operator==(const TargetRelayWithId&) const = default;
};
struct TargetHopRoad {      // 5
  uint8_t hop_index = 255;  // 255: not known which hop entry
  bool operator==(const TargetHopRoad&) const = default;
};
using RoadTarget = std::variant<TargetDirect, TargetFront, TargetRelay, TargetCdnRelay,
                                TargetRelayWithId, TargetHopRoad>;

// `origin` of a record.
inline constexpr uint8_t kOriginCarrier = 0;
inline constexpr uint8_t kOriginEngine = 2;

struct RoadOutcomeRecord {
  RoadTarget target;
  uint64_t time = 0;         // ms since 1970
  uint64_t network_key = 0;  // fnv1a64 of the network label
  uint8_t fam = 0;           // 0 IPv4 or not known, 1 IPv6
  uint8_t ech = 0;
  uint8_t dir = 0;    // 0 unknown, 1 up, 2 down, 3 both
  uint8_t phase = 0;  // 0 dial, 1 tls, 2 upgrade, 3 handshake, 4 data
  uint8_t origin = 0;
  uint8_t out = 0;   // 0 works .. 6 slow
  uint8_t road = 0;  // 0 udp .. 9 cdn_relay
  uint8_t bsb = 0;
  bool operator==(const RoadOutcomeRecord&) const = default;
};

inline constexpr size_t kRecordRingCapacity = 256;

class RecordRing {
 public:
  RecordRing() = default;
  RecordRing(const RecordRing&) = delete;
  RecordRing& operator=(const RecordRing&) = delete;

  // The process-wide ring: created on first use, never destroyed.
  static RecordRing& process();

 private:
  friend void record_ring_push(RecordRing&, RoadOutcomeRecord);
  friend uint32_t record_ring_read_since(RecordRing&, uint64_t&,
                                         const std::function<void(const RoadOutcomeRecord&)>&);
  friend uint64_t record_ring_total(RecordRing&);

  std::mutex mu_;
  std::deque<RoadOutcomeRecord> records_;  // oldest first, at most kRecordRingCapacity
  uint64_t total_ = 0;                     // records ever pushed
};

// Appends the record, dropping the oldest when the ring is full.
void record_ring_push(RecordRing& ring, RoadOutcomeRecord record);
// Calls `callback` with every held record numbered `cursor` or later, oldest first, after the
// ring's lock is released, and sets `cursor` to the total (pulling back one beyond it). Returns
// how many records were dropped before this reader saw them, capped at 2^32 - 1.
uint32_t record_ring_read_since(RecordRing& ring, uint64_t& cursor,
                                const std::function<void(const RoadOutcomeRecord&)>& callback);
uint64_t record_ring_total(RecordRing& ring);

// A reader that takes only what is pushed after its first read: that read sets its cursor to
// the total it finds and delivers nothing.
class RecordRingReader {
 public:
  explicit RecordRingReader(RecordRing& ring = RecordRing::process()) : ring_(ring) {}
  // The number of records missed since the last read, as record_ring_read_since.
  uint32_t read(const std::function<void(const RoadOutcomeRecord&)>& callback) {
    if (!started_) {
      cursor_ = record_ring_total(ring_);
      started_ = true;
    }
    return record_ring_read_since(ring_, cursor_, callback);
  }

 private:
  RecordRing& ring_;
  uint64_t cursor_ = 0;
  bool started_ = false;
};

}  // namespace zq
