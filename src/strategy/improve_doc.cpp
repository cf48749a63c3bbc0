/*
 * Turns the decider's JSON request into ImproveIn and PlaceIn records, and writes the answer and
 * state back as JSON. A Fields reader walks one object. Its typed readers leave a field at its
 * default when the member is absent, and set a sticky failure flag on a wrong type or an
 * out-of-range number, so a parse reads everything and checks ok() once at the end. Nested records
 * go through read_record with a fill function. The place member is kept raw and read only by
 * read_place_in. The second-stage memo has its own reader and writer, which round times up to the
 * hour.
 */
#include "strategy/improve_doc.h"

#include <limits>

#include "base/saturating.h"

namespace zq::strategy {
namespace {

using json::Json;

// A whole number of 0 or more: parsed text gives unsigned numbers, values built in the program
// may hold them signed.
bool is_natural(const Json& v) {
  // A fraction is neither kind, so 1.5 fails, and -1 fails the sign test.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

// Reads the members of one object; the first value outside its type marks the whole read bad.
class Fields {
 public:
  explicit Fields(const Json& obj) : obj_(obj) {}

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }

  const Json* find(std::string_view key) const {
    auto it = obj_.find(std::string(key));
    return it == obj_.end() ? nullptr : &*it;
  }

  template <typename T>
  void uint(std::string_view key, T& out) {
    // An absent member leaves out at its default; a present one, null included, must pass
    // set_uint.
    if (const Json* v = find(key)) set_uint(*v, out);
  }
  template <typename T>
  void opt_uint(std::string_view key, std::optional<T>& out) {
    const Json* v = find(key);
    // Here null counts as absent, unlike in uint, where null fails the type check.
    if (!v || v->is_null()) return;
    T t{};
    if (set_uint(*v, t)) out = t;
  }
  void boolean(std::string_view key, bool& out) {
    const Json* v = find(key);
    if (!v) return;
    // A wrong type fails the whole read but leaves out unchanged.
    if (!v->is_boolean()) return fail();
    out = v->get<bool>();
  }
  void text(std::string_view key, std::string& out) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_string()) return fail();
    out = v->get<std::string>();
  }

  template <typename T>
  bool set_uint(const Json& v, T& out) {
    // The range is T's own: 300 for a uint8_t fails, as does any negative or fractional value
    // through is_natural.
    if (!is_natural(v) || v.get<uint64_t>() > std::numeric_limits<T>::max()) {
      fail();
      return false;
    }
    out = static_cast<T>(v.get<uint64_t>());
    return true;
  }

 private:
  const Json& obj_;
  bool ok_ = true;
};

bool read_left(const Json& v, std::vector<LeftItem>& out) {
  // Null is an empty list; otherwise every item must be a [string, whole number] pair, appended
  // after what out already holds.
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const Json& item : v) {
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !is_natural(item[1]))
      return false;
    out.push_back(LeftItem{item[0].get<std::string>(), item[1].get<uint64_t>()});
  }
  return true;
}

bool read_armed(const Json& v, std::optional<Armed>& out) {
  if (v.is_null()) return true;
  if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !is_natural(v[1])) return false;
  const auto& name = v[0].get_ref<const std::string&>();
  // Only the two trigger names read; any other name makes the state invalid.
  if (name != "t1" && name != "t2") return false;
  out = Armed{name == "t1" ? Trigger::T1 : Trigger::T2, v[1].get<uint64_t>()};
  return true;
}

bool read_cc_list(const Json* v, std::vector<std::string>& out) {
  if (!v) return true;
  if (!v->is_array()) return false;
  for (const Json& item : *v) {
    if (!item.is_string()) return false;
    // A string that is not a two-letter code is dropped without failing: "de" becomes "DE" and
    // "usa" is skipped; only a non-string item fails.
    if (auto cc = country_code(item.get_ref<const std::string&>())) out.push_back(*cc);
  }
  return true;
}

bool read_tier(const Json* v, service::Tier& out) {
  // Unlike most members, a tier is required: absent, non-string or unknown names all fail.
  if (!v || !v->is_string()) return false;
  auto t = service::parse_tier(v->get_ref<const std::string&>());
  if (!t) return false;
  out = *t;
  return true;
}

std::optional<double> read_float(const Json* v, bool& ok) {
  // Absent and null give none and leave ok alone; only a non-number clears ok.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number()) {
    ok = false;
    return std::nullopt;
  }
  return v->get<double>();
}

std::optional<Place> read_place(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Fields f(v);
  Place p;
  const Json* id = f.find("id");
  const Json* status = f.find("status");
  // id and status are required strings; any place failing a check makes read_rows, and with it the
  // whole catalog, fail.
  if (!id || !id->is_string() || !status || !status->is_string()) return std::nullopt;
  p.id = id->get<std::string>();
  p.status = status->get<std::string>();
  if (!read_tier(f.find("min_tier"), p.min_tier)) return std::nullopt;
  f.text("country", p.country);
  bool ok = true;
  if (auto load = read_float(f.find("load"), ok)) p.load = static_cast<float>(*load);
  // load may be absent (it stays 0) but not null, while lat and lon take null as absent.
  if (const Json* l = f.find("load"); l && l->is_null()) ok = false;
  p.lat = read_float(f.find("lat"), ok);
  p.lon = read_float(f.find("lon"), ok);
  if (!ok || !f.ok() || !read_cc_list(f.find("unreach_cc"), p.unreach_cc)) return std::nullopt;
  return p;
}

bool read_rows(const Json& v, PlaceRows& out) {
  if (!v.is_object()) return false;
  Fields f(v);
  if (const Json* locs = f.find("locations")) {
    if (!locs->is_array()) return false;
    for (const Json& item : *locs) {
      auto p = read_place(item);
      if (!p) return false;
      out.locations.push_back(std::move(*p));
    }
  }
  return read_cc_list(f.find("smart_avoid_cc"), out.smart_avoid_cc);
}

bool read_live(const Json* v, Live& out) {
  if (!v || !v->is_object()) return false;
  Fields f(*v);
  const Json* loc = f.find("loc");
  const Json* rtt = f.find("rtt_ms");
  const Json* cls = f.find("class");
  // All three live members are required; rtt_ms must fit 32 bits and class one byte, both checked
  // through f.ok().
  if (!loc || !loc->is_string() || !rtt || !cls) return false;
  out.loc = loc->get<std::string>();
  f.set_uint(*rtt, out.rtt_ms);
  f.set_uint(*cls, out.class_);
  return f.ok();
}

template <typename T>
bool read_record(const Json* v, T& out, void (*fill)(Fields&, T&)) {
  // An absent record keeps its defaults; a present one must be an object that reads cleanly.
  if (!v) return true;
  if (!v->is_object()) return false;
  Fields f(*v);
  fill(f, out);
  return f.ok();
}

void fill_guard(Fields& f, Guard& g) {
  f.boolean("setting_on", g.setting_on);
  f.boolean("quiet", g.quiet);
  f.boolean("echo", g.echo);
}

void fill_road(Fields& f, RoadFacts& r) {
  f.text("carrying", r.carrying);
  f.uint("forced_carried_s", r.forced_carried_s);
  f.boolean("fwd_sent", r.fwd_sent);
  f.boolean("market_relay", r.market_relay);
  f.boolean("forced_always", r.forced_always);
  f.boolean("user_automatic", r.user_automatic);
  f.uint("hops", r.hops);
}

void fill_session(Fields& f, SessionFacts& s) {
  f.boolean("smart", s.smart);
  f.boolean("free", s.free);
  f.uint("carried_s", s.carried_s);
  f.uint("quiet_s", s.quiet_s);
  f.opt_uint("rotation_in_s", s.rotation_in_s);
}

void fill_state(Fields& f, ImproveState& s) {
  f.uint("replans", s.replans);
  f.boolean("t1_done", s.t1_done);
  f.boolean("t2_done", s.t2_done);
  // armed and left have their own readers, so their failures are fed into the sticky flag by hand.
  if (const Json* v = f.find("armed"); v && !read_armed(*v, s.armed)) f.fail();
  f.uint("last_t1_look", s.last_t1_look);
  f.opt_uint("s2_last", s.s2_last);
  f.uint("s2_day", s.s2_day);
  f.uint("s2_n", s.s2_n);
  f.opt_uint("s2_armed", s.s2_armed);
  f.opt_uint("s2_fire", s.s2_fire);
  f.boolean("s2_skip", s.s2_skip);
  if (const Json* v = f.find("left"); v && !read_left(*v, s.left)) f.fail();
  f.uint("lull_at", s.lull_at);
  f.uint("lull_bytes", s.lull_bytes);
  f.opt_uint("quiet_from", s.quiet_from);
}

uint64_t round_up_hour(uint64_t t) {
  // Example: 3601 becomes 7200 and 7200 stays; a time within an hour of the uint64 maximum
  // saturates instead of wrapping.
  if (t % 3600 == 0) return t;
  return sat_add(t, 3600 - t % 3600);
}

Json left_json(const std::vector<LeftItem>& left, size_t limit, bool round) {
  Json arr = Json::array();
  // Takes the first limit items, which under the state's newest-first order are the newest.
  for (size_t i = 0; i < left.size() && i < limit; ++i) {
    arr.push_back(Json::array({left[i].id, round ? round_up_hour(left[i].at) : left[i].at}));
  }
  return arr;
}

Json opt_json(const std::optional<uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::optional<std::string> country_code(std::string_view text) {
  if (text.size() != 2) return std::nullopt;
  std::string out;
  for (char c : text) {
    // Only ASCII letters pass: "de" and "DE" give "DE", "d1" gives none.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return std::nullopt;
    out += c;
  }
  return out;
}

std::optional<ImproveState> read_improve_state(const Json& value) {
  ImproveState s;
  if (!read_record<ImproveState>(&value, s, fill_state)) return std::nullopt;
  return s;
}

std::optional<ImproveIn> parse_improve_in(std::string_view text) {
  // Refusing duplicates means a repeated member cannot override an earlier one; the whole request
  // fails instead.
  auto doc = json::parse(text, {.refuse_duplicates = true});
  if (!doc || !doc->is_object()) return std::nullopt;
  Fields f(*doc);
  ImproveIn in;
  // An absent call or event keeps its Tick default; a present one must be one of the listed names.
  if (const Json* call = f.find("call")) {
    if (!call->is_string()) return std::nullopt;
    const auto& c = call->get_ref<const std::string&>();
    if (c == "tick")
      in.call = CallKind::Tick;
    else if (c == "s1")
      in.call = CallKind::S1;
    else if (c == "begin")
      in.call = CallKind::Begin;
    else
      return std::nullopt;
  }
  if (const Json* event = f.find("event")) {
    if (!event->is_string()) return std::nullopt;
    const auto& e = event->get_ref<const std::string&>();
    if (e == "tick")
      in.event = EventKind::Tick;
    else if (e == "roam")
      in.event = EventKind::Roam;
    else if (e == "mark")
      in.event = EventKind::Mark;
    else
      return std::nullopt;
  }
  const Json* now = f.find("now");
  // now is the only required top-level member; its type and range are checked with the rest at
  // f.ok() below.
  if (!now) return std::nullopt;
  f.set_uint(*now, in.now);
  f.uint("seed", in.seed);
  if (!read_record<ImproveState>(f.find("state"), in.state, fill_state) ||
      !read_record<Guard>(f.find("guard"), in.guard, fill_guard) ||
      !read_record<RoadFacts>(f.find("road"), in.road, fill_road) ||
      !read_record<SessionFacts>(f.find("session"), in.session, fill_session))
    return std::nullopt;
  f.text("memory", in.memory);
  // place is kept raw and unchecked, so a bad place does not void the request; read_place_in reads
  // it later.
  if (const Json* place = f.find("place"); place && !place->is_null()) in.place = *place;
  // counters, when present and not null, must be an object with a whole bytes member.
  if (const Json* counters = f.find("counters"); counters && !counters->is_null()) {
    if (!counters->is_object()) return std::nullopt;
    Fields c(*counters);
    const Json* bytes = c.find("bytes");
    if (!bytes) return std::nullopt;
    Counters out;
    if (!c.set_uint(*bytes, out.bytes)) return std::nullopt;
    in.counters = out;
  }
  // Catches failures that set_uint, uint and text only recorded, such as a seed above the 32-bit
  // range.
  if (!f.ok()) return std::nullopt;
  return in;
}

std::optional<PlaceIn> read_place_in(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Fields f(value);
  PlaceIn in;
  // catalog is optional; tier, today, placement_cc and live are required, and placement_cc is kept
  // as given, not normalised.
  if (const Json* rows = f.find("catalog"); rows && !read_rows(*rows, in.catalog))
    return std::nullopt;
  if (!read_tier(f.find("tier"), in.tier)) return std::nullopt;
  const Json* today = f.find("today");
  const Json* cc = f.find("placement_cc");
  if (!today || !cc || !cc->is_string()) return std::nullopt;
  f.set_uint(*today, in.today);
  in.placement_cc = cc->get<std::string>();
  f.boolean("censored", in.censored);
  if (!read_live(f.find("live"), in.live) || !f.ok()) return std::nullopt;
  return in;
}

Json improve_state_json(const ImproveState& s) {
  Json o = Json::object();
  o["replans"] = s.replans;
  o["t1_done"] = s.t1_done;
  o["t2_done"] = s.t2_done;
  // Written as [name, at], the shape read_armed accepts.
  o["armed"] = s.armed ? Json::array({s.armed->trigger == Trigger::T1 ? "t1" : "t2", s.armed->at})
                       : Json(nullptr);
  o["last_t1_look"] = s.last_t1_look;
  o["s2_last"] = opt_json(s.s2_last);
  o["s2_day"] = s.s2_day;
  o["s2_n"] = s.s2_n;
  o["s2_armed"] = opt_json(s.s2_armed);
  o["s2_fire"] = opt_json(s.s2_fire);
  o["s2_skip"] = s.s2_skip;
  o["left"] = left_json(s.left, s.left.size(), false);
  // Zero lull values and an absent quiet_from are left out; reading them back gives the same
  // defaults, so the state round-trips.
  if (s.lull_at != 0) o["lull_at"] = s.lull_at;
  if (s.lull_bytes != 0) o["lull_bytes"] = s.lull_bytes;
  if (s.quiet_from) o["quiet_from"] = *s.quiet_from;
  return o;
}

std::string improve_out_text(const ImproveOut& out) {
  Json o = Json::object();
  Json actions = Json::array();
  for (const Action& a : out.actions) {
    Json j = Json::object();
    if (a.kind == Action::Kind::Replan) {
      j["k"] = "replan";
      j["reason"] = a.reason == Trigger::T1 ? "t1" : "t2";
    } else {
      j["k"] = "move";
      j["level"] = a.level;
      j["target"] = a.target;
    }
    actions.push_back(std::move(j));
  }
  o["actions"] = std::move(actions);
  o["state"] = improve_state_json(out.state);
  o["caps_add"] = out.caps_add;
  o["place_needed"] = out.place_needed;
  o["next_look_s"] = out.next_look_s;
  return json::dump_line(o);
}

std::optional<S2Half> parse_s2_half(std::string_view text) {
  auto doc = json::parse(text, {.refuse_duplicates = true});
  if (!doc) return std::nullopt;
  S2Half h;
  if (doc->is_object()) {
    Fields f(*doc);
    f.uint("s2_day", h.s2_day);
    f.opt_uint("s2_last", h.s2_last);
    f.uint("s2_n", h.s2_n);
    if (const Json* v = f.find("left"); v && !read_left(*v, h.left)) return std::nullopt;
    if (!f.ok()) return std::nullopt;
    return h;
  }
  // Positions map to names: [20000, null, 1] gives s2_day 20000, no s2_last and s2_n 1; more than
  // four items or any other JSON type fails.
  if (!doc->is_array() || doc->size() > 4) return std::nullopt;
  Json obj = Json::object();
  const char* names[] = {"s2_day", "s2_last", "s2_n", "left"};
  for (size_t i = 0; i < doc->size(); ++i) obj[names[i]] = (*doc)[i];
  Fields f(obj);
  // Unlike the object form, where uint fails on null, a null s2_day or s2_n here counts as absent.
  if (const Json* v = f.find("s2_day"); v && !v->is_null()) f.set_uint(*v, h.s2_day);
  f.opt_uint("s2_last", h.s2_last);
  if (const Json* v = f.find("s2_n"); v && !v->is_null()) f.set_uint(*v, h.s2_n);
  if (const Json* v = f.find("left"); v && !read_left(*v, h.left)) return std::nullopt;
  if (!f.ok()) return std::nullopt;
  return h;
}

std::string s2_half_json(const S2Half& h) {
  Json o = Json::object();
  // Zero and empty values are left out, so a default half writes "{}", which memo_text treats as
  // no memo.
  if (h.s2_day != 0) o["s2_day"] = h.s2_day;
  if (h.s2_last) o["s2_last"] = round_up_hour(*h.s2_last);
  if (h.s2_n != 0) o["s2_n"] = h.s2_n;
  if (!h.left.empty()) o["left"] = left_json(h.left, 4, true);
  if (o.empty()) return "{}";
  // Any exception from writing gives "{}" instead of reaching the caller.
  try {
    return json::dump_line(o);
  } catch (...) {
    return "{}";
  }
}

}  // namespace zq::strategy
