/*
 * Counts the DNS-over-HTTPS exchanges in flight under the lanes' gate mutex. Acquiring waits on
 * the gate's condition variable until a place is free, and each permit's destructor gives its
 * place back and wakes one waiter.
 */
#include "engine_host/lane_gate.h"

#include <algorithm>
#include <mutex>

#include "engine_host/dns_lanes_shared.h"

namespace zq::engine_host {

namespace {
constexpr auto kGateStep = std::chrono::milliseconds(50);
}  // namespace

LanePermit::~LanePermit() {
  // A moved-from permit holds null and gives nothing back.
  if (!lanes_) return;
  {
    std::lock_guard lock(lanes_->gate_mu);
    --lanes_->gate_count;
  }
  lanes_->gate_cv.notify_one();
}

std::optional<LanePermit> acquire_lane_permit(DnsLanes& lanes,
                                              std::chrono::steady_clock::time_point deadline,
                                              const std::atomic<bool>& cancel) {
  std::unique_lock lock(lanes.gate_mu);
  while (lanes.gate_count >= kMaxLaneExchanges) {
    if (cancel.load() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    lanes.gate_cv.wait_for(lock, kGateStep);
  }
  // Checked again here because the loop is skipped when a place is already free on entry, and a
  // wait can also end with a freed place after the deadline or the cancel.
  if (cancel.load() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  ++lanes.gate_count;
  lanes.gate_high = std::max(lanes.gate_high, lanes.gate_count);
  return LanePermit(lanes);
}

}  // namespace zq::engine_host
