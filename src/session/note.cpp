/*
 * Builds engine notes and turns them into readable log text. A note carries a kind, small numeric
 * fields a, b, c, n and v whose meaning depends on the kind, and an optional step name. note_text
 * picks the fields that matter for each kind and maps numbers to names through fixed tables,
 * printing the bare number when a value falls outside its table. The note_* builders fill the
 * fields in the layout note_text reads, and plan_step_name names plan step kinds the same guarded
 * way.
 */
#include "session/note.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace zq::session {
namespace {

// Indexed by SessionPhase's underlying value. name_or_number checks the index; phase_name does
// not.
constexpr std::array<std::string_view, 6> kPhases = {"idle",    "attempt", "up",
                                                     "waiting", "ended",   "stopping"};
// Sized by kStatusCount. If a name were left out, the missing entries would be empty views rather
// than a compile error. IllegalMove text reads its names from here.
constexpr std::array<std::string_view, kStatusCount> kStatuses = {
    "idle",     "preparing", "authorizing", "handshaking", "connected", "reasserting",
    "degraded", "blocked",   "revoked",     "failed",      "stopping"};
// Indexed by AskKind's value, so the order must follow the enum. Ask, Answered, BadAnswer,
// AskTimeout and Retired notes all read from it.
constexpr std::array<std::string_view, kAskKindCount> kAskKinds = {
    "block",    "apply_tun", "start_device", "set_device", "teardown",
    "hand_off", "connect",   "mint_spare",   "replan"};
// Names for Deadline notes; deadline_kind_name indexes this table without a check.
constexpr std::array<std::string_view, 4> kDeadlines = {"handshake", "roam", "underlay_hold",
                                                        "pq_stall"};
// Names of the outcomes printed by DeadlineEnd notes.
constexpr std::array<std::string_view, 4> kOutcomes = {"halt", "backstop", "hand_off", "tell"};

// A value past the table prints as its number: phase value 9 against the six phase names prints 9.
template <size_t N>
std::string name_or_number(const std::array<std::string_view, N>& names, uint8_t v) {
  if (v < N) return std::string(names[v]);
  return std::to_string(v);
}

// 255 marks no ask kind and prints as none.
std::string ask_or_none(uint8_t v) { return v == 255 ? "none" : name_or_number(kAskKinds, v); }

// 255 prints none. A code for which reason_code_str gives empty text prints as its number.
std::string code_text(uint8_t v) {
  if (v == 255) return "none";
  auto text = service::reason_code_str(static_cast<ReasonCode>(v));
  return text.empty() ? std::to_string(v) : std::string(text);
}

std::string_view bool_text(uint8_t v) { return v ? "true" : "false"; }

// A null step name prints as empty text.
std::string_view step_text(const SessionNote& n) { return n.step_name ? n.step_name : ""; }

}  // namespace

// Step names are compared by pointer first, then by content when both are non-null. Two nulls are
// equal; one null and one non-null differ.
bool SessionNote::operator==(const SessionNote& o) const {
  bool same_step = step_name == o.step_name ||
                   (step_name && o.step_name && std::strcmp(step_name, o.step_name) == 0);
  return kind == o.kind && a == o.a && b == o.b && c == o.c && n == o.n && v == o.v && same_step;
}

// These four lookups index their tables without a bounds check, unlike note_text, so they expect a
// valid enum value.
std::string_view phase_name(SessionPhase phase) { return kPhases[static_cast<size_t>(phase)]; }
std::string_view status_name(SessionStatus status) {
  return kStatuses[static_cast<size_t>(status)];
}
std::string_view ask_kind_name(AskKind kind) { return kAskKinds[static_cast<size_t>(kind)]; }
std::string_view deadline_kind_name(DeadlineKind kind) {
  return kDeadlines[static_cast<size_t>(kind)];
}

// Each kind reads only its own fields. Answered takes the code from a and the ask kind from b, and
// every result is prefixed with session and a colon.
std::string note_text(const SessionNote& n) {
  std::string body;
  switch (n.kind) {
    case NoteKind::Phase:
      body = fmt::format("phase from={} to={}", name_or_number(kPhases, n.a),
                         name_or_number(kPhases, n.b));
      break;
    case NoteKind::Ask:
      body = fmt::format("ask kind={} id={}", name_or_number(kAskKinds, n.a), n.n);
      break;
    case NoteKind::Answered:
      body = fmt::format("answered kind={} ok={} code={}", name_or_number(kAskKinds, n.b),
                         bool_text(n.c), code_text(n.a));
      break;
    case NoteKind::StaleAnswer:
      body = fmt::format("stale_answer kind={}", ask_or_none(n.a));
      break;
    case NoteKind::BadAnswer:
      body = fmt::format("bad_answer kind={}", name_or_number(kAskKinds, n.a));
      break;
    case NoteKind::AskTimeout:
      body = fmt::format("ask_timeout kind={}", name_or_number(kAskKinds, n.a));
      break;
    case NoteKind::Deadline:
      body = fmt::format("deadline kind={}", name_or_number(kDeadlines, n.a));
      break;
    case NoteKind::Step:
      body = fmt::format("step kind={}", step_text(n));
      break;
    case NoteKind::RoadStepIgnored:
      body = fmt::format("road_step_ignored kind={}", step_text(n));
      break;
    case NoteKind::Halt:
      body = fmt::format("halt code={} n={}", code_text(n.a), n.n);
      break;
    case NoteKind::Strike:
      body = fmt::format("strike code={} n={}", code_text(n.a), n.n);
      break;
    case NoteKind::Rotate:
      body = fmt::format("rotate n={}", n.n);
      break;
    case NoteKind::DeadlineEnd:
      body = fmt::format("deadline_end outcome={}", name_or_number(kOutcomes, n.a));
      break;
    case NoteKind::Backstop:
      body = fmt::format("backstop n={}", n.n);
      break;
    case NoteKind::Headless:
      body = fmt::format("headless n={} in_s={}", n.n, n.v);
      break;
    case NoteKind::FailOpen:
      body = "fail_open";
      break;
    case NoteKind::ResumeLoaded:
      body = fmt::format("resume_loaded dwell_kept={}", bool_text(n.a));
      break;
    case NoteKind::ResumeDropped:
      body = "resume_dropped";
      break;
    case NoteKind::IllegalMove:
      body = fmt::format("illegal_move from={} to={}", name_or_number(kStatuses, n.a),
                         name_or_number(kStatuses, n.b));
      break;
    case NoteKind::TeardownTimeout:
      body = "teardown_timeout";
      break;
    case NoteKind::Retired:
      body = fmt::format("retired kind={}", name_or_number(kAskKinds, n.a));
      break;
    case NoteKind::Hold:
      body = fmt::format("hold code={}", code_text(n.a));
      break;
    case NoteKind::Cut:
      body = fmt::format("cut n={}", n.n);
      break;
    case NoteKind::DeferredHalt:
      body = fmt::format("deferred_halt code={}", code_text(n.a));
      break;
    case NoteKind::Adopted:
      body = fmt::format("adopted ok={}", bool_text(n.a));
      break;
    case NoteKind::Preflight:
      body = fmt::format("preflight code={}", code_text(n.a));
      break;
    case NoteKind::SilentDeadline:
      body = "silent_deadline";
      break;
    case NoteKind::HandedDropped:
      body = "handed_dropped";
      break;
    // A kind without a case of its own prints its numeric value.
    default:
      body = fmt::format("note kind={}", static_cast<unsigned>(n.kind));
      break;
  }
  return "session: " + body;
}

SessionNote note_phase(SessionPhase from, SessionPhase to) {
  SessionNote n;
  n.kind = NoteKind::Phase;
  n.a = static_cast<uint8_t>(from);
  n.b = static_cast<uint8_t>(to);
  return n;
}

SessionNote note_ask(AskKind kind, uint32_t id) {
  SessionNote n;
  n.kind = NoteKind::Ask;
  n.a = static_cast<uint8_t>(kind);
  n.n = id;
  return n;
}

// Stores the code in a and the kind in b, which is the layout the Answered case of note_text
// reads. ok becomes 1 or 0 in c.
SessionNote note_answered(AskKind kind, bool ok, ReasonCode code) {
  SessionNote n;
  n.kind = NoteKind::Answered;
  n.a = static_cast<uint8_t>(code);
  n.b = static_cast<uint8_t>(kind);
  n.c = ok ? 1 : 0;
  return n;
}

// Builder for kinds whose text uses only a and n, such as Halt, Strike, Hold or Cut.
SessionNote note_of(NoteKind kind, uint8_t a, uint32_t num) {
  SessionNote n;
  n.kind = kind;
  n.a = a;
  n.n = num;
  return n;
}

}  // namespace zq::session

namespace zq::session {

// Indexed by PlanStepKind's value; this table must follow the enum's order.
const char* plan_step_name(PlanStepKind kind) {
  static constexpr const char* kNames[kPlanStepKindCount] = {"send_probes",
                                                             "pin_carrier",
                                                             "reapply_race",
                                                             "redial_carrier",
                                                             "stop_shim",
                                                             "retry_same_location_require_carrier",
                                                             "retry_same_location_via_transit",
                                                             "retry_home",
                                                             "switch_location",
                                                             "tell",
                                                             "record",
                                                             "stay"};
  // Any value at or past kPlanStepKindCount returns unknown instead of reading past the table.
  auto i = static_cast<size_t>(kind);
  return i < kPlanStepKindCount ? kNames[i] : "unknown";
}

}  // namespace zq::session
