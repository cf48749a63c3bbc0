// How the driver reads one endpoint of its list (its road kind, its class, its address family)
// and how it files a road's outcome into the road outcome ring: the failure table of an open,
// and the map of outcomes already filed per (network, road), so that a road that keeps failing
// the same way fills the ring with one record rather than one per attempt.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/io_error.h"
#include "base/record_ring.h"
#include "base/socket_address.h"
#include "device/roads/road_list.h"

namespace zq::carrier {

using device::roads::HopEndpoint;
using device::roads::RoadKind;

// The road kind of a row; none for a placeholder.
std::optional<RoadKind> endpoint_kind(const HopEndpoint& row);
// The row's address (udp, tcp and transit rows); none for the other kinds.
std::optional<SocketAddr> endpoint_address(const HopEndpoint& row);

// The class the path watch and the agent rank roads by: 0 direct UDP, 1 tcp, 2 relayed (a udp
// row learned from a relay or naming one of `relays`, a transit row), 3 cdn and meet; 255 for
// a placeholder.
uint8_t endpoint_class(const HopEndpoint& row, std::span<const SocketAddr> relays);

// 0 IPv4 (IPv4-mapped IPv6 included), 1 IPv6.
uint8_t address_family(const SocketAddr& a);

// The outcome (a ReachOutcome index: 1 blocked_handshake, 2 blocked_after_handshake, 4 reset,
// 5 timeout) a failed open records for its phase (0 dial, 1 TLS, 2 or more upgrade) and error
// kind; none when the failure says nothing about the road.
std::optional<uint8_t> open_failure_outcome(uint8_t phase, IoErrorKind kind);

// The code `note_road_outcome` takes: dir in bits 0..7, phase 8..15, outcome 16..23, bsb 24..31.
inline uint32_t outcome_code(uint8_t outcome, uint8_t phase, uint8_t dir = 0, uint8_t bsb = 0) {
  return uint32_t{outcome} << 16 | uint32_t{phase} << 8 | dir | uint32_t{bsb} << 24;
}

inline constexpr size_t kSeenOutcomesLimit = 64;

struct SeenOutcomes {
  struct KeyHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
      return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ULL ^ k.second);
    }
  };
  std::unordered_map<std::pair<uint64_t, uint64_t>, uint8_t, KeyHash> seen;
  bool enabled = false;
  std::function<void(RoadOutcomeRecord)> sink;
};

// A sink that pushes into `ring` (the process's ring unless a test gives its own).
std::function<void(RoadOutcomeRecord)> ring_sink(RecordRing& ring = RecordRing::process());

// Files one outcome of road `road_id` (an index into `endpoints`) under network `key`.
// `family` is the peer family the road's handle reached (0 IPv4, 1 IPv6, 2 none); it is used for
// kinds without an address of their own. `now_ms` is the wall clock in ms since 1970.
void note_road_outcome(SeenOutcomes& seen, std::span<const HopEndpoint> endpoints, uint64_t key,
                       uint64_t road_id, uint32_t code, uint8_t family, uint64_t now_ms);

}  // namespace zq::carrier
