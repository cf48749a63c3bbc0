// Small pure functions the engine shares: strikes, status equality and moves, the per-step
// random draw, the UTC day, the decider's place objects and the engine's call of the decider.
// None keeps state or does I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "service/catalog_records.h"
#include "session/types.h"
#include "strategy/improve_doc.h"

namespace zq::session {

struct Strike {
  uint32_t n = 0;
  ReasonCode code = ReasonCode::None;
  bool from = false;  // the failure came from the ticket issuer
  bool operator==(const Strike&) const = default;
};

// Counts up when the same source failed again with the same code (or another code of the device
// set-up family); otherwise starts again at 1.
Strike strike_update(const std::optional<Strike>& prev, ReasonCode code, bool from);
// Whether the strike stops automatic retries.
bool strike_limit(const Strike& strike);

// Same stage, and for degraded, blocked, revoked and failed the same code.
bool status_equal(const StatusValue& a, const StatusValue& b);
// Whether a status change from one stage to another is one of the allowed moves. A move to the
// same stage is decided before this (it is a change only when a carried code differs).
bool status_move_allowed(SessionStatus from, SessionStatus to);

// The k-th random draw of a step: the 64-bit finaliser of MurmurHash3 over entropy + k.
uint64_t step_draw(uint64_t entropy, uint64_t k);
// Its inverse: the entropy whose draw k is the given value (for tests that force a draw).
uint64_t step_draw_inverse(uint64_t value, uint64_t k);

// The UTC day number of a wall time in ms; 0 when it does not fit in 32 bits or is negative.
uint32_t day_of_ms(int64_t wall_ms);

// The decider's place objects, one per location, in catalog order.
json::Json places_json(std::span<const service::Location> locations);
// The first element of an array whose "k" member is the given text, or none.
const json::Json* find_action(const json::Json& array, std::string_view word);

struct DeciderFacts {
  std::optional<uint64_t> rotation_in_ms;
  uint64_t carried_ms = 0;
  uint64_t quiet_ms = 0;
  int64_t now_ms = 0;
  uint32_t seed = 0;
  bool smart = false;
  bool second_stage = false;
  bool switch_off = false;
  bool free_tier = false;
};

struct PlaceInput {
  json::Json place;  // a PlaceIn document
  std::string memory;
};

struct DeciderDecision {
  enum class Kind : uint8_t { None, Replan, Move } kind = Kind::None;
  std::optional<std::string> target;  // move: none when the answer named no target
  strategy::ImproveState state;
  bool place_needed = false;
};

// The request text the engine hands the decider.
std::string decider_request(const DeciderFacts& facts, const strategy::ImproveState& state,
                            const std::optional<PlaceInput>& place);
// Reads a decider answer; none when it cannot be used (the caller keeps its state).
std::optional<DeciderDecision> read_decider_answer(std::string_view answer);
// The decider: a request text in, an answer text out (none for a request it cannot read). The
// strategy's own is a pure function of its request; anything standing in for it must be too, or
// a replay of the engine's inputs would not replay its decisions.
using DeciderFn = std::optional<std::string> (*)(std::string_view request);
// Both, around the decider itself (the strategy's own when `decider` is none).
std::optional<DeciderDecision> decider_call(const DeciderFacts& facts,
                                            const strategy::ImproveState& state,
                                            const std::optional<PlaceInput>& place,
                                            DeciderFn decider = nullptr);

}  // namespace zq::session
