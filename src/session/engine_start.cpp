// The start of a session: a start event (user, system or resume from the stored record), the
// adoption of a device still running, the standing hold or halt that keeps a session from
// connecting, the catalog's preflight that picks a live location, and the episode that counts one
// run of attempts towards one choice. Inputs: the start and catalog events, the idle timer, the
// end of a wait without a request, the headless retry.

#include <algorithm>
#include <limits>

#include "base/json.h"
#include "service/catalog.h"
#include "service/catalog_lookup.h"
#include "service/location_view.h"
#include "session/engine_step.h"
#include "strategy/book_line.h"
#include "strategy/ranking.h"

namespace zq::session::detail {

// Looks up a location by id in the catalog's location list; callers here treat a null result as an
// id the catalog does not have.
const service::Location* Step::find_location(const service::Catalog& c, std::string_view id) {
  return service::find_location(c.locations, id);
}

// True when the country code is on the catalog's smart avoid list or on the list from the last
// catalog event. It reads e.catalog without a check, and preflight calls it only after checking
// that the catalog is present.
bool Step::avoided_country(const std::string& cc) const {
  const auto& a = e.catalog->smart_avoid_cc;
  return std::find(a.begin(), a.end(), cc) != a.end() ||
         std::find(e.avoid_cc.begin(), e.avoid_cc.end(), cc) != e.avoid_cc.end();
}

// Returns a target, or a reason code and whether the failure may be retried. Before any catalog
// event, the result is CpNoCandidate and retryable. A failed catalog gives the stored catalog
// error, also retryable. An explicit target missing from the catalog is final. One that exists but
// is not live is retryable. Otherwise an automatic pick is made. begin_from_choice treats a code
// of None as success.
Step::Preflight Step::preflight(const std::optional<std::string>& target) {
  if (!e.catalog_seen) return {std::nullopt, ReasonCode::CpNoCandidate, true};
  if (!e.catalog) return {std::nullopt, e.catalog_err, true};
  const service::Catalog& cat = *e.catalog;
  if (target) {
    const service::Location* l = find_location(cat, *target);
    if (!l) return {std::nullopt, ReasonCode::CpNoCandidate, false};
    if (!is_live(*l)) return {std::nullopt, ReasonCode::CpNoCandidate, true};
    return {target};
  }
  // An unknown tier is gated as Free.
  Tier tier = e.tier.value_or(Tier::Free);
  // A remembered automatic location is reused without ranking, but only while it is live, allowed
  // for the tier and not in an avoided country.
  if (e.smart_at) {
    const service::Location* l = find_location(cat, *e.smart_at);
    if (l && is_live(*l) && l->min_tier <= tier && !avoided_country(l->country)) {
      return {l->id};
    }
  }
  // Merges both avoid lists; a duplicate code only repeats a membership test.
  std::vector<std::string> avoid = cat.smart_avoid_cc;
  avoid.insert(avoid.end(), e.avoid_cc.begin(), e.avoid_cc.end());
  uint32_t today = day_of_ms(e.clk.now_wall);
  std::optional<std::string> pick;
  // With a placement country, the full location data goes to rank_places. Without one, location
  // views go to rank_alternatives. Either way the first row is taken.
  if (e.placement_cc) {
    std::vector<strategy::Place> places;
    for (const auto& l : cat.locations) {
      places.push_back({l.id, l.status, l.min_tier, l.country, l.load, l.lat, l.lon, l.unreach_cc});
    }
    strategy::RankInput in;
    in.tier = tier;
    in.today = today;
    // Seconds from wall milliseconds. A zero or negative wall clock gives 0 instead of wrapping to
    // a huge value in the unsigned cast.
    in.now = e.clk.now_wall > 0 ? static_cast<uint64_t>(e.clk.now_wall) / 1000 : 0;
    in.placement_cc = *e.placement_cc;
    in.line = &e.line;
    in.avoid_cc = avoid;
    auto ranked = strategy::rank_places(places, in);
    if (!ranked.rows.empty()) pick = ranked.rows.front().id;
  } else {
    auto views = service::location_views(cat.locations);
    auto alts = strategy::rank_alternatives(views, "", tier, e.line, today, std::nullopt, avoid);
    if (!alts.empty()) pick = alts.front();
  }
  // Whatever ranked it, only a live location of the catalog is ever connected to.
  if (pick) {
    const service::Location* l = find_location(cat, *pick);
    if (!l || !is_live(*l)) pick.reset();
  }
  // An empty ranking, or a pick that failed the live check, is a retryable CpNoCandidate.
  if (!pick) return {std::nullopt, ReasonCode::CpNoCandidate, true};
  return {pick};
}

// Clears what the status snapshot shows about the previous run and sets the target and the
// connected-once flag. For a hold it clears both the held flag and e.hold. For a halt it clears
// only the halted flag and leaves e.halt as it is.
void Step::display_reset(const std::optional<std::string>& target, bool connected_once) {
  e.target = target;
  e.session_connected_once = connected_once;
  e.stop_cause.reset();
  e.paused = false;
  e.halted = false;
  e.held = false;
  e.display_flag = false;
  e.display_code = ReasonCode::None;
  e.refusal_code = ReasonCode::None;
  e.refusal_holds_path.reset();
  e.budget_notified = false;
  e.wake.reset();
  e.hold.reset();
  e.idle_timer.reset();
  e.pq_code = ReasonCode::None;
  e.hand_off_stopped = false;
}

// spare_only is set only for Backstop and Rotation causes when the policy does not allow an early
// spare. For example, Rotation with early_spare false gives true, and User always gives false.
LocationRequest Step::build_request(const std::optional<std::string>& target, RequestCause cause) {
  LocationRequest r;
  r.location = target;
  r.hops = e.settings.hops;
  r.cause = cause;
  r.spare_only =
      (cause == RequestCause::Backstop || cause == RequestCause::Rotation) && !e.policy.early_spare;
  return r;
}

// Starts a fresh episode. m is 1 on a paid tier and 0 on Free. Carrier use follows carrier_ok when
// it is known, else the tier. Clearing working_ms makes give_back count a working stretch from
// zero again.
void Step::new_episode(bool automatic) {
  Episode ep;
  ep.automatic = automatic;
  Tier tier = e.tier.value_or(Tier::Free);
  ep.m = tier != Tier::Free ? 1 : 0;
  ep.carrier_allowed = e.carrier_ok.value_or(tier != Tier::Free);
  ep.device_running_at_begin = e.device_running;
  ep.began_at = e.clk.now_wall;
  e.ep = std::move(ep);
  e.switched = false;
  e.working_ms = 0;
}

// An attempt from a choice: the preflight, then the launch.
void Step::begin_from_choice(const std::optional<std::string>& target, bool fresh,
                             RequestCause cause) {
  // want and write_now are set before the preflight, so even a failed preflight makes
  // persist_record write the record at once, past its debounce.
  e.want = true;
  e.write_now = true;
  Preflight pf = preflight(target);
  if (pf.code == ReasonCode::None) {
    e.smart_at.reset();
    retire_side();
    if (fresh) fresh_reset();
    // The episode is automatic when no explicit target was asked for, even though the launched
    // target came from ranking.
    new_episode(!target.has_value());
    e.ep->transit = offers_transit(pf.target);
    display_reset(pf.target, false);
    launch(build_request(pf.target, cause));
    return;
  }
  note(note_of(NoteKind::Preflight, static_cast<uint8_t>(pf.code)));
  SessionPhase p = e.phase;
  // In any other phase, a failed preflight only leaves the note and the running state is
  // untouched.
  if (p != SessionPhase::Idle && p != SessionPhase::Waiting && p != SessionPhase::Ended) return;
  if (fresh) fresh_reset();
  // The wait count is read while the phase is still the one checked above, before to_preparing
  // moves it.
  uint32_t prev_n = p == SessionPhase::Waiting ? e.wait().n : 0;
  display_reset(std::nullopt, false);
  // display_reset cleared the target; setting it back keeps an explicit choice through the failed
  // preflight.
  e.target = target;
  to_preparing();
  // The kill-switch block ask is raised only when no main ask exists and the block is not already
  // in place.
  if (e.settings.kill_switch && !e.block_in_place && !e.main_ask) {
    new_ask(AskPurpose::KillSwitch, AskKind::Block, 1);
  }
  if (pf.retryable) {
    // A saturating increment: from Idle the count becomes 1, from Waiting with n 2 it becomes 3,
    // and at the uint32 maximum it stays there instead of wrapping to 0.
    uint32_t n = prev_n == std::numeric_limits<uint32_t>::max() ? prev_n : prev_n + 1;
    enter_wait(pf.code, n, RetryKind::Strike, 0, std::nullopt);
  } else {
    // A final failure ends the session with a Halt end reason and no wake, so nothing retries it
    // on its own.
    set_status(SessionStatus::Failed, pf.code);
    e.wake.reset();
    e.end_reason = EndReason::Halt;
    set_phase(SessionPhase::Ended);
  }
}

// Every start reloads the book line and the improve state. Unparsable JSON or an unreadable state
// leaves the default. improve_written is set to the loaded state's text, so persist_improve writes
// only after a real change.
void Step::on_start(const StartEvent& ev) {
  e.started = true;
  e.memory = ev.memory;
  e.line = strategy::parse_book_line(ev.memory);
  e.improve = ev.improve;
  e.improve_state = {};
  if (auto doc = json::parse(ev.improve)) {
    if (auto st = strategy::read_improve_state(*doc)) e.improve_state = std::move(*st);
  }
  e.improve_written = json::dump_line(strategy::improve_state_json(e.improve_state));
  e.improve_changed = false;
  // Keeps at most 64 characters; resume compares this value with the record's boot to decide
  // whether dwell survives.
  e.boot = ev.boot.substr(0, std::min<size_t>(ev.boot.size(), 64));
  std::optional<LocationRequest> handed;
  // Only a system start with a handed request consults the chain, and handed stays empty when the
  // chain has used its moves.
  if (ev.intent == StartIntent::System && ev.handed) handed = carry_chain(ev);
  // A resume needs an idle engine, no main ask and a stored record; otherwise it falls through to
  // an ordinary start.
  if (ev.intent == StartIntent::Resume && e.phase == SessionPhase::Idle && !e.main_ask &&
      ev.record) {
    e.choice = ev.choice;
    e.settings = ev.settings;
    resume(*ev.record, ev.adoptable);
    return;
  }
  // A user start always skips the standing hold or halt check.
  if (ev.intent != StartIntent::User && standing_check(ev, handed.has_value())) return;
  e.choice = ev.choice;
  e.settings = ev.settings;
  e.write_now = true;
  Command c;
  if (handed) {
    c.kind = CommandKind::HandedStart;
    c.handed = handed;
  } else {
    c.kind = CommandKind::Start;
    // Only a user start forces the start.
    c.force = ev.intent == StartIntent::User;
    c.adoptable = ev.adoptable;
  }
  dispatch(c);
}

// The episode counters a handed-over request carries: from the running episode, else from the
// record's chain, when it is of the same kind (automatic or not) and younger than ten minutes.
// None when the chain has used its moves.
std::optional<LocationRequest> Step::carry_chain(const StartEvent& ev) {
  // Automatic means no chosen location, matching the chain's smart flag.
  bool automatic = !ev.choice.chosen.has_value();
  std::optional<RecordChain> chain;
  if (e.ep) {
    chain =
        RecordChain{e.ep->began_at, e.ep->automatic, e.ep->switches, e.ep->moves, e.ep->backstops};
  } else if (ev.record && ev.record->chain) {
    chain = ev.record->chain;
  } else {
    chain = e.chain;
  }
  int64_t now = e.clk.now_wall;
  // A chain stamped later than now is not carried. A chain is also dropped when it is of the other
  // kind. In either case a fresh chain with zero counters starts at now.
  bool carried =
      chain && chain->smart == automatic && chain->at <= now && now - chain->at < kChainCarryMs;
  if (!carried) chain = RecordChain{now, automatic, 0, 0, 0};
  // Example on the Free tier: a fresh chain has 0 moves, passes the check, becomes 1 and is
  // stored. The next handed start inside the window finds 1 >= 1 and gets nothing, with e.chain
  // left as it was.
  uint32_t limit = e.tier.value_or(Tier::Free) != Tier::Free ? 3 : 1;
  if (chain->moves >= limit) return std::nullopt;
  ++chain->moves;
  e.chain = chain;
  return ev.handed;
}

// Moves to a stage that may be reached only through preparing from failed or revoked.
void Step::reach(SessionStatus stage, ReasonCode code) {
  // From Failed or Revoked, the change goes through preparing first. For example, Failed with code
  // X to Revoked with code Y passes through preparing, while setting Failed with X again does not.
  SessionStatus now = e.status.stage;
  if ((now == SessionStatus::Failed || now == SessionStatus::Revoked) &&
      !(now == stage && e.status.code == code)) {
    to_preparing();
  }
  set_status(stage, code);
}

// Sets a standing hold or halt again, without connecting.
void Step::reestablish_hold(ReasonCode code, int64_t at) {
  // write_now makes the hold persist at once. Clearing the wake and the headless timer leaves
  // nothing that would restart the session.
  e.hold = HoldRecord{code, at};
  e.held = true;
  e.write_now = true;
  teardown_end(true);
  reach(SessionStatus::Revoked, code);
  e.wake.reset();
  e.headless.timer.reset();
  e.end_reason = EndReason::Hold;
  set_phase(SessionPhase::Ended);
}

void Step::reestablish_halt(const HaltRecord& h) {
  e.halt = h;
  e.halted = true;
  e.write_now = true;
  // The kill switch setting decides what teardown_end gets only for a halt code whose strike is
  // not marked from, and only when the policy enables it. Every other case passes true.
  bool keep =
      is_halt_code(h.strike.code) && !h.strike.from && e.policy.kill_switch_decides_halt_block
          ? e.settings.kill_switch
          : true;
  teardown_end(keep);
  reach(SessionStatus::Failed, h.strike.code);
  e.wake.reset();
  e.headless.timer.reset();
  e.end_reason = EndReason::Halt;
  set_phase(SessionPhase::Ended);
}

// A halt stands on a halt code alone, or when its count reaches the strike limit; the strike is
// tested with from cleared.
bool Step::halt_record_stands(const Strike& s) const {
  return is_halt_code(s.code) || strike_limit(Strike{s.n, s.code, false});
}

// A system or resume start under a standing hold or halt re-establishes it without
// connecting. True when it did.
bool Step::standing_check(const StartEvent& ev, bool handed) {
  // The engine's own hold and halt come first. The record's halt is used only when neither exists,
  // and a record halt whose code is None is ignored.
  std::optional<HoldRecord> hold = e.hold;
  std::optional<HaltRecord> halt = e.halt;
  if (!hold && !halt && ev.record && ev.record->halt && ev.record->halt->code != ReasonCode::None) {
    const RecordHalt& rh = *ev.record->halt;
    if (rh.hold) {
      hold = HoldRecord{rh.code, rh.at};
    } else {
      halt = HaltRecord{Strike{rh.n, rh.code, false}, rh.at};
    }
  }
  if (hold) {
    // A handed start drops a NeRenewGap hold and goes on to connect.
    if (hold->code == ReasonCode::NeRenewGap && handed) {
      e.hold.reset();
      return false;
    }
    // Settings from the event are taken only while idle.
    if (e.phase == SessionPhase::Idle) e.settings = ev.settings;
    reestablish_hold(hold->code, hold->at);
    return true;
  }
  // Unlike halt_record_stands, this check does not accept a halt code on its own: the count must
  // reach the strike limit.
  if (halt && strike_limit(Strike{halt->strike.n, halt->strike.code, false})) {
    if (e.phase == SessionPhase::Idle) e.settings = ev.settings;
    reestablish_halt(*halt);
    return true;
  }
  return false;
}

// The start of the day after day_of_ms(wall), in the same millisecond scale as the wall clock.
int64_t Step::next_midnight(int64_t wall) {
  return (static_cast<int64_t>(day_of_ms(wall)) + 1) * kDayMs;
}

void Step::resume(const SessionRecord& r, const std::optional<Adoptable>& adoptable) {
  int64_t now = e.clk.now_wall;
  // The record as read, with its time zeroed and with the current boot and dwell, becomes
  // rec_written, so persist_record writes again only when the state differs. rec_written_at keeps
  // the record's time for the debounce.
  SessionRecord base = r;
  base.at = 0;
  // Dwell survives only on a non-empty boot id equal to the one in the record.
  bool dwell_kept = !e.boot.empty() && e.boot == r.boot;
  e.dwell = dwell_kept ? r.dwell : std::nullopt;
  // The stored tier is used only until an account answer has set one.
  if (r.tier && !e.me_seen) e.tier = r.tier;
  // "smart" in the record means automatic, that is, no target.
  std::optional<std::string> target =
      r.choice && *r.choice != "smart" ? r.choice : std::optional<std::string>();
  e.target = target;
  e.choice.chosen = target;
  e.want = r.want;
  // Kept halts and holds.
  std::optional<HaltRecord> halt;
  std::optional<HoldRecord> hold;
  if (r.halt && r.halt->code == ReasonCode::None) {
    // A halt without a code says nothing: the record's reader never gives one.
  } else if (r.halt && r.halt->hold) {
    hold = HoldRecord{r.halt->code, r.halt->at};
  } else if (r.halt) {
    HaltRecord h{Strike{r.halt->n, r.halt->code, false}, r.halt->at};
    if (halt_record_stands(h.strike)) halt = h;
  }
  base.boot = e.boot;
  base.dwell = e.dwell;
  e.rec_written = base;
  e.rec_written_at = r.at;
  // Without want, the hold and halt are kept in memory and nothing connects.
  if (!r.want) {
    e.hold = hold;
    e.halt = halt;
    note(note_of(NoteKind::ResumeDropped));
    return;
  }
  note(note_of(NoteKind::ResumeLoaded, dwell_kept ? 1 : 0));
  if (hold) {
    reestablish_hold(hold->code, hold->at);
    return;
  }
  if (halt) {
    reestablish_halt(*halt);
    return;
  }
  if (r.strike && r.strike->code != ReasonCode::None) {
    e.strike = Strike{r.strike->n, r.strike->code, false};
  }
  // The chain is kept under the same rule as carry_chain: not later than now and inside the carry
  // window.
  if (r.chain && r.chain->at <= now && now - r.chain->at < kChainCarryMs) e.chain = r.chain;
  std::optional<WaitData> wait;
  if (r.wait) {
    // Never longer than the retry schedule allows, whatever clock wrote the record.
    int64_t cap = sat_add(now, static_cast<int64_t>(max_backoff_ms(r.wait->n)));
    // For example, a deadline a day ahead in the record is cut to now plus max_backoff_ms(n).
    wait = WaitData{r.wait->code, r.wait->n, std::min(r.wait->at, cap), std::nullopt};
  }
  if (r.headless) {
    e.headless.n = r.headless->n;
    e.headless.today = r.headless->today;
    e.headless.day = r.headless->day;
    // A headless deadline is used only without a stored wait and only when it is nonzero, since
    // current_record writes 0 for no timer.
    if (!wait && r.headless->at != 0) {
      int64_t at = r.headless->at;
      // A midnight is capped at the next one, as a fresh schedule would give; other times
      // at four hours from now.
      at = at % kDayMs == 0 ? std::min(at, next_midnight(now))
                            : std::min(at, sat_add(now, kHeadlessResumeCapMs));
      wait = WaitData{ReasonCode::NetBlockedAtHandshake, r.headless->n, at, std::nullopt};
    }
  }
  // An adoptable device, a missing wait or a passed deadline starts at once, without a fresh
  // reset.
  bool adoptable_now = adoptable && may_adopt(*adoptable);
  if (!wait || wait->deadline <= now || adoptable_now) {
    Command c;
    c.kind = CommandKind::Start;
    c.adoptable = adoptable;
    start_or_adopt(c, false);
    return;
  }
  display_reset(target, false);
  to_preparing();
  e.wake = wait->deadline;
  set_phase(SessionPhase::Waiting, *wait);
}

// Adoption needs no running device of its own and an idle or ended phase. The adoptable's expiry
// must also be more than kAdoptMinLeftMs away. The unsigned cast runs only after expiry was
// checked to be later than now.
bool Step::may_adopt(const Adoptable& a) const {
  bool phase_ok = e.phase == SessionPhase::Idle || e.phase == SessionPhase::Ended;
  return !e.device_running && phase_ok && a.expires_at > e.clk.now_wall &&
         static_cast<uint64_t>(a.expires_at - e.clk.now_wall) >
             static_cast<uint64_t>(kAdoptMinLeftMs);
}

// Launches with an answer already marked Connected, carrying the device's expiry, qlink and pq
// wish, under a User cause.
void Step::adopt(const Adoptable& a) {
  e.write_now = true;
  e.want = true;
  e.smart_at.reset();
  new_episode(!a.place.has_value());
  display_reset(a.place, false);
  AnswerOutcome answer;
  answer.kind = OutcomeKind::Connected;
  answer.expires_at = a.expires_at;
  answer.qlink = a.qlink;
  answer.pq_wanted = a.pq_wanted;
  launch(build_request(a.place, RequestCause::User), answer);
}

void Step::start_or_adopt(const Command& c, bool fresh) {
  if (c.adoptable && may_adopt(*c.adoptable)) {
    adopt(*c.adoptable);
    return;
  }
  begin_from_choice(e.choice.chosen, fresh, RequestCause::User);
}

void Step::on_catalog(const CatalogEvent& ev) {
  // Set on every catalog event, so preflight stops using its not-seen case even when this event
  // failed.
  e.catalog_seen = true;
  if (ev.ok) {
    auto cat = service::parse_catalog(ev.doc);
    if (cat) {
      e.catalog = std::move(*cat);
      e.catalog_err = ReasonCode::None;
    } else {
      e.catalog.reset();
      // A document that does not parse is recorded as CpBadRequest.
      e.catalog_err = ReasonCode::CpBadRequest;
    }
  } else {
    e.catalog.reset();
    // A failed event without its own code is recorded as CpInternal.
    e.catalog_err = ev.err == ReasonCode::None ? ReasonCode::CpInternal : ev.err;
  }
  // The avoid list, MTU ladder and placement country are replaced by each event, failed or not.
  e.avoid_cc = ev.avoid_cc;
  e.mtu_ladder = ev.mtu_ladder;
  e.placement_cc = ev.placement_cc;
}

}  // namespace zq::session::detail
