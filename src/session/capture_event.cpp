/*
 * Turns engine events and step outputs into JSON objects and reads events back from them. Writing
 * goes through EventWriter, a visitor over the SessionEvent variant: the alternative's index picks
 * the "k" name, and helper builders add the nested parts, with each enum written as the name at
 * its position in a fixed table. Reading mirrors the writer member for member: read_event finds
 * the index of "k" and dispatches, and each reader throws BadEvent naming the bad member, which
 * read_event_object turns into an error text. Effects and status snapshots are only written, for
 * the trace's output object.
 */
#include "session/capture_event.h"

#include <array>
#include <limits>
#include <stdexcept>

#include "service/reason_code.h"
#include "session/note.h"

namespace zq::session {
namespace {

using json::Json;

// Position i must be SessionEvent alternative i: event_object writes names[event.index()] and
// read_event switches on the found position, so the table, the variant and the switch cases must
// move together.
constexpr std::array<std::string_view, 15> kEventNames = {
    "start",  "stop",       "tick",    "underlay", "path_changed", "dns_back", "suspend", "wake",
    "answer", "set_choice", "recheck", "smart_at", "me",           "catalog",  "push"};
// Each table is indexed by the integer value of its enum: writers cast the enum to an index, and
// readers cast the matched position back, so the entries must follow the enum order.
constexpr std::array<std::string_view, 3> kIntents = {"user", "system", "resume"};
constexpr std::array<std::string_view, 5> kCauses = {"user", "fallback", "backstop", "rotation",
                                                     "headless"};
constexpr std::array<std::string_view, 6> kGates = {"off",     "unknown", "open",
                                                    "pending", "failed",  "unsupported"};
constexpr std::array<std::string_view, 2> kPressures = {"quarter", "tenth"};
constexpr std::array<std::string_view, 3> kInstalls = {"unknown", "sent", "acked"};
constexpr std::array<std::string_view, 2> kFroms = {"connect", "issue"};
constexpr std::array<std::string_view, 3> kTiers = {"free", "pro", "premium"};
// Indexed by EffectKind. redact_decision also relies on this order, treating every kind up to
// Replan (block through replan here) as one that carries an ask id.
constexpr std::array<std::string_view, 13> kEffects = {
    "block",      "apply_tun", "start_device", "set_device", "teardown", "hand_off", "connect",
    "mint_spare", "replan",    "probe",        "reassert",   "persist",  "notify"};

// An index past the table comes out as its decimal digits, e.g. 7 in kPressures gives "7";
// index_of rejects such a text on reading.
template <size_t N>
std::string name_of(const std::array<std::string_view, N>& names, size_t i) {
  return i < N ? std::string(names[i]) : std::to_string(i);
}

Json opt_num(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// drop_transit_cc is written only when true; read_request leaves the field at its default when the
// member is absent.
Json request_object(const LocationRequest& r) {
  Json o = Json::object();
  o["location"] = r.location ? Json(*r.location) : Json(nullptr);
  o["cause"] = name_of(kCauses, static_cast<size_t>(r.cause));
  o["require_carrier"] = r.require_carrier;
  o["follow_alt"] = r.follow_alt;
  o["via_transit"] = r.via_transit;
  o["fwd_once"] = r.fwd_once;
  o["fresh_key"] = r.fresh_key;
  o["spare_only"] = r.spare_only;
  o["hops"] = r.hops;
  if (r.drop_transit_cc) o["drop_transit_cc"] = true;
  return o;
}

// Carrier facts are split across the object: halt and the carrier's gate sit inside "qlink", the
// edge sits under "pq", and verdict and allowance sit at the top level. With no carrier, all of
// these are null and read_look ignores them.
Json look_object(const Look& l, EventForm form) {
  Json o = Json::object();
  o["handshake_age_ms"] = l.handshake_age_ms ? Json(*l.handshake_age_ms) : Json(nullptr);
  const CarrierFacts* q = l.qlink ? &*l.qlink : nullptr;
  if (q) {
    Json ql = Json::object();
    ql["carrying"] = q->carrying;
    ql["exhausted"] = q->exhausted;
    ql["idle"] = q->idle;
    ql["dead"] = q->dead ? Json{{"at_handshake", q->dead->at_handshake}} : Json(nullptr);
    ql["recovered"] = q->recovered;
    // Written only in Trace form, so that a traced event reads back equal; read_look treats both
    // members as optional.
    if (form == EventForm::Trace) {
      ql["halt"] = code_value(q->halt);
      ql["pq"] = name_of(kGates, static_cast<size_t>(q->pq));
    }
    o["qlink"] = std::move(ql);
  } else {
    o["qlink"] = nullptr;
  }
  Json pq = Json::object();
  pq["gate"] = name_of(kGates, static_cast<size_t>(l.pq));
  // The edge belongs to the carrier but is stored under "pq"; read_look reads it back from there,
  // and only when "qlink" is not null.
  pq["edge"] = q && q->edge
                   ? Json{{"forwarder", q->edge->forwarder}, {"unsupported", q->edge->unsupported}}
                   : Json(nullptr);
  o["pq"] = std::move(pq);
  if (q && q->verdict) {
    o["verdict"] = Json{{"raw", code_value(q->verdict->raw)},
                        {"latched", code_value(q->verdict->latched)},
                        {"probe", q->verdict->probe}};
  } else {
    o["verdict"] = nullptr;
  }
  if (q && q->allowance) {
    const auto& a = *q->allowance;
    o["allowance"] =
        Json{{"pressure", a.pressure ? Json(name_of(kPressures, static_cast<size_t>(*a.pressure)))
                                     : Json(nullptr)},
             {"cut", code_value(a.cut)}};
  } else {
    o["allowance"] = nullptr;
  }
  if (l.mtu) {
    o["mtu"] = Json{{"ladder_high", l.mtu->ladder_high ? Json(*l.mtu->ladder_high) : Json(nullptr)},
                    {"limited_to", l.mtu->limited_to ? Json(*l.mtu->limited_to) : Json(nullptr)}};
  } else {
    o["mtu"] = nullptr;
  }
  // Route is left out entirely when absent rather than written as null, which is why read_look
  // uses optional_member for it.
  if (l.route) o["route"] = Json{{"rtt_ms", l.route->rtt_ms}, {"class", l.route->class_}};
  o["demand"] = l.demand;
  return o;
}

// Outcomes with no data are bare strings; the others become an object with exactly one member
// keyed by the kind, e.g. {"failed":"<code>"}. read_outcome relies on that single member.
Json outcome_value(const AnswerOutcome& a) {
  switch (a.kind) {
    case OutcomeKind::Done:
      return "done";
    case OutcomeKind::HandedOff:
      return "handed_off";
    case OutcomeKind::Declined:
      return "declined";
    case OutcomeKind::Plain:
      return "plain";
    case OutcomeKind::Failed:
      return Json{{"failed", code_value(a.code)}};
    case OutcomeKind::SwappedBroken:
      return Json{{"swapped_broken", code_value(a.code)}};
    case OutcomeKind::Connected: {
      Json c = Json::object();
      c["expires_at"] = a.expires_at;
      c["install"] = name_of(kInstalls, static_cast<size_t>(a.install));
      c["had_transit_hop"] = a.had_transit_hop;
      c["sent_transit_cc"] = a.sent_transit_cc;
      c["on_carrier"] = a.on_carrier;
      c["qlink"] = a.qlink;
      c["pq_wanted"] = a.pq_wanted;
      c["carrier_hint"] = a.carrier_hint ? Json(*a.carrier_hint) : Json(nullptr);
      return Json{{"connected", std::move(c)}};
    }
    case OutcomeKind::Refused: {
      Json r = Json::object();
      r["code"] = code_value(a.code);
      r["retry_after_ms"] = a.retry_after_ms ? Json(*a.retry_after_ms) : Json(nullptr);
      r["from"] = name_of(kFroms, static_cast<size_t>(a.from));
      r["holds_path"] = a.holds_path;
      return Json{{"refused", std::move(r)}};
    }
  }
  // Only reached for a kind value outside the enumerators; read_outcome rejects the resulting
  // number text.
  return std::to_string(static_cast<int>(a.kind));
}

// "record" and "adoptable" are always present and may be null. "improve" is omitted when empty and
// "handed" when absent, and read_start accepts both omissions.
void start_members(Json& o, const StartEvent& s) {
  o["intent"] = name_of(kIntents, static_cast<size_t>(s.intent));
  o["choice"] = choice_object(s.choice);
  o["settings"] = settings_object(s.settings);
  o["memory"] = s.memory;
  o["record"] = s.record ? record_object_of(*s.record) : Json(nullptr);
  o["boot"] = s.boot;
  if (s.adoptable) {
    const auto& a = *s.adoptable;
    o["adoptable"] = Json{{"expires_at", a.expires_at},
                          {"place", a.place ? Json(*a.place) : Json(nullptr)},
                          {"qlink", a.qlink},
                          {"pq_wanted", a.pq_wanted}};
  } else {
    o["adoptable"] = nullptr;
  }
  if (!s.improve.empty()) o["improve"] = s.improve;
  if (s.handed) o["handed"] = request_object(*s.handed);
}

// Writes the event's members into the object already holding "k". Events with no data add nothing,
// so their line is just the name.
struct EventWriter {
  Json& o;
  EventForm form;
  void operator()(const StartEvent& s) const { start_members(o, s); }
  void operator()(const StopEvent& s) const {
    switch (s.by) {
      case StopBy::Pause:
        // The pause form nests the end time, e.g. {"by":{"pause":{"until":null}}} when no end was
        // given; read_stop takes any object here as a pause.
        o["by"] = Json{{"pause", Json{{"until", opt_num(s.until)}}}};
        break;
      case StopBy::User:
        o["by"] = "user";
        break;
      case StopBy::Signout:
        o["by"] = "signout";
        break;
      case StopBy::Os:
        o["by"] = "os";
        break;
      case StopBy::Mesh:
        o["by"] = "mesh";
        break;
    }
  }
  void operator()(const TickEvent& t) const {
    o["look"] = look_object(t.look, form);
    o["cp_failed"] = t.cp_failed;
  }
  void operator()(const UnderlayEvent& u) const { o["up"] = u.up; }
  void operator()(const PathChangedEvent&) const {}
  void operator()(const DnsBackEvent&) const {}
  void operator()(const SuspendEvent&) const {}
  void operator()(const WakeEvent&) const {}
  void operator()(const RecheckEvent&) const {}
  void operator()(const AnswerEvent& a) const {
    o["id"] = a.id;
    o["answer"] = outcome_value(a.outcome);
  }
  void operator()(const SetChoiceEvent& s) const {
    o["choice"] = choice_object(s.choice);
    o["settings"] = settings_object(s.settings);
  }
  void operator()(const SmartAtEvent& s) const { o["place"] = s.place; }
  void operator()(const MeEvent& m) const {
    o["tier"] = name_of(kTiers, static_cast<size_t>(m.tier));
    o["carrier_ok"] = m.carrier_ok;
  }
  void operator()(const CatalogEvent& c) const {
    // Exactly one of "ok" (the document text) and "err" (the code) appears; read_event picks the
    // branch by whether "ok" is present.
    o["doc"] = c.ok ? Json{{"ok", c.doc}} : Json{{"err", code_value(c.err)}};
    o["avoid_cc"] = c.avoid_cc;
    o["mtu_ladder"] = c.mtu_ladder;
    if (c.placement_cc) o["placement_cc"] = *c.placement_cc;
  }
  void operator()(const PushEvent& p) const {
    // A push is either the bare text "budget_low" or an object holding the revocation code.
    o["ev"] = p.budget_low ? Json("budget_low") : Json{{"revoked", code_value(p.code)}};
  }
};

// ---- reading ---------------------------------------------------------------------------------

struct BadEvent : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The message is "where: what", e.g. "gate: missing"; read_event_object prefixes it with "event
// member ".
[[noreturn]] void bad(std::string_view where, std::string_view what) {
  throw BadEvent(std::string(where) + ": " + std::string(what));
}

// A required member: the parent must be an object and the key present, otherwise the read fails
// naming the key.
const Json& member(const Json& o, std::string_view key) {
  if (!o.is_object()) bad(key, "not inside an object");
  auto it = o.find(key);
  if (it == o.end()) bad(key, "missing");
  return *it;
}
// An optional member: absent yields nullptr, and the caller decides how to read what is found.
const Json* optional_member(const Json& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}
bool get_b(const Json& o, std::string_view key) {
  const Json& v = member(o, key);
  if (!v.is_boolean()) bad(key, "not a bool");
  return v.get<bool>();
}
std::string get_s(const Json& v, std::string_view key) {
  if (!v.is_string()) bad(key, "not a text");
  return v.get<std::string>();
}
// The unused int overload looks the member up first; the two-argument form checks a value already
// in hand.
std::string get_s(const Json& o, std::string_view key, int) { return get_s(member(o, key), key); }
int64_t get_i64(const Json& v, std::string_view key) {
  auto x = json::as_int64(v);
  if (!x) bad(key, "not a signed 64-bit integer");
  return *x;
}
uint64_t get_u64(const Json& v, std::string_view key) {
  auto x = json::as_uint64(v);
  if (!x) bad(key, "not an unsigned 64-bit integer");
  return *x;
}
// Bounds an unsigned value before it is narrowed, e.g. 70000 with UINT16_MAX as max fails as "out
// of range" instead of wrapping.
uint64_t get_uint_max(const Json& v, std::string_view key, uint64_t max) {
  uint64_t x = get_u64(v, key);
  if (x > max) bad(key, "out of range");
  return x;
}
uint32_t get_u32(const Json& o, std::string_view key) {
  return static_cast<uint32_t>(get_uint_max(member(o, key), key, UINT32_MAX));
}
// The member must exist; null reads as no value, and anything else must be a string.
std::optional<std::string> opt_s(const Json& o, std::string_view key) {
  const Json& v = member(o, key);
  if (v.is_null()) return std::nullopt;
  return get_s(v, key);
}
// Linear search for an exact match. The position returned is cast to the enum by the caller; a
// text not in the table is an error quoting it.
template <size_t N>
size_t index_of(const std::array<std::string_view, N>& names, const Json& v, std::string_view key) {
  std::string s = get_s(v, key);
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == s) return i;
  }
  bad(key, "unknown name \"" + s + "\"");
}
// Null is the only way to get ReasonCode::None. A text that maps to None is rejected, so a code
// survives a round trip through code_value.
ReasonCode get_code(const Json& v, std::string_view key) {
  if (v.is_null()) return ReasonCode::None;
  std::string s = get_s(v, key);
  ReasonCode c = service::reason_code_from_str(s);
  if (c == ReasonCode::None) bad(key, "unknown code \"" + s + "\"");
  return c;
}

// The mirror of choice_object: the text "smart" is the default choice with nothing chosen, and an
// object must carry "chosen".
Choice read_choice(const Json& v) {
  if (v.is_string() && v.get<std::string>() == "smart") return {};
  if (!v.is_object()) bad("choice", "neither \"smart\" nor an object");
  return Choice{get_s(v, "chosen", 0)};
}

// auto_switch_off is optional because settings_object writes it only when true.
Settings read_settings(const Json& v) {
  Settings s;
  s.kill_switch = get_b(v, "kill_switch");
  s.hops = get_s(v, "hops", 0);
  if (const Json* a = optional_member(v, "auto_switch_off")) {
    if (!a->is_boolean()) bad("auto_switch_off", "not a bool");
    s.auto_switch_off = a->get<bool>();
  }
  return s;
}

// The version must fit a byte (0 to 255). The optional parts follow record_object_of, which leaves
// out empty or absent ones.
SessionRecord read_record(const Json& v) {
  if (!v.is_object()) bad("record", "not an object");
  SessionRecord r;
  r.v = static_cast<uint8_t>(get_uint_max(member(v, "v"), "v", 255));
  if (const Json* b = optional_member(v, "boot")) r.boot = get_s(*b, "boot");
  r.at = get_i64(member(v, "at"), "at");
  r.want = get_b(v, "want");
  if (const Json* c = optional_member(v, "choice")) r.choice = get_s(*c, "choice");
  if (const Json* t = optional_member(v, "tier")) {
    r.tier = static_cast<Tier>(index_of(kTiers, *t, "tier"));
  }
  if (const Json* h = optional_member(v, "halt")) {
    RecordHalt x;
    x.code = get_code(member(*h, "code"), "halt.code");
    x.n = get_u32(*h, "n");
    x.at = get_i64(member(*h, "at"), "halt.at");
    // hold is written only when true, so absence leaves the default.
    if (optional_member(*h, "hold")) x.hold = get_b(*h, "hold");
    r.halt = x;
  }
  if (const Json* s = optional_member(v, "strike")) {
    r.strike = RecordStrike{get_code(member(*s, "code"), "strike.code"), get_u32(*s, "n")};
  }
  if (const Json* c = optional_member(v, "chain")) {
    r.chain = RecordChain{get_i64(member(*c, "at"), "chain.at"), get_b(*c, "smart"),
                          get_u32(*c, "tickets"), get_u32(*c, "moves"), get_u32(*c, "backstop")};
  }
  if (const Json* w = optional_member(v, "wait")) {
    r.wait = RecordWait{get_code(member(*w, "code"), "wait.code"), get_u32(*w, "n"),
                        get_i64(member(*w, "at"), "wait.at")};
  }
  if (const Json* h = optional_member(v, "headless")) {
    r.headless = RecordHeadless{get_u32(*h, "n"), get_u32(*h, "today"), get_u32(*h, "day"),
                                get_i64(member(*h, "at"), "headless.at")};
  }
  if (const Json* d = optional_member(v, "dwell")) {
    r.dwell = RecordDwell{get_u32(*d, "carry_ms"), get_u32(*d, "refill_ms")};
  }
  return r;
}

// Every member is required except drop_transit_cc, and "location" may be null.
LocationRequest read_request(const Json& v) {
  if (!v.is_object()) bad("handed", "not an object");
  LocationRequest r;
  r.location = opt_s(v, "location");
  r.cause = static_cast<RequestCause>(index_of(kCauses, member(v, "cause"), "cause"));
  r.require_carrier = get_b(v, "require_carrier");
  r.follow_alt = get_b(v, "follow_alt");
  r.via_transit = get_b(v, "via_transit");
  r.fwd_once = get_b(v, "fwd_once");
  r.fresh_key = get_b(v, "fresh_key");
  r.spare_only = get_b(v, "spare_only");
  r.hops = get_s(v, "hops", 0);
  if (optional_member(v, "drop_transit_cc")) r.drop_transit_cc = get_b(v, "drop_transit_cc");
  return r;
}

// "record" and "adoptable" must be present but may be null; "improve" and "handed" may be missing
// altogether.
StartEvent read_start(const Json& o) {
  StartEvent s;
  s.intent = static_cast<StartIntent>(index_of(kIntents, member(o, "intent"), "intent"));
  s.choice = read_choice(member(o, "choice"));
  s.settings = read_settings(member(o, "settings"));
  s.memory = get_s(o, "memory", 0);
  const Json& rec = member(o, "record");
  if (!rec.is_null()) s.record = read_record(rec);
  s.boot = get_s(o, "boot", 0);
  const Json& ad = member(o, "adoptable");
  if (!ad.is_null()) {
    Adoptable a;
    a.expires_at = get_i64(member(ad, "expires_at"), "expires_at");
    a.place = opt_s(ad, "place");
    a.qlink = get_b(ad, "qlink");
    a.pq_wanted = get_b(ad, "pq_wanted");
    s.adoptable = a;
  }
  if (const Json* i = optional_member(o, "improve")) s.improve = get_s(*i, "improve");
  if (const Json* h = optional_member(o, "handed")) s.handed = read_request(*h);
  return s;
}

// Null gives no value; otherwise the number must fit 16 bits.
std::optional<uint16_t> opt_u16(const Json& o, std::string_view key) {
  const Json& v = member(o, key);
  if (v.is_null()) return std::nullopt;
  return static_cast<uint16_t>(get_uint_max(v, key, UINT16_MAX));
}

// Mirrors look_object: the edge, verdict and allowance are read from their places outside "qlink",
// and only when "qlink" is not null. Verdict or allowance values present beside a null "qlink" are
// ignored.
Look read_look(const Json& o) {
  if (!o.is_object()) bad("look", "not an object");
  Look l;
  const Json& age = member(o, "handshake_age_ms");
  if (!age.is_null()) l.handshake_age_ms = get_u64(age, "handshake_age_ms");
  const Json& pq = member(o, "pq");
  l.pq = static_cast<PqGate>(index_of(kGates, member(pq, "gate"), "gate"));
  const Json& ql = member(o, "qlink");
  if (!ql.is_null()) {
    CarrierFacts q;
    q.carrying = get_b(ql, "carrying");
    q.exhausted = get_b(ql, "exhausted");
    q.idle = get_b(ql, "idle");
    const Json& dead = member(ql, "dead");
    if (!dead.is_null()) q.dead = CarrierFacts::Dead{get_b(dead, "at_handshake")};
    q.recovered = get_b(ql, "recovered");
    // Capture-form lines lack these two members, so they read back as the defaults.
    if (const Json* h = optional_member(ql, "halt")) q.halt = get_code(*h, "halt");
    if (const Json* g = optional_member(ql, "pq")) {
      q.pq = static_cast<PqGate>(index_of(kGates, *g, "qlink.pq"));
    }
    const Json& edge = member(pq, "edge");
    if (!edge.is_null()) {
      q.edge = CarrierFacts::Edge{get_b(edge, "forwarder"), get_b(edge, "unsupported")};
    }
    const Json& ver = member(o, "verdict");
    if (!ver.is_null()) {
      q.verdict =
          CarrierFacts::Verdict{get_code(member(ver, "raw"), "raw"),
                                get_code(member(ver, "latched"), "latched"), get_b(ver, "probe")};
    }
    const Json& al = member(o, "allowance");
    if (!al.is_null()) {
      CarrierFacts::Allowance a;
      const Json& p = member(al, "pressure");
      if (!p.is_null()) a.pressure = static_cast<Pressure>(index_of(kPressures, p, "pressure"));
      a.cut = get_code(member(al, "cut"), "cut");
      q.allowance = a;
    }
    l.qlink = q;
  }
  const Json& mtu = member(o, "mtu");
  if (!mtu.is_null())
    l.mtu = CarrierFacts::Mtu{opt_u16(mtu, "ladder_high"), opt_u16(mtu, "limited_to")};
  if (const Json* r = optional_member(o, "route")) {
    l.route = RouteSample{get_u32(*r, "rtt_ms"),
                          static_cast<uint8_t>(get_uint_max(member(*r, "class"), "class", 255))};
  }
  l.demand = get_b(o, "demand");
  return l;
}

// A string is one of the kinds with no data; "done" returns the untouched default outcome.
AnswerOutcome read_outcome(const Json& v) {
  AnswerOutcome a;
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    if (s == "done") return a;
    if (s == "handed_off")
      a.kind = OutcomeKind::HandedOff;
    else if (s == "declined")
      a.kind = OutcomeKind::Declined;
    else if (s == "plain")
      a.kind = OutcomeKind::Plain;
    else
      bad("answer", "unknown outcome \"" + s + "\"");
    return a;
  }
  // Anything other than a single-member object is rejected, so {"failed":null,"refused":{}} fails
  // rather than taking whichever member comes first.
  if (!v.is_object() || v.size() != 1) bad("answer", "not an outcome");
  const std::string& k = v.begin().key();
  const Json& x = v.begin().value();
  if (k == "failed" || k == "swapped_broken") {
    a.kind = k == "failed" ? OutcomeKind::Failed : OutcomeKind::SwappedBroken;
    a.code = get_code(x, k);
  } else if (k == "connected") {
    a.kind = OutcomeKind::Connected;
    a.expires_at = get_i64(member(x, "expires_at"), "expires_at");
    a.install = static_cast<Install>(index_of(kInstalls, member(x, "install"), "install"));
    a.had_transit_hop = get_b(x, "had_transit_hop");
    a.sent_transit_cc = get_b(x, "sent_transit_cc");
    a.on_carrier = get_b(x, "on_carrier");
    a.qlink = get_b(x, "qlink");
    a.pq_wanted = get_b(x, "pq_wanted");
    a.carrier_hint = opt_s(x, "carrier_hint");
  } else if (k == "refused") {
    a.kind = OutcomeKind::Refused;
    a.code = get_code(member(x, "code"), "code");
    const Json& r = member(x, "retry_after_ms");
    if (!r.is_null())
      a.retry_after_ms = static_cast<uint32_t>(get_uint_max(r, "retry_after_ms", UINT32_MAX));
    a.from = static_cast<RefusedFrom>(index_of(kFroms, member(x, "from"), "from"));
    a.holds_path = get_b(x, "holds_path");
  } else {
    bad("answer", "unknown outcome \"" + k + "\"");
  }
  return a;
}

// Any object means a pause, which must hold "pause" with an "until" member that may be null.
// Otherwise the value is one of the four fixed texts.
StopEvent read_stop(const Json& v) {
  StopEvent s;
  if (v.is_object()) {
    const Json& p = member(v, "pause");
    s.by = StopBy::Pause;
    const Json& u = member(p, "until");
    if (!u.is_null()) s.until = get_i64(u, "until");
    return s;
  }
  std::string b = get_s(v, "by");
  if (b == "user")
    s.by = StopBy::User;
  else if (b == "signout")
    s.by = StopBy::Signout;
  else if (b == "os")
    s.by = StopBy::Os;
  else if (b == "mesh")
    s.by = StopBy::Mesh;
  else
    bad("by", "unknown \"" + b + "\"");
  return s;
}

// The case numbers are positions in kEventNames. index_of only returns 0 to 14, so the default
// case is "push".
SessionEvent read_event(const Json& o) {
  size_t k = index_of(kEventNames, member(o, "k"), "k");
  switch (k) {
    case 0:
      return read_start(o);
    case 1:
      return read_stop(member(o, "by"));
    case 2:
      return TickEvent{read_look(member(o, "look")), get_b(o, "cp_failed")};
    case 3:
      return UnderlayEvent{get_b(o, "up")};
    case 4:
      return PathChangedEvent{};
    case 5:
      return DnsBackEvent{};
    case 6:
      return SuspendEvent{};
    case 7:
      return WakeEvent{};
    case 8:
      return AnswerEvent{get_u32(o, "id"), read_outcome(member(o, "answer"))};
    case 9:
      return SetChoiceEvent{read_choice(member(o, "choice")), read_settings(member(o, "settings"))};
    case 10:
      return RecheckEvent{};
    case 11:
      return SmartAtEvent{get_s(o, "place", 0)};
    case 12:
      return MeEvent{static_cast<Tier>(index_of(kTiers, member(o, "tier"), "tier")),
                     get_b(o, "carrier_ok")};
    case 13: {
      CatalogEvent c;
      const Json& doc = member(o, "doc");
      // The presence of "ok" decides the branch; without it, "err" is required.
      if (const Json* ok = optional_member(doc, "ok")) {
        c.ok = true;
        c.doc = get_s(*ok, "ok");
      } else {
        c.err = get_code(member(doc, "err"), "err");
      }
      const Json& av = member(o, "avoid_cc");
      // avoid_cc must be an array, and each element a string.
      if (!av.is_array()) bad("avoid_cc", "not an array");
      for (const auto& x : av) c.avoid_cc.push_back(get_s(x, "avoid_cc"));
      c.mtu_ladder = get_b(o, "mtu_ladder");
      if (const Json* p = optional_member(o, "placement_cc"))
        c.placement_cc = get_s(*p, "placement_cc");
      return c;
    }
    default: {
      PushEvent p;
      const Json& ev = member(o, "ev");
      if (ev.is_string()) {
        if (ev.get<std::string>() != "budget_low") bad("ev", "unknown push");
        p.budget_low = true;
      } else {
        p.code = get_code(member(ev, "revoked"), "revoked");
      }
      return p;
    }
  }
}

// Every field is written whatever the kind, so the trace keeps the full effect even where a kind
// leaves fields unused.
Json effect_object(const SessionEffect& fx) {
  Json o = Json::object();
  o["kind"] = effect_kind_name(fx.kind);
  o["id"] = fx.id;
  o["flag"] = fx.flag;
  o["mode"] = fx.mode;
  o["counter"] = fx.counter;
  o["value"] = fx.value;
  o["target"] = fx.target;
  o["request"] = fx.request ? request_object(*fx.request) : Json(nullptr);
  o["text"] = fx.text;
  o["code"] = code_value(fx.code);
  return o;
}

// stop_cause is rendered by running EventWriter on a temporary StopEvent and keeping only its
// "by", so it has the same shape as a stop event.
Json snapshot_object(const StatusSnapshot& s) {
  Json o = Json::object();
  o["wake"] = opt_num(s.wake);
  o["expiry"] = opt_num(s.expiry);
  if (s.stop_cause) {
    StopEvent st{s.stop_cause->by, s.stop_cause->until};
    Json tmp = Json::object();
    EventWriter{tmp, EventForm::Trace}(st);
    o["stop_cause"] = tmp["by"];
  } else {
    o["stop_cause"] = nullptr;
  }
  o["target"] = s.target ? Json(*s.target) : Json(nullptr);
  o["version"] = s.version;
  o["status"] = status_name(s.status.stage);
  o["status_code"] = code_value(s.status.code);
  o["display_flag"] = s.display_flag;
  o["switched"] = s.switched;
  o["healthy"] = s.healthy;
  o["working"] = s.working;
  o["halted"] = s.halted;
  o["held"] = s.held;
  o["paused"] = s.paused;
  o["connected_once"] = s.connected_once;
  o["budget_notified"] = s.budget_notified;
  o["refusal_holds_path"] = s.refusal_holds_path ? Json(*s.refusal_holds_path) : Json(nullptr);
  o["path_level"] = s.path_level;
  o["reason"] = code_value(s.reason);
  o["halt_display_code"] = code_value(s.halt_display_code);
  o["pq_code"] = code_value(s.pq_code);
  o["refusal_code"] = code_value(s.refusal_code);
  return o;
}

}  // namespace

// A kind value past the table reads "unknown" rather than a number.
std::string_view effect_kind_name(EffectKind kind) {
  auto i = static_cast<size_t>(kind);
  return i < kEffects.size() ? kEffects[i] : std::string_view("unknown");
}

// None becomes null and any other code its text; get_code maps null back to None.
Json code_value(ReasonCode code) {
  if (code == ReasonCode::None) return nullptr;
  return std::string(service::reason_code_str(code));
}

// No chosen location is the text "smart"; otherwise {"chosen": id}.
Json choice_object(const Choice& c) {
  if (!c.chosen) return "smart";
  return Json{{"chosen", *c.chosen}};
}

// auto_switch_off appears only when true, so lines for the usual settings omit it.
Json settings_object(const Settings& s) {
  Json o = Json::object();
  o["kill_switch"] = s.kill_switch;
  o["hops"] = s.hops;
  if (s.auto_switch_off) o["auto_switch_off"] = true;
  return o;
}

// Empty boot, absent optionals and a false hold are left out, and read_record restores their
// defaults from the absence.
Json record_object_of(const SessionRecord& r) {
  Json o = Json::object();
  o["v"] = r.v;
  if (!r.boot.empty()) o["boot"] = r.boot;
  o["at"] = r.at;
  o["want"] = r.want;
  if (r.choice) o["choice"] = *r.choice;
  if (r.tier) o["tier"] = name_of(kTiers, static_cast<size_t>(*r.tier));
  if (r.halt) {
    Json h{{"code", code_value(r.halt->code)}, {"n", r.halt->n}, {"at", r.halt->at}};
    if (r.halt->hold) h["hold"] = true;
    o["halt"] = std::move(h);
  }
  if (r.strike) o["strike"] = Json{{"code", code_value(r.strike->code)}, {"n", r.strike->n}};
  if (r.chain) {
    o["chain"] = Json{{"at", r.chain->at},
                      {"smart", r.chain->smart},
                      {"tickets", r.chain->tickets},
                      {"moves", r.chain->moves},
                      {"backstop", r.chain->backstop}};
  }
  if (r.wait) {
    o["wait"] = Json{{"code", code_value(r.wait->code)}, {"n", r.wait->n}, {"at", r.wait->at}};
  }
  if (r.headless) {
    o["headless"] = Json{{"n", r.headless->n},
                         {"today", r.headless->today},
                         {"day", r.headless->day},
                         {"at", r.headless->at}};
  }
  if (r.dwell) {
    o["dwell"] = Json{{"carry_ms", r.dwell->carry_ms}, {"refill_ms", r.dwell->refill_ms}};
  }
  return o;
}

// "k" comes from the variant index, and the visitor then adds the members of the held alternative.
Json event_object(const SessionEvent& event, EventForm form) {
  Json o = Json::object();
  o["k"] = name_of(kEventNames, event.index());
  std::visit(EventWriter{o, form}, event);
  return o;
}

// Reader failures are returned as error texts instead of propagating: BadEvent carries the member
// name, and JSON library exceptions are passed on with their own message.
tl::expected<SessionEvent, std::string> read_event_object(const Json& value) {
  try {
    if (!value.is_object()) return tl::unexpected(std::string("event: not an object"));
    return read_event(value);
  } catch (const BadEvent& e) {
    return tl::unexpected(std::string("event member ") + e.what());
  } catch (const Json::exception& e) {
    return tl::unexpected(std::string("event: ") + e.what());
  }
}

// wake, after and status are null when absent; every effect is written in full, and notes are
// written as their display texts.
Json output_object(const SessionOutput& out) {
  Json o = Json::object();
  o["wake"] = opt_num(out.wake);
  o["after"] = out.after ? Json(*out.after) : Json(nullptr);
  o["status"] = out.status ? snapshot_object(*out.status) : Json(nullptr);
  Json fx = Json::array();
  for (const auto& f : out.effects) fx.push_back(effect_object(f));
  o["fx"] = std::move(fx);
  Json notes = Json::array();
  for (const auto& n : out.notes) notes.push_back(note_text(n));
  o["notes"] = std::move(notes);
  return o;
}

}  // namespace zq::session
