// Creating the engine from the slot documents the host kept from earlier runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/engine.h"

namespace zq::engine {

// Slot numbers of the stored documents.
inline constexpr uint8_t kSlotReach = 0;
inline constexpr uint8_t kSlotReportOutbox = 1;
inline constexpr uint8_t kSlotEchGate = 2;
inline constexpr uint8_t kSlotNetCc = 3;
inline constexpr uint8_t kSlotEdges = 4;
inline constexpr uint8_t kSlotHint = 5;
inline constexpr uint8_t kSlotRouteOutbox = 6;

struct StoredSlot {
  Bytes bytes;
  uint8_t slot = 0;
};

// The bytes of the first entry for `slot`; none when there is none.
std::optional<std::span<const uint8_t>> slot_bytes(std::span<const StoredSlot> slots, uint8_t slot);

// An engine at host time `now` with what the stored slots restore. Never fails: a slot that
// does not read is taken as absent, and the rest is built as usual.
EngineState engine_new(bool link_up, uint64_t seed, std::span<const StoredSlot> slots, int64_t now,
                       EngineDeps deps = {},
                       service::TrustedKeys trusted_keys = service::built_in_catalog_keys());

}  // namespace zq::engine
