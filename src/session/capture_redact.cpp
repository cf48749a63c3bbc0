/*
 * Redacts engine inputs and outputs into capture lines. The wall and monotonic clocks are rebased
 * to the moment redaction starts, location and country ids are replaced by per-kind pseudonyms
 * numbered L1, L2, … and C1, C2, … in first-seen order, and boot and memory texts are reduced or
 * dropped. redact_input rewrites a copy of the input and emits an "in" line, and redact_decision
 * condenses the step's output into an "out" line. Both share one RedactionState, whose maps, ask
 * base and last status carry from step to step.
 */
#include "session/capture_redact.h"

#include <algorithm>

#include "base/fnv1a64.h"
#include "base/saturating.h"
#include "service/reason_code.h"
#include "session/capture_event.h"
#include "session/note.h"

namespace zq::session {
namespace {

using json::Json;

// Zero means absent: it stays 0, and the base itself becomes 1 so it does not read as absent.
int64_t rebase_present(int64_t v, int64_t base) {
  // With a base of 5000: 0 stays 0, 5000 becomes 1, and 7500 becomes 2500.
  if (v == 0) return 0;
  if (v == base) return 1;
  return sat_sub(v, base);
}

// Locations and countries keep separate maps, so L and C numbering are independent.
std::map<std::string, std::string>& map_of(RedactionState& s, PseudonymKind kind) {
  return kind == PseudonymKind::Location ? s.locations : s.countries;
}

// The number after the letter; none when the rest is not an unsigned decimal.
std::optional<uint64_t> pseudonym_number(const std::string& p) {
  // Accepts an optional '+' after the letter. Overflow beyond 64 bits or any non-digit gives none,
  // e.g. "L12" gives 12 and "Lx" gives none.
  if (p.size() < 2) return std::nullopt;
  size_t i = 1;
  if (p[i] == '+') ++i;
  if (i == p.size()) return std::nullopt;
  uint64_t n = 0;
  for (; i < p.size(); ++i) {
    char c = p[i];
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Only the absolute times are rebased; counters and day fields are left alone, and the headless
// day is rewritten later in redact_input.
void rebase_record(SessionRecord& r, int64_t base) {
  r.at = rebase_present(r.at, base);
  if (r.halt) r.halt->at = rebase_present(r.halt->at, base);
  if (r.chain) r.chain->at = rebase_present(r.chain->at, base);
  if (r.wait) r.wait->at = rebase_present(r.wait->at, base);
  if (r.headless) r.headless->at = rebase_present(r.headless->at, base);
}

// Replaces the catalog document with the comma-joined pseudonyms of its location ids. An
// unparsable document or one without a "locations" array gives an empty text; non-object entries
// and non-string ids are skipped.
std::string catalog_pseudonyms(RedactionState& state, const std::string& doc) {
  auto parsed = json::parse(doc);
  if (!parsed || !parsed->is_object()) return "";
  auto it = parsed->find("locations");
  if (it == parsed->end() || !it->is_array()) return "";
  std::vector<std::string> ids;
  for (const auto& el : *it) {
    if (!el.is_object()) continue;
    auto id = el.find("id");
    if (id != el.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  std::string out;
  for (const auto& p : pseudonymise_id_list(state, PseudonymKind::Location, ids)) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

void redact_choice(RedactionState& s, Choice& c) {
  if (c.chosen) c.chosen = pseudonymise_id(s, PseudonymKind::Location, *c.chosen);
}

// Rules 1 to 6 on the copy.
void rewrite(RedactionState& s, SessionInput& in) {
  // Each rewrite below works on the copy that redact_input owns, so the engine's own input is
  // never altered.
  const int64_t base = s.wall_base;
  const auto L = PseudonymKind::Location;
  if (auto* st = std::get_if<StartEvent>(&in.event)) {
    redact_choice(s, st->choice);
    if (st->record) {
      rebase_record(*st->record, base);
      // A record choice of "smart" is kept as it is, since it names no location.
      if (st->record->choice && *st->record->choice != "smart") {
        st->record->choice = pseudonymise_id(s, L, *st->record->choice);
      }
    }
    if (st->adoptable) {
      // Unlike the record's times, this is a plain saturating subtraction, so a zero expiry
      // becomes negative rather than staying 0.
      st->adoptable->expires_at = sat_sub(st->adoptable->expires_at, base);
      if (st->adoptable->place) st->adoptable->place = pseudonymise_id(s, L, *st->adoptable->place);
    }
    if (st->handed && st->handed->location) {
      st->handed->location = pseudonymise_id(s, L, *st->handed->location);
    }
    // Both boot texts are reduced to "same" or "other" depending on whether they match. An empty
    // text stays empty, so absence remains visible.
    const std::string s1 = st->boot;
    const std::string s2 = st->record ? st->record->boot : std::string();
    const char* word = s1 == s2 ? "same" : "other";
    if (!s1.empty()) st->boot = word;
    if (st->record && !s2.empty()) st->record->boot = word;
    // Cleared rather than redacted; an emptied improve is then omitted by the event writer.
    st->memory.clear();
    st->improve.clear();
  } else if (auto* sp = std::get_if<StopEvent>(&in.event)) {
    if (sp->until) sp->until = sat_sub(*sp->until, base);
  } else if (auto* a = std::get_if<AnswerEvent>(&in.event)) {
    // Answer ids are made relative to the first ask seen: if the first ask's id is 42, ask_base is
    // 41, so answer 42 becomes 1 and any id at or below 41 becomes 0. Before any ask is seen, ids
    // pass through unchanged.
    if (s.ask_base_set) a->id = a->id < s.ask_base ? 0 : a->id - s.ask_base;
    if (a->outcome.kind == OutcomeKind::Connected) {
      a->outcome.expires_at = sat_sub(a->outcome.expires_at, base);
      if (a->outcome.carrier_hint) {
        a->outcome.carrier_hint = pseudonymise_id(s, L, *a->outcome.carrier_hint);
      }
    }
  } else if (auto* sc = std::get_if<SetChoiceEvent>(&in.event)) {
    redact_choice(s, sc->choice);
  } else if (auto* sa = std::get_if<SmartAtEvent>(&in.event)) {
    sa->place = pseudonymise_id(s, L, sa->place);
  } else if (auto* c = std::get_if<CatalogEvent>(&in.event)) {
    if (c->placement_cc) {
      c->placement_cc = pseudonymise_id(s, PseudonymKind::Country, *c->placement_cc);
    }
    c->avoid_cc = pseudonymise_id_list(s, PseudonymKind::Country, c->avoid_cc);
    if (c->ok) c->doc = catalog_pseudonyms(s, c->doc);
  }
}

// Resolves an RFC 6901 pointer in place; none when a token does not resolve.
Json* resolve_pointer(Json& root, std::string_view pointer) {
  // Supports only object members, with ~1 for '/' and ~0 for '~'. An empty pointer returns the
  // root, and an array or a missing key gives nullptr.
  Json* at = &root;
  size_t pos = 0;
  while (pos < pointer.size()) {
    if (pointer[pos] != '/') return nullptr;
    size_t end = pointer.find('/', pos + 1);
    if (end == std::string_view::npos) end = pointer.size();
    std::string token;
    for (size_t i = pos + 1; i < end; ++i) {
      if (pointer[i] == '~' && i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token += pointer[i + 1] == '1' ? '/' : '~';
        ++i;
      } else {
        token += pointer[i];
      }
    }
    if (!at->is_object()) return nullptr;
    auto it = at->find(token);
    if (it == at->end()) return nullptr;
    at = &*it;
    pos = end;
  }
  return at;
}

}  // namespace

int64_t saturating_sub(int64_t a, int64_t b) { return sat_sub(a, b); }

RedactionState new_redaction_state(int64_t wall_ms, uint64_t mono_ms, uint64_t seed) {
  RedactionState s;
  // Rounds down to a whole second, e.g. 12345 gives 12000, so captured wall times are whole-second
  // offsets from that instant.
  s.wall_base = floor_div(wall_ms, 1000) * 1000;
  s.mono_base = mono_ms;
  s.seed = seed;
  return s;
}

SessionInput clone_session_input(const SessionInput& input) { return input; }
StatusSnapshot clone_status_snapshot(const StatusSnapshot& snapshot) { return snapshot; }

uint64_t fnv1a64(uint64_t seed, std::string_view text) {
  // The seed is XORed into the offset basis, so each seed gives its own ordering of ids in
  // pseudonymise_id_list.
  return zq::fnv1a64(text, kFnv1a64Offset ^ seed);
}

uint64_t splitmix64_finish(uint64_t h) {
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

// The number is the map's size plus one, so pseudonyms of a kind run 1, 2, 3 in first-seen order,
// and a repeated text always gets the same pseudonym.
std::string pseudonymise_id(RedactionState& state, PseudonymKind kind, const std::string& text) {
  auto& m = map_of(state, kind);
  auto it = m.find(text);
  if (it != m.end()) return it->second;
  std::string p = (kind == PseudonymKind::Location ? "L" : "C") + std::to_string(m.size() + 1);
  m.emplace(text, p);
  return p;
}

std::vector<std::string> pseudonymise_id_list(RedactionState& state, PseudonymKind kind,
                                              const std::vector<std::string>& texts) {
  std::vector<std::pair<uint64_t, const std::string*>> order;
  order.reserve(texts.size());
  // Ids new to the map are first numbered in the order of their seeded hash, not their order in
  // the list; ids already mapped keep their numbers.
  for (const auto& t : texts) order.emplace_back(splitmix64_finish(fnv1a64(state.seed, t)), &t);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [h, t] : order) pseudonymise_id(state, kind, *t);
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(pseudonymise_id(state, kind, t));
  // The result is sorted by pseudonym number, and duplicates, which then sit side by side, are
  // removed. For example, ids mapping to L3, L1 and L3 give L1, L3.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    auto na = pseudonym_number(a), nb = pseudonym_number(b);
    if (na && nb) return *na < *nb;
    return na.has_value() && !nb.has_value();
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::pair<uint64_t, Json> redact_input(RedactionState& state, const SessionInput& input) {
  SessionInput copy = clone_session_input(input);
  rewrite(state, copy);
  // The step's offset on the monotonic clock, clamped to 0 for a reading taken before the base.
  const uint64_t t = input.mono_ms < state.mono_base ? 0 : input.mono_ms - state.mono_base;
  Json in = Json::object();
  in["now"] = Json{{"wall_ms", sat_sub(input.wall_ms, state.wall_base)}, {"mono_ms", t}};
  in["entropy"] = input.entropy;
  in["ev"] = event_object(copy.event, EventForm::Capture);
  // Uses the original input because the copy's day field is not rebased. The day becomes relative
  // to today, e.g. a stored day equal to today's index gives 0 and yesterday gives -1.
  const auto* st = std::get_if<StartEvent>(&input.event);
  if (st && st->record && st->record->headless) {
    if (Json* day = resolve_pointer(in, "/ev/record/headless/day")) {
      const int64_t today = floor_div(input.wall_ms, kDayMs);
      *day = sat_sub(static_cast<int64_t>(st->record->headless->day), today);
    }
  }
  Json line = Json::object();
  line["t"] = t;
  line["in"] = std::move(in);
  return {t, std::move(line)};
}

Json redact_decision(RedactionState& state, uint64_t t, const SessionOutput& output) {
  // A step without a status repeats the last status and code seen, so every "out" line carries
  // both.
  if (output.status) {
    state.last_status = std::string(status_name(output.status->status.stage));
    if (output.status->reason == ReasonCode::None) {
      state.last_code.reset();
    } else {
      state.last_code = std::string(service::reason_code_str(output.status->reason));
    }
  }
  if (!state.ask_base_set) {
    for (const auto& fx : output.effects) {
      // The first output holding a kind up to Replan fixes the ask base for the rest of the
      // capture; a first id of 0 gives a base of 0.
      if (static_cast<uint8_t>(fx.kind) <= static_cast<uint8_t>(EffectKind::Replan)) {
        state.ask_base = fx.id == 0 ? 0 : fx.id - 1;
        state.ask_base_set = true;
        break;
      }
    }
  }
  Json pick = nullptr;
  Json fx = Json::array();
  for (const auto& f : output.effects) {
    fx.push_back(effect_kind_name(f.kind));
    // Only the first connect effect names the pick; its request's location takes precedence over
    // the effect's target.
    if (f.kind == EffectKind::Connect && pick.is_null()) {
      // The connect ask's target is its request's location; an automatic choice has none.
      std::string target = f.target;
      if (f.request && f.request->location) target = *f.request->location;
      pick = target.empty() ? Json(nullptr)
                            : Json(pseudonymise_id(state, PseudonymKind::Location, target));
    }
  }
  Json wake = Json::object();
  if (!output.wake) {
    wake["at"] = nullptr;
  } else if (*output.wake % kDayMs == 0) {
    wake["at"] = "midnight";
  } else {
    wake["at"] = sat_sub(*output.wake, state.wall_base);
  }
  wake["after"] = output.after ? Json(*output.after) : Json(nullptr);
  Json o = Json::object();
  o["fx"] = std::move(fx);
  o["st"] = state.last_status;
  o["code"] = state.last_code ? Json(*state.last_code) : Json(nullptr);
  o["wake"] = std::move(wake);
  o["pick"] = std::move(pick);
  Json line = Json::object();
  line["t"] = t;
  line["out"] = std::move(o);
  return line;
}

// The first line of a capture names its format, profile and build.
Json capture_header(int64_t build) {
  return Json{{"fmt", kCaptureFormat}, {"profile", kCaptureProfile}, {"build", build}};
}

}  // namespace zq::session
