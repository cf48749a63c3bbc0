#include "agent/engine_slot.h"

#include "engine_host/driver.h"

namespace zq::agent {

void AgentEngineSlot::store_driver(const std::shared_ptr<engine_host::EngineDriver>& driver) {
  std::lock_guard<std::mutex> lock(mu_);
  driver_ = driver;
}

std::shared_ptr<engine_host::EngineDriver> AgentEngineSlot::driver() const {
  std::lock_guard<std::mutex> lock(mu_);
  return driver_.lock();
}

void AgentEngineSlot::keep_batch(ReportBatch batch) {
  std::lock_guard<std::mutex> lock(mu_);
  batch_ = std::move(batch);
}

std::optional<ReportBatch> AgentEngineSlot::batch() const {
  std::lock_guard<std::mutex> lock(mu_);
  return batch_;
}

std::optional<ReportBatch> AgentEngineSlot::take_batch() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<ReportBatch> out = std::move(batch_);
  batch_.reset();
  return out;
}

AgentEngineSlot& agent_engine_slot() {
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

}  // namespace zq::agent
