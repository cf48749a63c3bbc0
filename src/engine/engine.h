// The control-plane engine without I/O.
//
// I/O contract:
// - In: one EngineInput per `engine_handle` with the host's wall-clock time in ms since 1970,
//   the seed at creation; nothing else. It reads no clock and draws its jitter from two
//   SplitMix64 states, so a replay with the same seed gives the same actions. Only the
//   route-report token requests draw from the injected secure random source.
// - Out: EngineActions appended to `state.actions`: HostCommands the host must carry out (store
//   a slot, open/feed/close a stream) and EngineEvents for its callbacks. The host takes them
//   with `engine_take_actions` after every step and carries them out front first.
// - Only `engine_handle` changes the state (and `engine_take_actions` its output); a host reads
//   it through the const queries below, so replaying the inputs rebuilds the same state.
// - Errors: none. A bad input is dropped or answered with an event carrying a ReasonCode.
// - Time: `engine_next_deadline` says when the host must next step the engine with a Tick.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/record_ring.h"
#include "engine/engine_state.h"
#include "service/device_key.h"
#include "service/signed_doc.h"

namespace zq::engine {

struct EngineDeps {
  RecordRing* ring = nullptr;         // none: the process ring
  service::RandomFill secure_random;  // none: the system source
};

// A fresh engine at host time `now` with no stored slots. A catalog must be signed by one of
// `trusted_keys` (copied).
EngineState engine_fresh(bool link_up, uint64_t seed, int64_t now, EngineDeps deps = {},
                         service::TrustedKeys trusted_keys = service::built_in_catalog_keys());

// One step. Takes the input; never fails.
void engine_handle(EngineState& state, EngineInput input, int64_t now);

// The earliest host time at which the engine wants a Tick, or none.
std::optional<int64_t> engine_next_deadline(const EngineState& state);

// The actions appended since the last take, oldest first.
std::deque<EngineAction> engine_take_actions(EngineState& state);

// ---- What a host may read between steps ----

// The road outcome counts as the next step will have them: the stored counts plus the records
// the ring holds beyond the engine's cursor. The engine's own counters are left as they are.
CapCounters engine_evidence_counts(const EngineState& state);
// The route status the stored hint gives for the current network: 0 UDP over IPv4 first, 1 not
// UDP first (or UDP policed), 2 no advice.
uint8_t engine_route_status(const EngineState& state);
// What the resolvers need of the directory; it changes only with the directory generation.
ResolverSnapshot engine_resolver_snapshot(const EngineState& state);
uint64_t engine_directory_generation(const EngineState& state);
// The current network's ECH gate; the empty gate when none is kept.
EchGate engine_ech_gate(const EngineState& state);
// The session road's country when it is current and known.
std::optional<std::string> engine_current_country(const EngineState& state);

// The three stages of engine_handle.
// Handles one input at engine time `now`; returns the id of a Request refused for its id.
std::optional<uint64_t> handle_input(EngineState& state, EngineInput&& input, EngineTime now);
// Runs after every input, a Tick included.
void engine_tick(EngineState& state, EngineTime now);
// Books the answers the step finished (finish_request held them): the engine's own go to the
// part that asked, a host answer's outcome to its role's retry. What booking adds to the
// actions takes the answer's place in them.
void settle_answers(EngineState& state, EngineTime now);

}  // namespace zq::engine
