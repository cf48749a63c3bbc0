/*
 * Implements the process-wide engine slot as one mutex guarding a weak driver handle and an
 * optional report batch, plus the helpers that fill the slot from engine events, reach the engine
 * through it, and build a seeded engine and marked DNS lanes.
 */
#include "agent/engine_slot.h"

#include <algorithm>

#include "engine_host/dns_lanes_shared.h"
#include "engine_host/driver.h"

namespace zq::agent {

void AgentEngineSlot::store_driver(const std::shared_ptr<engine_host::EngineDriver>& driver) {
  std::lock_guard<std::mutex> lock(mu_);
  driver_ = driver;
}

std::shared_ptr<engine_host::EngineDriver> AgentEngineSlot::driver() const {
  std::lock_guard<std::mutex> lock(mu_);
  // lock() gives null before any store or once the driver is gone; the returned shared_ptr keeps
  // the driver alive after the lock is released.
  return driver_.lock();
}

void AgentEngineSlot::keep_batch(ReportBatch batch) {
  std::lock_guard<std::mutex> lock(mu_);
  batch_ = std::move(batch);
}

std::optional<ReportBatch> AgentEngineSlot::batch() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A copying read that leaves the batch in place; take_batch is the clearing read.
  return batch_;
}

std::optional<ReportBatch> AgentEngineSlot::take_batch() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<ReportBatch> out = std::move(batch_);
  // Moving out of an optional leaves it engaged with a moved-from value, so the reset is what
  // actually empties the slot.
  batch_.reset();
  return out;
}

AgentEngineSlot& agent_engine_slot() {
  // A function-local static is built on first call, and that first construction is thread-safe.
  static AgentEngineSlot slot;
  return slot;
}

void keep_report_batch(AgentEngineSlot& slot, const engine::EngineEvent& event) {
  const auto* request = std::get_if<engine::event::ReportTokenRequest>(&event);
  if (request == nullptr) return;
  // Copied before the lock is taken, so the lock covers only the swap.
  slot.keep_batch(ReportBatch{request->blinded, request->expiry});
}

SubmitRouteHints route_hints_submitter(AgentEngineSlot& slot) {
  return [&slot](bool enabled) {
    // driver() releases the slot's lock before the engine is stepped.
    if (auto driver = slot.driver())
      engine_host::submit_driver_command(*driver, engine::input::RouteHints{enabled});
  };
}

engine::EngineState engine_new_seeded(std::span<const engine::StoredSlot> slots,
                                      const AgentIo& io) {
  // A wall clock before the epoch is clamped, e.g. -5 ms becomes 0.
  return engine::engine_new(true, random_u64_or_zero(io), slots,
                            std::max<int64_t>(io.wall_ms(), 0));
}

std::shared_ptr<engine_host::DnsLanes> new_marked_dns_lanes(uint32_t mark) {
  std::shared_ptr<engine_host::DnsLanes> lanes = engine_host::new_dns_lanes();
  lanes->mark.store(mark);
  return lanes;
}

}  // namespace zq::agent
