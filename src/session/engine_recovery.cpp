// Recovery: one plan step per block, chosen from the episode's budgets (retry home, via transit,
// require the carrier, switch location, tell the user), the executor that runs plan steps, the
// backstop that replaces a session by a fresh attempt, the hand-off to the agent and the
// improvement check through the view of places. Inputs: blocks and deadlines from the attempt and
// the connected session, the hand-off's answer, the agent's plan steps (run_plan).

#include <algorithm>
#include <limits>

#include "base/json.h"
#include "service/location_view.h"
#include "session/engine_step.h"
#include "session/record.h"
#include "strategy/book_line.h"
#include "strategy/ranking.h"

namespace zq::session::detail {

// Only an attempt or a connected session carries a request, so every other phase yields nullptr.
// run_plan dereferences the result only after its own phase check.
const LocationRequest* Step::current_request() const {
  if (e.phase == SessionPhase::Attempt) return &e.att().request;
  if (e.phase == SessionPhase::Up) return &e.up().request;
  return nullptr;
}

std::optional<std::string> Step::current_target() const {
  if (const auto* r = current_request(); r && r->location) return r->location;
  return e.target;
}

// A location offers a transit path when the catalog lists "transit" among its transports.
bool Step::offers_transit(const std::optional<std::string>& id) const {
  if (!e.catalog || !id) return false;
  const service::Location* l = find_location(*e.catalog, *id);
  return l &&
         std::find(l->transports.begin(), l->transports.end(), "transit") != l->transports.end();
}

// Saturating increment: a counter at the maximum stays there, so budget comparisons such as moves
// < move_budget() can never wrap back to allowing moves.
void Step::grow(uint32_t& v) {
  if (v != std::numeric_limits<uint32_t>::max()) ++v;
}

PlanStep Step::step_of(PlanStepKind kind) {
  PlanStep s;
  s.kind = kind;
  return s;
}

PlanStep Step::tell_of(uint8_t index) {
  PlanStep s;
  s.kind = PlanStepKind::Tell;
  s.tell = index;
  return s;
}

// Linear scan of the six kTellCodes. A code not in the table falls back to index 1, the same tell
// choose_recovery uses for a block at the handshake.
uint8_t Step::tell_index(ReasonCode code) {
  for (uint8_t i = 0; i < 6; ++i) {
    if (kTellCodes[i] == code) return i;
  }
  return 1;
}

// One recovery move for a block at the handshake (after == false) or after it, once per
// attempt and once per session.
void Step::choose_recovery(bool after, bool missing, ReasonCode code) {
  // The fired flag is set before any branch is taken, so a second block in the same attempt or
  // session does nothing, including on the backstop path. A block during a backstop attempt
  // bypasses the episode budgets entirely.
  if (e.phase != SessionPhase::Attempt && e.phase != SessionPhase::Up) return;
  bool& fired = fired_flag();
  if (fired) return;
  fired = true;
  if (e.phase == SessionPhase::Attempt && e.att().request.cause == RequestCause::Backstop) {
    backstop_failed(code);
    return;
  }
  if (!e.ep) return;
  Episode& ep = *e.ep;
  // Default outcome if no budget allows a move: tell 2 after the handshake, tell 1 at it.
  PlanStep step = tell_of(after ? 2 : 1);
  bool decided = false;
  // A missing carrier spends the require-carrier option up front. An automatic episode switches
  // location only while both the switch and move budgets allow; otherwise it keeps the tell. A
  // manual episode falls through to the ladder below.
  if (missing) {
    ep.require_carrier_used = true;
    if (ep.automatic) {
      if (ep.switches < switch_budget() && ep.moves < move_budget()) {
        grow(ep.switches);
        grow(ep.moves);
        step = step_of(PlanStepKind::SwitchLocation);
      }
      decided = true;
    }
  } else if (ep.automatic) {
    // Example: with moves 2 and a move budget of 3, moves becomes 3, retries_home grows and
    // RetryHome is chosen. The next block in a later attempt of the same episode then finds moves
    // at 3 and gets the tell.
    if (ep.moves < move_budget()) {
      grow(ep.moves);
      grow(ep.retries_home);
      step = step_of(PlanStepKind::RetryHome);
    }
    decided = true;
  }
  // Manual ladder, each rung used at most once per episode. First transit, if the place offers it.
  // Then require the carrier, if allowed, the memory line's verdict does not class as 1 for today,
  // and the carrier was not missing. Otherwise the episode is exhausted and the tell stands.
  if (!decided) {
    uint32_t today = day_of_ms(e.clk.now_wall);
    bool barred = strategy::verdict_class(e.line.verdict.kind, e.line.verdict.day, today) == 1;
    bool within = ep.moves < move_budget();
    if (ep.transit && !ep.via_transit_used && within) {
      grow(ep.moves);
      ep.via_transit_used = true;
      step = step_of(PlanStepKind::RetrySameLocationViaTransit);
    } else if (ep.carrier_allowed && !barred && !ep.require_carrier_used && !missing && within) {
      grow(ep.moves);
      ep.require_carrier_used = true;
      step = step_of(PlanStepKind::RetrySameLocationRequireCarrier);
    } else {
      ep.exhausted = true;
    }
  }
  // The single chosen step runs through the same executor as the agent's plans, with value false
  // so a transit retry never sets fwd_once.
  run_plan(std::vector<PlanStep>{step}, false, code);
}

// The post-quantum failure: at once on a forwarder edge, else after the pq wait.
void Step::pq_failure(bool edge_case, ReasonCode code) {
  // Recording the code, blocking a connected session, setting the display and notifying all happen
  // before the fired check. They therefore repeat even when a recovery move was already made.
  e.pq_code = code;
  if (e.phase == SessionPhase::Up) block_up(code);
  e.display_code = code;
  e.display_flag = false;
  if (e.policy.notify) notify(code);
  if (!e.ep) return;
  bool& fired = fired_flag();
  if (fired) return;
  fired = true;
  Episode& ep = *e.ep;
  PlanStep step = tell_of(tell_index(code));
  // Transit is tried only on a forwarder edge. Otherwise an automatic episode may switch location;
  // otherwise the tell mapped from the code is shown and the episode is exhausted.
  if (edge_case && ep.transit && !ep.via_transit_used && ep.moves < move_budget()) {
    grow(ep.moves);
    ep.via_transit_used = true;
    step = step_of(PlanStepKind::RetrySameLocationViaTransit);
  } else if (ep.automatic && ep.switches < switch_budget() && ep.moves < move_budget()) {
    grow(ep.switches);
    grow(ep.moves);
    step = step_of(PlanStepKind::SwitchLocation);
  } else {
    ep.exhausted = true;
  }
  run_plan(std::vector<PlanStep>{step}, false, code);
}

// Marks the current place as failed today in the network's memory line and persists the line.
void Step::mark_place() {
  // The line is persisted even when there is no target to mark.
  if (auto t = current_target()) {
    strategy::put_place_mark(e.line, *t, day_of_ms(e.clk.now_wall));
  }
  persist_line();
}

// The serialized line is both cached in e.memory and carried in the Persist effect, so the two
// stay identical.
void Step::persist_line() {
  SessionEffect fx;
  fx.kind = EffectKind::Persist;
  fx.mode = kPersistMemory;
  fx.text = strategy::book_line_text(e.line);
  e.memory = fx.text;
  out.effects.push_back(std::move(fx));
}

void Step::run_plan(const std::vector<PlanStep>& steps, bool value, ReasonCode code) {
  if (e.phase != SessionPhase::Attempt && e.phase != SessionPhase::Up) return;
  // The request and answer are copied before the loop because attempt-starting steps can replace
  // the attempt or session. Later steps in the same plan still see the request that was current
  // when the plan began.
  const LocationRequest req_now = *current_request();
  std::optional<AnswerOutcome> answer =
      e.phase == SessionPhase::Attempt ? e.att().answer : std::optional(e.up().answer);
  // Only a manual episode's plan containing a Tell counts as an explicit tell; halt_display
  // receives this flag.
  bool explicit_tell = e.ep && !e.ep->automatic &&
                       std::any_of(steps.begin(), steps.end(),
                                   [](const PlanStep& s) { return s.kind == PlanStepKind::Tell; });
  // Decides whether Tell and SwitchLocation mark the current place as failed in the memory line.
  bool automatic_running = e.ep && e.ep->automatic;
  for (const PlanStep& st : steps) {
    // A step that moved the session on ends the list: the rest belonged to the old attempt.
    if (e.phase != SessionPhase::Attempt && e.phase != SessionPhase::Up) return;
    SessionNote sn = note_of(NoteKind::Step, static_cast<uint8_t>(st.kind));
    sn.step_name = plan_step_name(st.kind);
    note(sn);
    switch (st.kind) {
      // These steps are accepted but only noted as ignored; they change no state.
      case PlanStepKind::SendProbes:
      case PlanStepKind::PinCarrier:
      case PlanStepKind::ReapplyRace:
      case PlanStepKind::RedialCarrier:
      case PlanStepKind::StopShim: {
        SessionNote rn = note_of(NoteKind::RoadStepIgnored, static_cast<uint8_t>(st.kind));
        rn.step_name = plan_step_name(st.kind);
        note(rn);
        break;
      }
      case PlanStepKind::RetrySameLocationRequireCarrier: {
        std::optional<std::string> target = req_now.location;
        // With follow_alt and a carrier hint, the retry moves to the hinted place if the catalog
        // knows it, it differs from the current target and its country is not avoided. Example: a
        // request at "a" with hint "b" retargets to "b"; a hint of "a" keeps "a".
        if (st.follow_alt && answer && answer->carrier_hint && e.catalog) {
          const service::Location* l = find_location(*e.catalog, *answer->carrier_hint);
          if (l && *answer->carrier_hint != target.value_or("") && !avoided_country(l->country)) {
            target = l->id;
          }
        }
        LocationRequest r = build_request(target, RequestCause::Fallback);
        r.require_carrier = true;
        r.fresh_key = true;
        r.follow_alt = st.follow_alt;
        plan_attempt(r, code, false);
        break;
      }
      case PlanStepKind::RetrySameLocationViaTransit: {
        LocationRequest r = build_request(req_now.location, RequestCause::Fallback);
        r.via_transit = true;
        r.fwd_once = value;
        plan_attempt(r, code, false);
        break;
      }
      case PlanStepKind::RetryHome: {
        // The session's own target is preferred over the request's location. home=true makes the
        // wait count come from retries_home.
        std::optional<std::string> target = e.target ? e.target : req_now.location;
        plan_attempt(build_request(target, RequestCause::Fallback), code, true);
        break;
      }
      case PlanStepKind::SwitchLocation:
        switch_location(st, req_now, automatic_running);
        break;
      case PlanStepKind::Tell: {
        if (automatic_running) mark_place();
        // CpNoCandidate passes through unchanged. Any other code shows the step's tell entry, with
        // the index clamped to 5, so a tell of 9 shows kTellCodes[5].
        ReasonCode shown = code == ReasonCode::CpNoCandidate
                               ? ReasonCode::CpNoCandidate
                               : kTellCodes[std::min<uint8_t>(st.tell, 5)];
        halt_display(shown, explicit_tell);
        break;
      }
      case PlanStepKind::Record:
        // Only record value 3 writes the block verdict, but every Record step persists the line.
        if (st.record == 3) record_block_verdict();
        persist_line();
        break;
      case PlanStepKind::Stay:
        break;
    }
  }
}

// The memory line's "b" verdict: a week when the network was already found blocked more than
// once, else a day.
void Step::record_block_verdict() {
  // Example: from a non-B verdict, second becomes 1 and the block lasts until today+1. A second
  // block finds second 1, so second becomes 2 and the block lasts until today+7. A B verdict with
  // second 0 behaves like the first case. The count saturates at the maximum.
  uint32_t today = day_of_ms(e.clk.now_wall);
  strategy::Verdict& v = e.line.verdict;
  bool was_b = v.kind == strategy::VerdictKind::B;
  bool again = was_b && v.second != 0;
  uint32_t second =
      was_b ? (v.second == std::numeric_limits<uint32_t>::max() ? v.second : v.second + 1) : 1;
  v.kind = strategy::VerdictKind::B;
  v.day = today + (again ? 7 : 1);
  v.second = second;
}

void Step::switch_location(const PlanStep& st, const LocationRequest& req_now,
                           bool automatic_running) {
  std::vector<std::string> candidates;
  // An explicit step target is the only candidate. With neither a target nor a catalog the list
  // stays empty and the halt below follows.
  if (st.target || !e.catalog) {
    if (st.target) candidates.push_back(*st.target);
  } else {
    // The avoided countries are the catalog's smart list plus the session's own list; duplicates
    // are harmless to the ranking input.
    std::vector<std::string> avoid = e.catalog->smart_avoid_cc;
    avoid.insert(avoid.end(), e.avoid_cc.begin(), e.avoid_cc.end());
    auto views = service::location_views(e.catalog->locations);
    candidates = strategy::rank_alternatives(views, req_now.location.value_or(""),
                                             e.tier.value_or(Tier::Free), e.line,
                                             day_of_ms(e.clk.now_wall), std::nullopt, avoid);
  }
  const std::vector<std::string>* tried = e.ep ? &e.ep->tried : nullptr;
  // The first ranked candidate not already in the episode's tried list wins. Without an episode
  // nothing counts as tried. This function does not add to tried.
  auto it = std::find_if(candidates.begin(), candidates.end(), [&](const std::string& c) {
    return !tried || std::find(tried->begin(), tried->end(), c) == tried->end();
  });
  if (it == candidates.end()) {
    halt_display(ReasonCode::CpNoCandidate, false);
    return;
  }
  // The old place is marked only once a replacement exists, and before e.target changes, so the
  // mark falls on the place being left.
  if (automatic_running) mark_place();
  std::string pick = *it;
  e.target = pick;
  e.switched = true;
  if (e.ep) e.ep->transit = offers_transit(pick);
  // A switch launches at once, unlike the waited retries in plan_attempt.
  launch(build_request(pick, RequestCause::Fallback));
}

// A new attempt from a plan step: after no delay, or a retry home after its own short wait.
void Step::plan_attempt(const LocationRequest& r, ReasonCode code, bool home) {
  if (e.ep) {
    // Transit availability is recomputed for the new target before the wait, so the next recovery
    // judges the place actually being tried.
    e.ep->transit = offers_transit(r.location);
    grow(e.ep->attempts);
  }
  // The wait count is the attempt number for plan steps, or retries_home (at least 1) for a home
  // retry. Without an episode it is 1.
  uint32_t n = e.ep ? e.ep->attempts : 1;
  if (home) {
    n = std::max<uint32_t>(e.ep ? e.ep->retries_home : 1, 1);
    enter_wait(code, n, RetryKind::Home, 0, r);
  } else {
    enter_wait(code, n, RetryKind::PlanStep, 0, r);
  }
}

// Replaces the session by a new attempt to the same target; at once, or after a wait with the
// failure's code when it follows a failed backstop attempt.
void Step::backstop(bool fresh, ReasonCode code) {
  // The target is read before retiring the side ask. A fresh backstop resets the count, so it
  // always counts as backstop 1.
  std::optional<std::string> target = current_target();
  if (e.side_ask) retire_side();
  if (e.ep) {
    if (fresh) e.ep->backstops = 0;
    grow(e.ep->backstops);
  }
  note(note_of(NoteKind::Backstop, 0, e.ep ? e.ep->backstops : 1));
  LocationRequest r = build_request(target, RequestCause::Backstop);
  // ReasonCode::None launches immediately. Any other code waits with that code and the backstop
  // count.
  if (code == ReasonCode::None) {
    launch(r);
  } else {
    enter_wait(code, e.ep ? e.ep->backstops : 1, RetryKind::Backstop, 0, r);
  }
}

void Step::backstop_failed(ReasonCode code) {
  // Non-free tiers get three backstops, free or unknown tier one. Example: on the free tier after
  // one backstop, 1 < 1 fails, so no retry. Without an episode a retry never happens.
  uint32_t limit = e.tier.value_or(Tier::Free) != Tier::Free ? 3 : 1;
  if (e.ep && e.ep->backstops < limit) {
    backstop(false, code);
    return;
  }
  if (e.policy.wait_for_voucher) {
    hand_off(ReasonCode::NeRenewGap);
    return;
  }
  note(note_of(NoteKind::DeadlineEnd, 3));
  halt_display(code, false);
}

void Step::hand_off(ReasonCode code) {
  // The code is kept twice: hand_off_code for interpreting the answer, and pending_hand_off until
  // the ask can actually be issued. The session ends before the ask goes out.
  e.hand_off_code = code;
  e.pending_hand_off = code;
  e.wake.reset();
  e.end_reason = EndReason::Halt;
  set_phase(SessionPhase::Ended);
  issue_hand_off();
}

// Tail step d: the hand-off waits for the main slot.
void Step::issue_hand_off() {
  // The ask waits while the main slot is busy. Its fields are written into the effect new_ask has
  // just appended at the back of out.effects.
  if (!e.pending_hand_off || e.main_ask) return;
  ReasonCode code = *e.pending_hand_off;
  e.pending_hand_off.reset();
  new_ask(AskPurpose::HandOff, AskKind::HandOff, 0);
  SessionEffect& fx = out.effects.back();
  fx.code = code;
  fx.mode = static_cast<uint8_t>(code);
  fx.target = e.target.value_or("");
}

void Step::hand_off_answer(const AnswerOutcome& o) {
  ReasonCode code = e.hand_off_code;
  // An accepted hand-off halts with the stored code.
  if (o.kind == OutcomeKind::HandedOff) {
    if (code == ReasonCode::NeRenewGap) note(note_of(NoteKind::DeadlineEnd, 3));
    halt_display(code, false);
    return;
  }
  // A refused renewal-gap hand-off holds when policy lets the kill switch decide. Otherwise it
  // starts a teardown, unless the main slot is busy, in which case nothing happens here.
  if (code == ReasonCode::NeRenewGap) {
    if (e.policy.kill_switch_decides_hand_off_refusal && e.settings.kill_switch) {
      do_hold(ReasonCode::NeRenewGap);
      return;
    }
    if (e.main_ask) return;
    new_ask(AskPurpose::Stop, AskKind::Teardown, 0);
    set_status(SessionStatus::Stopping);
    set_phase(SessionPhase::Stopping);
    e.hand_off_stopped = true;
    return;
  }
  // Any other refused code tears down only without the kill switch and while something is still in
  // place or running.
  if (!e.settings.kill_switch && (e.block_in_place || e.device_running)) {
    teardown_end(false);
  }
}

// The improvement check, once, more than three minutes into an automatic session.
void Step::improvement() {
  UpData& u = e.up();
  // Any ongoing roam, rotation, side ask, deferred halt or non-connected status postpones the
  // check to a later tail step.
  if (since_connected() <= kSettleMs || !e.ep || !e.ep->automatic || !u.renewal || u.given_up ||
      e.side_ask || u.roam != RoamState::None || e.status.stage != SessionStatus::Connected ||
      u.rotation.state != RotationState::None || u.deferred_halt || u.improvement_checked) {
    return;
  }
  DeciderDecision d = view(false, true, true);
  if (d.kind == DeciderDecision::Kind::None) return;
  // The flag is set only on a real decision, so a None result lets the check run again later. A
  // Move rotates with place_change true, which does not count as a renewal rotation.
  u.improvement_checked = true;
  if (d.kind == DeciderDecision::Kind::Move && d.target) rotate(d.target, true);
}

std::optional<PlaceInput> Step::place_input(bool force) const {
  // The input needs both a catalog and a placement country. Without force it also needs a route
  // and, for a session wanting post-quantum, an open pq gate, taking the qlink's gate when
  // present.
  if (!e.catalog || !e.placement_cc) return std::nullopt;
  bool route = e.look && e.look->route;
  if (!force) {
    if (!route) return std::nullopt;
    if (e.phase == SessionPhase::Up && e.up().answer.pq_wanted) {
      PqGate pq = e.look->qlink ? e.look->qlink->pq : e.look->pq;
      if (pq != PqGate::Open) return std::nullopt;
    }
  }
  json::Json catalog = json::Json::object();
  catalog["locations"] = places_json(e.catalog->locations);
  catalog["smart_avoid_cc"] = e.catalog->smart_avoid_cc;
  json::Json place = json::Json::object();
  place["catalog"] = std::move(catalog);
  place["tier"] = std::string(fmt_tier(e.tier.value_or(Tier::Free)));
  place["today"] = day_of_ms(e.clk.now_wall);
  place["placement_cc"] = *e.placement_cc;
  place["censored"] = false;
  json::Json live = json::Json::object();
  live["loc"] = e.target.value_or("");
  // Forced input without a route reports an rtt and class of 0.
  live["rtt_ms"] = route ? e.look->route->rtt_ms : 0;
  live["class"] = route ? e.look->route->class_ : 0;
  place["live"] = std::move(live);
  return PlaceInput{std::move(place), strategy::book_line_text(e.line)};
}

DeciderDecision Step::view(bool second_stage, bool rotation_time, bool may_replan) {
  DeciderFacts f;
  // Time to rotation is given only when requested and a renewal is planned, clamped to 0 once
  // past.
  if (rotation_time && e.phase == SessionPhase::Up && e.up().renewal) {
    f.rotation_in_ms = e.up().renew_at > e.clk.now_wall
                           ? static_cast<uint64_t>(e.up().renew_at - e.clk.now_wall)
                           : 0;
  }
  uint64_t clock = e.clk.clock;
  // Both spans clamp to 0 if the clock is behind their start. Quiet time runs from the last
  // demand, or from up_at when there has been none.
  f.carried_ms = e.phase == SessionPhase::Up && clock > e.up_at ? clock - e.up_at : 0;
  uint64_t since = e.last_demand.value_or(e.up_at);
  f.quiet_ms = clock > since ? clock - since : 0;
  f.now_ms = e.clk.now_wall;
  f.seed = static_cast<uint32_t>(step_draw(e.clk.entropy, uint64_t{1} << 40) >> 32);
  f.smart = e.ep && e.ep->automatic;
  f.second_stage = second_stage;
  f.switch_off = e.settings.auto_switch_off;
  f.free_tier = e.tier.value_or(Tier::Free) == Tier::Free;
  auto place = place_input(false);
  auto d = decider_call(f, e.improve_state, place, e.decider);
  // If the decider asks for place data that was withheld, it is called once more with forced input
  // and the state from its first answer. If that second call fails, the first answer is kept.
  if (d && d->place_needed && !place) {
    if (auto forced = place_input(true)) {
      auto again = decider_call(f, d->state, forced, e.decider);
      if (again) d = std::move(again);
    }
  }
  // No answer leaves improve_state untouched.
  if (!d) return DeciderDecision{DeciderDecision::Kind::None, std::nullopt, e.improve_state};
  e.improve_state = d->state;
  e.improve_changed = true;
  // A Replan answer asks for a replan only when the caller allows it and no side ask is open;
  // up_checks passes false.
  if (d->kind == DeciderDecision::Kind::Replan && may_replan && !e.side_ask) {
    new_ask(AskPurpose::Replan, AskKind::Replan, 0);
  }
  return *d;
}

}  // namespace zq::session::detail

namespace zq::session {

using detail::Step;

// Public entry: wraps the engine and output in a Step for one plan run.
void run_plan(SessionEngine& engine, const std::vector<PlanStep>& steps, bool value,
              ReasonCode code, SessionOutput& out) {
  Step s{engine, out};
  s.run_plan(steps, value, code);
}

// Public entry: other view arguments take their declared defaults.
DeciderDecision view_of_places(SessionEngine& engine, bool second_stage, SessionOutput& out) {
  Step s{engine, out};
  return s.view(second_stage);
}

}  // namespace zq::session
