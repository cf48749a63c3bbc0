/*
 * Keeps the support chat's conversation between runs and carries out one turn's exchange. The
 * context file is read strictly: a key twice, a wrong type or an unknown event kind anywhere makes
 * the whole file the empty state. It is written back as one JSON line into a directory that
 * prepare_uapi_directory has accepted. A turn's body is built from the saved context, the message
 * and any pending event, then post_ask signs it and posts it with a deadline. handle_ask_reply
 * either prints a refusal or prints the answer, takes its context and actions into the state,
 * drops the reported event and saves.
 */
#include "tools/ask_chat.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/text.h"
#include "device/io/uapi_socket.h"
#include "service/reason_code.h"
#include "tools/log_targets.h"

namespace zq::tools {

namespace {

using json::Json;

// `ok` separates a usable event from a failure, because both an unknown kind and a malformed one
// return nullopt. read_state rejects the whole file whenever `ok` stays false.
std::optional<PendingEvent> event_of(const Json& v, bool& ok) {
  ok = false;
  if (!v.is_object()) return std::nullopt;
  const Json* kind = json::first_member(v, "kind");
  if (!kind || !kind->is_string()) return std::nullopt;
  // A member that is missing or is not a string, such as a number, counts as absent.
  auto text = [&](const char* key) -> std::optional<std::string> {
    const Json* m = json::first_member(v, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
  };
  // Both "action_id" and "outcome" must be strings. The outcome's value itself is not checked
  // against any list.
  if (*kind == "action_result") {
    auto id = text("action_id");
    auto outcome = text("outcome");
    if (!id || !outcome) return std::nullopt;
    ok = true;
    return ActionResult{*id, *outcome};
  }
  if (*kind == "confirm_result") {
    auto outcome = text("outcome");
    if (!outcome) return std::nullopt;
    ok = true;
    return ConfirmResult{*outcome};
  }
  return std::nullopt;
}

// Each top-level member is optional, and an absent one keeps its default. A member that is present
// but unusable rejects the whole document, not just that member.
std::optional<AskState> read_state(std::string_view text) {
  json::ParseOptions opts;
  // With duplicates refused, a file holding "ctx" twice is unusable instead of silently taking one
  // of the two values.
  opts.refuse_duplicates = true;
  auto doc = json::parse(text, opts);
  if (!doc || !doc->is_object()) return std::nullopt;
  AskState state;
  if (const Json* ctx = json::first_member(*doc, "ctx")) {
    if (!ctx->is_string()) return std::nullopt;
    state.ctx = ctx->get<std::string>();
  }
  if (const Json* actions = json::first_member(*doc, "actions")) {
    if (!actions->is_array()) return std::nullopt;
    for (const Json& pair : *actions) {
      // Each entry must be exactly [string, object]. For example, ["a1", {"kind": "open_help"}] is
      // accepted, and its params become null.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_object())
        return std::nullopt;
      const Json* kind = json::first_member(pair[1], "kind");
      if (!kind || !kind->is_string()) return std::nullopt;
      // "params" may be any JSON value, and a missing one becomes null. This matches
      // ask_state_text, which always writes "params".
      const Json* params = json::first_member(pair[1], "params");
      state.actions.emplace_back(pair[0].get<std::string>(),
                                 ActionMin{kind->get<std::string>(), params ? *params : Json()});
    }
  }
  // A "pending_event" that is present, even as null, must be a known kind or the file is rejected.
  // ask_state_text only writes the member when an event exists.
  if (const Json* event = json::first_member(*doc, "pending_event")) {
    bool ok = false;
    state.pending_event = event_of(*event, ok);
    if (!ok) return std::nullopt;
  }
  return state;
}

}  // namespace

std::string ask_state_path(std::string_view dir) {
  return fmt::format("{}/{}", dir, kAskStateFile);
}

Json pending_event_json(const PendingEvent& event) {
  Json out = Json::object();
  // The variant has two alternatives, so anything that is not an ActionResult is read as a
  // ConfirmResult.
  if (const auto* a = std::get_if<ActionResult>(&event)) {
    out["kind"] = "action_result";
    out["action_id"] = a->action_id;
    out["outcome"] = a->outcome;
  } else {
    out["kind"] = "confirm_result";
    out["outcome"] = std::get<ConfirmResult>(event).outcome;
  }
  return out;
}

std::string ask_state_text(const AskState& state) {
  Json doc = Json::object();
  // "actions" is always written, as an empty array when there are none. "ctx" and "pending_event"
  // are left out when absent, which read_state turns back into the same defaults.
  if (state.ctx) doc["ctx"] = *state.ctx;
  Json actions = Json::array();
  for (const auto& [id, action] : state.actions)
    actions.push_back(Json::array({id, Json{{"kind", action.kind}, {"params", action.params}}}));
  doc["actions"] = std::move(actions);
  if (state.pending_event) doc["pending_event"] = pending_event_json(*state.pending_event);
  return json::dump_line(doc);
}

AskState parse_ask_state(std::string_view text) {
  // A corrupt file is not an error: the conversation simply starts over from an empty state.
  auto state = read_state(text);
  return state ? std::move(*state) : AskState{};
}

AskState load_ask_state(std::string_view dir) {
  auto text = read_whole_file(ask_state_path(dir));
  // A missing or unreadable file also gives the empty state, as on a first run.
  return text ? parse_ask_state(*text) : AskState{};
}

void save_ask_state(const AskState& state, std::string_view dir) {
  // The directory is shared with the tunnel's and the agent's sockets, and the file carries the
  // offered actions' tokens: only a directory of our own, never one planted for us.
  if (auto d = device::prepare_uapi_directory(std::string(dir)); !d) {
    ZQ_LOG(Warn, kAskLog, "could not create the ask state directory",
           {"error", os_error_text(d.error())});
    return;
  }
  // This runs only after the directory check has passed, so a refused directory never receives the
  // tokens.
  const std::string text = ask_state_text(state);
  auto written =
      write_state_file(ask_state_path(dir),
                       std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0600);
  if (!written) ZQ_LOG(Warn, kAskLog, "could not persist ask state", {"error", written.error()});
}

// Eight random bytes become 16 hex digits. A fill function that is empty is treated the same as
// one that refuses.
tl::expected<std::string, std::string> new_turn_id(const service::RandomFill& fill) {
  std::array<uint8_t, 8> bytes{};
  if (!fill || !fill(std::span<uint8_t>(bytes)))
    return tl::unexpected(std::string("random: the random source refused"));
  return hex_encode(bytes);
}

std::string kernel_release(const std::string& path) {
  auto text = read_whole_file(path);
  // trim drops the trailing line feed that the proc file carries.
  return text ? std::string(trim(*text)) : std::string("unknown");
}

Json ask_turn_body(std::string_view turn_id, const std::optional<std::string>& ctx,
                   std::string_view text, const std::optional<PendingEvent>& event,
                   std::string_view os_version) {
  // The client block lists the action kinds this client handles, and fixes the platform to "cli"
  // and the locale to "en".
  Json client{{"actions", Json::array({"open_help", "email_support", "confirm"})},
              {"app_version", "0.5.0"},
              {"genui", 1},
              {"locale", "en"},
              {"os_version", os_version},
              {"platform", "cli"},
              {"surface", "app"}};
  // An absent context or event is sent as JSON null rather than left out, so every key of the body
  // is always present.
  return Json{{"client", std::move(client)},
              {"ctx", ctx ? Json(*ctx) : Json()},
              {"diag", Json()},
              {"event", event ? pending_event_json(*event) : Json()},
              {"message", Json{{"text", text}}},
              {"turn_id", turn_id},
              {"v", 1}};
}

tl::expected<agent::SignedReply, std::string> post_ask(service::ServiceTransport& transport,
                                                       const service::DeviceKey& key,
                                                       std::string_view path, std::string_view body,
                                                       const agent::AgentIo& io) {
  const int64_t now = io.wall_ms();
  // A negative wall clock is clamped to 0, so the deadline always lies kAskCallTimeoutMs past a
  // non-negative time.
  const int64_t deadline = (now < 0 ? 0 : now) + kAskCallTimeoutMs;
  return agent::post_signed_json(transport, key, path, body, /*with_device=*/true, deadline, io);
}

void render_ask_reply(AskState& state, const Json& reply, std::ostream& out) {
  if (const Json* blocks = reply.is_object() ? json::first_member(reply, "blocks") : nullptr;
      blocks && blocks->is_array()) {
    // Only object blocks with a string "fallback" are printed, each followed by a blank line.
    // Other blocks are skipped without notice.
    for (const Json& block : *blocks) {
      if (!block.is_object()) continue;
      const Json* fallback = json::first_member(block, "fallback");
      if (fallback && fallback->is_string())
        out << strip_control_chars(fallback->get<std::string>()) << "\n\n";
    }
  }
  const Json* ctx = reply.is_object() ? json::first_member(reply, "ctx") : nullptr;
  // Every reply replaces the context. A missing or non-string "ctx", or a reply that is not an
  // object, clears it.
  state.ctx = ctx && ctx->is_string() ? std::optional(ctx->get<std::string>()) : std::nullopt;

  // The old actions are always dropped, so numbers picked after this turn refer only to this
  // reply's actions.
  state.actions.clear();
  const Json* actions = reply.is_object() ? json::first_member(reply, "actions") : nullptr;
  if (actions && actions->is_object()) {
    for (const auto& [id, value] : actions->items()) {
      ActionMin action;
      // A non-object value still becomes an action, with an empty kind and null params, so it
      // keeps a number.
      if (value.is_object()) {
        const Json* kind = json::first_member(value, "kind");
        if (kind && kind->is_string()) action.kind = kind->get<std::string>();
        if (const Json* params = json::first_member(value, "params")) action.params = *params;
      }
      state.actions.emplace_back(id, std::move(action));
    }
    // The service's member order is not kept: byte order of the ids numbers them.
    std::stable_sort(state.actions.begin(), state.actions.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  if (state.actions.empty()) return;
  out << "actions:\n";
  // For example, ids "b" and "a" print as "1) ... [a]" then "2) ... [b]", so --action 1 chooses
  // "a".
  for (size_t i = 0; i < state.actions.size(); ++i)
    out << fmt::format("  {}) {} [{}]\n", i + 1, strip_control_chars(state.actions[i].second.kind),
                       strip_control_chars(state.actions[i].first));
}

std::string ask_error_text(uint16_t status, std::string_view body,
                           std::string_view support_address) {
  // If the body is not JSON or has no string "error", only the status is shown. For example, 500
  // with {} gives "request failed (HTTP 500)".
  auto doc = json::parse(body);
  const Json* error = doc && doc->is_object() ? json::first_member(*doc, "error") : nullptr;
  if (!error || !error->is_string()) return fmt::format("request failed (HTTP {})", status);
  const std::string text = error->get<std::string>();
  using service::ReasonCode;
  switch (service::reason_code_from_str(text)) {
    case ReasonCode::CpUnauthorized:
      return "Not authorized. Run `zq up` first so this device is registered.";
    case ReasonCode::CpRateLimited:
      return "Too many requests -- wait a bit and try again.";
    case ReasonCode::CpAskDisabled:
      return fmt::format("Chat is unavailable right now. Email {} instead.", support_address);
    case ReasonCode::CpAskLimitReached:
      return "You've reached today's chat limit. Back tomorrow.";
    case ReasonCode::CpAskPolicyDenied:
      return "That's no longer possible -- ask again instead of retrying the same action.";
    case ReasonCode::CpAskProofInsufficient:
      return "That's no longer available to confirm. Ask again from the start.";
    default:
      // A reason code that is not mapped is shown raw, together with the status, instead of a
      // friendly line.
      return fmt::format("request refused: {} (HTTP {})", text, status);
  }
}

tl::expected<void, std::string> handle_ask_reply(AskState& state, uint16_t status,
                                                 std::string_view body, std::ostream& out,
                                                 std::string_view dir,
                                                 std::string_view support_address) {
  // A refusal is printed but is not an error. The state is neither changed nor saved, so a pending
  // event is still sent with the next turn.
  if (status != 200) {
    out << strip_control_chars(ask_error_text(status, body, support_address)) << "\n";
    return {};
  }
  auto reply = json::parse(body);
  // A 200 that is not JSON returns before the state is changed, so the file keeps the previous
  // turn.
  if (!reply) return tl::unexpected(fmt::format("bad response: {}", reply.error()));
  render_ask_reply(state, *reply, out);
  // The event has now been reported with this turn. Clearing it before saving keeps it from being
  // sent again.
  state.pending_event.reset();
  save_ask_state(state, dir);
  return {};
}

}  // namespace zq::tools
