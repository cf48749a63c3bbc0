// The support chat's exchange with the service and the conversation kept between runs of
// `zq ask`: the context file, the body of a turn, the device-signed POST, the printing of an
// answer and the one-line texts of a refusal.
//
// I/O contract: load_ask_state and save_ask_state touch only the context file ("zq-ask.ctx" in
// the directory given) and never fail the caller; post_ask blocks on the transport until the
// answer or its 40 s deadline. Everything printed goes to the stream given, and every text from
// the service passes through strip_control_chars first. Nothing here logs the message, the
// context or an action's parameters: they may carry confirm tokens and handoff codes.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "agent/signed_call.h"
#include "base/json.h"
#include "service/device_key.h"
#include "service/transport.h"

namespace zq::tools {

inline constexpr std::string_view kAskStateDir = "/run/quorvelle";
inline constexpr std::string_view kAskStateFile = "zq-ask.ctx";
inline constexpr std::string_view kAskTurnPath = "/v1/ask/turn";
inline constexpr std::string_view kAskConfirmPath = "/v1/ask/confirm";
inline constexpr int64_t kAskCallTimeoutMs = 40'000;

// One action the support agent offers. `params` is kept as received (null when none came).
struct ActionMin {
  std::string kind;
  json::Json params;
  bool operator==(const ActionMin&) const = default;
};

struct ActionResult {
  std::string action_id;
  std::string outcome;  // "applied"
  bool operator==(const ActionResult&) const = default;
};
struct ConfirmResult {
  std::string outcome;  // "executed", "denied" or "failed"
  bool operator==(const ConfirmResult&) const = default;
};
// The result of the last action carried out, reported with the next turn.
using PendingEvent = std::variant<ActionResult, ConfirmResult>;

struct AskState {
  std::optional<std::string> ctx;
  // In offered order; an action's number on the command line is its position from 1.
  std::vector<std::pair<std::string, ActionMin>> actions;
  std::optional<PendingEvent> pending_event;
  bool operator==(const AskState&) const = default;
};

std::string ask_state_path(std::string_view dir);

// The file's text: one compact JSON line, "ctx" (when present), "actions" as [id, {"kind",
// "params"}] pairs, "pending_event" (when present) with "kind" first.
std::string ask_state_text(const AskState& state);
// Leniently: anything unusable (not JSON, a key twice, a wrong type, an unknown event kind)
// is the empty state.
AskState parse_ask_state(std::string_view text);

AskState load_ask_state(std::string_view dir = kAskStateDir);
// Best-effort: the directory must be ours (not a symlink, not another user's), and the file is
// replaced through a temporary file with mode 0600. A failure logs a WARN and changes nothing.
void save_ask_state(const AskState& state, std::string_view dir = kAskStateDir);

// 16 lowercase hex digits; "random: {}" when the random source refuses.
tl::expected<std::string, std::string> new_turn_id(const service::RandomFill& fill);

// The kernel release, trimmed; "unknown" when it cannot be read.
std::string kernel_release(const std::string& path = "/proc/sys/kernel/osrelease");

json::Json pending_event_json(const PendingEvent& event);
json::Json ask_turn_body(std::string_view turn_id, const std::optional<std::string>& ctx,
                         std::string_view text, const std::optional<PendingEvent>& event,
                         std::string_view os_version);

// The device-signed POST of `body` (already JSON text) to the api host, with a 40 s deadline.
// Errors: "signing {path}: {VariantName}", "POST {path}: {dotted reason}".
tl::expected<agent::SignedReply, std::string> post_ask(service::ServiceTransport& transport,
                                                       const service::DeviceKey& key,
                                                       std::string_view path, std::string_view body,
                                                       const agent::AgentIo& io);

// Prints the answer's text blocks and its actions and takes its context and actions into `state`
// (a reply without "ctx" clears it).
void render_ask_reply(AskState& state, const json::Json& reply, std::ostream& out);

// The refusal's line for the user.
std::string ask_error_text(uint16_t status, std::string_view body,
                           std::string_view support_address);

// A turn's answer: on 200 prints it and saves the new state (no pending event) in `dir`; on any
// other status prints the refusal and saves nothing. Error: "bad response: {}" for a 200 that is
// not JSON, the file then left as it was.
tl::expected<void, std::string> handle_ask_reply(AskState& state, uint16_t status,
                                                 std::string_view body, std::ostream& out,
                                                 std::string_view dir,
                                                 std::string_view support_address);

}  // namespace zq::tools
