/*
 * Implements the engine's small shared helpers: strike counting and when a strike stops retries,
 * status comparison and the table of allowed status moves, a reversible 64-bit per-step mix, the
 * UTC day number, and the JSON exchange with the decider. decider_call joins the last pieces.
 * decider_request turns the facts, the improve state and an optional place into one line of JSON.
 * The decider function turns that into answer text, and read_decider_answer turns the text into a
 * decision, or none when it cannot be used.
 */
#include "session/helpers.h"

#include <cmath>
#include <limits>

#include "base/clock.h"
#include "strategy/decider.h"

namespace zq::session {
namespace {

using service::ReasonClass;

// The device set-up family. strike_update counts any two of these codes as the same failure, so
// NeNoTunFd followed by NeSettingsTimeout from the same source gives n = 2.
bool in_setup_family(ReasonCode c) {
  switch (c) {
    case ReasonCode::NeNoTunFd:
    case ReasonCode::NeSettingsRejected:
    case ReasonCode::NeSettingsTimeout:
    case ReasonCode::NeQuantumStart:
    case ReasonCode::NeConfigStale:
      return true;
    default:
      return false;
  }
}

// A local copy of the stage test, used by status_equal; only these four stages make the reason
// code part of a status value.
bool carries_code(SessionStatus s) {
  return s == SessionStatus::Degraded || s == SessionStatus::Blocked ||
         s == SessionStatus::Revoked || s == SessionStatus::Failed;
}

}  // namespace

// Always starts from n = 1 with the new code and source, and continues the previous count only
// when the source matches and the codes match or both are in the set-up family. Example: prev {2,
// NeSettingsRejected, false} with NeConfigStale, false gives {3, NeConfigStale, false}; the same
// inputs with from = true give {1, NeConfigStale, true}. The count stays at the uint32 maximum
// instead of wrapping to 0.
Strike strike_update(const std::optional<Strike>& prev, ReasonCode code, bool from) {
  Strike s{1, code, from};
  if (prev && prev->from == from &&
      (prev->code == code || (in_setup_family(prev->code) && in_setup_family(code)))) {
    s.n = prev->n == std::numeric_limits<uint32_t>::max() ? prev->n : prev->n + 1;
  }
  return s;
}

// An account stop that did not come from the issuer stops at once; one from the issuer stops only
// for NeNoVoucher. Permission always stops, Setup stops from the third strike on, and Transient or
// any other class never stops.
bool strike_limit(const Strike& strike) {
  ReasonClass cls = service::reason_class(strike.code);
  if (!strike.from && cls == ReasonClass::AccountStop) return true;
  switch (cls) {
    case ReasonClass::AccountStop:
      return strike.code == ReasonCode::NeNoVoucher;
    case ReasonClass::Permission:
      return true;
    case ReasonClass::Setup:
      return strike.n >= 3;
    case ReasonClass::Transient:
    default:
      return false;
  }
}

// Example: Blocked with NetMtuBlackhole and Blocked with NetBlockedAtHandshake are not equal,
// while two Connected values with different codes are equal.
bool status_equal(const StatusValue& a, const StatusValue& b) {
  if (a.stage != b.stage) return false;
  return !carries_code(a.stage) || a.code == b.code;
}

// The forward path runs Idle, Preparing, Authorizing, Handshaking, Connected. Connected, Degraded
// and Blocked move freely among themselves and to Reasserting, and from Reasserting only Connected
// among them is allowed. Revoked and Failed can be entered from any stage but each other, and left
// only to Preparing or Stopping. Idle is reached only from Stopping.
bool status_move_allowed(SessionStatus from, SessionStatus to) {
  using S = SessionStatus;
  switch (to) {
    case S::Preparing:
      return from == S::Idle || from == S::Revoked || from == S::Failed;
    case S::Authorizing:
      return from == S::Preparing;
    case S::Handshaking:
      return from == S::Authorizing;
    case S::Connected:
      return from == S::Handshaking || from == S::Reasserting || from == S::Connected ||
             from == S::Degraded || from == S::Blocked;
    case S::Reasserting:
      return from == S::Connected || from == S::Degraded || from == S::Blocked ||
             from == S::Reasserting;
    case S::Degraded:
    case S::Blocked:
      return from == S::Connected || from == S::Degraded || from == S::Blocked;
    case S::Revoked:
    case S::Failed:
      return from != S::Revoked && from != S::Failed;
    case S::Stopping:
      return from != S::Idle;
    case S::Idle:
      return from == S::Stopping;
  }
  // Reached only for a value outside the enum's named stages.
  return false;
}

// Adds k to the entropy modulo 2^64, then applies three shift-by-33 xors with an odd
// multiplication between each pair. Every step can be undone, which step_draw_inverse relies on.
uint64_t step_draw(uint64_t entropy, uint64_t k) {
  uint64_t z = entropy + k;
  z ^= z >> 33;
  z *= 0xff51afd7ed558ccdULL;
  z ^= z >> 33;
  z *= 0xc4ceb9fe1a85ec53ULL;
  z ^= z >> 33;
  return z;
}

uint64_t step_draw_inverse(uint64_t value, uint64_t k) {
  // x ^= x >> 33 is its own inverse for a 64-bit word (33 > 32); the multipliers are odd, so
  // they have inverses modulo 2^64 (found by Newton's iteration).
  auto inv = [](uint64_t a) {
    // For odd a, x = a is already an inverse modulo 8 (3 bits). Each pass doubles the correct low
    // bits (3, 6, 12, 24, 48, 96), so six passes cover all 64.
    uint64_t x = a;
    for (int i = 0; i < 6; ++i) x *= 2 - a * x;
    return x;
  };
  // Undoes step_draw in reverse order: the last xor first, then the inverse of the second
  // multiplier, and so on. It ends by subtracting k modulo 2^64, so step_draw(step_draw_inverse(v,
  // k), k) == v.
  uint64_t z = value;
  z ^= z >> 33;
  z *= inv(0xc4ceb9fe1a85ec53ULL);
  z ^= z >> 33;
  z *= inv(0xff51afd7ed558ccdULL);
  z ^= z >> 33;
  return z - k;
}

// Negative times return 0 before utc_day is called, and a day past the uint32 maximum also returns
// 0. A result of 0 therefore does not tell these cases apart from day 0 itself.
uint32_t day_of_ms(int64_t wall_ms) {
  if (wall_ms < 0) return 0;
  const auto day = static_cast<uint64_t>(utc_day(wall_ms));
  return day > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(day);
}

// Builds one object per location in span order. A non-finite load becomes null, and lat and lon
// are written only as a pair: both are null when either one is missing.
json::Json places_json(std::span<const service::Location> locations) {
  json::Json out = json::Json::array();
  for (const auto& loc : locations) {
    json::Json p = json::Json::object();
    p["id"] = loc.id;
    p["status"] = loc.status;
    p["min_tier"] = std::string(service::tier_name(loc.min_tier));
    p["country"] = loc.country;
    if (std::isfinite(loc.load)) {
      p["load"] = static_cast<double>(loc.load);
    } else {
      p["load"] = nullptr;
    }
    if (loc.lat && loc.lon) {
      p["lat"] = *loc.lat;
      p["lon"] = *loc.lon;
    } else {
      p["lat"] = nullptr;
      p["lon"] = nullptr;
    }
    p["unreach_cc"] = loc.unreach_cc;
    out.push_back(std::move(p));
  }
  return out;
}

// Non-array input gives none. Elements that are not objects, or whose k is missing or not a
// string, are skipped rather than ending the search.
const json::Json* find_action(const json::Json& array, std::string_view word) {
  if (!array.is_array()) return nullptr;
  for (const auto& el : array) {
    if (!el.is_object()) continue;
    auto it = el.find("k");
    if (it != el.end() && it->is_string() && it->get_ref<const std::string&>() == word) {
      return &el;
    }
  }
  return nullptr;
}

// now is sent as whole seconds, with negative times clamped to 0. The other ms fields are divided
// by 1000 with truncation, so 1999 ms is sent as 1 s. The guard always sends quiet true and echo
// false.
std::string decider_request(const DeciderFacts& facts, const strategy::ImproveState& state,
                            const std::optional<PlaceInput>& place) {
  json::Json req = json::Json::object();
  req["call"] = facts.second_stage ? "s1" : "tick";
  req["now"] = facts.now_ms < 0 ? 0 : static_cast<uint64_t>(facts.now_ms) / 1000;
  req["seed"] = facts.seed;
  req["state"] = strategy::improve_state_json(state);
  req["guard"] = {{"setting_on", !facts.switch_off}, {"quiet", true}, {"echo", false}};
  json::Json session = json::Json::object();
  session["smart"] = facts.smart;
  session["free"] = facts.free_tier;
  session["carried_s"] = facts.carried_ms / 1000;
  session["quiet_s"] = facts.quiet_ms / 1000;
  if (facts.rotation_in_ms) {
    session["rotation_in_s"] = *facts.rotation_in_ms / 1000;
  } else {
    session["rotation_in_s"] = nullptr;
  }
  req["session"] = std::move(session);
  // Without a place, memory is an empty string but place is null.
  req["memory"] = place ? place->memory : std::string();
  if (place) {
    req["place"] = place->place;
  } else {
    req["place"] = nullptr;
  }
  return json::dump_line(req);
}

// Gives none when the text does not parse, is not an object, has no readable state, or lacks an
// actions array. A missing or non-boolean place_needed reads as false.
std::optional<DeciderDecision> read_decider_answer(std::string_view answer) {
  auto doc = json::parse(answer);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto st = doc->find("state");
  if (st == doc->end()) return std::nullopt;
  auto state = strategy::read_improve_state(*st);
  if (!state) return std::nullopt;
  auto actions = doc->find("actions");
  if (actions == doc->end() || !actions->is_array()) return std::nullopt;
  DeciderDecision d;
  d.state = std::move(*state);
  auto pn = doc->find("place_needed");
  d.place_needed = pn != doc->end() && pn->is_boolean() && pn->get<bool>();
  // Only the first move action is read, and a replan is looked for only when no move is present at
  // all.
  if (const json::Json* mv = find_action(*actions, "move")) {
    // A move without a target place decides nothing, even beside a replan.
    auto t = mv->find("target");
    if (t != mv->end() && t->is_string()) {
      d.kind = DeciderDecision::Kind::Move;
      d.target = t->get<std::string>();
    }
  } else if (find_action(*actions, "replan")) {
    d.kind = DeciderDecision::Kind::Replan;
  }
  return d;
}

// A null decider falls back to strategy::strategy_call. No answer text and an unreadable answer
// both give none.
std::optional<DeciderDecision> decider_call(const DeciderFacts& facts,
                                            const strategy::ImproveState& state,
                                            const std::optional<PlaceInput>& place,
                                            DeciderFn decider) {
  if (!decider) decider = &strategy::strategy_call;
  auto answer = decider(decider_request(facts, state, place));
  if (!answer) return std::nullopt;
  return read_decider_answer(*answer);
}

}  // namespace zq::session
