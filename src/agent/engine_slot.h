// The agent's process-wide hold on its engine host: a weak handle of the engine driver (stored
// once start-up has made the driver) and the report-token batch the engine last asked to have
// signed. The ticket issue reads and clears the batch; route_hints_off and the ticket issue
// reach the engine through the handle.
//
// The slot's lock is held only while the handle is upgraded or replaced and while a batch is
// stored or taken; nothing is submitted to the engine under it, so the engine's callback thread
// (which stores batches) and a caller submitting to the engine never wait on each other.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/signed_call.h"
#include "agent/state_files.h"
#include "engine/dns_lanes.h"
#include "engine/engine_new.h"
#include "engine/engine_types.h"
#include "engine_host/dns_lanes_shared.h"

namespace zq::engine_host {
class EngineDriver;
}

namespace zq::agent {

// The blinded messages of a report-token batch and its deadline, as the engine announced them.
struct ReportBatch {
  std::vector<std::string> blinded;
  uint64_t expiry = 0;  // Unix seconds

  bool operator==(const ReportBatch&) const = default;
};

class AgentEngineSlot {
 public:
  // Replaces the handle held so far.
  void store_driver(const std::shared_ptr<engine_host::EngineDriver>& driver);
  // The driver while it lives; none before start-up stored one or after it was dropped.
  std::shared_ptr<engine_host::EngineDriver> driver() const;

  // Drops the batch held so far and keeps this one.
  void keep_batch(ReportBatch batch);
  std::optional<ReportBatch> batch() const;
  // The batch, cleared from the slot.
  std::optional<ReportBatch> take_batch();

 private:
  mutable std::mutex mu_;
  std::weak_ptr<engine_host::EngineDriver> driver_;
  std::optional<ReportBatch> batch_;
};

// The one slot of the process.
AgentEngineSlot& agent_engine_slot();

// For the engine's report-token request, keeps a copy of its batch in the slot; every other
// event is ignored. Called from the agent's engine event callback.
void keep_report_batch(AgentEngineSlot& slot, const engine::EngineEvent& event);

// route_hints_off's way to the engine: submits RouteHints {enabled} while the slot's driver
// lives (after the slot's lock is released), and does nothing otherwise.
SubmitRouteHints route_hints_submitter(AgentEngineSlot& slot);

// The engine every command of the agent runs: link up, a fresh 64-bit seed and the wall clock,
// with what the stored slot documents restore. A random source that refuses leaves the seed 0:
// the seed only spreads the engine's retry jitter, so an engine without one still works.
engine::EngineState engine_new_seeded(std::span<const engine::StoredSlot> slots, const AgentIo& io);

// The engine host's DNS lanes with the router's routing mark (0: none) attached before any lane
// starts, so that every lane socket carries it and the router's own policy rules never route
// the control plane's lookups into the tunnel.
std::shared_ptr<engine_host::DnsLanes> new_marked_dns_lanes(uint32_t mark);

}  // namespace zq::agent
