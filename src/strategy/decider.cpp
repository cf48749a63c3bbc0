/*
 * Decides, for one call, which moves and replans to ask for, carrying its own state between calls
 * in ImproveState. strategy_call parses the request and decide reads the memory-book line. Begin
 * resets the state, S1 proposes one move at once, and Tick measures quiet and runs the t1/t2
 * replan triggers and the second-stage move. choose_place ranks the places, and move_ok judges
 * whether the best candidate beats the live one. decide starts from a copy of in.state and returns
 * the updated copy in out.state.
 */
#include "strategy/decider.h"

#include <algorithm>
#include <limits>

#include "base/saturating.h"

namespace zq::strategy {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kLullRate = 2048;  // bytes per second below which the line is quiet
constexpr uint64_t kLookSpacing = 60;
constexpr uint64_t kS2MinCarried = 1800;
constexpr uint64_t kS2Spacing = 21600;
constexpr uint64_t kS2GiveUp = 7200;
// Places recorded as left are forgotten a day after leaving them, and at most four are kept.
constexpr uint64_t kLeftKept = kDaySeconds;
constexpr size_t kLeftMax = 4;

bool c1_holds(const ImproveIn& in, const BookLine& line) {
  const RoadFacts& r = in.road;
  return r.carrying == "cdn" && budget_open(line, in.now) && !r.fwd_sent && !r.market_relay &&
         r.user_automatic && r.hops >= 2;
}

// Seconds of quiet from the byte counters (or the caller's own figure without them).
uint64_t quiet_seconds(const ImproveIn& in, ImproveState& st) {
  // Without counters, the caller's quiet_s is used as given. A second call at the same now returns
  // the same figure without taking a new sample.
  if (!in.counters) return in.session.quiet_s;
  const uint64_t now = in.now;
  const uint64_t bytes = in.counters->bytes;
  if (st.lull_at != 0 && now == st.lull_at) {
    return st.quiet_from ? sat_sub(st.lull_at, *st.quiet_from) : 0;
  }
  // The sample restarts with quiet at 0 when there is no previous sample, the clock went back, the
  // counter dropped, or traffic reached 2048 B/s. For example, 60 s after the last sample, 122880
  // bytes or more resets it.
  if (st.lull_at == 0 || now <= st.lull_at || bytes < st.lull_bytes ||
      bytes - st.lull_bytes >= sat_mul(now - st.lull_at, kLullRate)) {
    st.quiet_from.reset();
    st.lull_at = now;
    st.lull_bytes = bytes;
    return 0;
  }
  // Quiet counts from the previous sample, so the first quiet interval is already included.
  if (!st.quiet_from) st.quiet_from = st.lull_at;
  st.lull_at = now;
  st.lull_bytes = bytes;
  return sat_sub(now, *st.quiet_from);
}

// The replan triggers t1 and t2; true when one fired.
bool step_triggers(const ImproveIn& in, const BookLine& line, ImproveState& st, ImproveOut& out) {
  const uint64_t now = in.now;
  // Triggers run only while at most one replan has fired and the guard's setting, quiet and echo
  // all hold. Otherwise any pending arming is dropped.
  if (!(st.replans <= 1 && in.guard.setting_on && in.guard.quiet && in.guard.echo)) {
    st.armed.reset();
    return false;
  }
  bool c1 = false;
  bool looked = false;
  const uint64_t since_look = sat_sub(now, st.last_t1_look);
  // On ticks, c1 is checked at most once per 60 s and never after t1 has fired. Other events check
  // it at once unless t1 is done. looked records whether this call refreshed the look time.
  if (in.event == EventKind::Tick && (st.t1_done || since_look < kLookSpacing)) {
    if (since_look >= kLookSpacing) {
      st.last_t1_look = now;
      looked = true;
    }
  } else if (in.event != EventKind::Tick && st.t1_done) {
    st.last_t1_look = now;
    looked = true;
  } else {
    c1 = c1_holds(in, line);
    st.last_t1_look = now;
    looked = true;
  }
  std::optional<Trigger> wanted;
  if (c1) {
    wanted = Trigger::T1;
  } else if (!st.t2_done && in.road.forced_always && in.road.user_automatic &&
             in.road.forced_carried_s >= 480 + in.seed % 241) {
    wanted = Trigger::T2;
  }
  Trigger firing;
  if (wanted) {
    if (!st.armed || st.armed->trigger != *wanted) {
      // The first sighting only arms the trigger, 1..5 s ahead. Firing needs the same trigger
      // wanted again at or after that time, and a different trigger re-arms.
      st.armed = Armed{*wanted, sat_add(now, 1 + in.seed % 5)};
      return false;
    }
    firing = *wanted;
  } else if (st.armed && st.armed->trigger == Trigger::T1 && !looked) {
    firing = Trigger::T1;
  } else {
    st.armed.reset();
    return false;
  }
  if (now < st.armed->at) return false;
  st.armed.reset();
  st.replans = sat_inc(st.replans);
  (firing == Trigger::T1 ? st.t1_done : st.t2_done) = true;
  out.actions.push_back(Action{Action::Kind::Replan, firing, "", ""});
  return true;
}

bool s2_gate(const ImproveIn& in, const ImproveState& st) {
  const SessionFacts& s = in.session;
  // The rules are at least 1800 s carried, at most two moves a day (s2_n 0 or 1 passes), six hours
  // since the last move, and no rotation within 2700 s.
  return s.smart && !s.free && in.guard.setting_on && in.guard.quiet && !st.s2_skip &&
         s.carried_s >= kS2MinCarried && st.s2_n <= 1 &&
         (!st.s2_last || sat_sub(in.now, *st.s2_last) >= kS2Spacing) &&
         (!s.rotation_in_s || *s.rotation_in_s > 2700);
}

void clear_s2(ImproveState& st) {
  st.s2_armed.reset();
  st.s2_fire.reset();
}

void step_second_stage(const ImproveIn& in, const BookLine& line, uint64_t quiet, ImproveState& st,
                       ImproveOut& out) {
  const uint64_t now = in.now;
  if (!s2_gate(in, st)) return clear_s2(st);
  // Without 60 s of quiet and no arming yet, or without place data, nothing happens, but any
  // arming is kept.
  if ((quiet < 60 && !st.s2_armed) || !in.place) return;
  auto c = choose_place(in, line);
  bool left_before = c && std::any_of(st.left.begin(), st.left.end(),
                                      [&](const LeftItem& l) { return l.id == c->row.id; });
  // The candidate must have a measured sample, beat the live place with margin 2, and not be a
  // place left within the last day.
  if (!c || !c->row.has_sample || !move_ok(*c, 2) || left_before) return clear_s2(st);
  bool old = false;
  if (st.s2_armed) {
    old = sat_sub(now, *st.s2_armed) >= kS2GiveUp;
  } else {
    st.s2_armed = now;
  }
  // Firing comes 600 + seed % 1801, that is 600..2400, seconds after the first arming.
  if (!st.s2_fire) st.s2_fire = sat_add(now, 600 + in.seed % 1801);
  if (now < *st.s2_fire) return;
  // At fire time the move happens only if quiet still holds. If quiet does not hold and the arming
  // is 7200 s old, the stage gives up until carried time drops below 1800 s.
  if (quiet > 59) {
    clear_s2(st);
    st.s2_last = now;
    st.s2_n = sat_inc(st.s2_n);
    const json::Json& place = *in.place;
    if (place.is_object()) {
      auto live = place.find("live");
      if (live != place.end() && live->is_object()) {
        auto loc = live->find("loc");
        if (loc != live->end() && loc->is_string()) {
          // The live location being left is recorded newest first, so a later candidate check
          // refuses to move straight back to it.
          st.left.insert(st.left.begin(), LeftItem{loc->get<std::string>(), now});
          if (st.left.size() > kLeftMax) st.left.resize(kLeftMax);
        }
      }
    }
    out.actions.push_back(Action{Action::Kind::Move, Trigger::T1, "s2", c->row.id});
  } else if (old) {
    st.s2_skip = true;
    clear_s2(st);
  }
}

void tick(const ImproveIn& in, const BookLine& line, ImproveOut& out, bool& replanned) {
  ImproveState& st = out.state;
  const uint64_t now = in.now;
  const uint64_t quiet = quiet_seconds(in, st);
  replanned = step_triggers(in, line, st, out);
  const uint64_t today = now / kDaySeconds;
  // A new day resets the daily move count.
  if (st.s2_day != today) {
    st.s2_day = today;
    st.s2_n = 0;
  }
  std::erase_if(st.left, [&](const LeftItem& l) { return sat_sub(now, l.at) >= kLeftKept; });
  if (in.session.carried_s < kS2MinCarried) st.s2_skip = false;
  step_second_stage(in, line, quiet, st, out);
  out.place_needed =
      !replanned && !in.place && s2_gate(in, st) && (quiet >= 60 || st.s2_armed.has_value());
}

}  // namespace

std::optional<PlaceCandidate> choose_place(const ImproveIn& in, const BookLine& line) {
  if (!in.place) return std::nullopt;
  auto place = read_place_in(*in.place);
  if (!place) return std::nullopt;
  RankInput ri;
  ri.tier = place->tier;
  ri.today = place->today;
  ri.now = in.now;
  ri.placement_cc = place->placement_cc;
  ri.censored = place->censored;
  ri.line = &line;
  ri.avoid_cc = place->catalog.smart_avoid_cc;
  PlaceRanking ranking = rank_places(place->catalog.locations, ri);
  auto cand = std::find_if(ranking.rows.begin(), ranking.rows.end(),
                           [](const RankedPlace& r) { return r.step <= 2 && !r.avoided; });
  if (cand == ranking.rows.end() || cand->id == place->live.loc) return std::nullopt;
  auto live = std::find_if(ranking.rows.begin(), ranking.rows.end(),
                           [&](const RankedPlace& r) { return r.id == place->live.loc; });
  if (live == ranking.rows.end()) return std::nullopt;
  PlaceCandidate c;
  c.row = *cand;
  c.live_avoided = live->avoided;
  c.cand_step = cand->step;
  c.live_step = rtt_step(live->base, static_cast<double>(place->live.rtt_ms), ranking.best);
  c.live_class = place->live.class_;
  return c;
}

bool move_ok(const PlaceCandidate& c, uint8_t margin) {
  if (c.live_avoided) return true;
  unsigned needed = unsigned{c.cand_step} + margin;
  // If the live place is avoided, the move is always allowed. Take candidate step 1 and margin 2.
  // Live step 2 is close, so it needs a strictly better level and 2 >= 1. Live step 3 needs only a
  // level no worse.
  if (c.live_step < std::min(needed, 255u)) {
    return c.row.level < c.live_class && c.live_step >= c.cand_step;
  }
  return c.row.level <= c.live_class;
}

ImproveOut decide(const ImproveIn& in) {
  ImproveOut out;
  out.state = in.state;
  BookLine line = parse_book_line(in.memory);
  bool replanned = false;
  switch (in.call) {
    case CallKind::Begin: {
      ImproveState fresh;
      // The daily limits, the spacing of second-stage moves and the left places survive Begin, so
      // a new session cannot bypass them.
      fresh.s2_last = out.state.s2_last;
      fresh.s2_day = out.state.s2_day;
      fresh.s2_n = out.state.s2_n;
      fresh.left = std::move(out.state.left);
      out.state = std::move(fresh);
      break;
    }
    case CallKind::S1:
      if (in.guard.setting_on && in.session.smart) {
        out.place_needed = !in.place;
        auto c = choose_place(in, line);
        // S1 needs only margin 1, a looser test than the second stage's 2.
        if (c && move_ok(*c, 1)) {
          out.actions.push_back(Action{Action::Kind::Move, Trigger::T1, "s1", c->row.id});
        }
      }
      break;
    case CallKind::Tick:
      tick(in, line, out, replanned);
      break;
  }
  // fwd_v1 is offered whenever the budget is open, and replan_v1 only when a trigger fired on this
  // call.
  if (budget_open(line, in.now)) out.caps_add.push_back("fwd_v1");
  if (replanned) out.caps_add.push_back("replan_v1");
  out.next_look_s = 10;
  return out;
}

std::optional<std::string> strategy_call(std::string_view request) {
  try {
    auto in = parse_improve_in(request);
    // An unparsable request gives none, and no state is returned.
    if (!in) return std::nullopt;
    return improve_out_text(decide(*in));
  } catch (...) {
    // Only an allocation failure can get here; the caller keeps its state as for a bad request.
    return std::nullopt;
  }
}

}  // namespace zq::strategy
