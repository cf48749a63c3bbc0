// The in-flight gate of the DNS-over-HTTPS exchanges: at most four at a time across every
// resolution of one engine host, so that a burst of lookups cannot open dozens of TLS
// connections to public resolvers at once.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "engine/dns_lanes.h"
#include "engine_host/dns_lanes_shared.h"

namespace zq::engine_host {

// One taken place in the gate; given back (and one waiter woken) when destroyed.
class LanePermit {
 public:
  explicit LanePermit(DnsLanes& lanes) : lanes_(&lanes) {}
  LanePermit(LanePermit&& o) noexcept : lanes_(std::exchange(o.lanes_, nullptr)) {}
  LanePermit& operator=(LanePermit&&) = delete;
  ~LanePermit();

 private:
  DnsLanes* lanes_;
};

// Waits, in steps of 50 ms, until fewer than four exchanges are in flight; nothing when the
// cancel flag is set or the deadline passes first. Taking a place raises the count and keeps
// its highest value in `gate_high`.
std::optional<LanePermit> acquire_lane_permit(DnsLanes& lanes,
                                              std::chrono::steady_clock::time_point deadline,
                                              const std::atomic<bool>& cancel);

}  // namespace zq::engine_host
