#include "session/engine.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "base/json.h"
#include "service/access_edge.h"
#include "service/catalog_lookup.h"
#include "service/location_view.h"
#include "session/delays.h"
#include "session/helpers.h"
#include "session/note.h"
#include "session/record.h"
#include "strategy/book_line.h"
#include "strategy/decider.h"
#include "strategy/path_class.h"
#include "strategy/ranking.h"

namespace zq::session {
namespace {

constexpr uint64_t kUnderlayHoldMs = 120'000;
constexpr int64_t kRecordDebounceMs = 30'000;

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

int64_t sat_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
    return std::numeric_limits<int64_t>::max();
  }
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) {
    return std::numeric_limits<int64_t>::min();
  }
  return a + b;
}

bool is_main_kind(AskKind k) { return static_cast<uint8_t>(k) <= 5; }

bool carries_code(SessionStatus s) {
  return s == SessionStatus::Degraded || s == SessionStatus::Blocked ||
         s == SessionStatus::Revoked || s == SessionStatus::Failed;
}

// One step in progress: the engine and the output being filled.
struct Step {
  SessionEngine& e;
  SessionOutput& out;

  void note(const SessionNote& n) { out.notes.push_back(n); }

  // ---- phases and status -------------------------------------------------------------------

  void set_phase(SessionPhase p) {
    if (p != e.phase) note(note_phase(e.phase, p));
    // The renewal plan, the roam, the silent time and the rotation belong to one running session.
    if (p != SessionPhase::Up) e.up = UpData{};
    e.phase = p;
  }

  // Blocked while up: a reasserting session passes through connected, the only way there.
  void block_up(ReasonCode code) {
    if (e.status.stage == SessionStatus::Reasserting) set_status(SessionStatus::Connected);
    set_status(SessionStatus::Blocked, code);
  }

  void set_status(SessionStatus stage, ReasonCode code = ReasonCode::None) {
    if (stage == e.status.stage && (!carries_code(stage) || code == e.status.code)) return;
    if (stage != e.status.stage && !status_move_allowed(e.status.stage, stage)) {
      SessionNote n = note_of(NoteKind::IllegalMove, static_cast<uint8_t>(e.status.stage));
      n.b = static_cast<uint8_t>(stage);
      note(n);
      return;
    }
    if (stage == e.status.stage && carries_code(stage) && !status_move_allowed(stage, stage)) {
      // revoked and failed keep their first code.
      SessionNote n = note_of(NoteKind::IllegalMove, static_cast<uint8_t>(e.status.stage));
      n.b = static_cast<uint8_t>(stage);
      note(n);
      return;
    }
    e.status = StatusValue{stage, carries_code(stage) ? code : ReasonCode::None};
  }

  void to_preparing() {
    using S = SessionStatus;
    S s = e.status.stage;
    if (s == S::Idle || s == S::Preparing || s == S::Revoked || s == S::Failed) {
      set_status(S::Preparing);
    } else if (s == S::Stopping) {
      set_status(S::Idle);
      set_status(S::Preparing);
    } else {
      set_status(S::Stopping);
      set_status(S::Idle);
      set_status(S::Preparing);
    }
  }

  // ---- asks ----------------------------------------------------------------------------------

  uint32_t new_ask(AskPurpose purpose, AskKind kind, uint8_t flag) {
    uint32_t id = e.ask_counter == std::numeric_limits<uint32_t>::max() ? 1 : e.ask_counter + 1;
    e.ask_counter = id;
    Ask a{e.clk.clock, id, purpose, kind, flag, 0};
    (is_main_kind(kind) ? e.main_ask : e.side_ask) = a;
    note(note_ask(kind, id));
    SessionEffect fx;
    fx.kind = static_cast<EffectKind>(kind);
    fx.id = id;
    fx.flag = flag != 0;
    out.effects.push_back(std::move(fx));
    return id;
  }

  void retire_side() {
    if (!e.side_ask) return;
    note(note_of(NoteKind::Retired, static_cast<uint8_t>(e.side_ask->kind)));
    e.side_ask.reset();
  }

  static bool accepted(AskKind kind, OutcomeKind o) {
    switch (kind) {
      case AskKind::StartDevice:
        return o == OutcomeKind::Done || o == OutcomeKind::Failed ||
               o == OutcomeKind::SwappedBroken || o == OutcomeKind::Plain;
      case AskKind::HandOff:
        return o == OutcomeKind::HandedOff || o == OutcomeKind::Declined;
      case AskKind::Connect:
        return o == OutcomeKind::Connected || o == OutcomeKind::Refused;
      case AskKind::MintSpare:
        return o == OutcomeKind::Done || o == OutcomeKind::Refused;
      default:
        return o == OutcomeKind::Done || o == OutcomeKind::Failed;
    }
  }

  static AnswerOutcome replacement(AskKind kind) {
    AnswerOutcome o;
    switch (kind) {
      case AskKind::HandOff:
        o.kind = OutcomeKind::Declined;
        break;
      case AskKind::Connect:
      case AskKind::MintSpare:
        o.kind = OutcomeKind::Refused;
        o.code = ReasonCode::CpInternal;
        o.from = kind == AskKind::Connect ? RefusedFrom::Connect : RefusedFrom::Issue;
        break;
      default:
        o.kind = OutcomeKind::Failed;
        o.code = ReasonCode::CpInternal;
        break;
    }
    return o;
  }

  static AnswerOutcome timeout_outcome(AskKind kind) {
    AnswerOutcome o;
    switch (kind) {
      case AskKind::HandOff:
        o.kind = OutcomeKind::Declined;
        break;
      case AskKind::Connect:
      case AskKind::MintSpare:
        o.kind = OutcomeKind::Refused;
        o.code = ReasonCode::CpUnreachable;
        o.from = kind == AskKind::Connect ? RefusedFrom::Connect : RefusedFrom::Issue;
        break;
      case AskKind::Replan:
        o.kind = OutcomeKind::Failed;
        o.code = ReasonCode::CpUnreachable;
        break;
      default:
        o.kind = OutcomeKind::Failed;
        o.code = ReasonCode::NeSettingsTimeout;
        break;
    }
    return o;
  }

  // Steps 4 to 6 of taking an answer, once the ask is out of its slot and the outcome checked.
  void take_outcome(const Ask& ask, AnswerOutcome o) {
    bool plain = o.kind == OutcomeKind::Plain;
    if (plain) o.kind = OutcomeKind::Done;
    if (plain && ask.kind == AskKind::StartDevice && e.phase == SessionPhase::Attempt &&
        e.att.answer) {
      e.att.answer->on_carrier = false;
    }
    bool ok = o.kind == OutcomeKind::Done || o.kind == OutcomeKind::Connected ||
              o.kind == OutcomeKind::HandedOff;
    bool has_code = o.kind == OutcomeKind::Failed || o.kind == OutcomeKind::Refused ||
                    o.kind == OutcomeKind::SwappedBroken;
    note(note_answered(ask.kind, ok, has_code ? o.code : ReasonCode::None));
    if (o.kind == OutcomeKind::Done) {
      if (ask.kind == AskKind::Block) e.block_in_place = ask.flag != 0;
      if (ask.kind == AskKind::StartDevice) e.device_running = true;
      if (ask.kind == AskKind::Teardown) {
        e.device_running = false;
        e.block_in_place = ask.flag != 0;
      }
    }
    switch (ask.purpose) {
      case AskPurpose::Stop:
        // Unless something later (a hold or halt set again) has taken the session over.
        if (e.phase == SessionPhase::Stopping) {
          set_status(SessionStatus::Idle);
          set_phase(SessionPhase::Idle);
        }
        break;
      case AskPurpose::End:
        if (o.kind == OutcomeKind::Failed && e.phase == SessionPhase::Ended &&
            e.end_reason == EndReason::Halt) {
          to_preparing();
          set_status(SessionStatus::Failed, o.code);
        }
        break;
      case AskPurpose::Ladder:
        if (e.phase == SessionPhase::Attempt) ladder_answer(ask, o);
        break;
      case AskPurpose::Session:
        session_answer(ask, o);
        break;
      case AskPurpose::Roam:
        roam_answer(o);
        break;
      case AskPurpose::HandOff:
        hand_off_answer(o);
        break;
      default:
        // The kill switch's block changed the flag above; the carrier's MTU and a replan need
        // nothing more.
        break;
    }
  }
  void answer(const AnswerEvent& ev) {
    std::optional<Ask> ask;
    if (e.main_ask && e.main_ask->id == ev.id) {
      ask = e.main_ask;
      e.main_ask.reset();
    } else if (e.side_ask && e.side_ask->id == ev.id) {
      ask = e.side_ask;
      e.side_ask.reset();
    }
    if (!ask) {
      note(note_of(NoteKind::StaleAnswer, 255));
      return;
    }
    AnswerOutcome o = ev.outcome;
    if (!accepted(ask->kind, o.kind)) {
      note(note_of(NoteKind::BadAnswer, static_cast<uint8_t>(ask->kind)));
      o = replacement(ask->kind);
    }
    take_outcome(*ask, std::move(o));
  }

  void time_out_slot(std::optional<Ask>& slot) {
    if (!slot || ask_remaining_ms(slot->kind, slot->issued_at, e.clk.clock) > 0) return;
    Ask ask = *slot;
    slot.reset();
    note(note_of(NoteKind::AskTimeout, static_cast<uint8_t>(ask.kind)));
    if (ask.kind == AskKind::Teardown) note(note_of(NoteKind::TeardownTimeout));
    take_outcome(ask, timeout_outcome(ask.kind));
  }

  // ---- commands ------------------------------------------------------------------------------

  static bool holds_or_halts(const SessionPolicy& p, ReasonCode code) {
    if (std::find(p.hold_codes.begin(), p.hold_codes.end(), code) != p.hold_codes.end()) {
      return true;
    }
    if (p.halt_codes) {
      return std::find(p.halt_codes->begin(), p.halt_codes->end(), code) != p.halt_codes->end();
    }
    return service::is_account_stop(code) ||
           std::find(p.extra_halt_codes.begin(), p.extra_halt_codes.end(), code) !=
               p.extra_halt_codes.end();
  }

  // A command offered to a slot that holds no stop: move, recheck and a forced start replace
  // what waits there, and so does a push that holds or halts (it must not be lost); the others
  // wait only in an empty slot.
  void offer(std::optional<Command>& slot, const Command& c) {
    bool replaces = c.kind == CommandKind::Move || c.kind == CommandKind::Recheck ||
                    (c.kind == CommandKind::Start && c.force) ||
                    (c.kind == CommandKind::Push && holds_or_halts(e.policy, c.code));
    if (replaces || !slot) slot = c;
  }

  void defer(const Command& c) {
    bool waiting_stop = e.deferred && e.deferred->kind == CommandKind::Stop;
    if (c.kind == CommandKind::Stop) {
      // A move that a stop displaces still names where the session is to resume, as it would
      // had it run before the stop: the stop takes that over.
      Command stop = c;
      auto displaced = [&](const std::optional<Command>& slot) {
        if (slot && (slot->kind == CommandKind::Move || slot->retarget)) stop.retarget = true;
      };
      if (waiting_stop && e.deferred->stop.by == StopBy::Signout) {
        // The sign-out's forgetting must happen; the later stop follows it.
        displaced(e.behind_stop);
        e.behind_stop = stop;
      } else {
        displaced(e.deferred);
        displaced(e.behind_stop);
        e.deferred = stop;
        e.behind_stop.reset();
      }
      return;
    }
    if (waiting_stop) {
      // Nothing overwrites a waiting stop: what was asked after it runs after it.
      offer(e.behind_stop, c);
      return;
    }
    offer(e.deferred, c);
  }

  void dispatch(const Command& c) {
    if (e.main_ask) {
      defer(c);
      return;
    }
    run(c);
  }

  void log_command(const Command& c) {
    if (e.command_log.size() >= SessionEngine::kCommandLogSize) {
      e.command_log.erase(e.command_log.begin());
    }
    e.command_log.push_back(c);
  }

  void run(const Command& c) {
    log_command(c);
    switch (c.kind) {
      case CommandKind::Start:
        run_start(c);
        break;
      case CommandKind::HandedStart:
        run_handed(c);
        break;
      case CommandKind::Move:
        // Decided when it runs: a move that waited behind a sign-out finds nothing to move.
        if (e.target) begin_from_choice(e.choice.chosen, false, RequestCause::User);
        break;
      case CommandKind::Recheck:
        run_recheck();
        break;
      case CommandKind::Stop:
        if (c.retarget && e.target) e.target = e.choice.chosen;
        run_stop(c.stop);
        break;
      case CommandKind::Push:
        run_push(c.code);
        break;
    }
  }

  // ---- halts, holds, strikes -------------------------------------------------------------------

  bool is_halt_code(ReasonCode code) const {
    const SessionPolicy& p = e.policy;
    if (p.halt_codes) {
      return std::find(p.halt_codes->begin(), p.halt_codes->end(), code) != p.halt_codes->end();
    }
    return service::is_account_stop(code) ||
           std::find(p.extra_halt_codes.begin(), p.extra_halt_codes.end(), code) !=
               p.extra_halt_codes.end();
  }
  bool is_hold_code(ReasonCode code) const {
    return std::find(e.policy.hold_codes.begin(), e.policy.hold_codes.end(), code) !=
           e.policy.hold_codes.end();
  }

  // A halt or hold that keeps the idle timer and unforced starts from connecting.
  bool halt_stands() const {
    if (e.hold) return true;
    if (!e.halt) return false;
    return is_halt_code(e.halt->strike.code) || strike_limit(e.halt->strike);
  }

  void teardown_end(bool keep) {
    if (e.main_ask) {
      e.deferred_teardown = true;
      e.deferred_teardown_keep = keep;
      return;
    }
    new_ask(AskPurpose::End, AskKind::Teardown, keep ? 1 : 0);
  }

  void do_halt(const Strike& s, bool revoked) {
    e.halt = HaltRecord{s, e.clk.now_wall};
    e.strike.reset();
    e.hold.reset();
    e.write_now = true;
    SessionNote n = note_of(NoteKind::Halt, static_cast<uint8_t>(s.code), s.n);
    note(n);
    bool keep = is_halt_code(s.code) && !s.from && e.policy.kill_switch_decides_halt_block
                    ? e.settings.kill_switch
                    : true;
    teardown_end(keep);
    set_status(revoked ? SessionStatus::Revoked : SessionStatus::Failed, s.code);
    e.halted = true;
    e.wake.reset();
    e.headless.timer.reset();
    e.end_reason = EndReason::Halt;
    set_phase(SessionPhase::Ended);
    if (e.policy.notify && ((s.n == 1 && service::is_account_stop(s.code)) || s.n == 3)) {
      notify(s.code);
    }
  }

  void do_hold(ReasonCode code) {
    note(note_of(NoteKind::Hold, static_cast<uint8_t>(code)));
    e.hold = HoldRecord{code, e.clk.now_wall};
    e.write_now = true;
    // The hold overrides whatever the main slot waits for; its answer will be stale.
    e.main_ask.reset();
    e.deferred_teardown = false;
    new_ask(AskPurpose::End, AskKind::Teardown, 1);
    set_status(SessionStatus::Revoked, code);
    e.held = true;
    e.wake.reset();
    e.headless.timer.reset();
    e.end_reason = EndReason::Hold;
    set_phase(SessionPhase::Ended);
  }

  void notify(ReasonCode code) {
    for (const auto& fx : out.effects) {
      if (fx.kind == EffectKind::Notify && fx.code == code) return;
    }
    SessionEffect fx;
    fx.kind = EffectKind::Notify;
    fx.code = code;
    out.effects.push_back(std::move(fx));
  }

  void do_strike(ReasonCode code, bool from, uint32_t floor, bool fresh_key) {
    Strike s = strike_update(e.strike, code, from);
    note(note_of(NoteKind::Strike, static_cast<uint8_t>(code), s.n));
    if (!fresh_key && !e.policy.halt_codes && strike_limit(s)) {
      do_halt(s, false);
      return;
    }
    e.strike = s;
    std::optional<LocationRequest> req;
    if (e.phase == SessionPhase::Attempt) req = e.att.request;
    if (e.phase == SessionPhase::Up) req = e.up.request;
    if (!req) return;
    if (fresh_key) req->fresh_key = true;
    enter_wait(code, s.n, 0, floor, req);
  }

  // The outcome of a plan step that tells the user: a halt display with headless retries.
  void halt_display(ReasonCode code, bool flag) {
    e.display_code = code;
    e.display_flag = flag;
    e.wake.reset();
    if (e.policy.notify) notify(code);
    if (e.phase == SessionPhase::Up && e.status.stage == SessionStatus::Blocked) {
      e.up.fired = true;
    } else {
      set_status(SessionStatus::Failed, code);
      e.end_reason = EndReason::Halt;
      set_phase(SessionPhase::Ended);
    }
    if (!e.policy.headless_retries) return;
    HeadlessState& h = e.headless;
    uint32_t today = day_of_ms(e.clk.now_wall);
    if (today != h.day) {
      h.day = today;
      h.today = 0;
    }
    bool above_free = e.tier.value_or(Tier::Free) != Tier::Free;
    bool allowed = h.today < (above_free ? 6u : 1u);
    uint32_t prev = h.n;
    if (h.n != std::numeric_limits<uint32_t>::max()) ++h.n;
    int64_t at;
    if (allowed) {
      at = sat_add(e.clk.now_wall, int64_t{1'800'000} << std::min<uint32_t>(prev, 3));
    } else {
      at = static_cast<int64_t>(today + 1) * 86'400'000;
    }
    h.timer = at;
    e.wake = at;
    SessionNote n = note_of(NoteKind::Headless, 0, h.n);
    n.v = at > e.clk.now_wall ? static_cast<uint64_t>(at - e.clk.now_wall) / 1000 : 0;
    note(n);
  }

  void fresh_reset() {
    e.halt.reset();
    e.strike.reset();
    e.strike_from_device_start = false;
    e.hold.reset();
    e.push_times.clear();
    e.headless.n = 0;
    e.headless.timer.reset();
  }

  // ---- recovery: the choice and the plan steps
  // ---------------------------------------------------

  bool& fired_flag() { return e.phase == SessionPhase::Up ? e.up.fired : e.att.deadline_fired; }

  const LocationRequest* current_request() const {
    if (e.phase == SessionPhase::Attempt) return &e.att.request;
    if (e.phase == SessionPhase::Up) return &e.up.request;
    return nullptr;
  }
  std::optional<std::string> current_target() const {
    if (const auto* r = current_request(); r && r->location) return r->location;
    return e.target;
  }

  // A location offers a transit path when the catalog lists "transit" among its transports.
  bool offers_transit(const std::optional<std::string>& id) const {
    if (!e.catalog || !id) return false;
    const service::Location* l = find_location(*e.catalog, *id);
    return l &&
           std::find(l->transports.begin(), l->transports.end(), "transit") != l->transports.end();
  }

  uint32_t move_budget() const { return 2u * e.ep->m + 1u; }
  uint32_t switch_budget() const { return e.ep->m + 1u; }
  static void grow(uint32_t& v) {
    if (v != std::numeric_limits<uint32_t>::max()) ++v;
  }

  static PlanStep step_of(PlanStepKind kind) {
    PlanStep s;
    s.kind = kind;
    return s;
  }
  static PlanStep tell_of(uint8_t index) {
    PlanStep s;
    s.kind = PlanStepKind::Tell;
    s.tell = index;
    return s;
  }
  static uint8_t tell_index(ReasonCode code) {
    for (uint8_t i = 0; i < 6; ++i) {
      if (kTellCodes[i] == code) return i;
    }
    return 1;
  }

  // One recovery move for a block at the handshake (after == false) or after it, once per
  // attempt and once per session.
  void choose_recovery(bool after, bool missing, ReasonCode code) {
    if (e.phase != SessionPhase::Attempt && e.phase != SessionPhase::Up) return;
    bool& fired = fired_flag();
    if (fired) return;
    fired = true;
    if (e.phase == SessionPhase::Attempt && e.att.request.cause == RequestCause::Backstop) {
      backstop_failed(code);
      return;
    }
    if (!e.ep) return;
    Episode& ep = *e.ep;
    PlanStep step = tell_of(after ? 2 : 1);
    bool decided = false;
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
      if (ep.moves < move_budget()) {
        grow(ep.moves);
        grow(ep.retries_home);
        step = step_of(PlanStepKind::RetryHome);
      }
      decided = true;
    }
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
    run_plan(std::vector<PlanStep>{step}, false, code);
  }

  // The post-quantum failure: at once on a forwarder edge, else after the pq wait.
  void pq_failure(bool edge_case, ReasonCode code) {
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
  void mark_place() {
    if (auto t = current_target()) {
      strategy::put_place_mark(e.line, *t, day_of_ms(e.clk.now_wall));
    }
    persist_line();
  }
  void persist_line() {
    SessionEffect fx;
    fx.kind = EffectKind::Persist;
    fx.mode = kPersistMemory;
    fx.text = strategy::book_line_text(e.line);
    e.memory = fx.text;
    out.effects.push_back(std::move(fx));
  }

  void run_plan(const std::vector<PlanStep>& steps, bool value, ReasonCode code) {
    if (e.phase != SessionPhase::Attempt && e.phase != SessionPhase::Up) return;
    const LocationRequest req_now = *current_request();
    std::optional<AnswerOutcome> answer =
        e.phase == SessionPhase::Attempt ? e.att.answer : std::optional(e.up.answer);
    bool explicit_tell =
        e.ep && !e.ep->automatic && std::any_of(steps.begin(), steps.end(), [](const PlanStep& s) {
          return s.kind == PlanStepKind::Tell;
        });
    bool automatic_running = e.ep && e.ep->automatic;
    for (const PlanStep& st : steps) {
      // A step that moved the session on ends the list: the rest belonged to the old attempt.
      if (e.phase != SessionPhase::Attempt && e.phase != SessionPhase::Up) return;
      SessionNote sn = note_of(NoteKind::Step, static_cast<uint8_t>(st.kind));
      sn.step_name = plan_step_name(st.kind);
      note(sn);
      switch (st.kind) {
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
          std::optional<std::string> target = e.target ? e.target : req_now.location;
          plan_attempt(build_request(target, RequestCause::Fallback), code, true);
          break;
        }
        case PlanStepKind::SwitchLocation:
          switch_location(st, req_now, automatic_running);
          break;
        case PlanStepKind::Tell: {
          if (automatic_running) mark_place();
          ReasonCode shown = code == ReasonCode::CpNoCandidate
                                 ? ReasonCode::CpNoCandidate
                                 : kTellCodes[std::min<uint8_t>(st.tell, 5)];
          halt_display(shown, explicit_tell);
          break;
        }
        case PlanStepKind::Record:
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
  void record_block_verdict() {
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

  void switch_location(const PlanStep& st, const LocationRequest& req_now, bool automatic_running) {
    std::vector<std::string> candidates;
    if (st.target || !e.catalog) {
      if (st.target) candidates.push_back(*st.target);
    } else {
      std::vector<std::string> avoid = e.catalog->smart_avoid_cc;
      avoid.insert(avoid.end(), e.avoid_cc.begin(), e.avoid_cc.end());
      auto views = service::location_views(e.catalog->locations);
      candidates = strategy::rank_alternatives(views, req_now.location.value_or(""),
                                               e.tier.value_or(Tier::Free), e.line,
                                               day_of_ms(e.clk.now_wall), std::nullopt, avoid);
    }
    const std::vector<std::string>* tried = e.ep ? &e.ep->tried : nullptr;
    auto it = std::find_if(candidates.begin(), candidates.end(), [&](const std::string& c) {
      return !tried || std::find(tried->begin(), tried->end(), c) == tried->end();
    });
    if (it == candidates.end()) {
      halt_display(ReasonCode::CpNoCandidate, false);
      return;
    }
    if (automatic_running) mark_place();
    std::string pick = *it;
    e.target = pick;
    e.switched = true;
    if (e.ep) e.ep->transit = offers_transit(pick);
    launch(build_request(pick, RequestCause::Fallback));
  }

  // A new attempt from a plan step: after no delay, or a retry home after its own short wait.
  void plan_attempt(const LocationRequest& r, ReasonCode code, bool home) {
    if (e.ep) {
      e.ep->transit = offers_transit(r.location);
      grow(e.ep->attempts);
    }
    uint32_t n = e.ep ? e.ep->attempts : 1;
    if (home) {
      n = std::max<uint32_t>(e.ep ? e.ep->retries_home : 1, 1);
      enter_wait(code, n, 2, 0, r);
    } else {
      enter_wait(code, n, 1, 0, r);
    }
  }

  // ---- backstops and the hand-off
  // -----------------------------------------------------------------

  // Replaces the session by a new attempt to the same target; at once, or after a wait with the
  // failure's code when it follows a failed backstop attempt.
  void backstop(bool fresh, ReasonCode code) {
    std::optional<std::string> target = current_target();
    if (e.side_ask) retire_side();
    if (e.ep) {
      if (fresh) e.ep->backstops = 0;
      grow(e.ep->backstops);
    }
    note(note_of(NoteKind::Backstop, 0, e.ep ? e.ep->backstops : 1));
    LocationRequest r = build_request(target, RequestCause::Backstop);
    if (code == ReasonCode::None) {
      launch(r);
    } else {
      enter_wait(code, e.ep ? e.ep->backstops : 1, 3, 0, r);
    }
  }

  void backstop_failed(ReasonCode code) {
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

  void hand_off(ReasonCode code) {
    e.hand_off_code = code;
    e.pending_hand_off = code;
    e.wake.reset();
    e.end_reason = EndReason::Halt;
    set_phase(SessionPhase::Ended);
    issue_hand_off();
  }

  // Tail step d: the hand-off waits for the main slot.
  void issue_hand_off() {
    if (!e.pending_hand_off || e.main_ask) return;
    ReasonCode code = *e.pending_hand_off;
    e.pending_hand_off.reset();
    new_ask(AskPurpose::HandOff, AskKind::HandOff, 0);
    SessionEffect& fx = out.effects.back();
    fx.code = code;
    fx.mode = static_cast<uint8_t>(code);
    fx.target = e.target.value_or("");
  }

  void hand_off_answer(const AnswerOutcome& o) {
    ReasonCode code = e.hand_off_code;
    if (o.kind == OutcomeKind::HandedOff) {
      if (code == ReasonCode::NeRenewGap) note(note_of(NoteKind::DeadlineEnd, 3));
      halt_display(code, false);
      return;
    }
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
    if (!e.settings.kill_switch && (e.block_in_place || e.device_running)) {
      teardown_end(false);
    }
  }

  // ---- the connected session
  // ----------------------------------------------------------------------

  const CarrierFacts* facts() const { return e.look && e.look->qlink ? &*e.look->qlink : nullptr; }
  PqGate pq_state() const {
    if (!e.look) return PqGate::Off;
    return e.look->qlink ? e.look->qlink->pq : e.look->pq;
  }
  bool over_carrier() const { return e.up.answer.qlink; }

  static bool blocked_code(ReasonCode c) {
    return c == ReasonCode::NetBlockedAtHandshake || c == ReasonCode::NetBlockedAfterHandshake ||
           c == ReasonCode::NetMtuBlackhole || c == ReasonCode::NePqUnsupported ||
           c == ReasonCode::NePqFailed;
  }
  static bool working_code(ReasonCode c) {
    return c == ReasonCode::NetWorking || c == ReasonCode::NetIdle;
  }

  // Silence is judged from the carrier's facts: without them a quiet plain road is no evidence of
  // a block (a tunnel without traffic makes no handshakes), so the silent time counts only while
  // facts are present and nothing is carried, no roam runs, and there is no verdict, a blocking
  // one, or the session is being reasserted.
  bool silent_counts() const {
    if (e.phase != SessionPhase::Up || e.up.roam != RoamState::None) return false;
    const CarrierFacts* f = facts();
    if (!f || f->carrying) return false;
    return !f->verdict || blocked_code(f->verdict->latched) ||
           e.status.stage == SessionStatus::Reasserting;
  }
  bool pq_counts() const {
    PqGate pq = pq_state();
    return e.phase == SessionPhase::Up && !e.up.pq_done && e.up.awaited_healthy &&
           e.up.answer.pq_wanted && e.up.hs_seen &&
           (pq == PqGate::Unknown || pq == PqGate::Pending);
  }

  void up_counters(uint64_t step) {
    UpData& u = e.up;
    if (u.roam != RoamState::None) u.roam_ms = sat_add(u.roam_ms, step);
    if (u.hs_awaited) u.hs_wait = sat_add(u.hs_wait, step);
    if (pq_counts()) u.pq_wait = sat_add(u.pq_wait, step);
    if (silent_counts()) {
      u.silent_ms = sat_add(u.silent_ms, step);
    } else {
      u.silent_ms = 0;
    }
  }

  // The new session's first handshake, as the attempt judges it.
  bool handshake_seen(const Look& look) const {
    if (over_carrier()) return look.qlink && look.qlink->carrying;
    return look.handshake_age_ms && e.clk.now_mono >= e.up.device_start_mono &&
           e.clk.now_mono - e.up.device_start_mono >= *look.handshake_age_ms;
  }

  void leave_blocked() {
    set_status(SessionStatus::Connected);
    e.display_code = ReasonCode::None;
    e.display_flag = false;
    e.pq_code = ReasonCode::None;
    e.up.fired = false;
    e.up.dead_done = false;
    e.up.pq_done = false;
  }

  void tick_up(const TickEvent& t) {
    UpData& u = e.up;
    const CarrierFacts* f = t.look.qlink ? &*t.look.qlink : nullptr;
    if (f && f->verdict && f->verdict->probe) {
      SessionEffect fx;
      fx.kind = EffectKind::Probe;
      out.effects.push_back(std::move(fx));
    }
    // The first handshake of a new session, and its health.
    if (handshake_seen(t.look)) {
      u.hs_seen = true;
      u.hs_awaited = false;
    }
    PqGate pq = t.look.qlink ? t.look.qlink->pq : t.look.pq;
    if (u.awaited_healthy && u.hs_seen &&
        (!u.answer.pq_wanted || (pq != PqGate::Unknown && pq != PqGate::Pending))) {
      u.awaited_healthy = false;
    }
    using S = SessionStatus;
    S st = e.status.stage;
    if (st == S::Connected || st == S::Degraded || st == S::Blocked) {
      bool pq_block = st == S::Blocked && (e.status.code == ReasonCode::NePqUnsupported ||
                                           e.status.code == ReasonCode::NePqFailed);
      if (!pq_block || pq == PqGate::Open) {
        if (st == S::Blocked && ((f && f->recovered) || pq_block)) leave_blocked();
        if (f && f->verdict) {
          if (working_code(f->verdict->latched) && working_code(f->verdict->raw)) {
            if (e.status.stage == S::Blocked) {
              leave_blocked();
            } else {
              set_status(S::Connected);
            }
          } else if ((f->verdict->latched == ReasonCode::NetDegraded ||
                      f->verdict->latched == ReasonCode::NetExitUnreachable) &&
                     !over_carrier()) {
            set_status(S::Degraded, f->verdict->latched);
          }
        }
      }
    }
    carrier_failures(t.look, true);
    if (e.phase != SessionPhase::Up) return;
    // A finished roam, a new session that came up: reasserted.
    if (u.roam == RoamState::None && !u.awaited_healthy && e.status.stage == S::Reasserting) {
      e.display_code = ReasonCode::None;
      e.display_flag = false;
      set_status(S::Connected);
    }
    if (u.roam != RoamState::None) roam_tick(t.look);
    carrier_asks(t.look);
    if (e.phase == SessionPhase::Up && t.look.qlink) carrier_halt(t.look.qlink->halt);
    if (e.phase == SessionPhase::Up) improvement();
  }

  // The carrier's dead report and the post-quantum failure, in up and at the attempt's last rung.
  void carrier_failures(const Look& look, bool up) {
    const CarrierFacts* f = look.qlink ? &*look.qlink : nullptr;
    if (f && f->dead && !(up && e.up.dead_done)) {
      if (up) e.up.dead_done = true;
      ReasonCode code = f->dead->at_handshake ? ReasonCode::NetBlockedAtHandshake
                                              : ReasonCode::NetBlockedAfterHandshake;
      if (up) block_up(code);
      choose_recovery(!f->dead->at_handshake, false, code);
      if (e.phase != (up ? SessionPhase::Up : SessionPhase::Attempt)) return;
    }
    // A forwarder edge fails the post-quantum exchange at once; the stall waits for the tail.
    bool edge = f && f->edge && f->edge->forwarder;
    if (!edge) return;
    if (up) {
      if (e.up.pq_done) return;
      e.up.pq_done = true;
    } else if (e.att.deadline_fired) {
      return;
    }
    pq_failure(true, f->edge->unsupported ? ReasonCode::NePqUnsupported : ReasonCode::NePqFailed);
  }

  ReasonCode pq_stall_code() const {
    const CarrierFacts* f = facts();
    return f && f->edge && f->edge->unsupported ? ReasonCode::NePqUnsupported
                                                : ReasonCode::NePqFailed;
  }

  void roam_tick(const Look& look) {
    UpData& u = e.up;
    bool ended;
    if (over_carrier()) {
      ended = look.qlink && (look.qlink->carrying || look.qlink->recovered);
      if (!ended && (!look.qlink || !look.qlink->dead)) reassert();
    } else {
      uint64_t since = e.clk.now_mono >= u.roam_start_mono ? e.clk.now_mono - u.roam_start_mono : 0;
      ended = look.handshake_age_ms && *look.handshake_age_ms <= 15'000 &&
              *look.handshake_age_ms <= since;
      if (!ended && u.roam_ms <= 14'999) reassert();
    }
    if (ended) {
      u.roam = RoamState::None;
      u.roam_ms = 0;
    }
  }
  void reassert() {
    SessionEffect fx;
    fx.kind = EffectKind::Reassert;
    out.effects.push_back(std::move(fx));
  }

  void path_changed_up() {
    UpData& u = e.up;
    e.working_ms = 0;
    u.roam = RoamState::ToIssue;
    u.roam_ms = 0;
    u.roam_start_mono = e.clk.now_mono;
    u.silent_ms = 0;
    set_status(SessionStatus::Reasserting);
    issue_roam();
  }
  void issue_roam() {
    if (e.phase != SessionPhase::Up || e.up.roam != RoamState::ToIssue || e.main_ask) return;
    e.up.roam = RoamState::Issued;
    new_ask(AskPurpose::Roam, AskKind::SetDevice, 0);
    out.effects.back().mode = kSetReapply;
  }

  void carrier_asks(const Look& look) {
    if (e.main_ask || e.up.roam != RoamState::None || !look.mtu) return;
    if (look.mtu->ladder_high) {
      new_ask(AskPurpose::Carrier, AskKind::SetDevice, 0);
      out.effects.back().mode = kSetLadderHigh;
      out.effects.back().value = *look.mtu->ladder_high;
    } else if (look.mtu->limited_to && *look.mtu->limited_to != 0 &&
               *look.mtu->limited_to != e.up.last_mtu2) {
      e.up.last_mtu2 = *look.mtu->limited_to;
      new_ask(AskPurpose::Carrier, AskKind::SetDevice, 0);
      out.effects.back().mode = kSetLimitedTo;
      out.effects.back().value = *look.mtu->limited_to;
    }
  }

  void carrier_halt(ReasonCode code) {
    if (code == ReasonCode::None || e.carrier_halt_seen) return;
    e.carrier_halt_seen = true;
    Command c;
    c.kind = CommandKind::Push;
    c.code = code;
    dispatch(c);
  }

  // ---- renewal ----------------------------------------------------------------------------------

  static int64_t to_s(int64_t ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }
  static int64_t to_ms(int64_t s) {
    if (s > std::numeric_limits<int64_t>::max() / 1000) return std::numeric_limits<int64_t>::max();
    if (s < std::numeric_limits<int64_t>::min() / 1000) return std::numeric_limits<int64_t>::min();
    return s * 1000;
  }

  void plan_renewal() {
    UpData& u = e.up;
    int64_t n = to_s(e.clk.now_wall);
    uint64_t r1 = step_draw(e.clk.entropy, e.clk.draws++);
    uint64_t r2 = step_draw(e.clk.entropy, e.clk.draws++);
    RenewalTimes t = renewal_times(to_s(u.answer.expires_at), n, r1, r2);
    u.renewal = true;
    u.expiry = u.answer.expires_at;
    u.renew_at = to_ms(t.renew_s);
    if (e.policy.early_spare) {
      u.spare = SparePlan::Planned;
      u.spare_at = to_ms(t.spare_s);
    } else {
      u.spare = SparePlan::None;
    }
    u.connected_clock = e.clk.clock;
    u.hs_awaited = !u.answer.qlink;
    u.hs_wait = 0;
    u.awaited_healthy = true;
  }

  uint64_t since_connected() const {
    return e.clk.clock >= e.up.connected_clock ? e.clk.clock - e.up.connected_clock : 0;
  }

  void rotate(const std::optional<std::string>& target, bool place_change) {
    UpData& u = e.up;
    LocationRequest r = build_request(target, RequestCause::Rotation);
    grow(e.attempt_counter);
    if (!place_change) grow(u.rotations);
    note(note_of(NoteKind::Rotate, 0, u.rotations));
    u.rotation =
        Rotation{RotationState::Requested, r, std::nullopt, e.attempt_counter, place_change};
    new_ask(AskPurpose::Session, AskKind::Connect, 0);
    out.effects.back().counter = e.attempt_counter;
    out.effects.back().request = r;
  }

  // A renewal that failed is tried again after the rotation backoff, or given up when that would
  // fall at or after the expiry.
  void renewal_retry() {
    UpData& u = e.up;
    bool place_change = u.rotation.place_change;
    u.rotation = Rotation{};
    if (place_change) return;
    uint64_t r = step_draw(e.clk.entropy, e.clk.draws++);
    uint32_t delay = retry_backoff_ms(0, u.rotations > 0 ? u.rotations - 1 : 0, r);
    int64_t next_s = sat_add(to_s(e.clk.now_wall), static_cast<int64_t>(delay / 1000));
    int64_t expiry_s = to_s(u.expiry);
    next_s = std::min(next_s, expiry_s);
    u.renew_at = to_ms(next_s);
    if (next_s >= expiry_s) {
      u.given_up = true;
      if (e.policy.notify) notify(ReasonCode::NeSessionEndsSoon);
    }
  }

  void deferred_halt(ReasonCode code) {
    UpData& u = e.up;
    note(note_of(NoteKind::DeferredHalt, static_cast<uint8_t>(code)));
    std::optional<Strike> prev;
    if (e.halt) prev = e.halt->strike;
    u.deferred_halt = strike_update(prev, code, false);
    if (e.policy.notify && !u.deferred_halt_notified) {
      u.deferred_halt_notified = true;
      notify(code);
    }
  }

  // The session's end at its expiry (or on a push near it): a halt that waited for it, else a
  // fresh backstop.
  void end_of_session() {
    if (e.main_ask) return;
    UpData& u = e.up;
    u.renewal = false;
    u.spare = SparePlan::None;
    retire_side();
    if (u.deferred_halt) {
      note(note_of(NoteKind::DeadlineEnd, 0));
      do_halt(*u.deferred_halt, false);
      return;
    }
    note(note_of(NoteKind::DeadlineEnd, 1));
    if (e.policy.notify) notify(ReasonCode::NeRenewGap);
    if (e.phase == SessionPhase::Up) backstop(true, ReasonCode::None);
  }

  void session_answer(const Ask& ask, const AnswerOutcome& o) {
    if (e.phase != SessionPhase::Up) return;
    UpData& u = e.up;
    switch (ask.kind) {
      case AskKind::MintSpare:
        if (o.kind == OutcomeKind::Refused && (is_halt_code(o.code) || is_hold_code(o.code))) {
          deferred_halt(o.code);
        }
        return;
      case AskKind::Connect:
        if (u.rotation.state != RotationState::Requested) return;
        if (o.kind == OutcomeKind::Connected) {
          u.rotation.answer = o;
          return;  // the swap follows in the tail once the main slot is free
        }
        if (is_halt_code(o.code) || is_hold_code(o.code)) deferred_halt(o.code);
        renewal_retry();
        return;
      case AskKind::StartDevice:
        if (u.rotation.state != RotationState::Swapping) return;
        if (o.kind == OutcomeKind::Done) {
          swap_done();
        } else if (o.kind == OutcomeKind::SwappedBroken) {
          u.rotation = Rotation{};
          backstop(true, ReasonCode::None);
        } else {
          renewal_retry();
        }
        return;
      default:
        return;
    }
  }

  // The rotation's session replaces the running one.
  void swap_done() {
    UpData old = std::move(e.up);
    e.up = UpData{};
    UpData& u = e.up;
    u.request = old.rotation.request;
    u.answer = *old.rotation.answer;
    // A rotation to another place (the improvement's move, or a renewal that the view of places
    // sent elsewhere) moves the session there: the status names the place it now runs at, the
    // next look at the places starts from it, and its recovery knows whether it has a transit path.
    if (u.request.location && u.request.location != e.target) {
      e.target = u.request.location;
      if (e.ep) e.ep->transit = offers_transit(e.target);
    }
    u.device_start_mono = old.device_start_mono;
    u.rotations = old.rotations;
    u.deferred_halt_notified = old.deferred_halt_notified;
    e.up_at = e.clk.clock;
    e.last_demand.reset();
    strategy::ImproveIn begin;
    begin.call = strategy::CallKind::Begin;
    begin.state = e.improve_state;
    e.improve_state = strategy::decide(begin).state;
    e.improve_changed = true;
    plan_renewal();
    if (e.status.stage != SessionStatus::Reasserting) {
      if (e.status.stage == SessionStatus::Blocked || e.status.stage == SessionStatus::Degraded ||
          e.status.stage == SessionStatus::Connected) {
        set_status(SessionStatus::Reasserting);
      }
    }
    // A push that waited for the swap spoke of the old session, except a stop of the account
    // (a hold or halt code), which the new session must obey too.
    if (e.deferred && e.deferred->kind == CommandKind::Push &&
        !holds_or_halts(e.policy, e.deferred->code)) {
      e.deferred.reset();
    }
  }

  void roam_answer(const AnswerOutcome& o) {
    if (e.phase != SessionPhase::Up || o.kind != OutcomeKind::Failed) return;
    e.up.roam = RoamState::None;
    e.up.roam_ms = 0;
    block_up(o.code);
    choose_recovery(true, false, o.code);
  }

  // The improvement check, once, more than three minutes into an automatic session.
  void improvement() {
    UpData& u = e.up;
    if (since_connected() <= 180'000 || !e.ep || !e.ep->automatic || !u.renewal || u.given_up ||
        e.side_ask || u.roam != RoamState::None || e.status.stage != SessionStatus::Connected ||
        u.rotation.state != RotationState::None || u.deferred_halt || u.improvement_checked) {
      return;
    }
    DeciderDecision d = view(false, true, true);
    if (d.kind == DeciderDecision::Kind::None) return;
    u.improvement_checked = true;
    if (d.kind == DeciderDecision::Kind::Move && d.target) rotate(d.target, true);
  }

  // Tail step e while up: the deadlines, the spare ticket, the swap and the renewal.
  void up_checks() {
    if (e.phase != SessionPhase::Up) return;
    UpData& u = e.up;
    issue_roam();
    if (u.roam != RoamState::None && !over_carrier() && u.roam_ms > 14'999) {
      note(note_of(NoteKind::Deadline, static_cast<uint8_t>(DeadlineKind::Roam)));
      u.roam = RoamState::None;
      u.roam_ms = 0;
      block_up(ReasonCode::NetBlockedAfterHandshake);
      choose_recovery(true, false, ReasonCode::NetBlockedAfterHandshake);
      if (e.phase != SessionPhase::Up) return;
    }
    if (u.silent_ms > 29'999 && e.status.stage != SessionStatus::Blocked) {
      note(note_of(NoteKind::SilentDeadline));
      u.silent_ms = 0;
      const CarrierFacts* f = facts();
      ReasonCode code = f && f->verdict && f->verdict->latched != ReasonCode::None
                            ? f->verdict->latched
                            : ReasonCode::NetBlockedAfterHandshake;
      block_up(code);
      choose_recovery(true, false, code);
      if (e.phase != SessionPhase::Up) return;
    }
    if (!u.pq_done && u.pq_wait >= 300'000) {
      u.pq_done = true;
      note(note_of(NoteKind::Deadline, static_cast<uint8_t>(DeadlineKind::PqStall)));
      pq_failure(false, pq_stall_code());
      if (e.phase != SessionPhase::Up) return;
    }
    if (u.hs_awaited && u.hs_wait > 14'999) {
      note(note_of(NoteKind::Deadline, static_cast<uint8_t>(DeadlineKind::Handshake)));
      u.hs_awaited = false;
      backstop(true, ReasonCode::None);
      return;
    }
    if (!u.renewal) return;
    int64_t now = e.clk.now_wall;
    if (u.spare == SparePlan::Planned && u.rotation.state == RotationState::None && !e.side_ask &&
        now < u.expiry && now >= u.spare_at) {
      new_ask(AskPurpose::Session, AskKind::MintSpare, 0);
      u.spare = SparePlan::Asked;
    }
    if (u.rotation.state == RotationState::Requested && u.rotation.answer && !e.main_ask) {
      const AnswerOutcome& a = *u.rotation.answer;
      uint8_t mode = a.on_carrier                     ? kStartCarrierRoad
                     : u.rotation.request.via_transit ? kStartViaTransit
                                                      : kStartPlain;
      new_ask(AskPurpose::Session, AskKind::StartDevice, 0);
      out.effects.back().mode = mode;
      out.effects.back().counter = u.rotation.number;
      u.rotation.state = RotationState::Swapping;
      u.device_start_mono = e.clk.now_mono;
      e.carrier_halt_seen = false;
    }
    if (since_connected() < 180'000) return;
    if (now >= u.expiry) {
      end_of_session();
      return;
    }
    if (!e.side_ask && u.rotation.state == RotationState::None && !u.given_up &&
        now >= u.renew_at) {
      std::optional<std::string> target = u.request.location;
      if (e.ep && e.ep->automatic) {
        DeciderDecision d = view(true, false, false);
        if (d.kind == DeciderDecision::Kind::Move && d.target) target = d.target;
      }
      rotate(target, false);
    }
  }

  // ---- fail-open --------------------------------------------------------------------------------

  void fail_open(const TickEvent& t) {
    SessionPhase p = e.phase;
    if (p != SessionPhase::Attempt && p != SessionPhase::Up && p != SessionPhase::Waiting) {
      e.refused_since_tick = false;
      return;
    }
    if (t.cp_failed || e.refused_since_tick) {
      if (e.fail_open_count != std::numeric_limits<uint8_t>::max()) ++e.fail_open_count;
    } else {
      e.fail_open_count = 0;
    }
    e.refused_since_tick = false;
    // Only the stored kill switch, always the user's latest setting, lets the session fail open.
    if (!e.policy.fail_open_on || e.fail_open_count < e.policy.fail_open_ticks || e.failed_open ||
        e.settings.kill_switch || !e.device_running || e.main_ask) {
      return;
    }
    e.failed_open = true;
    note(note_of(NoteKind::FailOpen));
    new_ask(AskPurpose::End, AskKind::Teardown, 0);
    if (p == SessionPhase::Waiting) return;
    std::optional<LocationRequest> req;
    if (const auto* r = current_request()) req = *r;
    retire_side();
    enter_wait(ReasonCode::CpUnreachable, e.fail_open_count, 0, 0, req);
  }

  // ---- the catalog and the choice --------------------------------------------------------------

  static const service::Location* find_location(const service::Catalog& c, std::string_view id) {
    return service::find_location(c.locations, id);
  }
  static bool is_live(const service::Location& l) { return service::is_live(l.status); }

  bool avoided_country(const std::string& cc) const {
    const auto& a = e.catalog->smart_avoid_cc;
    return std::find(a.begin(), a.end(), cc) != a.end() ||
           std::find(e.avoid_cc.begin(), e.avoid_cc.end(), cc) != e.avoid_cc.end();
  }

  struct Preflight {
    std::optional<std::string> target;
    ReasonCode code = ReasonCode::None;
    bool retryable = true;
  };

  Preflight preflight(const std::optional<std::string>& target) {
    if (!e.catalog_seen) return {std::nullopt, ReasonCode::CpNoCandidate, true};
    if (!e.catalog) return {std::nullopt, e.catalog_err, true};
    const service::Catalog& cat = *e.catalog;
    if (target) {
      const service::Location* l = find_location(cat, *target);
      if (!l) return {std::nullopt, ReasonCode::CpNoCandidate, false};
      if (!is_live(*l)) return {std::nullopt, ReasonCode::CpNoCandidate, true};
      return {target};
    }
    Tier tier = e.tier.value_or(Tier::Free);
    if (e.smart_at) {
      const service::Location* l = find_location(cat, *e.smart_at);
      if (l && is_live(*l) && l->min_tier <= tier && !avoided_country(l->country)) {
        return {l->id};
      }
    }
    std::vector<std::string> avoid = cat.smart_avoid_cc;
    avoid.insert(avoid.end(), e.avoid_cc.begin(), e.avoid_cc.end());
    uint32_t today = day_of_ms(e.clk.now_wall);
    std::optional<std::string> pick;
    if (e.placement_cc) {
      std::vector<strategy::Place> places;
      for (const auto& l : cat.locations) {
        places.push_back(
            {l.id, l.status, l.min_tier, l.country, l.load, l.lat, l.lon, l.unreach_cc});
      }
      strategy::RankInput in;
      in.tier = tier;
      in.today = today;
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
    if (!pick) return {std::nullopt, ReasonCode::CpNoCandidate, true};
    return {pick};
  }

  void display_reset(const std::optional<std::string>& target, bool connected_once) {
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

  LocationRequest build_request(const std::optional<std::string>& target, RequestCause cause) {
    LocationRequest r;
    r.location = target;
    r.hops = e.settings.hops;
    r.cause = cause;
    r.spare_only = (cause == RequestCause::Backstop || cause == RequestCause::Rotation) &&
                   !e.policy.early_spare;
    return r;
  }

  void new_episode(bool automatic) {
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
  void begin_from_choice(const std::optional<std::string>& target, bool fresh, RequestCause cause) {
    e.want = true;
    e.write_now = true;
    Preflight pf = preflight(target);
    if (pf.code == ReasonCode::None) {
      e.smart_at.reset();
      retire_side();
      if (fresh) fresh_reset();
      new_episode(!target.has_value());
      e.ep->transit = offers_transit(pf.target);
      display_reset(pf.target, false);
      launch(build_request(pf.target, cause));
      return;
    }
    note(note_of(NoteKind::Preflight, static_cast<uint8_t>(pf.code)));
    SessionPhase p = e.phase;
    if (p != SessionPhase::Idle && p != SessionPhase::Waiting && p != SessionPhase::Ended) return;
    if (fresh) fresh_reset();
    uint32_t prev_n = p == SessionPhase::Waiting ? e.wait_.n : 0;
    display_reset(std::nullopt, false);
    e.target = target;
    to_preparing();
    if (e.settings.kill_switch && !e.block_in_place && !e.main_ask) {
      new_ask(AskPurpose::KillSwitch, AskKind::Block, 1);
    }
    if (pf.retryable) {
      uint32_t n = prev_n == std::numeric_limits<uint32_t>::max() ? prev_n : prev_n + 1;
      enter_wait(pf.code, n, 0, 0, std::nullopt);
    } else {
      set_status(SessionStatus::Failed, pf.code);
      e.wake.reset();
      e.end_reason = EndReason::Halt;
      set_phase(SessionPhase::Ended);
    }
  }

  bool reasserting_case() const {
    using S = SessionStatus;
    S s = e.status.stage;
    return e.ep && e.ep->connected_once &&
           (s == S::Connected || s == S::Reasserting || s == S::Degraded || s == S::Blocked);
  }

  void launch(const LocationRequest& req, std::optional<AnswerOutcome> adopted = std::nullopt) {
    if (reasserting_case()) {
      set_status(SessionStatus::Reasserting);
    } else {
      to_preparing();
    }
    uint32_t number = 0;
    if (!adopted) {
      if (e.attempt_counter != std::numeric_limits<uint32_t>::max()) ++e.attempt_counter;
      number = e.attempt_counter;
    }
    e.wake.reset();
    if (e.ep) {
      if (e.ep->attempts != std::numeric_limits<uint32_t>::max()) ++e.ep->attempts;
      if (req.location &&
          std::find(e.ep->tried.begin(), e.ep->tried.end(), *req.location) == e.ep->tried.end()) {
        e.ep->tried.push_back(*req.location);
      }
    }
    e.att = AttemptData{};
    e.att.request = req;
    e.att.answer = std::move(adopted);
    e.att.number = number;
    set_phase(SessionPhase::Attempt);
  }

  // ---- the ladder ------------------------------------------------------------------------------

  void ladder() {
    while (e.phase == SessionPhase::Attempt && !e.att.issued) {
      AttemptData& a = e.att;
      // Asks of the main slot wait for it to be free (a kill-switch block, a deferred teardown).
      if (a.step != 2 && a.step != 5 && e.main_ask) return;
      switch (a.step) {
        case 0:
          if (!e.device_running) break;
          a.issued = true;
          new_ask(AskPurpose::Ladder, AskKind::Teardown,
                  (e.ep && (e.ep->connected_once || e.ep->device_running_at_begin)) ||
                          e.settings.kill_switch
                      ? 1
                      : 0);
          return;
        case 1:
          if (!e.settings.kill_switch || e.block_in_place) break;
          a.issued = true;
          new_ask(AskPurpose::Ladder, AskKind::Block, 1);
          return;
        case 2: {
          if (a.number == 0) break;
          if (e.side_ask) return;  // the ladder waits for the side slot
          if (!connectable()) return;
          if (e.status.stage != SessionStatus::Reasserting) set_status(SessionStatus::Authorizing);
          a.issued = true;
          new_ask(AskPurpose::Ladder, AskKind::Connect, 0);
          SessionEffect& fx = out.effects.back();
          fx.counter = a.number;
          fx.request = a.request;
          return;
        }
        case 3:
          if (a.number == 0) break;
          a.issued = true;
          new_ask(AskPurpose::Ladder, AskKind::ApplyTun, 0);
          out.effects.back().counter = a.number;
          return;
        case 4: {
          a.issued = true;
          a.device_start_mono = e.clk.now_mono;
          uint8_t mode = a.answer && a.answer->on_carrier ? kStartCarrierRoad
                         : a.request.via_transit          ? kStartViaTransit
                                                          : kStartPlain;
          new_ask(AskPurpose::Ladder, AskKind::StartDevice, 0);
          out.effects.back().mode = mode;
          out.effects.back().counter = a.number;
          return;
        }
        default:
          // An adopted session asks no connect, so it passes through authorizing here.
          if (e.status.stage == SessionStatus::Preparing) set_status(SessionStatus::Authorizing);
          if (e.status.stage != SessionStatus::Reasserting) set_status(SessionStatus::Handshaking);
          a.issued = true;
          return;
      }
      a.step = static_cast<uint8_t>(std::min(a.step + 1, 5));
    }
  }

  // A relaunched request skips the preflight, and the catalog may have changed since: the
  // engine never asks to connect to a location the loaded catalog does not list as live.
  bool connectable() {
    const auto& loc = e.att.request.location;
    if (!e.catalog || !loc) return true;
    const service::Location* l = find_location(*e.catalog, *loc);
    if (l && is_live(*l)) return true;
    note(note_of(NoteKind::Preflight, static_cast<uint8_t>(ReasonCode::CpNoCandidate)));
    if (!l) {
      set_status(SessionStatus::Failed, ReasonCode::CpNoCandidate);
      e.wake.reset();
      e.end_reason = EndReason::Halt;
      set_phase(SessionPhase::Ended);
    } else {
      enter_wait(ReasonCode::CpNoCandidate, 1, 0, 0, std::nullopt);
    }
    return false;
  }

  void ladder_next() {
    e.att.issued = false;
    e.att.step = static_cast<uint8_t>(std::min(e.att.step + 1, 5));
  }

  void ladder_answer(const Ask& ask, const AnswerOutcome& o) {
    AttemptData& a = e.att;
    bool adopted = a.number == 0;
    switch (o.kind) {
      case OutcomeKind::Done:
        if (ask.kind == AskKind::StartDevice) {
          e.strike.reset();
          e.strike_from_device_start = false;
          if (adopted) note(note_of(NoteKind::Adopted, 1));
        }
        ladder_next();
        return;
      case OutcomeKind::Failed:
      case OutcomeKind::SwappedBroken:
        if (ask.kind == AskKind::StartDevice && adopted) note(note_of(NoteKind::Adopted, 0));
        if (a.request.cause == RequestCause::Backstop) {
          backstop_failed(o.code);
          return;
        }
        e.strike_from_device_start = true;
        do_strike(o.code, false, 0, false);
        return;
      case OutcomeKind::Connected:
        a.answer = o;
        a.issued = false;
        a.step = 3;
        e.fail_open_count = 0;
        e.failed_open = false;
        if (!e.strike_from_device_start) e.strike.reset();
        return;
      case OutcomeKind::Refused:
        refused(o);
        return;
      default:
        return;
    }
  }

  void refused(const AnswerOutcome& o) {
    e.refusal_code = o.code;
    e.refusal_holds_path = o.holds_path;
    bool from = o.from == RefusedFrom::Issue;
    if (e.att.request.cause == RequestCause::Backstop && o.code != ReasonCode::CpUnreachable &&
        o.code != ReasonCode::CpUnauthorized && o.code != ReasonCode::CpInternal) {
      if (o.code == ReasonCode::NeNoVoucher && e.policy.wait_for_voucher) {
        hand_off(ReasonCode::NeNoVoucher);
        return;
      }
      if (!is_halt_code(o.code)) {
        backstop_failed(o.code);
        return;
      }
    }
    if (o.code == ReasonCode::NeNoVoucher && o.holds_path && e.policy.wait_for_voucher) {
      hand_off(ReasonCode::NeNoVoucher);
      return;
    }
    if (is_halt_code(o.code)) {
      do_halt(strike_update(e.strike, o.code, from), false);
      return;
    }
    // Every other refusal counts as a failure of the control plane for the fail-open rule.
    e.refused_since_tick = true;
    if (o.code == ReasonCode::CpClientTooOld && !o.holds_path) {
      do_strike(o.code, from, 0, true);
    } else if (o.code == ReasonCode::CpNoCandidate) {
      choose_recovery(false, true, ReasonCode::CpNoCandidate);
    } else {
      do_strike(o.code, from, o.retry_after_ms.value_or(0), false);
    }
  }

  // ---- handshakes, deadlines and waits ----------------------------------------------------------

  void tick(const TickEvent& t) {
    e.look = t.look;
    if (t.look.demand) e.last_demand = e.clk.clock;
    fail_open(t);
    if (e.phase == SessionPhase::Up) {
      tick_up(t);
      return;
    }
    if (e.phase != SessionPhase::Attempt) return;
    AttemptData& a = e.att;
    if (a.step != 5 || !a.answer) return;
    carrier_failures(t.look, false);
    if (e.phase != SessionPhase::Attempt) return;
    if (t.look.qlink) carrier_halt(t.look.qlink->halt);
    if (e.phase != SessionPhase::Attempt) return;
    bool seen;
    if (a.answer->qlink) {
      seen = t.look.qlink && t.look.qlink->carrying;
    } else {
      seen = t.look.handshake_age_ms && e.clk.now_mono >= a.device_start_mono &&
             e.clk.now_mono - a.device_start_mono >= *t.look.handshake_age_ms;
    }
    if (!seen && !a.pq_awaited) return;
    PqGate pq = t.look.qlink ? t.look.qlink->pq : t.look.pq;
    bool settled = pq == PqGate::Open || pq == PqGate::Off || pq == PqGate::Failed ||
                   pq == PqGate::Unsupported;
    if (a.answer->pq_wanted && !settled) {
      a.pq_awaited = true;
      return;
    }
    come_up();
  }

  void come_up() {
    UpData u;
    u.request = e.att.request;
    u.answer = *e.att.answer;
    u.device_start_mono = e.att.device_start_mono;
    e.up = std::move(u);
    set_phase(SessionPhase::Up);
    set_status(SessionStatus::Connected);
    if (e.ep) e.ep->connected_once = true;
    e.session_connected_once = true;
    e.up_at = e.clk.clock;
    e.last_demand.reset();
    strategy::ImproveIn begin;
    begin.call = strategy::CallKind::Begin;
    begin.state = e.improve_state;
    e.improve_state = strategy::decide(begin).state;
    e.improve_changed = true;
    e.display_code = ReasonCode::None;
    e.display_flag = false;
    e.headless.n = 0;
    plan_renewal();
    // The handshake (and a settled post-quantum state) is what brought the attempt up: only a
    // swapped-in session still waits for its first one.
    e.up.hs_awaited = false;
    e.up.hs_seen = true;
    e.up.awaited_healthy = false;
  }

  bool plain_road() const {
    return e.att.answer && !e.att.answer->on_carrier && !e.att.answer->qlink;
  }

  // The time-in-stage counters of the phase, by the counted step.
  void stage_counters() {
    uint64_t step = e.clk.step;
    if (!e.clk.underlay_up && e.clk.underlay_down_ms < kUnderlayHoldMs) step = 0;
    if (e.phase == SessionPhase::Up) {
      up_counters(step);
      return;
    }
    if (e.phase != SessionPhase::Attempt) return;
    AttemptData& a = e.att;
    if (a.pq_awaited) {
      a.pq_wait = sat_add(a.pq_wait, step);
    } else if (a.step == 5 && a.answer) {
      a.hs_wait = sat_add(a.hs_wait, step);
    }
  }

  void attempt_deadlines() {
    if (e.phase != SessionPhase::Attempt) return;
    AttemptData& a = e.att;
    if (a.step != 5 || !a.answer || a.deadline_fired) return;
    if (a.pq_awaited) {
      if (a.pq_wait < 300'000) return;
      note(note_of(NoteKind::Deadline, static_cast<uint8_t>(DeadlineKind::PqStall)));
      pq_failure(false, pq_stall_code());
      return;
    }
    if (!plain_road() || a.hs_wait <= 14'999) return;
    note(note_of(NoteKind::Deadline, static_cast<uint8_t>(DeadlineKind::Handshake)));
    ReasonCode code = a.number == 0 || a.answer->install == Install::Sent
                          ? ReasonCode::NetBlockedAtHandshake
                          : ReasonCode::CpInstallNotAcked;
    const AnswerOutcome& ans = *a.answer;
    if (e.ep && !e.ep->connected_once && ans.had_transit_hop && ans.sent_transit_cc &&
        !ans.on_carrier && !e.ep->retried) {
      e.ep->retried = true;
      launch(a.request);
      return;
    }
    choose_recovery(false, false, code);
  }

  void enter_wait(ReasonCode reason, uint32_t n, uint8_t kind, uint32_t floor,
                  std::optional<LocationRequest> req) {
    uint64_t r = step_draw(e.clk.entropy, e.clk.draws++);
    uint32_t delay = std::max(retry_backoff_ms(kind, n > 0 ? n - 1 : 0, r), floor);
    int64_t deadline = sat_add(e.clk.now_wall, static_cast<int64_t>(delay));
    e.wake = deadline;
    bool keep = e.device_running && e.status.stage == SessionStatus::Blocked;
    if (!keep) {
      if (reasserting_case()) {
        set_status(SessionStatus::Reasserting);
      } else {
        set_status(SessionStatus::Failed, reason);
      }
    }
    e.wait_ = WaitData{reason, n, deadline, std::move(req)};
    set_phase(SessionPhase::Waiting);
  }

  void end_wait_now() {
    if (e.phase != SessionPhase::Waiting) return;
    e.wait_.deadline = e.clk.now_wall;
    e.wake = e.clk.now_wall;
  }

  void wait_end() {
    if (e.phase != SessionPhase::Waiting || e.clk.now_wall < e.wait_.deadline) return;
    if (e.wait_.request) {
      LocationRequest req = *e.wait_.request;
      launch(req);
    } else {
      begin_from_choice(e.target, false, RequestCause::User);
    }
  }

  void rebase(uint64_t gap, int64_t prev_wall) {
    if (gap == 0) return;
    if (e.phase == SessionPhase::Waiting) {
      if (gap >= 60'000) {
        end_wait_now();
      } else {
        int64_t left = e.wait_.deadline - prev_wall - static_cast<int64_t>(e.clk.last_elapsed);
        e.wait_.deadline = sat_add(e.clk.now_wall, std::max<int64_t>(0, left));
        e.wake = e.wait_.deadline;
      }
    }
    if (e.headless.timer && *e.headless.timer % 86'400'000 != 0) {
      bool was_wake = e.wake == e.headless.timer;
      int64_t left = *e.headless.timer - prev_wall - static_cast<int64_t>(e.clk.last_elapsed);
      e.headless.timer = sat_add(e.clk.now_wall, std::max<int64_t>(0, left));
      if (was_wake) e.wake = e.headless.timer;
    }
  }

  void headless_retry() {
    HeadlessState& h = e.headless;
    if (!h.timer || e.halted || e.clk.now_wall < *h.timer) return;
    bool ok_phase = e.phase == SessionPhase::Up ||
                    (e.phase == SessionPhase::Ended && e.end_reason == EndReason::Halt);
    if (!ok_phase) return;
    uint32_t today = day_of_ms(e.clk.now_wall);
    if (today == h.day) {
      if (h.today != std::numeric_limits<uint32_t>::max()) ++h.today;
    } else {
      h.day = today;
      h.today = 1;
    }
    h.timer.reset();
    if (e.wake && e.wake <= e.clk.now_wall) e.wake.reset();
    if (!e.target) return;
    begin_from_choice(e.target, false, RequestCause::Headless);
  }

  // ---- commands ---------------------------------------------------------------------------------

  void run_start(const Command& c) {
    if (e.phase == SessionPhase::Ended && e.end_reason == EndReason::Halt) {
      if (!c.force && halt_stands()) return;
    } else if (e.phase != SessionPhase::Idle && !c.force) {
      return;
    }
    if (e.phase == SessionPhase::Up && !e.side_ask && e.status.stage == SessionStatus::Connected &&
        e.up.request.location == e.choice.chosen && e.up.request.hops == e.settings.hops) {
      return;  // connected where asked: the settings were stored with the event
    }
    start_or_adopt(c, c.force);
  }

  void run_handed(const Command& c) {
    bool taken =
        e.phase == SessionPhase::Idle ||
        (e.phase == SessionPhase::Ended && e.end_reason == EndReason::Halt && !halt_stands()) ||
        (e.phase == SessionPhase::Ended && e.end_reason == EndReason::Hold && e.hold &&
         e.hold->code == ReasonCode::NeRenewGap);
    if (!taken || !c.handed) {
      note(note_of(NoteKind::HandedDropped));
      return;
    }
    e.write_now = true;
    e.want = true;
    e.smart_at.reset();
    retire_side();
    new_episode(!c.handed->location.has_value());
    if (e.chain) {
      // The carried counters go on in the new episode.
      e.ep->began_at = e.chain->at;
      e.ep->moves = e.chain->moves;
      e.ep->switches = e.chain->tickets;
      e.ep->backstops = e.chain->backstop;
    }
    e.target = c.handed->location;
    display_reset(c.handed->location, false);
    launch(*c.handed);
  }

  void run_recheck() {
    if (!e.target) return;
    if (e.phase == SessionPhase::Up && e.up.request.location == e.target) {
      SessionEffect fx;
      fx.kind = EffectKind::Probe;
      out.effects.push_back(std::move(fx));
      return;
    }
    begin_from_choice(e.target, false, RequestCause::User);
  }

  void run_stop(const StopEvent& s) {
    retire_side();
    bool keep = (e.policy.block_while_idle || s.by == StopBy::Mesh) && e.settings.kill_switch;
    new_ask(AskPurpose::Stop, AskKind::Teardown, keep ? 1 : 0);
    if (e.status.stage != SessionStatus::Idle) set_status(SessionStatus::Stopping);
    set_phase(SessionPhase::Stopping);
    e.ep.reset();
    e.write_now = true;
    e.stop_cause = StopCause{s.by, s.by == StopBy::Pause ? s.until : std::nullopt};
    e.paused = false;
    e.halted = false;
    e.held = false;
    e.idle_timer.reset();
    switch (s.by) {
      case StopBy::Pause:
        e.idle_timer = s.until;
        e.paused = true;
        e.want = false;
        break;
      case StopBy::User:
        e.want = false;
        break;
      case StopBy::Os:
      case StopBy::Mesh:
        break;
      case StopBy::Signout:
        e.want = false;
        e.target.reset();
        e.strike.reset();
        e.halt.reset();
        e.hold.reset();
        e.push_times.clear();
        e.headless = HeadlessState{};
        e.chain.reset();
        e.tier.reset();
        e.me_seen = false;
        e.carrier_ok.reset();
        e.memory.clear();
        e.line = strategy::empty_book_line();
        e.improve.clear();
        e.smart_at.reset();
        e.rec_written.reset();
        e.rec_written_at.reset();
        e.rec_pending = false;
        break;
    }
    e.wake.reset();
  }

  // A push that neither holds nor halts replaces the session by a backstop attempt, or, with the
  // policy's end-on-push, ends it.
  void push_ends_session(ReasonCode code) {
    if (!e.policy.end_on_push) {
      backstop(true, ReasonCode::None);
      return;
    }
    if (e.phase == SessionPhase::Up && e.up.renewal && e.up.expiry - e.clk.now_wall < 300'000) {
      end_of_session();
      return;
    }
    if (e.phase == SessionPhase::Up && e.up.spare == SparePlan::Asked) {
      backstop(true, ReasonCode::None);
      return;
    }
    teardown_end(false);
    set_status(SessionStatus::Revoked, code);
    e.wake.reset();
    e.end_reason = EndReason::Halt;
    set_phase(SessionPhase::Ended);
  }

  // A revocation pushed by the service.
  void run_push(ReasonCode code) {
    if (e.phase == SessionPhase::Attempt || e.phase == SessionPhase::Up) {
      retire_side();
      if (is_hold_code(code)) {
        do_hold(code);
      } else if (is_halt_code(code)) {
        do_halt(strike_update(std::nullopt, code, false), true);
      } else {
        if (e.policy.push_cut_on) {
          int64_t now = e.clk.now_wall;
          std::erase_if(e.push_times, [&](int64_t t) {
            return t > now || now - t >= static_cast<int64_t>(e.policy.push_cut_window_ms);
          });
          e.push_times.push_back(now);
          note(note_of(NoteKind::Cut, 0, static_cast<uint32_t>(e.push_times.size())));
          if (e.push_times.size() >= e.policy.push_cut_limit) {
            do_hold(code);
            return;
          }
        }
        push_ends_session(code);
      }
    } else if (e.phase == SessionPhase::Waiting) {
      // A waiting session shows failed: it passes through preparing to be revoked.
      if (is_hold_code(code)) {
        to_preparing();
        do_hold(code);
      } else if (is_halt_code(code)) {
        to_preparing();
        do_halt(strike_update(std::nullopt, code, false), true);
      }
    }
  }

  // ---- events -----------------------------------------------------------------------------------

  void on_start(const StartEvent& ev) {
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
    e.boot = ev.boot.substr(0, std::min<size_t>(ev.boot.size(), 64));
    std::optional<LocationRequest> handed;
    if (ev.intent == StartIntent::System && ev.handed) handed = carry_chain(ev);
    if (ev.intent == StartIntent::Resume && e.phase == SessionPhase::Idle && !e.main_ask &&
        ev.record) {
      e.choice = ev.choice;
      e.settings = ev.settings;
      resume(*ev.record, ev.adoptable);
      return;
    }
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
      c.force = ev.intent == StartIntent::User;
      c.adoptable = ev.adoptable;
    }
    dispatch(c);
  }

  // The episode counters a handed-over request carries: from the running episode, else from the
  // record's chain, when it is of the same kind (automatic or not) and younger than ten minutes.
  // None when the chain has used its moves.
  std::optional<LocationRequest> carry_chain(const StartEvent& ev) {
    bool automatic = !ev.choice.chosen.has_value();
    std::optional<RecordChain> chain;
    if (e.ep) {
      chain = RecordChain{e.ep->began_at, e.ep->automatic, e.ep->switches, e.ep->moves,
                          e.ep->backstops};
    } else if (ev.record && ev.record->chain) {
      chain = ev.record->chain;
    } else {
      chain = e.chain;
    }
    int64_t now = e.clk.now_wall;
    bool carried =
        chain && chain->smart == automatic && chain->at <= now && now - chain->at <= 599'999;
    if (!carried) chain = RecordChain{now, automatic, 0, 0, 0};
    uint32_t limit = e.tier.value_or(Tier::Free) != Tier::Free ? 3 : 1;
    if (chain->moves >= limit) return std::nullopt;
    ++chain->moves;
    e.chain = chain;
    return ev.handed;
  }

  // Moves to a stage that may be reached only through preparing from failed or revoked.
  void reach(SessionStatus stage, ReasonCode code) {
    SessionStatus now = e.status.stage;
    if ((now == SessionStatus::Failed || now == SessionStatus::Revoked) &&
        !(now == stage && e.status.code == code)) {
      to_preparing();
    }
    set_status(stage, code);
  }

  // Sets a standing hold or halt again, without connecting.
  void reestablish_hold(ReasonCode code, int64_t at) {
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

  void reestablish_halt(const HaltRecord& h) {
    e.halt = h;
    e.halted = true;
    e.write_now = true;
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

  bool halt_record_stands(const Strike& s) const {
    return is_halt_code(s.code) || strike_limit(Strike{s.n, s.code, false});
  }

  // A system or resume start under a standing hold or halt re-establishes it without
  // connecting. True when it did.
  bool standing_check(const StartEvent& ev, bool handed) {
    std::optional<HoldRecord> hold = e.hold;
    std::optional<HaltRecord> halt = e.halt;
    if (!hold && !halt && ev.record && ev.record->halt &&
        ev.record->halt->code != ReasonCode::None) {
      const RecordHalt& rh = *ev.record->halt;
      if (rh.hold) {
        hold = HoldRecord{rh.code, rh.at};
      } else {
        halt = HaltRecord{Strike{rh.n, rh.code, false}, rh.at};
      }
    }
    if (hold) {
      if (hold->code == ReasonCode::NeRenewGap && handed) {
        e.hold.reset();
        return false;
      }
      if (e.phase == SessionPhase::Idle) e.settings = ev.settings;
      reestablish_hold(hold->code, hold->at);
      return true;
    }
    if (halt && strike_limit(Strike{halt->strike.n, halt->strike.code, false})) {
      if (e.phase == SessionPhase::Idle) e.settings = ev.settings;
      reestablish_halt(*halt);
      return true;
    }
    return false;
  }

  static int64_t next_midnight(int64_t wall) {
    return (static_cast<int64_t>(day_of_ms(wall)) + 1) * 86'400'000;
  }

  void resume(const SessionRecord& r, const std::optional<Adoptable>& adoptable) {
    int64_t now = e.clk.now_wall;
    SessionRecord base = r;
    base.at = 0;
    bool dwell_kept = !e.boot.empty() && e.boot == r.boot;
    e.dwell = dwell_kept ? r.dwell : std::nullopt;
    if (r.tier && !e.me_seen) e.tier = r.tier;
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
    if (r.chain && r.chain->at <= now && now - r.chain->at <= 599'999) e.chain = r.chain;
    std::optional<WaitData> wait;
    if (r.wait) {
      // Never longer than the retry schedule allows, whatever clock wrote the record.
      int64_t cap = sat_add(now, static_cast<int64_t>(max_backoff_ms(r.wait->n)));
      wait = WaitData{r.wait->code, r.wait->n, std::min(r.wait->at, cap), std::nullopt};
    }
    if (r.headless) {
      e.headless.n = r.headless->n;
      e.headless.today = r.headless->today;
      e.headless.day = r.headless->day;
      if (!wait && r.headless->at != 0) {
        int64_t at = r.headless->at;
        // A midnight is capped at the next one, as a fresh schedule would give; other times
        // at four hours from now.
        at = at % 86'400'000 == 0 ? std::min(at, next_midnight(now))
                                  : std::min(at, sat_add(now, int64_t{14'400'000}));
        wait = WaitData{ReasonCode::NetBlockedAtHandshake, r.headless->n, at, std::nullopt};
      }
    }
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
    e.wait_ = *wait;
    set_phase(SessionPhase::Waiting);
  }

  bool may_adopt(const Adoptable& a) const {
    bool phase_ok = e.phase == SessionPhase::Idle || e.phase == SessionPhase::Ended;
    return !e.device_running && phase_ok && a.expires_at > e.clk.now_wall &&
           static_cast<uint64_t>(a.expires_at - e.clk.now_wall) > 600'000;
  }

  void adopt(const Adoptable& a) {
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

  void start_or_adopt(const Command& c, bool fresh) {
    if (c.adoptable && may_adopt(*c.adoptable)) {
      adopt(*c.adoptable);
      return;
    }
    begin_from_choice(e.choice.chosen, fresh, RequestCause::User);
  }

  void on_set_choice(const SetChoiceEvent& ev) {
    bool same = ev.choice.chosen == e.target && ev.settings.hops == e.settings.hops;
    e.choice = ev.choice;
    if (!e.target || same) {
      apply_settings(ev.settings);
      return;
    }
    Settings kept = ev.settings;
    kept.kill_switch = e.settings.kill_switch;
    e.settings = kept;
    apply_settings(ev.settings);
    Command c;
    c.kind = CommandKind::Move;
    dispatch(c);
  }

  // The kill switch the user sets stays set: the block ask carries the block state it asks
  // for, and the stored setting is the user's latest value, never written back from an answer.
  void apply_settings(const Settings& s) {
    if (s.kill_switch == e.settings.kill_switch) {
      e.settings = s;
      return;
    }
    if (e.main_ask) {
      e.deferred_settings = s;
      return;
    }
    e.settings = s;
    if (s.kill_switch) {
      bool idle = e.phase == SessionPhase::Idle;
      if (!e.block_in_place && (!idle || e.policy.block_while_idle)) {
        new_ask(AskPurpose::KillSwitch, AskKind::Block, 1);
      }
    } else if (e.block_in_place) {
      new_ask(AskPurpose::KillSwitch, AskKind::Block, 0);
    }
  }

  void on_catalog(const CatalogEvent& ev) {
    e.catalog_seen = true;
    if (ev.ok) {
      auto cat = service::parse_catalog(ev.doc);
      if (cat) {
        e.catalog = std::move(*cat);
        e.catalog_err = ReasonCode::None;
      } else {
        e.catalog.reset();
        e.catalog_err = ReasonCode::CpBadRequest;
      }
    } else {
      e.catalog.reset();
      e.catalog_err = ev.err == ReasonCode::None ? ReasonCode::CpInternal : ev.err;
    }
    e.avoid_cc = ev.avoid_cc;
    e.mtu_ladder = ev.mtu_ladder;
    e.placement_cc = ev.placement_cc;
  }

  void on_push(const PushEvent& ev) {
    if (ev.budget_low) {
      if (!e.budget_notified) {
        e.budget_notified = true;
        if (e.policy.notify) notify(ReasonCode::SessionBudgetLow);
      }
      return;
    }
    Command c;
    c.kind = CommandKind::Push;
    c.code = ev.code;
    dispatch(c);
  }

  void apply(const SessionEvent& event) {
    std::visit(
        [&](const auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<T, StartEvent>) {
            on_start(ev);
          } else if constexpr (std::is_same_v<T, StopEvent>) {
            Command c;
            c.kind = CommandKind::Stop;
            c.stop = ev;
            dispatch(c);
          } else if constexpr (std::is_same_v<T, TickEvent>) {
            tick(ev);
          } else if constexpr (std::is_same_v<T, UnderlayEvent>) {
            e.clk.underlay_up = ev.up;
            if (ev.up) e.clk.underlay_down_ms = 0;
          } else if constexpr (std::is_same_v<T, PathChangedEvent>) {
            if (e.phase == SessionPhase::Up) {
              path_changed_up();
            } else {
              end_wait_now();
            }
          } else if constexpr (std::is_same_v<T, DnsBackEvent>) {
            ReasonCode r = e.wait_.reason;
            if (r == ReasonCode::CpUnreachable || r == ReasonCode::CpDnsBlocked ||
                r == ReasonCode::CpAccessBlocked) {
              end_wait_now();
            }
          } else if constexpr (std::is_same_v<T, SuspendEvent>) {
            e.clk.has_mono = false;
          } else if constexpr (std::is_same_v<T, AnswerEvent>) {
            answer(ev);
          } else if constexpr (std::is_same_v<T, SetChoiceEvent>) {
            on_set_choice(ev);
          } else if constexpr (std::is_same_v<T, RecheckEvent>) {
            Command c;
            c.kind = CommandKind::Recheck;
            dispatch(c);
          } else if constexpr (std::is_same_v<T, SmartAtEvent>) {
            e.smart_at = ev.place;
          } else if constexpr (std::is_same_v<T, MeEvent>) {
            e.tier = ev.tier;
            e.carrier_ok = ev.carrier_ok;
            e.me_seen = true;
          } else if constexpr (std::is_same_v<T, CatalogEvent>) {
            on_catalog(ev);
          } else if constexpr (std::is_same_v<T, PushEvent>) {
            on_push(ev);
          }
        },
        event);
  }

  // ---- the clock --------------------------------------------------------------------------------

  void clock(const SessionInput& in) {
    EngineClock& c = e.clk;
    uint64_t elapsed = c.has_mono && in.mono_ms >= c.last_mono ? in.mono_ms - c.last_mono : 0;
    c.has_mono = true;
    c.last_mono = in.mono_ms;
    uint64_t gap = 0;
    int64_t prev_wall = c.last_wall;
    if (c.has_wall && c.last_wall > in.wall_ms) {
      // The true difference is below 2^64, so the wrapping one is exact; it saturates at the
      // largest signed value.
      uint64_t d = static_cast<uint64_t>(c.last_wall) - static_cast<uint64_t>(in.wall_ms);
      gap = std::min<uint64_t>(d, std::numeric_limits<int64_t>::max());
    }
    c.has_wall = true;
    c.last_wall = in.wall_ms;
    c.step = std::min<uint64_t>(elapsed, 5'000);
    c.clock = sat_add(c.clock, c.step);
    c.last_elapsed = elapsed;
    c.last_gap = gap;
    c.now_wall = in.wall_ms;
    c.now_mono = in.mono_ms;
    c.entropy = in.entropy;
    c.draws = 0;
    rebase(gap, prev_wall);
    // A wall clock set back by a minute or more makes the failures counted so far stale, except
    // a failed device start, which no clock change mends.
    if (gap >= 60'000 && !e.strike_from_device_start) e.strike.reset();
    if (!c.underlay_up) {
      uint64_t before = c.underlay_down_ms;
      c.underlay_down_ms = sat_add(c.underlay_down_ms, c.step);
      if (before < kUnderlayHoldMs && c.underlay_down_ms >= kUnderlayHoldMs) {
        note(note_of(NoteKind::Deadline, static_cast<uint8_t>(DeadlineKind::UnderlayHold)));
      }
    }
    stage_counters();
  }

  // ---- the tail ---------------------------------------------------------------------------------

  void idle_timer() {
    if (e.phase != SessionPhase::Idle || !e.idle_timer || e.clk.now_wall < *e.idle_timer) return;
    e.idle_timer.reset();
    if (halt_stands() || !e.target) return;
    begin_from_choice(e.target, false, RequestCause::User);
  }

  void deferred() {
    if (e.main_ask) return;
    if (e.deferred_teardown) {
      e.deferred_teardown = false;
      new_ask(AskPurpose::End, AskKind::Teardown, e.deferred_teardown_keep ? 1 : 0);
    }
    if (!e.main_ask && e.deferred) {
      Command c = std::move(*e.deferred);
      e.deferred.reset();
      if (c.kind == CommandKind::Stop && e.behind_stop) {
        e.deferred = std::move(e.behind_stop);
        e.behind_stop.reset();
      }
      run(c);
    }
    if (!e.main_ask && e.deferred_settings) {
      Settings s = *e.deferred_settings;
      e.deferred_settings.reset();
      apply_settings(s);
    }
  }

  SessionRecord current_record() const {
    SessionRecord r;
    r.v = 1;
    r.boot = e.boot;
    r.at = 0;
    r.want = e.want;
    r.choice = e.choice.chosen ? e.choice.chosen : std::optional<std::string>("smart");
    r.tier = e.tier;
    if (e.hold) {
      r.halt = RecordHalt{e.hold->code, 1, e.hold->at, true};
    } else if (e.halt) {
      r.halt = RecordHalt{e.halt->strike.code, e.halt->strike.n, e.halt->at, false};
    }
    if (e.strike) r.strike = RecordStrike{e.strike->code, e.strike->n};
    if (e.ep) {
      r.chain = RecordChain{e.ep->began_at, e.ep->automatic, e.ep->switches, e.ep->moves,
                            e.ep->backstops};
    } else {
      r.chain = e.chain;
    }
    if (e.phase == SessionPhase::Waiting) {
      r.wait = RecordWait{e.wait_.reason, e.wait_.n, e.wait_.deadline};
    }
    if (e.headless.n > 0 || e.headless.timer) {
      r.headless = RecordHeadless{e.headless.n, e.headless.today, e.headless.day,
                                  e.headless.timer.value_or(0)};
    }
    r.dwell = e.dwell;
    return r;
  }

  void persist_improve() {
    if (!e.improve_changed) return;
    e.improve_changed = false;
    std::string text = json::dump_line(strategy::improve_state_json(e.improve_state));
    if (text == e.improve_written) return;
    SessionEffect fx;
    fx.kind = EffectKind::Persist;
    fx.mode = kPersistDecider;
    fx.text = text;
    out.effects.push_back(std::move(fx));
    e.improve_written = std::move(text);
  }

  std::optional<PlaceInput> place_input(bool force) const {
    if (!e.catalog || !e.placement_cc) return std::nullopt;
    bool route = e.look && e.look->route;
    if (!force) {
      if (!route) return std::nullopt;
      if (e.phase == SessionPhase::Up && e.up.answer.pq_wanted) {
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
    live["rtt_ms"] = route ? e.look->route->rtt_ms : 0;
    live["class"] = route ? e.look->route->class_ : 0;
    place["live"] = std::move(live);
    return PlaceInput{std::move(place), strategy::book_line_text(e.line)};
  }

  DeciderDecision view(bool second_stage, bool rotation_time = false, bool may_replan = true) {
    DeciderFacts f;
    if (rotation_time && e.phase == SessionPhase::Up && e.up.renewal) {
      f.rotation_in_ms = e.up.renew_at > e.clk.now_wall
                             ? static_cast<uint64_t>(e.up.renew_at - e.clk.now_wall)
                             : 0;
    }
    uint64_t clock = e.clk.clock;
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
    if (d && d->place_needed && !place) {
      if (auto forced = place_input(true)) {
        auto again = decider_call(f, d->state, forced, e.decider);
        if (again) d = std::move(again);
      }
    }
    if (!d) return DeciderDecision{DeciderDecision::Kind::None, std::nullopt, e.improve_state};
    e.improve_state = d->state;
    e.improve_changed = true;
    if (d->kind == DeciderDecision::Kind::Replan && may_replan && !e.side_ask) {
      new_ask(AskPurpose::Replan, AskKind::Replan, 0);
    }
    return *d;
  }

  void persist_record() {
    if (!e.started) return;
    SessionRecord r = current_record();
    bool changed = !e.rec_written || !(*e.rec_written == r);
    e.rec_pending = false;
    if (!changed) return;
    int64_t now = e.clk.now_wall;
    bool due = e.write_now || !e.rec_written_at || now < *e.rec_written_at ||
               (now - *e.rec_written_at) > kRecordDebounceMs - 1;
    if (!due) {
      e.rec_pending = true;
      return;
    }
    SessionEffect fx;
    fx.kind = EffectKind::Persist;
    fx.mode = kPersistRecord;
    fx.text = write_session_record(r, now);
    out.effects.push_back(std::move(fx));
    e.rec_written = std::move(r);
    e.rec_written_at = now;
  }

  void wake_and_after() {
    std::optional<int64_t> wake;
    auto wall = [&](std::optional<int64_t> t) {
      if (t && (!wake || *t < *wake)) wake = t;
    };
    if (e.phase == SessionPhase::Idle) wall(e.idle_timer);
    wall(e.wake);
    if (e.rec_pending && e.rec_written_at) wall(sat_add(*e.rec_written_at, kRecordDebounceMs));
    if (e.phase == SessionPhase::Up && e.up.renewal) {
      if (e.up.spare == SparePlan::Planned) wall(e.up.spare_at);
      if (!e.up.given_up) wall(e.up.renew_at);
      wall(e.up.expiry);
    }
    out.wake = wake;
    std::optional<uint64_t> after;
    auto rel = [&](uint64_t v) {
      if (!after || v < *after) after = v;
    };
    for (uint64_t left : pending_remaining_ms(e)) rel(left);
    bool held = !e.clk.underlay_up && e.clk.underlay_down_ms < kUnderlayHoldMs;
    uint64_t hold_left = held ? kUnderlayHoldMs - e.clk.underlay_down_ms : 0;
    if (e.phase == SessionPhase::Attempt && e.att.answer && e.att.step == 5) {
      if (e.att.pq_awaited) {
        if (!e.att.deadline_fired) {
          rel(held ? hold_left : (e.att.pq_wait >= 300'000 ? 0 : 300'000 - e.att.pq_wait));
        }
      } else if (plain_road() && !e.att.deadline_fired) {
        rel(held ? hold_left : (e.att.hs_wait >= 15'000 ? 0 : 15'000 - e.att.hs_wait));
      }
    }
    if (e.phase == SessionPhase::Up) {
      const UpData& u = e.up;
      auto left = [&](uint64_t budget, uint64_t used) {
        rel(held ? hold_left : (used >= budget ? 0 : budget - used));
      };
      if (u.roam != RoamState::None && !over_carrier()) left(15'000, u.roam_ms);
      if (silent_counts() && e.status.stage != SessionStatus::Blocked) left(30'000, u.silent_ms);
      if (u.hs_awaited) left(15'000, u.hs_wait);
      if (pq_counts()) left(300'000, u.pq_wait);
      if (u.renewal && since_connected() < 180'000) left(180'000, since_connected());
    }
    if (after) {
      out.after = *after > std::numeric_limits<uint32_t>::max()
                      ? std::numeric_limits<uint32_t>::max()
                      : static_cast<uint32_t>(*after);
    }
  }

  StatusSnapshot derive() const {
    StatusSnapshot s = e.published;
    s.wake = e.wake;
    s.stop_cause = e.stop_cause;
    s.target = e.target;
    s.status = e.status;
    s.paused = e.paused;
    s.budget_notified = e.budget_notified;
    s.halted = e.halted;
    s.held = e.held;
    s.display_flag = e.display_flag;
    s.halt_display_code = e.display_code;
    s.connected_once = e.session_connected_once;
    s.refusal_code = e.refusal_code;
    s.refusal_holds_path = e.refusal_holds_path;
    s.reason = carries_code(e.status.stage) ? e.status.code : ReasonCode::None;
    s.expiry =
        e.phase == SessionPhase::Up && e.up.renewal ? std::optional(e.up.expiry) : std::nullopt;
    s.switched = e.switched;
    s.pq_code = e.pq_code;
    s.healthy = false;
    s.working = false;
    s.path_level = 0;
    if (e.phase == SessionPhase::Idle || e.phase == SessionPhase::Stopping) {
      if (e.hand_off_stopped) {
        s.path_level = 3;
        s.reason = ReasonCode::NeRenewGap;
      }
      return s;
    }
    strategy::PathClass c = strategy::classify_path(observation());
    s.path_level = static_cast<uint8_t>(c.level + 1);
    s.working = c.level == 1;
    if (e.phase == SessionPhase::Up &&
        (e.status.stage == SessionStatus::Connected || e.status.stage == SessionStatus::Degraded)) {
      if (e.up.answer.pq_wanted && pq_state() != PqGate::Open) {
        s.healthy = false;
      } else {
        const CarrierFacts* f = facts();
        s.healthy = s.working && (!over_carrier() ||
                                  (f && (f->carrying || f->exhausted || f->idle || f->recovered)));
      }
    }
    return s;
  }

  // What the engine knows of the path, as the shared classification reads it.
  strategy::PathObservation observation() const {
    strategy::PathObservation o;
    bool up = e.phase == SessionPhase::Up;
    const CarrierFacts* f = facts();
    o.present = e.clk.underlay_up;
    o.stalled = up && e.up.answer.pq_wanted && pq_state() != PqGate::Open;
    if (!o.stalled && up) {
      bool blocked = e.status.stage == SessionStatus::Blocked;
      o.flowing = over_carrier() ? !blocked && f && f->carrying : !blocked;
    }
    o.exit_fault = f && f->exhausted;
    o.handshake_done = e.session_connected_once ? 1 : 0;
    for (uint8_t i = 0; i < 6; ++i) {
      if (e.display_code != ReasonCode::None && kTellCodes[i] == e.display_code) {
        o.verdict = i;
        o.verdict_extra = e.display_flag ? 1 : 0;
      }
    }
    return o;
  }

  // Tail: ten minutes of a working path while up give the episode's recovery moves back.
  void give_back() {
    if (e.phase != SessionPhase::Up || !e.ep) return;
    if (strategy::classify_path(observation()).level == 1) {
      e.working_ms = sat_add(e.working_ms, e.clk.step);
      if (e.working_ms > 599'999) {
        e.ep->moves = 0;
        e.working_ms = 0;
      }
    } else {
      e.working_ms = 0;
    }
  }

  void snapshot() {
    StatusSnapshot s = derive();
    if (snapshot_equal(s, e.published)) return;
    s.version = e.published.version == std::numeric_limits<uint64_t>::max()
                    ? e.published.version
                    : e.published.version + 1;
    e.published = s;
    out.status = std::move(s);
  }
};

}  // namespace

void run_plan(SessionEngine& engine, const std::vector<PlanStep>& steps, bool value,
              ReasonCode code, SessionOutput& out) {
  Step s{engine, out};
  s.run_plan(steps, value, code);
}

strategy::PathObservation path_observation(const SessionEngine& engine) {
  SessionOutput unused;
  Step s{const_cast<SessionEngine&>(engine), unused};
  return s.observation();
}

DeciderDecision view_of_places(SessionEngine& engine, bool second_stage, SessionOutput& out) {
  Step s{engine, out};
  return s.view(second_stage);
}

RenewalTimes renewal_times(int64_t expiry_s, int64_t now_s, uint64_t draw_r, uint64_t draw_s) {
  RenewalTimes t;
  // N < E - 180 without overflow; then L <= E - 181 and the span E - L - 179 is at least 2.
  bool early = expiry_s > std::numeric_limits<int64_t>::min() + 180 && now_s < expiry_s - 180;
  if (early) {
    int64_t low = std::max(expiry_s - 600, now_s);
    auto span = static_cast<uint64_t>(expiry_s - low - 179);
    t.renew_s = low + static_cast<int64_t>(draw_r % span);
  } else {
    t.renew_s = now_s;
  }
  int64_t r = t.renew_s;
  int64_t f = sat_add(r, int64_t{-60});
  int64_t g = std::min(f, std::max(sat_add(r, int64_t{-7200}), sat_add(now_s, int64_t{60})));
  uint64_t width = static_cast<uint64_t>(f) - static_cast<uint64_t>(g);  // f >= g
  t.spare_s = width < 2 ? g : g + static_cast<int64_t>(draw_s % width);
  return t;
}

SessionEngine::SessionEngine(SessionPolicy p, bool underlay_up) : policy(std::move(p)) {
  clk.underlay_up = underlay_up;
}

std::vector<uint64_t> pending_remaining_ms(const SessionEngine& e) {
  std::vector<uint64_t> left;
  for (const auto* slot : {&e.main_ask, &e.side_ask}) {
    if (*slot) left.push_back(ask_remaining_ms((*slot)->kind, (*slot)->issued_at, e.clk.clock));
  }
  return left;
}

bool snapshot_equal(const StatusSnapshot& a, const StatusSnapshot& b) {
  return a.wake == b.wake && a.expiry == b.expiry && a.stop_cause == b.stop_cause &&
         a.target == b.target && status_equal(a.status, b.status) &&
         a.display_flag == b.display_flag && a.switched == b.switched && a.healthy == b.healthy &&
         a.working == b.working && a.halted == b.halted && a.held == b.held &&
         a.paused == b.paused && a.connected_once == b.connected_once &&
         a.budget_notified == b.budget_notified && a.refusal_holds_path == b.refusal_holds_path &&
         a.path_level == b.path_level && a.reason == b.reason &&
         a.halt_display_code == b.halt_display_code && a.pq_code == b.pq_code &&
         a.refusal_code == b.refusal_code;
}

SessionOutput session_step(SessionEngine& engine, const SessionInput& input) {
  SessionOutput out;
  Step s{engine, out};
  s.clock(input);
  s.apply(input.event);
  s.time_out_slot(engine.main_ask);
  s.time_out_slot(engine.side_ask);
  s.wait_end();
  s.idle_timer();
  s.headless_retry();
  s.issue_hand_off();
  s.attempt_deadlines();
  s.up_checks();
  s.deferred();
  s.ladder();
  s.give_back();
  s.persist_improve();
  s.persist_record();
  engine.write_now = false;
  s.wake_and_after();
  s.snapshot();
  return out;
}

}  // namespace zq::session
