// The engine's access state on the agent's side: the engine's stored slot documents kept as
// files in the state directory (read back at start), and the agent's engine event callback,
// which answers the engine's call for access edges with a device-signed request and keeps the
// report-token batches it announces.
//
// Both callbacks run on the driver's callback thread. What they submit to the engine is queued
// there and stepped after the callback returns; neither ever blocks on the driver.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine_slot.h"
#include "agent/signed_call.h"
#include "engine/engine_new.h"
#include "engine/engine_types.h"
#include "engine_host/driver.h"
#include "service/device_key.h"

namespace zq::agent {

inline constexpr std::string_view kAccessEdgesPath = "/v1/access/edges";
inline constexpr int64_t kAccessEdgesTimeoutMs = 20'000;

// The slot's name ("reach", "report_outbox", "ech_gate", "net_cc", "edges", "hint",
// "route_outbox"); none for a number the engine does not have.
std::optional<std::string_view> access_slot_name(uint8_t slot);

// Slot 0 is "reach.json"; every other slot "access_<name>.json", in the state directory. None
// for a slot the engine does not have.
std::optional<std::string> slot_file_path(const std::string& state_dir, uint8_t slot);

// The store callback's work. A flagged write is dropped (nothing written or removed). Absent
// bytes remove the file (a missing file is no error and logs nothing; a failed removal is
// ignored). Present bytes replace the file through "<name>.tmp" (exclusive, no-follow, mode
// 0600, renamed over it, no syncs: the engine rewrites these from its tick), so a crash never
// leaves a truncated document for the next start. A failure logs WARN "could not persist the
// access engine's state" with `error` and `key` (the slot name); the engine keeps the state in
// memory.
void persist_access_state(const std::string& state_dir, uint8_t slot, uint8_t flag,
                          const std::optional<engine::Bytes>& bytes);
engine_host::StoreCallback access_state_store(std::string state_dir);

// The slot documents an earlier run left in the state directory, in slot order; a file that is
// missing or cannot be read is left out, and the two outboxes (slots 1 and 6) are never read.
std::vector<engine::StoredSlot> load_access_state(const std::string& state_dir);

// What the agent's engine event callback works with.
struct EngineEventHooks {
  // The device key that signs the access-edges request; none: the engine's call is not answered.
  std::shared_ptr<const service::DeviceKey> key;
  // Where report-token batches go and the driver is reached; null: the process's own slot.
  AgentEngineSlot* slot = nullptr;
  // Called last with every event; may be empty.
  engine_host::EventCallback inner;
};

// For the engine's EdgesDue and a device key: a GET of "/v1/access/edges" on the api host with an
// empty body and the device-signed headers (X-ZQ-Device included), a fresh request id and a
// deadline 20 s from now (from 0 when the clock reads before 1970), submitted to the driver as a
// Request input. The engine reads the answer itself. Any other event, or no key: nothing. True
// when a request was submitted.
bool fetch_access_edges(const engine::EngineEvent& event, const service::DeviceKey* key,
                        engine_host::EngineDriver& driver, const AgentIo& io);

// The agent's engine event callback: fetch_access_edges (through the slot's driver, while it
// lives), then keep_report_batch, then the inner callback. The request's clock and stamps are
// `io`'s, which must outlive the callback.
engine_host::EventCallback engine_event_callback(const AgentIo& io, EngineEventHooks hooks);

}  // namespace zq::agent
