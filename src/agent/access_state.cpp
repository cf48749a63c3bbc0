#include "agent/access_state.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <span>

#include "agent/log_targets.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/log.h"
#include "service/api_route.h"
#include "service/reason_code.h"

namespace zq::agent {

namespace {

constexpr std::array<std::string_view, 7> kSlotNames = {
    "reach", "report_outbox", "ech_gate", "net_cc", "edges", "hint", "route_outbox"};

// The agent's own requests to the engine take their ids from a range of their own (bit 62 set,
// bit 63 clear: the engine's own ids have bit 63), so they never meet the ids the driver hands
// to the callers it answers; a caller waiting for an id would otherwise take this answer.
uint64_t fresh_agent_request_id() {
  static std::atomic<uint64_t> next{uint64_t{1} << 62};
  return next.fetch_add(1);
}

}  // namespace

std::optional<std::string_view> access_slot_name(uint8_t slot) {
  if (slot >= kSlotNames.size()) return std::nullopt;
  return kSlotNames[slot];
}

std::optional<std::string> slot_file_path(const std::string& state_dir, uint8_t slot) {
  const auto name = access_slot_name(slot);
  if (!name) return std::nullopt;
  if (slot == engine::kSlotReach) return state_dir + "/reach.json";
  return state_dir + "/access_" + std::string(*name) + ".json";
}

void persist_access_state(const std::string& state_dir, uint8_t slot, uint8_t flag,
                          const std::optional<engine::Bytes>& bytes) {
  if (flag != 0) return;
  const auto path = slot_file_path(state_dir, slot);
  if (!path) {
    ZQ_LOG(Debug, kAccessStateTarget, "a write of an unknown engine slot was dropped",
           {"slot", slot});
    return;
  }
  if (!bytes) {
    (void)::unlink(path->c_str());
    return;
  }
  auto written = write_file_exclusive(*path, std::span<const uint8_t>(*bytes), 0600, false);
  if (!written)
    ZQ_LOG(Warn, kAccessStateTarget, "could not persist the access engine's state",
           {"error", written.error()}, {"key", *access_slot_name(slot)});
}

engine_host::StoreCallback access_state_store(std::string state_dir) {
  return
      [dir = std::move(state_dir)](uint8_t slot, uint8_t flag, std::optional<engine::Bytes> bytes) {
        persist_access_state(dir, slot, flag, bytes);
      };
}

std::vector<engine::StoredSlot> load_access_state(const std::string& state_dir) {
  // The two outboxes are never kept across a restart (their writes carry the flag and are
  // dropped), so a file of that name was left by someone else and must not refill the queues.
  constexpr std::array<uint8_t, 5> kReadSlots = {engine::kSlotReach, engine::kSlotEchGate,
                                                 engine::kSlotNetCc, engine::kSlotEdges,
                                                 engine::kSlotHint};
  std::vector<engine::StoredSlot> slots;
  for (const uint8_t slot : kReadSlots) {
    const auto text = read_whole_file(*slot_file_path(state_dir, slot));
    if (!text) continue;
    slots.push_back(engine::StoredSlot{engine::Bytes(text->begin(), text->end()), slot});
  }
  return slots;
}

bool fetch_access_edges(const engine::EngineEvent& event, const service::DeviceKey* key,
                        engine_host::EngineDriver& driver, const AgentIo& io) {
  if (!std::holds_alternative<engine::event::EdgesDue>(event) || key == nullptr) return false;
  const int64_t now_ms = std::max<int64_t>(io.wall_ms(), 0);
  auto headers = service::sign_request_headers(*key, "GET", kAccessEdgesPath, "",
                                               static_cast<uint64_t>(now_ms / 1000), true, io.fill);
  if (!headers) {
    ZQ_LOG(Warn, kAccessStateTarget, "could not sign the access edges request",
           {"code", service::reason_code_str(headers.error())});
    return false;
  }
  service::ApiRequest request{"GET",
                              std::string(service::service_host(service::HostRole::Api).host),
                              std::string(kAccessEdgesPath), *std::move(headers), std::string()};
  engine_host::submit_driver_command(
      driver, engine::input::Request{std::move(request), fresh_agent_request_id(),
                                     now_ms + kAccessEdgesTimeoutMs});
  return true;
}

engine_host::EventCallback engine_event_callback(const AgentIo& io, EngineEventHooks hooks) {
  return [io = &io, hooks = std::move(hooks)](const engine::EngineEvent& event) {
    AgentEngineSlot& slot = hooks.slot != nullptr ? *hooks.slot : agent_engine_slot();
    if (hooks.key && std::holds_alternative<engine::event::EdgesDue>(event)) {
      if (auto driver = slot.driver()) fetch_access_edges(event, hooks.key.get(), *driver, *io);
    }
    keep_report_batch(slot, event);
    if (hooks.inner) hooks.inner(event);
  };
}

}  // namespace zq::agent
