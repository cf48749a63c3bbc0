// The status object: the one JSON description of the router's connection that the control
// socket's status verb answers, the status page shows and status.json holds for scripts. It is
// built from the Contract's published tick facts, pause mode and stop flags; rendering also
// derives the connection state and its reason, rewrites status.json when the object changed
// (or when the last write failed), and hands the state to the state hook.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/contract.h"
#include "base/json.h"
#include "service/reason_code.h"

namespace zq::agent {

inline constexpr std::string_view kStatusVersion = "0.5.0";
inline constexpr std::string_view kOverlayResolver = "100.64.0.53";

enum class AgentState : uint8_t {
  Connecting = 0,
  Connected = 1,
  Reconnecting = 2,
  WaitingNetwork = 3,
  StoppedLocal = 4,
  StoppedRefused = 5,
};
// "connecting", "connected", ...
std::string_view agent_state_word(AgentState state);

struct StatusView {
  AgentState state = AgentState::Connecting;
  std::optional<service::ReasonCode> reason;
  json::Json object;
};

// The state, its reason and the object for `s` at `now` (Unix seconds), pause already settled.
StatusView build_status(const ContractState& s, int64_t now);

// The next text of `rest` that is an overlay address (IPv4 inside 100.64.0.0/10, IPv6 inside
// fc00::/7), as a copy; `rest` is advanced past it. Texts that are no address are skipped.
std::optional<std::string> pick_overlay_address(std::span<const std::string>& rest);
// Every overlay address among the texts, in their order ("tunnel"."dns").
std::vector<std::string> overlay_addresses(std::span<const std::string> texts);

// What a reader is answered (the status verb), with the contract locked and nothing changed:
// the object the main loop last rendered, unless a timed pause has ended since (then the object
// with the pause ended, which the loop's next render makes so).
json::Json read_status(const ContractState& s, int64_t now);
// Whether `s` holds a timed pause whose time has come: the main loop's next render ends it.
bool pause_due(const ContractState& s, int64_t now);
// After a change made outside the main loop, with the contract locked: the object is rebuilt
// into `rendered` at once, so that every reader sees the change, and status.json and the hook
// are left to the loop's next render.
void restate_status(ContractState& s, int64_t now);

// Called with the contract locked. Ends a timed pause at or after its time; renders; writes
// status.json when the object changed or the last write failed; notifies the hook. Answers the
// state. The render's time is `io`'s wall clock in whole seconds.
AgentState render_status(Contract& contract, ContractState& s, const AgentIo& io);
AgentState render_status_at(Contract& contract, ContractState& s, int64_t now);

}  // namespace zq::agent
