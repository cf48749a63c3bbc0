/*
 * Derives the agent's status object from a ContractState's tick facts and keeps it in
 * ContractState and on disk. state_of picks one AgentState and an optional reason by precedence,
 * and details_of and build_status assemble the JSON; render_status_at writes the file and calls
 * the hook. The last rendered object is cached in s.rendered, and status_file_dirty marks that the
 * file does not yet hold it; restate_status and render_status_at share that pair. A pause whose
 * Until time has passed is treated as running everywhere, though only render_status_at clears it.
 */
#include "agent/status_object.h"

#include <array>

#include "agent/agent_io.h"
#include "agent/log_targets.h"
#include "agent/util.h"
#include "base/clock.h"
#include "base/file_write.h"
#include "base/ip_address.h"
#include "base/log.h"

namespace zq::agent {

namespace {

using service::ReasonCode;

bool in_overlay(const IpAddress& a) {
  if (a.v6) return (a.bytes[0] & 0xfe) == 0xfc;
  return a.bytes[0] == 100 && (a.bytes[1] & 0xc0) == 64;
}

std::pair<AgentState, std::optional<ReasonCode>> state_of(const ContractState& s) {
  const TickFacts& f = s.facts;
  const bool paused = s.pause.kind != PauseMode::Kind::Running;
  const bool pq_clear = !f.pq_reason && !f.pq_pending;
  // Only the low bit of session_working counts, and only while the session is valid.
  const bool working = f.session_valid && (f.session_working & 1) != 0;
  // Checked in precedence order: a local stop beats everything, and a working session with no
  // pending post-quantum step beats any refusal.
  if (paused || s.stopped || s.exiting) return {AgentState::StoppedLocal, std::nullopt};
  if (working && pq_clear) return {AgentState::Connected, std::nullopt};
  // A plan refusal is shown only when no valid session exists, or when the session is not working
  // and nothing post-quantum is pending.
  if (is_plan_refusal(f.refusal) && (!f.session_valid || (!working && pq_clear)))
    return {AgentState::StoppedRefused, f.refusal};
  if (!f.underlay_up) return {AgentState::WaitingNetwork, ReasonCode::NetUnderlayDown};
  const AgentState state = f.had_session ? AgentState::Reconnecting : AgentState::Connecting;
  // The reason falls back loop, then post-quantum, then refusal, then CpUnreachable when the
  // control plane is failing; none of these may be set.
  std::optional<ReasonCode> reason = f.loop_reason;
  if (!reason) reason = f.pq_reason;
  if (!reason) reason = f.refusal;
  if (!reason && f.failing) reason = ReasonCode::CpUnreachable;
  return {state, reason};
}

json::Json details_of(const ContractState& s, AgentState state, int64_t now) {
  const TickFacts& f = s.facts;
  json::Json d = json::Json::object();
  // Times are included only while still in the future, so a passed retry or reset disappears
  // without any other change.
  if (f.retry_at > now) d["retry_at"] = f.retry_at;
  if (f.plan) {
    if (f.plan->window_resets_at && *f.plan->window_resets_at > now)
      d["reset_at"] = *f.plan->window_resets_at;
    // Any other window word is dropped instead of being passed through.
    if (f.plan->window &&
        (*f.plan->window == "day" || *f.plan->window == "week" || *f.plan->window == "month"))
      d["window"] = *f.plan->window;
  }
  if (f.next_connect_at > now) d["next_connect_at"] = f.next_connect_at;
  if (f.linked && f.link_permanent) d["permanent"] = *f.link_permanent;
  d["cp_unreachable"] = f.failing;
  if (state == AgentState::StoppedLocal)
    d["by"] = s.pause.kind != PauseMode::Kind::Running ? "pause" : "signout";
  return d;
}

bool is_road_word(std::string_view road) {
  static constexpr std::array<std::string_view, 5> kRoads{"udp", "transit", "tcp", "cdn", "meet"};
  for (std::string_view r : kRoads)
    if (road == r) return true;
  return false;
}

}  // namespace

std::string_view agent_state_word(AgentState state) {
  static constexpr std::array<std::string_view, 6> kWords{"connecting",    "connected",
                                                          "reconnecting",  "waiting_network",
                                                          "stopped_local", "stopped_refused"};
  // Indexed by the enumerator's numeric value, so this table's order has to follow AgentState's
  // declaration order.
  return kWords[static_cast<size_t>(state)];
}

std::optional<std::string> pick_overlay_address(std::span<const std::string>& rest) {
  while (!rest.empty()) {
    const std::string& t = rest.front();
    // The span is advanced past every inspected entry, the match included, so the next call
    // resumes just after it; unparsable texts are skipped.
    rest = rest.subspan(1);
    const auto a = IpAddress::parse(t);
    if (a && in_overlay(*a)) return t;
  }
  return std::nullopt;
}

std::vector<std::string> overlay_addresses(std::span<const std::string> texts) {
  std::vector<std::string> out;
  while (auto next = pick_overlay_address(texts)) out.push_back(*std::move(next));
  return out;
}

StatusView build_status(const ContractState& s, int64_t now) {
  const TickFacts& f = s.facts;
  const auto [state, reason] = state_of(s);
  json::Json o = json::Json::object();
  o["v"] = 1;
  o["state"] = agent_state_word(state);
  if (reason) o["reason"] = service::reason_code_str(*reason);
  o["details"] = details_of(s, state, now);

  json::Json location{{"chosen", f.desired_location}};
  if (f.city) location["city"] = *f.city;
  o["location"] = location;

  json::Json plan{{"tier", f.tier_word}};
  if (f.plan) {
    if (f.plan->remaining_bytes) plan["remaining_bytes"] = *f.plan->remaining_bytes;
    if (f.plan->held_bytes) plan["held_bytes"] = *f.plan->held_bytes;
    if (f.plan->cap_bytes) plan["cap_bytes"] = *f.plan->cap_bytes;
  }
  o["plan"] = plan;

  if (f.linked) {
    json::Json linked = json::Json::object();
    // The account suffix is included only when check_short_id accepts it, but "linked" appears
    // whenever linked is set, possibly empty.
    if (auto last4 = check_short_id(f.account_last4)) linked["account_last4"] = *last4;
    o["linked"] = linked;
  }
  json::Json remote{{"allowed", f.remote_allowed}};
  if (f.remote_changed_at > 0) remote["last_change_at"] = f.remote_changed_at;
  o["remote"] = remote;

  json::Json tunnel{{"dns", overlay_addresses(f.dns)}, {"resolver", kOverlayResolver}};
  if (f.mtu) tunnel["mtu"] = *f.mtu;
  o["tunnel"] = tunnel;
  // A road word outside the known five is left out instead of being reported.
  if (f.road && is_road_word(*f.road)) o["road"] = *f.road;
  if (f.servers) o["servers"] = *f.servers;
  o["version"] = kStatusVersion;
  return StatusView{state, reason, std::move(o)};
}

bool pause_due(const ContractState& s, int64_t now) {
  // A pause is due only in Until mode with its time reached; an indefinite pause never comes due.
  return s.pause.kind == PauseMode::Kind::Until && s.pause.until <= now;
}

namespace {
json::Json object_at(const ContractState& s, int64_t now) {
  if (!pause_due(s, now)) return build_status(s, now).object;
  // Only what the object is built from: the rest of the state need not be copied.
  ContractState settled;
  settled.facts = s.facts;
  settled.stopped = s.stopped;
  settled.exiting = s.exiting;
  return build_status(settled, now).object;
}
}  // namespace

json::Json read_status(const ContractState& s, int64_t now) {
  // The cache is bypassed while a due pause has not yet been cleared, since it would still show
  // the pause.
  if (!pause_due(s, now) && !s.rendered.is_null()) return s.rendered;
  return object_at(s, now);
}

void restate_status(ContractState& s, int64_t now) {
  json::Json object = object_at(s, now);
  // An unchanged object leaves the dirty flag as it was, so a write that failed earlier is still
  // retried.
  if (object == s.rendered) return;
  s.rendered = std::move(object);
  s.status_file_dirty = true;
}

AgentState render_status(Contract& contract, ContractState& s, const AgentIo& io) {
  return render_status_at(contract, s, io.wall_secs());
}

AgentState render_status_at(Contract& contract, ContractState& s, int64_t now) {
  // The due pause is cleared in the state itself before building, unlike object_at, which only
  // computes around it.
  if (s.pause.kind == PauseMode::Kind::Until && s.pause.until <= now)
    s.pause = PauseMode::running();
  StatusView view = build_status(s, now);
  const bool changed = view.object != s.rendered;
  // Written when the object changed, or when an earlier write failed; the cache is updated below
  // whether or not this write succeeded.
  if (changed || s.status_file_dirty) {
    const std::string text = json::dump_sorted_line(view.object) + "\n";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    auto written =
        write_file_exclusive(contract.status_path, std::span(bytes, text.size()), 0600, false);
    // Kept dirty until a write succeeds, so scripts never read a stale state for long.
    s.status_file_dirty = !written;
    if (!written)
      ZQ_LOG(Warn, kStatusTarget, fmt::format("could not write {}", contract.status_path),
             {"error", written.error()});
  }
  if (changed) s.rendered = std::move(view.object);
  // The hook is called on every render, changed or not, with "-" when there is no reason.
  if (contract.hook)
    notify_hook(*contract.hook, agent_state_word(view.state),
                view.reason ? service::reason_code_str(*view.reason) : std::string_view("-"));
  return view.state;
}

}  // namespace zq::agent
